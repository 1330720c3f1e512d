// What a release server sends the updater: latest.json, SHA256SUMS and the program, each the
// body of an answer of the in-memory server (so the updater's own reading of them runs), and
// the checksum list and manifest helpers on their own. Nothing is written: no executable is
// named, so a download that matched its checksum would fail at the staging step.

#include <fuzzer/FuzzedDataProvider.h>

#include "memory_stream.h"
#include "support.h"
#include "updater/release.h"
#include "updater/updater.h"

using namespace velon;

namespace {

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string manifest = input.ConsumeRandomLengthString(4096);
  std::string sums = input.ConsumeRandomLengthString(1 << 16);
  std::string program = input.ConsumeRemainingBytesAsString();

  std::string asset = updater::releaseAssetName();
  if (auto digest = updater::checksumFor(sums, asset)) {
    fuzz::check(digest->size() == 64, "a listed digest is 64 characters");
  }
  std::string version = updater::latestVersion(manifest);
  std::string folder = updater::releaseFolder("https://releases.example", version);
  fuzz::check(folder.find('/', sizeof "https://releases.example") == std::string::npos,
              "the version is one path segment");
  (void)updater::firstJsonValue(manifest);

  fuzz::MemoryServer server;
  server.answer(okAnswer(manifest));
  server.answer(okAnswer(sums));
  server.answer(okAnswer(program));
  updater::UpdateOptions options;
  options.baseUrl = "https://releases.example/";
  options.http.dial = server.dialer();
  options.assetLimit = 1 << 20;
  options.executable = []() -> Result<std::string> { return fail("no executable while fuzzing"); };
  (void)updater::Update(Context::background(), "1.0.0", options);
  return 0;
}
