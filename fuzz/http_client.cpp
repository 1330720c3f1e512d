// Answers of a server, byte for byte, into the HTTP client: status lines, headers, chunked and
// sized bodies, interim answers, redirects (followed to the same in-memory server), answers
// cut short. The kept body never exceeds the limit asked for.

#include <fuzzer/FuzzedDataProvider.h>

#include "memory_stream.h"
#include "net/http_client.h"
#include "support.h"

using namespace velon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST"};
  net::HttpRequest request;
  request.method = kMethods[input.ConsumeIntegralInRange<int>(0, 2)];
  request.url = input.ConsumeBool() ? "https://releases.example/latest.json" : "http://10.0.0.1:8080/a?b=c";
  if (request.method == "POST") request.body = "{}";
  std::size_t bodyLimit = input.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);

  fuzz::MemoryServer server;
  std::size_t answers = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  for (std::size_t i = 0; i + 1 < answers; ++i) server.answer(input.ConsumeRandomLengthString(1 << 16));
  server.answer(input.ConsumeRemainingBytesAsString());

  net::HttpClient client({.dial = server.dialer()});
  auto response = client.send(Context::background(), request, bodyLimit);
  if (!response) return 0;
  fuzz::check(response->body.size() <= bodyLimit, "the kept body fits the limit");
  fuzz::check(!response->bodyTruncated || response->body.size() == bodyLimit, "a cut body is the limit long");
  fuzz::check(response->status >= 0 && response->status <= 999, "a status of three digits at most");
  (void)response->statusText();
  return 0;
}
