#include <iostream>

#include "apps/velon-companion/entry.h"
#include "base/program.h"

int main(int argc, char** argv) {
  velon::prepareStandardStreams();
  auto result = velon::cli::run(velon::programArguments(argc, argv), velon::cli::commandTable(), std::cout, std::cerr);
  if (!result) {
    std::cout.flush();
    std::cerr << "Error: " << result.error().text() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}
