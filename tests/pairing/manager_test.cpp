/*
 * Exercises the pairing manager from starting a session to the stored phone record, mostly by
 * handing made-up requests straight to its handler and once over a real loopback connection. The
 * fixture opens a store in a temporary folder and feeds the manager its clocks, addresses and
 * codes from plain members, so a test steers it by assigning to them. A test usually calls
 * begin(), computes a proof from the code just handed out, posts it, then checks the answer, the
 * store's snapshot and the captured log. A session has to be begun before a proof can count, and
 * each one takes the next code of the list. A few tests check helper functions on their own.
 */
#include "pairing/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "net/http_client.h"
#include "pairing/code.h"
#include "pairing/uri.h"

namespace velon::pairing {
namespace {

using namespace std::chrono_literals;

// The digits are lower-case hex letters on purpose: the test of upper-case keys sends the same
// digits as 'A' and expects this text in the store.
const std::string kKeyA = "nodekey:" + std::string(64, 'a');
const std::string kKeyB = "nodekey:" + std::string(64, 'b');

// A folder of its own for each test, removed with all its content when the fixture goes.
class TempDir {
 public:
  TempDir() {
    auto bytes = randomBytes(8);
    // Eight random bytes give 16 hex digits, so tests running at the same time don't share a
    // folder.
    path_ = std::filesystem::temp_directory_path() / ("velon-pairing-" + toHex(*bytes));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing, which in
    // a destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps every log line, to look at messages and to make sure no secret is among them.
struct Logs {
  // Guards lines, as the test with a real server may log from another thread than the one reading.
  std::mutex mutex;
  std::vector<std::string> lines;
  Logger logger() {
    // The callback keeps a bare pointer to this object, so it must outlive every logger made here.
    return Logger([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }, LogLevel::Debug);
  }
  // Joins the lines as they came, adding no separator, so one search covers the whole log.
  std::string all() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
  }
};

// The order of the members matters: manager comes last and is destroyed first, because its
// callbacks read the others through this; dir comes first, so the folder outlives the fixture's
// own use of the store.
class PairingTest : public ::testing::Test {
 protected:
  PairingTest() {
    auto opened = state::Store::Open(dir.path().string(), "Test Bridge");
    EXPECT_TRUE(opened) << opened.error().text();
    store = *opened;
    manager = makeManager();
  }

  std::unique_ptr<Manager> makeManager() {
    ManagerOptions options;
    // The callbacks read the members at the time of the call, so a test can change the time or the
    // addresses after the manager has been made.
    options.clock = [this] { return clock; };
    options.steadyClock = [this] { return steady; };
    options.lanAddresses = [this] { return lan; };
    options.makeCode = [this]() -> Result<std::string> {
      // A set codeError fails the call before a code is taken, so codesMade doesn't move.
      if (codeError) return fail(*codeError);
      // After this, codes[codesMade - 1] is the code of the latest session. Asking for more codes
      // than the list holds throws, so a test with many sessions has to add some.
      return codes.at(codesMade++);
    };
    return std::make_unique<Manager>(store, [this] { return tunnelAddress; }, logs.logger(), options);
  }

  // Calls the handler directly, without a socket, so a request can claim to come from any address.
  net::HttpServerResponse post(std::string body, std::string from = "192.168.1.20") {
    net::HttpServerRequest request;
    request.method = "POST";
    request.target = request.path = "/pair";
    request.body = std::move(body);
    request.remoteIp = std::move(from);
    // Built from request.remoteIp because from has already been moved away.
    request.remoteAddress = request.remoteIp + ":50123";
    return manager->handlePair(request);
  }

  // Takes the proof as given instead of computing it, so a test can pair a key with the proof of
  // another key or code.
  net::HttpServerResponse pair(const std::string& key, const std::string& name, const std::string& proof,
                               std::string from = "192.168.1.20") {
    Json body = Json::object();
    body["publicKey"] = key;
    body["name"] = name;
    body["proof"] = proof;
    return post(toWireJson(body), std::move(from));
  }

  // An answer without an error comes back as a marker holding the body, so a failed comparison
  // shows what was really sent.
  std::string errorOf(const net::HttpServerResponse& response) {
    auto json = parseJson(response.body);
    if (!json || !json->is_object() || !json->contains("error")) return "<no error member: " + response.body + ">";
    return (*json)["error"].get<std::string>();
  }

  // A failure is recorded but doesn't stop the test; the caller then goes on with an empty
  // session.
  Session begin(std::string_view host = {}) {
    auto session = manager->Begin(host);
    EXPECT_TRUE(session) << session.error().text();
    return session.value_or(Session{});
  }

  TempDir dir;
  std::shared_ptr<state::Store> store;
  Logs logs;
  // Has a fraction of a second, so comparing a stored pairedAt with it would show any rounding on
  // the way.
  Time clock = Time::fromUnix(1'800'000'000, 123'456'789);
  // Moves independently of clock: tests advance this one to age a session and the other to imitate
  // a changed wall clock.
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lan = {"192.168.1.10", "10.0.0.5"};
  std::string tunnelAddress = "100.64.1.2";
  std::vector<std::string> codes = {"0123456789abcdefghijkl", "ZYXWVUTSRQPONMLKJIHGFE", "second-code-for-tests_"};
  std::size_t codesMade = 0;
  std::optional<Error> codeError;
  std::unique_ptr<Manager> manager;
};

TEST(Proof, IsHmacSha256OfTheKeyTextUnderTheCodeInUrlSafeBase64) {
  std::string key = "nodekey:";
  // 32 times two digits make the 64 hex digits of a key. The 32 bytes of the HMAC become 43
  // characters of base64 without padding.
  for (int i = 0; i < 32; ++i) key += "ab";
  // Computed with an independent HMAC implementation.
  EXPECT_EQ(Proof("0123456789abcdefghijkl", key), "4ZsUilDMzohHjcqemnwjfcIjOWX-hB7A6p0EG8DI5N4");
}

TEST(RandomCode, Is22UrlSafeCharactersAndFreshEachTime) {
  auto first = randomCode();
  auto second = randomCode();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 22u);
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*first, *second);
}

// The unequal pairs differ in the last byte, in length after a common prefix, and in the first
// byte. Only the results are checked, not the time taken.
TEST(ConstantTimeEqual, NeedsEqualLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("xbc", "abc"));
}

// A space becomes a plus and a real plus becomes %2B, so the two stay distinct. Letters outside
// ASCII are escaped by UTF-8 byte: ü is C3 BC and gives %C3%BC.
TEST(QueryEscape, EscapesLikeAUrlQuery) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Plain-text_1.2~", "Plain-text_1.2~"},
      {"My Bridge", "My+Bridge"},
      {"a,b:c/d?e&f=g+h%", "a%2Cb%3Ac%2Fd%3Fe%26f%3Dg%2Bh%25"},
      {"Küche", "K%C3%BCche"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

TEST_F(PairingTest, BeginBuildsTheUriWithSortedEscapedParameters) {
  Session session = begin();
  // Both LAN addresses go into h, joined by a comma that is escaped as %2C; n is the name the
  // store was opened with.
  EXPECT_EQ(session.uri,
            "velon://bridge/pair?a=100.64.1.2&c=0123456789abcdefghijkl&h=192.168.1.10%2C10.0.0.5&n=Test+Bridge&p=20389&v=1");
  EXPECT_EQ(session.expiresAt, clock + 600s);

  // A caller-given host goes in as it stands, also without any address of our own.
  lan.clear();
  session = begin("192.168.1.50");
  EXPECT_EQ(session.uri,
            "velon://bridge/pair?a=100.64.1.2&c=ZYXWVUTSRQPONMLKJIHGFE&h=192.168.1.50&n=Test+Bridge&p=20389&v=1");
}

// Each step repairs the cause of the one before or steps round it, so that exactly the next check
// is the one that fails.
TEST_F(PairingTest, BeginFailures) {
  tunnelAddress.clear();
  auto noTunnel = manager->Begin("");
  ASSERT_FALSE(noTunnel);
  EXPECT_EQ(noTunnel.error().text(), "tunnel is not running yet");

  tunnelAddress = "100.64.1.2";
  lan.clear();
  auto noAddress = manager->Begin("");
  ASSERT_FALSE(noAddress);
  EXPECT_EQ(noAddress.error().text(), "no private IPv4 network address found on this machine");

  codeError = Error("entropy ran dry");
  // The given host makes the still empty address list irrelevant, which leaves the code as the
  // only thing to fail.
  auto noCode = manager->Begin("10.1.2.3");
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().text(), "generate pairing code: entropy ran dry");
}

TEST_F(PairingTest, ACorrectProofPairsThePhoneOnce) {
  begin();
  auto answer = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"bridgeName\":\"Test Bridge\",\"protocolVersion\":2}\n");
  ASSERT_FALSE(answer.headers.empty());
  EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  state::State saved = store->Snapshot();
  ASSERT_EQ(saved.clients.size(), 1u);
  EXPECT_EQ(saved.clients[0].publicKey, kKeyA);
  EXPECT_EQ(saved.clients[0].name, "Pixel");
  EXPECT_EQ(saved.clients[0].pairedAt, clock);
  // Pairing alone doesn't count as having seen the phone.
  EXPECT_TRUE(isZero(saved.clients[0].lastSeen));
  EXPECT_NE(logs.all().find("msg=\"phone paired\" name=Pixel"), std::string::npos) << logs.all();

  // Single use: the same proof again finds no session.
  auto again = pair(kKeyB, "Other", Proof(codes[0], kKeyB));
  // This proof is the right one for kKeyB under the used code, so the refusal comes from the spent
  // session and not from a mismatch.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(errorOf(again), "no pairing in progress; run velon-companion pair");
  EXPECT_EQ(store->Snapshot().clients.size(), 1u);
}

TEST_F(PairingTest, OnlyTheLatestBeginsCodeWorks) {
  begin();
  begin();
  // The first code now counts as a wrong proof against the second session, which stays open for
  // the right one below.
  auto old = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA));
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(errorOf(old), "pairing code does not match");
  EXPECT_EQ(pair(kKeyA, "Pixel", Proof(codes[1], kKeyA)).status, 200);
}

TEST_F(PairingTest, ASessionEndsAfterTenMinutes) {
  begin();
  steady += 600s;  // the last moment it is still open
  auto lastMoment = steady;
  // The limit is inclusive: at exactly 600 s the session is open, one nanosecond later it has
  // ended.
  steady += 1ns;
  auto late = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA));
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(errorOf(late), "no pairing in progress; run velon-companion pair");
  // With the time set back the proof would be in time again, so a refusal shows that the late
  // attempt removed the session.
  steady = lastMoment;  // the session is gone, not just out of time
  EXPECT_EQ(errorOf(pair(kKeyA, "Pixel", Proof(codes[0], kKeyA))), "no pairing in progress; run velon-companion pair");
  EXPECT_TRUE(store->Snapshot().clients.empty());

  begin();
  // The other side of the limit: a new session used at exactly 600 s still pairs.
  steady += 600s;
  EXPECT_EQ(pair(kKeyA, "Pixel", Proof(codes[1], kKeyA)).status, 200);
}

TEST_F(PairingTest, AStepOfTheWallClockNeitherEndsASessionEarlyNorMakesItLast) {
  // An hour ahead right after the start: still open (before, the wall clock said it had ended).
  begin();
  clock += 1h;
  steady += 1s;
  EXPECT_EQ(pair(kKeyA, "Pixel", Proof(codes[0], kKeyA)).status, 200);

  // An hour back: still ten minutes only.
  Session session = begin();
  clock -= 1h;
  // By the wall clock the session now seems to have most of an hour left; only the steady clock
  // puts it one second past its end.
  steady += 601s;
  EXPECT_EQ(errorOf(pair(kKeyB, "Pixel", Proof(codes[1], kKeyB))), "no pairing in progress; run velon-companion pair");
  // clock was set back by an hour above, so adding it again gives the time at the start, plus the
  // ten minutes.
  EXPECT_EQ(session.expiresAt, clock + 1h + 600s) << "the expiry shown is the wall clock's at the start";
}

TEST_F(PairingTest, TheFifthWrongProofEndsTheSession) {
  const std::string wrong = Proof("not-the-code", kKeyA);
  // Four wrong proofs leave room for the right one; five don't. The second round also shows that a
  // new session starts counting from zero.
  for (int wrongProofs : {4, 5}) {
    SCOPED_TRACE(wrongProofs);
    begin();
    // A reference into the list, which holds as long as nothing is added to codes in this loop.
    const std::string& code = codes[codesMade - 1];
    for (int i = 0; i < wrongProofs; ++i) {
      auto answer = pair(kKeyA, "Pixel", wrong);
      EXPECT_EQ(answer.status, 403);
      // The fifth wrong proof still gets the mismatch answer; only the request after it finds no
      // session.
      EXPECT_EQ(errorOf(answer), "pairing code does not match");
    }
    auto right = pair(kKeyA, "Pixel", Proof(code, kKeyA));
    if (wrongProofs == 4) {
      EXPECT_EQ(right.status, 200);
    } else {
      EXPECT_EQ(right.status, 403);
      EXPECT_EQ(errorOf(right), "no pairing in progress; run velon-companion pair");
    }
  }
  EXPECT_NE(logs.all().find("msg=\"pairing attempt rejected\" error=\"pairing code does not match\""), std::string::npos);
}

// Wrong proofs are counted per address: a host sending them ends its own tries, not the
// pairing of the operator's phone.
TEST_F(PairingTest, WrongProofsFromOneAddressDoNotEndAnothersPairing) {
  begin();
  const std::string wrong = Proof("not-the-code", kKeyB);
  for (int i = 0; i < kMaxAttempts; ++i) {
    EXPECT_EQ(errorOf(pair(kKeyB, "Intruder", wrong, "192.168.1.66")), "pairing code does not match");
  }
  // That address is done, even with the right proof.
  auto shut = pair(kKeyB, "Intruder", Proof(codes[0], kKeyB), "192.168.1.66");
  EXPECT_EQ(shut.status, 403);
  // The answer is the same as when no session exists, although this one is still open, as the
  // phone's success below shows.
  EXPECT_EQ(errorOf(shut), "no pairing in progress; run velon-companion pair");

  auto phone = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA), "192.168.1.20");
  EXPECT_EQ(phone.status, 200) << phone.body;
  ASSERT_EQ(store->Snapshot().clients.size(), 1u);
  EXPECT_EQ(store->Snapshot().clients[0].name, "Pixel");
}

// Guessing stays bounded: wrong proofs from all addresses together end the session.
TEST_F(PairingTest, TheCeilingOfWrongProofsEndsTheSession) {
  begin();
  const std::string wrong = Proof("not-the-code", kKeyB);
  for (int i = 0; i < kMaxWrongProofs; ++i) {
    std::string from = "10.0." + std::to_string(i / kMaxAttempts / 250) + "." + std::to_string(i / kMaxAttempts % 250 + 1);
    ASSERT_EQ(errorOf(pair(kKeyB, "Guess", wrong, from)), "pairing code does not match") << i;
  }
  // Comes from an address with no wrong proof to its name, so only the common total can be what
  // refuses it.
  auto late = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA), "192.168.1.20");
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(errorOf(late), "no pairing in progress; run velon-companion pair");
  // Rejections a host causes at will reach the log at a bounded rate.
  std::lock_guard lock(logs.mutex);
  // Reads the lines directly because the lock is already held; logs.all() would lock the same
  // mutex again.
  EXPECT_LE(logs.lines.size(), 20u);
}

TEST(ServesSource, LocalNetworkAndThisComputerOnly) {
  struct Case {
    const char* ip;
    bool served;
  };
  // This computer is also on a LAN numbered from shared address space.
  std::vector<platform::NetInterface> interfaces(1);
  interfaces[0].up = true;
  interfaces[0].addresses = {{platform::Ipv4{100, 64, 7, 20}, platform::Ipv4{255, 255, 255, 0}}};
  platform::ConnectedSubnets subnets([&] { return Result<std::vector<platform::NetInterface>>(interfaces); });
  const Case cases[] = {
      {"192.168.1.20", true},     {"10.1.2.3", true},       {"172.31.0.9", true},
      {"169.254.7.7", true},      {"127.0.0.1", true},      {"::1", true},
      {"::ffff:10.0.0.7", true},  {"100.64.7.9", true},     {"::ffff:100.64.7.9", true},
      {"100.64.0.1", false},      {"198.18.213.1", false},
      {"8.8.8.8", false},         {"172.32.0.1", false},    {"fe80::1", false},
      {"fd00::1", false},         {"2001:db8::1", false},   {"::ffff:8.8.8.8", false},
      {"", false},                {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(servesSource(c.ip, subnets), c.served) << c.ip;
}

TEST_F(PairingTest, TheProofCoversTheKeyTextAsSentWhileTheStoredKeyIsLowerCase) {
  const std::string upper = "nodekey:" + std::string(64, 'A');
  begin();
  // Right code and same key, but the proof was made over the lower-case text while the upper-case
  // one is sent.
  auto lowerProof = pair(upper, "Pixel", Proof(codes[0], kKeyA));
  EXPECT_EQ(errorOf(lowerProof), "pairing code does not match");
  auto upperProof = pair(upper, "Pixel", Proof(codes[0], upper));
  EXPECT_EQ(upperProof.status, 200);
  ASSERT_EQ(store->Snapshot().clients.size(), 1u);
  EXPECT_EQ(store->Snapshot().clients[0].publicKey, kKeyA);
}

TEST_F(PairingTest, DisplayNamesAreTrimmedAndBounded) {
  struct Case {
    std::string sent, stored;
  };
  // Trimming comes before measuring, and covers Unicode spaces such as the no-break and the
  // ideographic one. The limit is 64 bytes, not characters; a longer name isn't cut but replaced
  // by "Phone", as an empty one is.
  const Case cases[] = {
      {"  Pixel 8\t\n", "Pixel 8"},
      {"     ", "Phone"},
      {"", "Phone"},
      {"\xC2\xA0Küche\xE3\x80\x80", "Küche"},
      {std::string(64, 'n'), std::string(64, 'n')},
      {" " + std::string(64, 'n') + " ", std::string(64, 'n')},
      {std::string(65, 'n'), "Phone"},
      {std::string(31, 'n') + "ü" + std::string(32, 'n'), "Phone"},  // 65 bytes, 64 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    begin();
    ASSERT_EQ(pair(kKeyA, c.sent, Proof(codes[codesMade - 1], kKeyA)).status, 200);
    // Every round pairs the same key, so the record is replaced and the count stays at one.
    ASSERT_EQ(store->Snapshot().clients.size(), 1u);
    EXPECT_EQ(store->Snapshot().clients[0].name, c.stored);
    // There are more cases than prepared codes, so each round adds one for a later round.
    codes.push_back("code-" + std::to_string(codes.size()) + std::string(15, 'x'));
  }
}

TEST_F(PairingTest, PairingAgainReplacesTheRecord) {
  state::Client old;
  old.publicKey = kKeyA;
  old.name = "Old";
  old.extraKeys = {kKeyB};
  old.pairedAt = clock - 1000h;
  old.lastSeen = clock - 10h;
  // Put straight into the store, so the one session of this test is left for the new pairing.
  ASSERT_TRUE(store->AddClient(old));
  begin();
  ASSERT_EQ(pair(kKeyA, "New", Proof(codes[0], kKeyA)).status, 200);
  state::State saved = store->Snapshot();
  ASSERT_EQ(saved.clients.size(), 1u);
  EXPECT_EQ(saved.clients[0].name, "New");
  // Nothing of the old record is carried over: the extra key goes too, not just the name and
  // times.
  EXPECT_TRUE(saved.clients[0].extraKeys.empty());
  EXPECT_TRUE(isZero(saved.clients[0].lastSeen));
  EXPECT_EQ(saved.clients[0].pairedAt, clock);
}

TEST_F(PairingTest, AKeyThatIsAnotherPhonesExtraKeyIsRefused) {
  state::Client owner;
  owner.publicKey = kKeyA;
  owner.name = "Owner";
  owner.extraKeys = {kKeyB};
  owner.pairedAt = clock - 10h;
  ASSERT_TRUE(store->AddClient(owner));
  begin();
  // The proof is right for kKeyB, so what is refused is the key itself, which already belongs to
  // the owner's record.
  auto answer = pair(kKeyB, "Intruder", Proof(codes[0], kKeyB));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(errorOf(answer), "public key is already in use");
  state::State saved = store->Snapshot();
  ASSERT_EQ(saved.clients.size(), 1u);
  // Compares the whole record, so any change to the owner by the refused attempt would show.
  EXPECT_EQ(saved.clients[0], owner);
}

TEST_F(PairingTest, BadRequestsAreRefusedWithoutTouchingTheSessionOrTheState) {
  begin();
  const std::string proof = Proof(codes[0], kKeyA);
  // Long enough to push the end of the JSON value past 4096 bytes, although key and proof in that
  // request are right.
  std::string longName(5000, 'n');
  struct Case {
    std::string name, body;
    std::string error;
  };
  // Two stages show in the errors: text that can't be read as a request fails first, then a
  // missing or malformed key. A bare null passes the first stage and fails for want of a key.
  const Case cases[] = {
      {"not JSON", "pair me", "invalid pairing request"},
      {"empty", "", "invalid pairing request"},
      {"an array", "[1,2]", "invalid pairing request"},
      {"a key of the wrong type", R"({"publicKey":5})", "invalid pairing request"},
      {"a value not ending within 4096 bytes",
       R"({"publicKey":")" + kKeyA + R"(","proof":")" + proof + R"(","name":")" + longName + R"("})",
       "invalid pairing request"},
      {"no key", R"({"name":"x"})", "invalid phone key"},
      {"null", "null", "invalid phone key"},
      {"a malformed key", R"({"publicKey":"nodekey:zz","proof":"x"})", "invalid phone key"},
      {"a key of another kind", R"({"publicKey":"privkey:)" + std::string(64, 'a') + R"("})", "invalid phone key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(errorOf(answer), c.error);
  }
  EXPECT_TRUE(store->Snapshot().clients.empty());
  // None of them counted as a wrong proof; trailing bytes after the value are not read.
  auto good = post(R"({"PUBLICKEY":")" + kKeyA + R"(","proof":")" + proof + R"(","name":"Pixel","extra":[1]} and more)");
  // Also shows that member names match regardless of case and that an unknown member is ignored.
  EXPECT_EQ(good.status, 200) << good.body;
}

TEST_F(PairingTest, AFailedSaveAnswers500AndEndsTheSession) {
  begin();
  // A folder where state.json should be: the replacing rename fails.
  std::filesystem::remove(dir.path() / "state.json");
  // state.json has to be removed first, as a folder can't be created over a file. The folder
  // inside keeps it from being empty, so it can't simply be replaced.
  std::filesystem::create_directories(dir.path() / "state.json" / "blocker");
  auto answer = pair(kKeyA, "Pixel", Proof(codes[0], kKeyA));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(errorOf(answer), "unable to save pairing");
  // Refused means refused: not listed, not admitted, now as after a restart.
  EXPECT_TRUE(store->Snapshot().clients.empty());
  EXPECT_FALSE(store->HasClient(kKeyA));
  EXPECT_NE(logs.all().find("couldn't save the phone list, so nothing changed: replace state: "), std::string::npos)
      << logs.all();
  // The code is spent even though nothing was saved; another try needs a new session.
  EXPECT_EQ(errorOf(pair(kKeyA, "Pixel", Proof(codes[0], kKeyA))), "no pairing in progress; run velon-companion pair");
}

TEST_F(PairingTest, NoSecretReachesTheLog) {
  begin();
  // One refused and one successful attempt, so the messages of both outcomes are searched.
  pair(kKeyA, "Pixel", Proof("wrong", kKeyA));
  pair(kKeyA, "Pixel", Proof(codes[0], kKeyA));
  std::string all = logs.all();
  // Without this, a log that captured nothing would pass the searches below.
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.find(codes[0]), std::string::npos);
  EXPECT_EQ(all.find(Proof(codes[0], kKeyA)), std::string::npos);
  EXPECT_EQ(all.find(Proof("wrong", kKeyA)), std::string::npos);
}

TEST_F(PairingTest, TheEndpointServesOnlyPostPair) {
  // Declared in the test, so the server is gone before the fixture destroys the manager its
  // handler works on.
  net::HttpServer server(Handler(*manager), serverOptions());
  // Every local address, so IPv4 loopback reaches it too.
  auto listener = Listen(0);
  ASSERT_TRUE(listener) << listener.error().text();
  // Port 0 lets the system choose, so the real number has to be read here, before the listener is
  // moved into the server.
  std::string base = "http://127.0.0.1:" + std::to_string(listener->port());
  ASSERT_TRUE(server.Serve(std::move(*listener)));
  begin();

  net::HttpClient client;
  // One limit of 20 s for all the requests together, so a server that doesn't answer fails the
  // test instead of hanging it.
  Context ctx = Context::background().withTimeout(20s);
  auto wrongMethod = client.get(ctx, base + "/pair", 1024);
  ASSERT_TRUE(wrongMethod) << wrongMethod.error().text();
  EXPECT_EQ(wrongMethod->status, 405);
  auto wrongPath = client.send(ctx, {.method = "POST", .url = base + "/pairing", .body = "{}"}, 1024);
  ASSERT_TRUE(wrongPath) << wrongPath.error().text();
  EXPECT_EQ(wrongPath->status, 404);

  Json body = Json::object();
  body["publicKey"] = kKeyA;
  body["name"] = "Pixel";
  body["proof"] = Proof(codes[0], kKeyA);
  auto paired = client.send(ctx, {.method = "POST", .url = base + "/pair", .body = toWireJson(body)}, 1024);
  ASSERT_TRUE(paired) << paired.error().text();
  // Succeeds with the session begun before the two refused requests, so neither of them used it
  // up.
  EXPECT_EQ(paired->status, 200);
  EXPECT_EQ(paired->body, "{\"bridgeName\":\"Test Bridge\",\"protocolVersion\":2}\n");
  EXPECT_EQ(store->Snapshot().clients.size(), 1u);
}

}  // namespace
}  // namespace velon::pairing
