/*
 * Checks what the phone keeps on disk, its key and the record of its bridge, and how the command
 * line treats arguments it cannot use. The file tests call the load and save functions directly on
 * a temporary folder and look at content, permissions and error texts. The command tests go
 * through runPhone and compare the exit status and the exact output.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "phone/bridge_file.h"
#include "phone/key_file.h"
#include "phone/phone_run.h"
#include "tunnelnet/endpoint/address.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velon::phone {
namespace {

using testing::runPhone;
using testing::TempDir;

// The assertion inside returns from this helper alone, so a missing file is reported as a failure
// while the calling test goes on.
void expectOwnerOnly(const std::filesystem::path& path) {
#ifdef _WIN32
  // Permission bits do not exist there; the folder's access list decides.
  EXPECT_TRUE(std::filesystem::exists(path));
#else
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
#endif
}

TEST(KeyFile, IsMadeOnFirstUseForItsOwnerOnlyAndKeptAfterwards) {
  TempDir dir;
  // Neither level exists yet, so creating the key has to create the folders as well.
  const std::string folder = dir.sub("nested/phone");
  auto first = loadOrCreateKey(folder);
  ASSERT_TRUE(first) << first.error().text();
  auto path = std::filesystem::path(folder) / kKeyFileName;
  expectOwnerOnly(path);
  EXPECT_EQ(readFile(path).value(), first->text() + "\n");
  // No temporary file may remain beside the key, since it could hold a second copy of it.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  auto again = loadOrCreateKey(folder);
  ASSERT_TRUE(again);
  // A second call must read the stored key. A new one would give the phone another identity, and
  // the bridge knows it by its public key.
  EXPECT_EQ(*again, *first);
  auto loaded = loadKey(folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *first);
}

// Replacing a damaged key would silently end an existing pairing, so loadOrCreateKey creates one
// when the file is missing but not when it cannot be read as a key. The error names the path
// without quoting the content.
TEST(KeyFile, ADamagedKeyIsAnErrorAndStaysAsItIs) {
  TempDir dir;
  auto path = dir.path() / kKeyFileName;
  ASSERT_TRUE(writeFile(path, "privkey:not-hex\n", 0600));
  auto key = loadOrCreateKey(dir.text());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text().rfind("read phone key " + path.string() + ": invalid", 0), 0u) << key.error().text();
  EXPECT_EQ(key.error().text().find("not-hex"), std::string::npos) << "key material in an error";
  EXPECT_EQ(readFile(path).value(), "privkey:not-hex\n");
}

TEST(KeyFile, LoadKeyDoesNotMakeOne) {
  TempDir dir;
  auto key = loadKey(dir.text());
  ASSERT_FALSE(key);
  // Callers can tell a missing key from a damaged one by this error.
  EXPECT_TRUE(isNotExist(key.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kKeyFileName));
}

TEST(KeyCommand, PrintsThePublicKeyOnly) {
  TempDir dir;
  auto result = runPhone({"--dir", dir.text(), "key"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto key = loadKey(dir.text());
  ASSERT_TRUE(key);
  EXPECT_EQ(result.out, key->publicKey().text() + "\n");
  // Options may stand before or after the command. The equal output also shows that the second run
  // found the first run's key.
  EXPECT_EQ(runPhone({"key", "--dir", dir.text()}).out, result.out);
}

// The address must be a real one, because loadBridge refuses a record whose address does not
// parse. pairedVia names the second host, as after a first host that did not answer.
PairedBridge sampleBridge() {
  tunnelnet::Address address;
  address.key = tunnelnet::generateNodePrivateKey().value().publicKey();
  address.psk = tunnelnet::generatePresharedKey().value();
  address.ip = tunnelnet::tunnelAddressFor(address.key);
  address.regions.push_back({.RegionID = 900, .RegionCode = "test", .RegionName = "Test"});
  PairedBridge bridge;
  bridge.bridgeName = "Living Room";
  bridge.address = tunnelnet::formatAddress(address);
  bridge.protocolVersion = 2;
  bridge.hosts = {"192.168.1.10", "10.0.0.5"};
  bridge.port = 20389;
  bridge.pairedVia = "10.0.0.5:20389";
  bridge.pairedAt = Time::fromUnix(1'800'000'000, 5);
  return bridge;
}

TEST(BridgeFile, KeepsTheRecordForItsOwnerOnly) {
  TempDir dir;
  PairedBridge bridge = sampleBridge();
  ASSERT_TRUE(saveBridge(dir.text(), bridge));
  expectOwnerOnly(dir.path() / kBridgeFileName);
  auto loaded = loadBridge(dir.text());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, bridge);
}

// The two need different advice: with no file the user has to pair, while a damaged file must not
// be passed off as never having paired.
TEST(BridgeFile, TellsAMissingPairingFromADamagedRecord) {
  TempDir dir;
  auto missing = loadBridge(dir.text());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotPaired));

  struct Case {
    std::string label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"a member of the wrong type", "{\"address\": 5}"},
      {"no address", "{\"bridgeName\": \"x\"}"},
      {"an address that does not parse", "{\"address\": \"vt1.AAAA\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file, so the folder holds one damaged record at a time.
    ASSERT_TRUE(writeFile(dir.path() / kBridgeFileName, c.text, 0600));
    auto loaded = loadBridge(dir.text());
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(is(loaded.error(), kNotPaired));
    EXPECT_EQ(loaded.error().text().rfind("decode bridge record", 0), 0u) << loaded.error().text();
  }
}

TEST(Commands, ThroughTheTunnelNeedAPairing) {
  TempDir dir;
  auto result = runPhone({"--dir", dir.text(), "info"});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_EQ(result.err, "Error: this phone is not paired; run velon-phone pair URI first\n");
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"reboot"}, "unknown command \"reboot\""},
      {{"pair"}, "pair needs the pairing URI"},
      {{"info", "extra"}, "unexpected argument extra"},
      {{"pair", "velon://x", "velon://y"}, "unexpected argument velon://y"},
      {{"--bogus", "info"}, "flag provided but not defined: -bogus"},
      {{"info", "--timeout", "0"}, "--timeout must be at least 1 second"},
      {{"info", "--validity", "121"}, "--validity must be 1 to 120 seconds"},
      {{"info", "--name", "x"}, "info takes no --name"},
      {{"key", "--mac", "aa:bb:cc:dd:ee:ff"}, "key takes no --mac"},
      {{"pair", "velon://x", "--region-file", "r.json"}, "pair takes no --region-file"},
      {{"wake"}, "wake needs --mac"},
      {{"status", "--port", "70000", "--address", "x"}, "status takes no --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    std::vector<std::string> args = {"--dir", dir.text()};
    // The folder option goes in front, so the row without arguments still runs with --dir and must
    // complain about the missing command.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = runPhone(args);
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_EQ(result.err, "velon-phone: " + c.complaint + "\nRun \"velon-phone help\" for usage.\n");
    EXPECT_EQ(result.out, "");
  }
  // Nothing of the above made a key.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kKeyFileName));
}

TEST(CommandLine, HelpListsEveryCommandAndOption) {
  // Asking for help, even after a command, is a success: status 0 and text on standard output,
  // unlike the usage errors above.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"-h"}, {"info", "--help"}}) {
    auto result = runPhone(args);
    EXPECT_EQ(result.status, 0);
    // The blanks around the command names matter: "  key " cannot be satisfied by "authorize_keys"
    // or "-keys", so each command needs its own entry.
    for (const char* word : {"Usage: velon-phone", "  key ", "  pair URI ", "  info ", "  wake ", "  status ",
                             "  companion ", "  unpair ", "  authorize_keys ", "-dir", "-name", "-timeout",
                             "-validity", "-region-file", "-mac", "-address", "-port", "-command", "-keys"}) {
      EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
  }
}

}  // namespace
}  // namespace velon::phone
