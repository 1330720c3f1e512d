#include <cstdio>
#include <iostream>

#include "apps/velon-companion/entry.h"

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
  // Output is written byte for byte, without line-feed translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
#endif
  auto result = velon::cli::run(arguments(argc, argv), velon::cli::commandTable(), std::cout, std::cerr);
  if (!result) {
    std::cout.flush();
    std::cerr << "Error: " << result.error().text() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}
