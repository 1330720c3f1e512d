// Prints what encoding a pairing link of about 250 bytes costs: the whole Encode (version
// choice, error correction, all eight masks scored) at the console's level L and the window's
// level M, and the console drawing of the result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qr/qr.h"

using namespace std::chrono;
using velon::qr::Level;

namespace {

const std::string kLink =
    "velon://bridge/pair?a=100.64.12.34&c=Zq3vN8yT1pLw6RkX0sH4mB2uEaJ9dCfG&"
    "h=192.168.1.20%2C10.0.0.7%2Cfd12%3A3456%3A789a%3A1%3A%3A20&"
    "k=nodekey%3A3b7e91c0d2a4f56879b0c1d2e3f405162738495a6b7c8d9eaf0b1c2d3e4f5061&"
    "n=Office-PC&p=20389";

template <typename F>
void report(const char* what, int rounds, F f) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    auto start = steady_clock::now();
    f();
    micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%s: median %.0f µs, 99th percentile %.0f µs (%d runs)\n", what,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], rounds);
}

}  // namespace

int main() {
  std::printf("pairing link: %zu bytes\n", kLink.size());
  for (Level level : {Level::L, Level::M}) {
    auto code = velon::qr::Encode(kLink, {.level = level});
    if (!code) std::abort();
    std::printf("level %s: version %d, %d modules per side, mask %d\n",
                std::string(velon::qr::levelName(level)).c_str(), code->version(), code->size(),
                code->mask());
    const std::string what = "Encode at level " + std::string(velon::qr::levelName(level));
    report(what.c_str(), 500, [&] {
      if (!velon::qr::Encode(kLink, {.level = level})) std::abort();
    });
  }
  auto code = velon::qr::Encode(kLink, {.level = Level::L});
  report("ConsoleText", 500, [&] {
    if (velon::qr::ConsoleText(*code).empty()) std::abort();
  });
}
