// Prints what a service log line costs: one file write per line, the size counted in memory,
// and a rotation each time 1 MiB is full (five generations shifted, a new file opened). Lines
// of a typical record (about 160 bytes), from one thread and from four at once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/rotating_log.h"

using namespace std::chrono;

namespace {

double microsecondsPerLine(const std::string& path, int threads, int linesPerThread) {
  auto log = velon::service::RotatingLog::open(path);
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().text().c_str());
    std::exit(1);
  }
  std::string line =
      "time=2026-12-14T04:17:01.123+00:00 level=INFO msg=\"phone command\" action=wake code=ok "
      "name=\"Pixel 9\" region=fra count=1 component=tunnel device=aa:bb:cc:dd:ee:ff\n";
  auto start = steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < linesPerThread; ++i) (void)(*log)->Write(line);
    });
  }
  for (auto& w : workers) w.join();
  double elapsed = duration<double, std::micro>(steady_clock::now() - start).count();
  return elapsed / (static_cast<double>(threads) * linesPerThread);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("bench-service-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "velon-companion.log").string();
  constexpr int kLines = 200'000;  // about 30 MiB: some thirty rotations
  std::printf("rotating log, %d lines of ~160 bytes, 1 thread:  %.2f us/line\n", kLines,
              microsecondsPerLine(path, 1, kLines));
  std::printf("rotating log, %d lines of ~160 bytes, 4 threads: %.2f us/line\n", kLines,
              microsecondsPerLine(path, 4, kLines / 4));
  std::filesystem::remove_all(dir);
  return 0;
}
