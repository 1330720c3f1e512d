// Bodies of "POST /pair" from the local network into the pairing manager, with proofs that are
// right (made from the session's code for the key the body names) or wrong. A phone is stored
// only with a right proof; the session ends at the first right one.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <filesystem>

#include "base/json.h"
#include "pairing/code.h"
#include "pairing/manager.h"
#include "state/store.h"
#include "support.h"

using namespace velon;

namespace {

constexpr std::string_view kCode = "AAAAAAAAAAAAAAAAAAAAAA";

// A scratch folder for the run's store, removed at exit (after the store, made after it).
struct Scratch {
  Scratch() {
    char folder[] = "/tmp/velon-fuzz-pairing.XXXXXX";
    fuzz::check(mkdtemp(folder) != nullptr, "a scratch folder");
    path = folder;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string path;
};

// One store for the whole run: the manager saves the phones it pairs.
std::shared_ptr<state::Store> store() {
  static Scratch scratch;
  static std::shared_ptr<state::Store> opened = [] {
    auto made = state::Store::Open(scratch.path, "fuzz bridge");
    fuzz::check(made.has_value(), "a store in the scratch folder");
    return *made;
  }();
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto stored = store();
  pairing::ManagerOptions options;
  options.clock = [] { return Time::fromUnix(1700000000); };
  options.lanAddresses = [] { return std::vector<std::string>{"192.168.1.10"}; };
  options.makeCode = []() -> Result<std::string> { return std::string(kCode); };
  pairing::Manager manager(stored, [] { return std::string("vt1.fuzz"); }, Logger::discard(), options);
  fuzz::check(manager.Begin("").has_value(), "a session opens");

  std::size_t requests = input.ConsumeIntegralInRange<std::size_t>(1, 8);
  for (std::size_t i = 0; i < requests && input.remaining_bytes() > 0; ++i) {
    net::HttpServerRequest request;
    request.method = "POST";
    request.target = request.path = "/pair";
    request.remoteIp = "192.168.1.20";
    if (!input.ConsumeBool()) request.remoteIp = "10.0.0." + std::to_string(input.ConsumeIntegral<std::uint8_t>());
    if (input.ConsumeBool()) {
      // A well-formed body whose proof is right when the input says so.
      Json body = Json::object();
      body["publicKey"] = input.ConsumeRandomLengthString(80);
      body["name"] = input.ConsumeRandomLengthString(80);
      std::string key = body["publicKey"];
      body["proof"] = input.ConsumeBool() ? pairing::Proof(kCode, key) : input.ConsumeRandomLengthString(64);
      request.body = toWireJson(body);
    } else {
      request.body = input.ConsumeRandomLengthString(2048);
    }
    std::size_t before = stored->Snapshot().clients.size();
    net::HttpServerResponse response = manager.handlePair(request);
    auto clients = stored->Snapshot().clients;
    if (response.status == 200) {
      fuzz::check(!clients.empty(), "a paired phone is stored");
      auto key = tunnelnet::parseNodePublicKey(clients.back().publicKey);
      fuzz::check(key.has_value(), "a stored key parses");
      // Leave the store as it was for the next input.
      fuzz::check(stored->RemoveClient(clients.back().publicKey).has_value(), "the phone is removed again");
    } else {
      fuzz::check(clients.size() == before, "a refused request stores nothing");
    }
  }
  return 0;
}
