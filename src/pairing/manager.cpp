/*
 * Runs a pairing session from the code shown to the user up to the stored phone. Begin() creates a
 * code and keeps it as the one pending session; an HTTP POST to /pair reaches handlePair(), which
 * parses the request, has consume() check the proof against that session, and then adds the phone
 * to the store. The pending session is shared between Begin() and the request handlers and is
 * touched only under mutex_. The free functions at the end build the router, the listener and the
 * server limits around a Manager.
 */
#include "pairing/manager.h"

#include "base/json.h"
#include "base/utf8.h"
#include "net/http_server_json.h"
#include "pairing/code.h"
#include "pairing/lan_addresses.h"
#include "pairing/uri.h"
#include "platform/ip_address.h"
#include "protocol/command.h"
#include "tunnelnet/keys/keys.h"

namespace velon::pairing {

const Sentinel kNoPairing{"no pairing in progress; run velon-companion pair"};
const Sentinel kCodeMismatch{"pairing code does not match"};
const Sentinel kTunnelNotRunning{"tunnel is not running yet"};
const Sentinel kNoLANAddress{"no private IPv4 network address found on this machine"};

namespace {

struct PairRequest {
  std::string publicKey;
  std::string name;
  std::string proof;
};

// A JSON null is accepted and gives a request with empty fields, while any other value that is not
// an object is an error. The fields are not judged here; handlePair() and consume() do that.
Result<PairRequest> decodePairRequest(std::string_view body) {
  Json json = VELON_TRY(net::decodeFirstJsonValue(body));
  PairRequest request;
  if (json.is_null()) return request;
  VELON_TRY(expectObject(json, "pairing request"));
  VELON_TRY(readMember(json, "publicKey", request.publicKey));
  VELON_TRY(readMember(json, "name", request.name));
  VELON_TRY(readMember(json, "proof", request.proof));
  return request;
}

// Unicode white space, as phones may put it around a name typed on a touch keyboard.
bool isSpace(std::int32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimSpace(std::string_view text) {
  // begin starts at text.size() to mean that no visible character was found yet, and end follows
  // the last one. For "  Ann B " they become 2 and 7, giving "Ann B" with its inner space kept; a
  // blank text gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Rune rune = decodeUtf8(text, pos);
    if (!isSpace(rune.codePoint)) {
      if (begin == text.size()) begin = pos;
      end = pos + rune.length;
    }
    pos += rune.length;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

std::string displayName(std::string_view sent) {
  std::string_view name = trimSpace(sent);
  // The limit counts bytes after trimming. A name that is too long is replaced as a whole and not
  // cut, so no multi-byte character is split.
  if (name.empty() || name.size() > kMaxNameBytes) return std::string(kDefaultPhoneName);
  return std::string(name);
}

net::HttpServerResponse errorAnswer(int status, std::string_view message) {
  Json json = Json::object();
  json["error"] = message;
  return net::jsonResponse(status, json);
}

}  // namespace

Manager::Manager(std::shared_ptr<state::Store> store, std::function<std::string()> address, Logger logger,
                 ManagerOptions options)
    : store_(std::move(store)), address_(std::move(address)), logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.lanAddresses) options_.lanAddresses = LANAddresses;
  if (!options_.makeCode) options_.makeCode = randomCode;
}

Time Manager::currentTime() const { return options_.clock ? options_.clock() : now(); }

std::chrono::steady_clock::time_point Manager::steadyNow() const {
  return options_.steadyClock ? options_.steadyClock() : std::chrono::steady_clock::now();
}

// Everything that can fail comes before the session is replaced, so a failed call leaves an
// earlier code usable. A successful one overwrites that code and its attempt counts.
Result<Session> Manager::Begin(std::string_view host) {
  std::string address = address_();
  if (address.empty()) return fail(kTunnelNotRunning);
  std::vector<std::string> hosts = host.empty() ? options_.lanAddresses() : std::vector<std::string>{std::string(host)};
  if (hosts.empty()) return fail(kNoLANAddress);
  std::string code = VELON_TRY_WRAP(options_.makeCode(), "generate pairing code");
  // The wall-clock time is only for the caller to show. The deadline that consume() enforces uses
  // the steady clock, so changing the system time neither shortens nor extends a session.
  Time expiresAt = currentTime() + options_.lifetime;
  {
    std::lock_guard lock(mutex_);
    session_ = Pending{code, steadyNow() + options_.lifetime, 0};
  }
  URIFields fields{address, code, std::move(hosts), store_->Snapshot().bridgeName, kPort};
  return Session{pairingURI(fields), expiresAt};
}

velon::Status Manager::consume(std::string_view source, std::string_view publicKey, std::string_view proof) {
  std::lock_guard lock(mutex_);
  // No timer ends a session; expiry is noticed when the next proof arrives. A proof exactly at the
  // deadline still counts.
  if (!session_ || steadyNow() > session_->deadline) {
    session_.reset();
    return fail(kNoPairing);
  }
  auto tried = session_->attemptsBySource.find(source);
  // A source that used up its tries is answered as if the session had ended, as it would have
  // for a single phone; the others keep theirs.
  if (tried != session_->attemptsBySource.end() && tried->second >= kMaxAttempts) return fail(kNoPairing);
  // The proof covers the key text as the phone sent it, so the caller must pass that text and not
  // a re-encoded form of the parsed key.
  if (constantTimeEqual(Proof(session_->code, publicKey), proof)) {
    // Single use: the session ends before the phone is stored, whether or not that works.
    session_.reset();
    return {};
  }
  if (tried == session_->attemptsBySource.end()) tried = session_->attemptsBySource.emplace(std::string(source), 0).first;
  // Both counts rise only for a wrong proof from a source that still has tries, so a blocked
  // source cannot use up the shared total. The source's count must be raised before the reset,
  // which destroys the map that tried points into. The proof that reaches the total still gets
  // kCodeMismatch; later ones get kNoPairing.
  ++tried->second;
  if (++session_->attempts >= kMaxWrongProofs) session_.reset();
  return fail(kCodeMismatch);
}

net::HttpServerResponse Manager::handlePair(const net::HttpServerRequest& request) {
  std::string_view body = request.body;
  // The body is cut to the limit before parsing. Form errors in the body or the key are answered
  // before consume(), so they cost neither a try nor the code.
  auto decoded = decodePairRequest(body.substr(0, std::min(body.size(), kMaxRequestBytes)));
  if (!decoded) return errorAnswer(400, "invalid pairing request");
  auto key = tunnelnet::parseNodePublicKey(decoded->publicKey);
  if (!key) return errorAnswer(400, "invalid phone key");

  if (auto accepted = consume(request.remoteIp, decoded->publicKey, decoded->proof); !accepted) {
    rejectedLog_.log(logger_, LogLevel::Warn, "pairing attempt rejected", {{"error", accepted.error()}});
    return errorAnswer(403, accepted.error().text());
  }

  state::Client client;
  client.publicKey = key->text();
  client.name = displayName(decoded->name);
  client.pairedAt = currentTime();
  // The code is already spent at this point, so after a 409 or 500 the user has to begin a new
  // pairing.
  if (auto saved = store_->AddClient(client); !saved) {
    if (is(saved.error(), state::kKeyInUse)) {
      logger_.warn("pairing refused: the key belongs to another phone", {{"name", client.name}});
      return errorAnswer(409, saved.error().text());
    }
    logger_.error("unable to save pairing", {{"error", saved.error()}});
    return errorAnswer(500, "unable to save pairing");
  }
  logger_.info("phone paired", {{"name", client.name}});

  Json answer = Json::object();
  answer["bridgeName"] = store_->Snapshot().bridgeName;
  answer["protocolVersion"] = protocol::kProtocolVersion;
  return net::jsonResponse(200, answer);
}

net::HttpHandler Handler(Manager& manager) {
  net::HttpRouter router;
  // The handler keeps a reference, so the Manager must outlive the server that uses it.
  router.handle("POST", "/pair", [&manager](const net::HttpServerRequest& request) { return manager.handlePair(request); });
  return router.handler();
}

Result<net::TcpListener> Listen(std::uint16_t port) { return net::listenTcp("", port); }

bool servesSource(std::string_view ip, platform::ConnectedSubnets& subnets) {
  auto address = platform::parseIpAddress(ip);
  if (!address) return false;
  // LAN and loopback addresses pass without a look at the interfaces. Others pass only if they
  // convert to IPv4 and lie in a subnet this machine is connected to; text that is not an IP
  // address is refused.
  if (platform::isLanOrLoopback(*address)) return true;
  auto v4 = platform::toIpv4(*address);
  return v4 && subnets.contains(*v4);
}

net::HttpServerOptions serverOptions(Logger logger, std::shared_ptr<platform::ConnectedSubnets> subnets) {
  net::HttpServerOptions options;
  options.bodyLimit = kMaxRequestBytes;
  options.maxConnectionsPerSource = kMaxConnectionsPerSource;
  if (!subnets) subnets = std::make_shared<platform::ConnectedSubnets>();
  options.acceptSource = [subnets](std::string_view ip) { return servesSource(ip, *subnets); };
  // The callback holds the budget by shared pointer, so copies of the options draw on one
  // allowance and a flood of refused connections cannot flood the log.
  auto budget = std::make_shared<LogBudget>(kRefusalLogBurst, kRefusalLogPeriod);
  options.onRefused = [logger = std::move(logger), budget](std::string_view ip, net::HttpRefusal why) {
    budget->log(logger, LogLevel::Warn, "refused a pairing connection",
                {{"address", ip}, {"error", net::refusalText(why)}});
  };
  return options;
}

}  // namespace velon::pairing
