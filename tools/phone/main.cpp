// velon-phone: a phone simulator for Velon Companion, for tests, local trials and people
// without the phone app. See cli.cpp for its usage.

#include <iostream>
#include <string>
#include <vector>

#include "base/signals.h"
#include "phone/cli.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "base/file.h"
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv is in the ANSI code page; take the wide command line as UTF-8 instead.
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(velon::narrow(wide[i]));
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
#endif
  velon::phone::Environment env;
  velon::SignalCancellation signals(env.ctx);
  return velon::phone::run(arguments(argc, argv), std::cout, std::cerr, env);
}
