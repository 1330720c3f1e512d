// velon-phone: a phone simulator for Velon Companion, for tests, local trials and people
// without the phone app. See cli.cpp for its usage.

#include <iostream>

#include "base/program.h"
#include "base/signals.h"
#include "phone/cli.h"

int main(int argc, char** argv) {
  velon::prepareStandardStreams();
  velon::phone::Environment env;
  velon::SignalCancellation signals(env.ctx);
  return velon::phone::run(velon::programArguments(argc, argv), std::cout, std::cerr, env);
}
