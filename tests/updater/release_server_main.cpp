// velon-test-release-server: the update tests' release server over TLS on loopback, for the
// Windows tests under Wine (Schannel against a self-signed certificate). Writes its port to
// --port-file once listening; runs until interrupted or for --exit-after seconds.

#include <csignal>
#include <iostream>
#include <thread>

#include "base/file.h"
#include "base/flags.h"
#include "release_scenarios.h"
#include "self_signed.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
extern "C" void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace velon;
  std::string portFile;
  std::int64_t exitAfter = 0;
  FlagSet flags("velon-test-release-server", std::cerr);
  flags.addString("port-file", &portFile, "write the port to this file once listening");
  flags.addInt("exit-after", &exitAfter, "stop after this many seconds; 0 runs until interrupted");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  if (!rest) return is(rest.error(), kHelpRequested) ? 0 : 2;

  auto certificate = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
  if (!certificate) {
    std::cerr << "Error: " << certificate.error().text() << "\n";
    return 1;
  }
  // Build the releases before taking requests: the large ones take a moment.
  (void)updater::testing::programOf("bigprogram");
  net::testing::TestHttpServer server(
      [](const net::testing::TestRequest& request) { return updater::testing::releaseReply(request.target); },
      certificate->certificate, certificate->privateKey);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!portFile.empty()) {
    auto written = writeFileAtomic(portFile, std::to_string(server.port()) + "\n", 0644,
                                   {.write = "write port file", .secure = {}, .replace = "replace port file"});
    if (!written) {
      std::cerr << "Error: " << written.error().text() << "\n";
      return 1;
    }
  }
  std::cout << "release server on https://127.0.0.1:" << server.port() << std::endl;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exitAfter);
  while (!gStop && (exitAfter == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
