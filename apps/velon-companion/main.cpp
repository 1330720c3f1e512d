#include <iostream>

#include "apps/velon-companion/entry.h"
#include "base/memory_release.h"
#include "base/program.h"
#include "base/quote.h"

int main(int argc, char** argv) {
  velon::tuneAllocatorForService();
  velon::prepareStandardStreams();
  auto result = velon::cli::run(velon::programArguments(argc, argv), velon::cli::commandTable(), std::cout, std::cerr);
  if (!result) {
    std::cout.flush();
    // An error can carry outside text (a server's reason phrase, a bridge's refusal).
    std::cerr << "Error: " << velon::printable(result.error().text()) << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}
