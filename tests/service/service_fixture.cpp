// velon-service-fixture: what the service tests install in place of the bridge. Started as
// "velon-service-fixture --config-dir DIR service-run" it runs like the real service-run: the
// service host, its log, the signal handling; its run function waits for its context. Files
// in DIR change its behaviour: "fail-at-once" (the run fails at once), "exit-at-once" (it
// returns at once), "slow-stop" (it takes three seconds to stop).

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "base/file.h"
#include "base/logger.h"
#include "base/signals.h"
#include "service/host.h"

namespace {

bool has(const std::string& dir, const char* name) {
  return std::filesystem::exists(velon::pathFromUtf8(dir) / name);
}

int run(const std::vector<std::string>& args) {
  using namespace velon;
  if (args.size() != 3 || args[0] != "--config-dir" || args[2] != "service-run") {
    std::cerr << "usage: velon-service-fixture --config-dir DIR service-run\n";
    return 2;
  }
  const std::string dir = args[1];
  auto sink = service::LogOutput(dir);
  if (!sink) {
    std::cerr << "Error: " << sink.error().text() << "\n";
    return 1;
  }
  Logger logger(*sink, LogLevel::Info);
  Context root = Context::background().withCancel();
  SignalCancellation signals(root);
  Status ran = service::Run(root, [&](const Context& ctx) -> Status {
    logger.info("fixture started", {{"pid", static_cast<unsigned long>(GetCurrentProcessId())}});
    if (has(dir, "fail-at-once")) return fail("told to fail");
    if (!has(dir, "exit-at-once")) ctx.wait();
    logger.info("fixture stopping");
    if (has(dir, "slow-stop")) std::this_thread::sleep_for(std::chrono::seconds(3));
    return {};
  });
  if (!ran) {
    std::cerr << "Error: " << ran.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(velon::narrow(wide[i]));
  LocalFree(wide);
  return run(args);
}
