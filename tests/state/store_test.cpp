/*
 * Runs Store against real files in a temporary directory: creating, loading, changing, saving and
 * resetting the bridge's identity and phone list. Tests usually plant a state.json, open a store,
 * make a change, and then compare the copy in memory (Snapshot) with the file (onDisk). Open
 * completes and rewrites the files, while Load only reads. A phone list change that cannot be
 * saved is undone, whereas Update and Seen keep theirs in memory for the next save. Saves are made
 * to fail by putting a directory where the temporary file would go.
 */
#include "state/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64url.h"
#include "base/file.h"
#include "base/json.h"
#include "state/directories.h"
#include "state/settings.h"
#include "state/state_json.h"
#include "samples.h"
#include "support.h"

namespace velon::state {
namespace {

using namespace std::chrono;
using testing::readText;
using testing::ScopedEnv;
using testing::ScopedSystemDirectory;
using testing::TempDir;
using testing::writeText;

using testing::at;
using testing::kNodeKey;
using testing::kNotStartedText;
using testing::kPhoneA;
using testing::kPhoneA2;
using testing::kPhoneB;
using testing::kPhoneC;
using testing::kPresharedKey;
using testing::kToken;

// Takes its arguments in another order than Client's fields, so that tests can leave out the
// last-seen time and the extra keys, which few of them need.
Client phone(std::string key, std::string name, Time pairedAt, Time lastSeen = kZeroTime,
             std::vector<std::string> extra = {}) {
  return Client{std::move(key), std::move(extra), std::move(name), pairedAt, lastSeen};
}

// A complete identity as a file would hold it.
State identity(std::vector<Client> clients = {}) {
  State s;
  s.version = 2;
  s.bridgeName = "office";
  s.nodeKey = kNodeKey;
  s.presharedKey = kPresharedKey;
  s.controlToken = kToken;
  s.clients = std::move(clients);
  // Reads s.clients and not the parameter, which has been moved from by now. An empty list here
  // stands for one never filled, so it is written as null, as a new identity would be.
  s.clientsNull = s.clients.empty();
  return s;
}

// Gives each test its own directory tree and the helpers to plant, open and inspect a store in it.
// The store directory is not created up front, so tests can see whether Open or Load makes it.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: system and dir are built from it, and members are destroyed in
  // reverse order, so the tree outlives whatever points into it.
  TempDir root;
  // Never the machine's real system directory, and never this test's store directory.
  ScopedSystemDirectory system{root.text("system")};
  ScopedEnv configDir{"VELON_COMPANION_CONFIG_DIR", std::nullopt};
  std::string dir = root.text("state");

  // Fixed to the "state" directory and does not follow dir. A test that points dir elsewhere has
  // to build its paths from root.
  std::filesystem::path file(std::string_view name) const { return root.path() / "state" / name; }

  // Goes around Store and writes the file directly, so a test can plant records that a store would
  // not produce, such as an old version or an empty node key.
  void writeState(const State& s) {
    std::filesystem::create_directories(root.path() / "state");
    writeText(file("state.json"), encodeStateOrDie(s));
  }
  static std::string encodeStateOrDie(const State& s) { return encodeState(s).value(); }

  // Returns null after recording the failure, because ASSERT_TRUE works only in functions that
  // return void. Tests where opening itself is expected to fail call Store::Open directly.
  std::shared_ptr<Store> open(std::string_view name = {}) {
    auto store = Store::Open(dir, name);
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : nullptr;
  }

  // Decodes the file afresh, so it shows what a restart would find and not what the store holds in
  // memory.
  State onDisk() { return decodeState(readText(file("state.json"))).value(); }

  // Replaces state.json with marker bytes; wroteState() then tells whether a save happened.
  void markState() { writeText(file("state.json"), "marker"); }
  // "marker" is not JSON, so onDisk() works after markState() only once a save has replaced the
  // file.
  bool wroteState() { return readText(file("state.json")) != "marker"; }
};


TEST_F(StoreTest, OpenCreatesTheDirectoryIdentityAndBothFiles) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Directory(), dir);
  EXPECT_EQ(store->Path(), pathToUtf8(file("state.json")));

  std::string text = readText(file("state.json"));
  // Exactly one newline at the end, not none and not two.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;
  EXPECT_NE(text.find("\"clients\": null"), std::string::npos);
  EXPECT_EQ(text.find("region"), std::string::npos);

  State s = onDisk();
  EXPECT_EQ(s, store->Snapshot());
  EXPECT_EQ(s.version, 2);
  std::string host = hostName();
  // The host name may be empty on some machines. The name is then compared with itself, which
  // leaves the next line's check that it is not empty.
  EXPECT_EQ(s.bridgeName, host.empty() ? s.bridgeName : host);
  EXPECT_FALSE(s.bridgeName.empty());
  EXPECT_TRUE(tunnelnet::parseNodePrivateKey(s.nodeKey));
  EXPECT_TRUE(tunnelnet::parsePresharedKey(s.presharedKey));
  // The 4 characters of "psk:" plus 64 hex digits for 32 bytes.
  EXPECT_EQ(s.presharedKey.size(), 68u);
  // 32 bytes in base64url without padding: 10 groups of 3 bytes give 40 characters, and the last 2
  // bytes give 3 more.
  EXPECT_EQ(s.controlToken.size(), 43u);
  EXPECT_EQ(base64UrlDecode(s.controlToken).value().size(), 32u);
  EXPECT_TRUE(s.clients.empty());
  EXPECT_EQ(readText(file("control-token")), s.controlToken + "\n");
  // Both files are written under a .tmp name first, and nothing of that may stay behind after a
  // successful save.
  EXPECT_FALSE(std::filesystem::exists(file("state.json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(file("control-token.tmp")));

  EXPECT_EQ(store->NodeKey().value().text(), s.nodeKey);
  EXPECT_EQ(store->PresharedKey().value().text(), s.presharedKey);
}

TEST_F(StoreTest, OpenCreatesMissingParents) {
  dir = root.text("a/b/c");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "a" / "b" / "c" / "state.json"));
}

TEST_F(StoreTest, NonAsciiDirectory) {
  dir = root.text("B\xC3\xBCro \xE2\x82\xAC");
  // The literal is split because a hex escape takes in as many hex digits as follow: in "\xBCche"
  // the c would become part of the escape. "\xBCro" above needs no split, as r is no hex digit.
  auto store = open("K\xC3\xBC" "che");
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(root.path() / pathFromUtf8("B\xC3\xBCro \xE2\x82\xAC") / "state.json"));
  auto loaded = Store::Load(dir);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Snapshot().bridgeName, "K\xC3\xBC" "che");
  EXPECT_EQ(ReadControlToken(dir).value(), store->Snapshot().controlToken);
}

TEST_F(StoreTest, OpenTwiceKeepsTheIdentityAndRewritesBothFiles) {
  State first = open()->Snapshot();
  std::string canonical = readText(file("state.json"));
  // Same content in another layout: only a rewrite brings back the file form.
  writeText(file("state.json"), toWireJson(parseJson(canonical).value()));
  // The token file holds a copy of the token in state.json, so Open must be able to restore it
  // from there.
  std::filesystem::remove(file("control-token"));
  State second = open()->Snapshot();
  EXPECT_EQ(second, first);
  EXPECT_EQ(readText(file("state.json")), canonical);
  EXPECT_EQ(readText(file("control-token")), first.controlToken + "\n");
}

TEST_F(StoreTest, OpenOfACompleteFileRewritesItUnchanged) {
  State s = identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))});
  s.region = R"({"RegionID": 7})";
  // The region is compact in memory, but encoding indents it, so the planted file already has the
  // final form. The record lacks nothing either, which leaves Open no reason to change a byte.
  writeState(s);
  std::string before = readText(file("state.json"));
  open();
  EXPECT_EQ(readText(file("state.json")), before);
}

TEST_F(StoreTest, OlderFormatsKeepOnlyTheBridgeName) {
  // Both rounds share one directory: the second writes its old record over the identity that the
  // first round's Open created.
  for (std::int64_t version : {0, 1}) {
    State old = identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))});
    old.version = version;
    old.region = "{\"RegionID\": 1}";
    writeState(old);
    State s = open()->Snapshot();
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.bridgeName, "office");
    EXPECT_NE(s.nodeKey, kNodeKey);
    EXPECT_NE(s.presharedKey, kPresharedKey);
    EXPECT_NE(s.controlToken, kToken);
    EXPECT_TRUE(s.region.empty());
    EXPECT_TRUE(s.clients.empty());
    // The list goes back to never filled, null, and not to an emptied list, [].
    EXPECT_NE(readText(file("state.json")).find("\"clients\": null"), std::string::npos);
  }
}

TEST_F(StoreTest, HigherVersionIsKeptAndUnknownMembersAreDropped) {
  // An empty name gives the state directory itself, which the fixture has not created.
  std::filesystem::create_directories(file(""));
  std::string text = encodeStateOrDie(identity());
  // 12 is the length of "version": 2 with its quotes: 9 for the quoted name, then the colon, the
  // space and the digit. The comma that followed the old number now follows futureMember.
  text.replace(text.find("\"version\": 2"), 12, "\"version\": 3, \"futureMember\": [1, 2]");
  writeText(file("state.json"), text);
  auto store = open();
  EXPECT_EQ(store->Snapshot().version, 3);
  EXPECT_EQ(store->Snapshot().nodeKey, kNodeKey);
  std::string saved = readText(file("state.json"));
  // The number stays 3 and is not lowered to 2, although the rest is rewritten in the form this
  // code knows.
  EXPECT_NE(saved.find("\"version\": 3,"), std::string::npos);
  EXPECT_EQ(saved.find("futureMember"), std::string::npos);
}

TEST_F(StoreTest, NameRenamesAnExistingBridge) {
  writeState(identity());
  auto store = open("kitchen");
  EXPECT_EQ(store->Snapshot().bridgeName, "kitchen");
  EXPECT_EQ(store->Snapshot().nodeKey, kNodeKey);
  // Opening without a name keeps the stored one, so this also shows that the rename was saved.
  EXPECT_EQ(open()->Snapshot().bridgeName, "kitchen");
}

// A missing node key is treated differently from an old version: both keys are made anew and the
// region is dropped, but the phone list and the control token stay.
TEST_F(StoreTest, EmptyNodeKeyGetsNewKeysButKeepsPhonesAndToken) {
  State s = identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))});
  s.nodeKey.clear();
  s.region = "{\"RegionID\": 1}";
  writeState(s);
  State opened = open()->Snapshot();
  EXPECT_TRUE(tunnelnet::parseNodePrivateKey(opened.nodeKey));
  EXPECT_NE(opened.presharedKey, kPresharedKey);
  EXPECT_TRUE(opened.region.empty());
  EXPECT_EQ(opened.controlToken, kToken);
  EXPECT_EQ(opened.clients, s.clients);
  EXPECT_EQ(onDisk(), opened);
}

TEST_F(StoreTest, InvalidFileFailsWithDecodeStateAndIsLeftAsItWas) {
  for (std::string_view text : {"", "{", "[1]", R"({"version": "two"})",
                                R"({"version": 2, "clients": [{"pairedAt": "soon"}]})"}) {
    std::filesystem::create_directories(file(""));
    writeText(file("state.json"), text);
    // Open and Load must fail in the same way. For Open it matters most, since going on would
    // write a new identity over a file that might still be repaired.
    for (bool openIt : {true, false}) {
      auto store = openIt ? Store::Open(dir, "") : Store::Load(dir);
      ASSERT_FALSE(store) << text;
      EXPECT_TRUE(store.error().text().starts_with("decode state: ")) << store.error().text();
    }
    EXPECT_EQ(readText(file("state.json")), text);
    EXPECT_FALSE(std::filesystem::exists(file("control-token")));
  }
}

// Read leniently, the JSON literal null is an empty record: no identity, as with no file.
TEST_F(StoreTest, ANullFileIsAnEmptyRecord) {
  std::filesystem::create_directories(file(""));
  writeText(file("state.json"), "null\n");
  auto loaded = Store::Load(dir);
  ASSERT_FALSE(loaded);
  // Not a decode error: the text is readable but holds no identity, so Load gives the same answer
  // as for a missing file.
  EXPECT_TRUE(is(loaded.error(), kNotStarted)) << loaded.error().text();
  auto store = Store::Open(dir, "Named");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(onDisk().version, kStateVersion);
  EXPECT_EQ(onDisk().bridgeName, "Named");
  EXPECT_FALSE(onDisk().nodeKey.empty());
}

TEST_F(StoreTest, UnreadableFileFailsWithReadState) {
  // Makes a directory named state.json. It exists but cannot be read as a file, which forces a
  // read error without relying on file permissions.
  std::filesystem::create_directories(file("state.json"));
  for (bool openIt : {true, false}) {
    auto store = openIt ? Store::Open(dir, "") : Store::Load(dir);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().text().starts_with("read state: ")) << store.error().text();
  }
}

TEST_F(StoreTest, AStateFileThatIsALinkIsNeitherReadNorWrittenThrough) {
  // Someone else's identity, behind a link planted where the bridge keeps its own.
  writeText(root.path() / "planted.json", encodeStateOrDie(identity()));
  std::filesystem::create_directories(root.path() / "state");
  if (!testing::makeLink(root.path() / "planted.json", file("state.json"))) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  }
  // The linked file holds a complete, valid identity, so the refusal can only come from the link
  // itself. Comparing the bytes afterwards shows that Open did not write through it either.
  std::string planted = readText(root.path() / "planted.json");
  for (bool openIt : {true, false}) {
    auto store = openIt ? Store::Open(dir, "") : Store::Load(dir);
    ASSERT_FALSE(store) << (openIt ? "Open" : "Load");
    EXPECT_TRUE(store.error().text().starts_with("read state: ")) << store.error().text();
    EXPECT_TRUE(isLinkRefused(store.error())) << store.error().text();
  }
  EXPECT_EQ(readText(root.path() / "planted.json"), planted);
}

TEST_F(StoreTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A regular file stands where a parent directory would be needed, so nothing can be created
  // below it.
  writeText(root.path() / "blocker", "a file, not a directory");
  dir = root.text("blocker/state");
  auto store = Store::Open(dir, "");
  ASSERT_FALSE(store);
  // On POSIX the path through a file is "not a directory"; Windows says "path not found",
  // which the reading step already takes as "no file yet".
  EXPECT_TRUE(store.error().text().starts_with("create state directory: ") ||
              store.error().text().starts_with("read state: "))
      << store.error().text();
}

TEST_F(StoreTest, FailedTokenWriteFailsOpen) {
  writeState(identity());
  // The directory takes the temporary name of the token file only, so state.json can still be read
  // and saved and the error has to come from the token step.
  std::filesystem::create_directory(file("control-token.tmp"));
  auto store = Store::Open(dir, "");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().text().starts_with("write control token: ")) << store.error().text();
}

TEST_F(StoreTest, EmptyDirectoryMeansTheDefaultDirectory) {
  // An empty directory argument makes Store look up the default, which follows this variable. Load
  // must resolve it in the same way, or the two would work on different files.
  ScopedEnv env("VELON_COMPANION_CONFIG_DIR", dir);
  auto store = Store::Open("", "");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->Directory(), dir);
  EXPECT_TRUE(std::filesystem::exists(file("state.json")));
  EXPECT_EQ(Store::Load("").value()->Snapshot(), (*store)->Snapshot());
}

TEST_F(StoreTest, LoadRefusesAMissingIdentityAndCreatesNothing) {
  auto missing = Store::Load(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNotStartedText);
  EXPECT_TRUE(is(missing.error(), kNotStarted));
  // Not even the directory may appear, as Load has to leave no trace where the bridge was never
  // started.
  EXPECT_FALSE(std::filesystem::exists(file("")));

  State old = identity();
  old.version = 1;
  State noKey = identity();
  noKey.nodeKey.clear();
  // Both files decode without error but hold no usable identity: one has version 1, the other no
  // node key. Open would make new keys here, while Load reports not started and leaves the file
  // alone.
  for (const State& s : {old, noKey}) {
    writeState(s);
    std::string before = readText(file("state.json"));
    auto store = Store::Load(dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), kNotStartedText);
    EXPECT_EQ(readText(file("state.json")), before);
    EXPECT_FALSE(std::filesystem::exists(file("control-token")));
  }
}

TEST_F(StoreTest, LoadReadsWithoutWriting) {
  writeState(identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))}));
  std::string before = readText(file("state.json"));
  auto store = Store::Load(dir);
  ASSERT_TRUE(store) << store.error().text();
  // Compares the whole record, so nothing may be filled in or changed while loading.
  EXPECT_EQ((*store)->Snapshot(), identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))}));
  EXPECT_EQ(readText(file("state.json")), before);
  EXPECT_FALSE(std::filesystem::exists(file("control-token")));
}

TEST_F(StoreTest, KeysThatDoNotParseAreReported) {
  State s = identity();
  // Not empty, so the record counts as started and Load succeeds. The key is parsed only when
  // NodeKey() is called, and the error appears there. The empty pre-shared key does not stop Load
  // either.
  s.nodeKey = "privkey:zz";
  s.presharedKey = "";
  writeState(s);
  auto store = Store::Load(dir).value();
  ASSERT_FALSE(store->NodeKey());
  EXPECT_TRUE(store->NodeKey().error().text().starts_with("load bridge identity: "));
  ASSERT_FALSE(store->PresharedKey());
  EXPECT_TRUE(store->PresharedKey().error().text().starts_with("load bridge pre-shared key: "));
}

TEST_F(StoreTest, SnapshotIsACopy) {
  auto store = open();
  State before = store->Snapshot();
  ASSERT_TRUE(store->AddClient(phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))));
  // The snapshot was taken before the phone was added and must not follow the change, so callers
  // can use it without holding on to the store.
  EXPECT_TRUE(before.clients.empty());
  EXPECT_EQ(store->Snapshot().clients.size(), 1u);
}

TEST_F(StoreTest, FailedSaveKeepsTheOldFileAndAnUpdateInMemory) {
  auto store = open();
  std::string before = readText(file("state.json"));
  // A directory under the temporary name makes the save fail before state.json is touched, so the
  // old file stays whole.
  std::filesystem::create_directory(file("state.json.tmp"));

  auto result = store->Update([](State& s) { s.bridgeName = "renamed"; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("write state: ")) << result.error().text();
  EXPECT_EQ(readText(file("state.json")), before);
  // Update keeps the change although saving failed. Changes to the phone list behave the other way
  // and are undone, as the next test shows.
  EXPECT_EQ(store->Snapshot().bridgeName, "renamed");

  // The next save that works writes everything that was kept in memory.
  std::filesystem::remove(file("state.json.tmp"));
  ASSERT_TRUE(store->Update([](State&) {}));
  EXPECT_EQ(onDisk().bridgeName, "renamed");
}

// What a caller is told about the phones must hold now and after a restart: a change of the
// list that cannot be saved is undone, and its error says so and why.
TEST_F(StoreTest, APhoneListChangeThatCannotBeSavedIsUndone) {
  const Client a = phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"), kZeroTime, {kPhoneA2});
  const Client stale = phone(kPhoneB, "B", at("2020-01-01T00:00:00Z"));
  struct Case {
    std::string name;
    std::function<Status(Store&)> change;
  };
  // Each change would alter the list if it could be saved. The second replaces phone A and would
  // drop its extra key, the third finds A through that extra key, and the last would remove B,
  // paired in 2020 and never seen, while A from 2024 stays.
  const Case cases[] = {
      {"AddClient", [](Store& s) { return s.AddClient(phone(kPhoneC, "C", at("2024-02-01T00:00:00Z"))); }},
      {"AddClient again", [](Store& s) { return s.AddClient(phone(kPhoneA, "A again", at("2024-02-01T00:00:00Z"))); }},
      {"RemoveClient", [](Store& s) -> Status {
         auto removed = s.RemoveClient(kPhoneA2);
         if (!removed) return fail(removed.error());
         return {};
       }},
      {"SetExtraKeys", [](Store& s) { return s.SetExtraKeys(kPhoneA, {}); }},
      {"UpdateIf", [](Store& s) {
         return s.UpdateIf([](State& st) -> Status {
           st.clients.clear();
           return {};
         });
       }},
      {"RemoveClientsNotSeenSince", [](Store& s) {
         RemovedClients removed = s.RemoveClientsNotSeenSince(at("2023-01-01T00:00:00Z"));
         // The caller may tell the user which phones are gone, so a removal that was undone must
         // not list any.
         EXPECT_TRUE(removed.clients.empty()) << "nothing was removed";
         return removed.saved;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(identity({a, stale}));
    auto store = open();
    State before = store->Snapshot();
    // This local name hides the fixture's file() for the rest of the loop body, hence this->file.
    std::string file = readText(this->file("state.json"));
    // Has to come after open(), which saves as well and would fail on the blocked name.
    std::filesystem::create_directory(this->file("state.json.tmp"));

    Status changed = c.change(*store);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().text().starts_with("couldn't save the phone list, so nothing changed: write state: "))
        << changed.error().text();
    EXPECT_EQ(store->Snapshot(), before);
    // The extra key is checked because several of the changes would drop it: an undo that restored
    // only the main keys would fail here.
    EXPECT_TRUE(store->HasClient(kPhoneA2));
    EXPECT_FALSE(store->HasClient(kPhoneC));
    EXPECT_EQ(readText(this->file("state.json")), file);
    std::filesystem::remove(this->file("state.json.tmp"));
  }
}

TEST_F(StoreTest, RegionThatIsNotJsonFailsToEncode) {
  auto store = open();
  std::string before = readText(file("state.json"));
  auto result = store->Update([](State& s) { s.region = "{not json"; });
  ASSERT_FALSE(result);
  // The prefix tells the two stages apart: encoding fails before any file is opened for writing,
  // so this is not a "write state: " error.
  EXPECT_TRUE(result.error().text().starts_with("encode state: ")) << result.error().text();
  EXPECT_EQ(readText(file("state.json")), before);
}

TEST_F(StoreTest, RegionIsReembeddedAndReindented) {
  auto store = open();
  ASSERT_TRUE(store->Update([](State& s) { s.region = R"({"RegionID":900,"Nodes":[1]})"; }));
  std::string text = readText(file("state.json"));
  EXPECT_NE(text.find("  \"region\": {\n    \"RegionID\": 900,\n    \"Nodes\": [\n      1\n    ]\n  },\n"),
            std::string::npos)
      << text;
  // Reopening keeps the text found in the file.
  EXPECT_EQ(open()->Snapshot().region, "{\n    \"RegionID\": 900,\n    \"Nodes\": [\n      1\n    ]\n  }");
  // Uses the first store, which still holds the record in its own memory. An empty region removes
  // the member from the file altogether.
  ASSERT_TRUE(store->Update([](State& s) { s.region.clear(); }));
  EXPECT_EQ(readText(file("state.json")).find("region"), std::string::npos);
}

TEST_F(StoreTest, OpenKeepsEveryTokenOfTheRegionInTheFile) {
  std::string text = encodeStateOrDie(identity());
  // A replacement of length 0 is an insertion. The region goes in as raw text, so its number forms
  // and the repeated "s" reach Open exactly as typed.
  text.replace(text.find("  \"controlToken\""), 0,
               "  \"region\":{\"n\":[1e2,1.50,-0,123456789012345678901234567890],\"s\":\"\\u00e9\",\"s\":1},\n");
  std::filesystem::create_directories(file("."));
  writeText(file("state.json"), text);
  ASSERT_TRUE(open());
  EXPECT_NE(readText(file("state.json"))
                .find("  \"region\": {\n    \"n\": [\n      1e2,\n      1.50,\n      -0,\n"
                      "      123456789012345678901234567890\n    ],\n    \"s\": \"\\u00e9\",\n    \"s\": 1\n  },\n"
                      "  \"controlToken\""),
            std::string::npos)
      << readText(file("state.json"));
}

TEST_F(StoreTest, ClientLookupByMainOrExtraKey) {
  // Both phones list kPhoneA2, so a lookup by that key has two matches and list order decides.
  writeState(identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"), kZeroTime, {kPhoneA2}),
                       phone(kPhoneB, "B", at("2024-01-01T00:00:00Z"), kZeroTime, {kPhoneA2})}));
  auto store = Store::Load(dir).value();
  EXPECT_EQ(store->ClientFor(kPhoneA)->name, "A");
  EXPECT_EQ(store->ClientFor(kPhoneA2)->name, "A");  // the first in list order
  EXPECT_EQ(store->ClientFor(kPhoneB)->name, "B");
  EXPECT_FALSE(store->ClientFor(kPhoneC));
  EXPECT_FALSE(store->HasClient(kPhoneC));
  EXPECT_TRUE(store->HasClient(kPhoneA2));
  // Keys are compared as texts, byte for byte.
  std::string upper = kPhoneA;
  // Index 8 is the first character after "nodekey:", so a single changed character makes it a
  // different key.
  upper[8] = 'A';
  EXPECT_FALSE(store->HasClient(upper));
  EXPECT_FALSE(store->HasClient(""));
}

TEST(ClientTest, DerivedValues) {
  Client c = phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"), kZeroTime, {kPhoneA2, kPhoneB});
  // The main key comes first, then the extra keys in their stored order.
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{kPhoneA, kPhoneA2, kPhoneB}));
  EXPECT_TRUE(c.Owns(kPhoneB));
  EXPECT_FALSE(c.Owns(kPhoneC));
  // The whole key has to match; a prefix of it is not enough.
  EXPECT_FALSE(c.Owns(kPhoneA.substr(0, 20)));
  // The later of pairing and last seen. A phone never seen falls back to its pairing time, and a
  // last-seen time before the pairing, as in the 2023 case below, does not move the result back.
  EXPECT_EQ(c.LastActive(), at("2024-01-01T00:00:00Z"));
  c.lastSeen = at("2025-01-01T00:00:00Z");
  EXPECT_EQ(c.LastActive(), at("2025-01-01T00:00:00Z"));
  c.lastSeen = at("2023-01-01T00:00:00Z");
  EXPECT_EQ(c.LastActive(), at("2024-01-01T00:00:00Z"));
  // "Never seen" does not beat a pairing time before 1970.
  Client old = phone(kPhoneA, "A", at("1960-01-01T00:00:00Z"));
  EXPECT_EQ(old.LastActive(), at("1960-01-01T00:00:00Z"));
}

TEST_F(StoreTest, SeenWritesAtMostOnceAnHour) {
  const Time paired = at("2024-01-01T00:00:00Z");
  writeState(identity({phone(kPhoneA, "A", paired, kZeroTime, {kPhoneA2}), phone(kPhoneB, "B", paired)}));
  auto store = open();
  // The fraction must be stored and read back in full, because the steps below probe the one-hour
  // limit to the nanosecond.
  const Time t0 = at("2024-05-01T12:00:00.25Z");

  // Never seen: always written, also when reached through an extra key.
  markState();
  ASSERT_TRUE(store->Seen(kPhoneA2, t0));
  EXPECT_TRUE(wroteState());
  EXPECT_EQ(onDisk().clients[0].lastSeen, t0);
  EXPECT_EQ(onDisk().clients[1].lastSeen, kZeroTime);

  struct Step {
    Time when;
    bool writes;
  };
  // The hour runs from the last time written, not from the last call: t0 + 1h writes although t0 +
  // 59min came before it. One nanosecond less than an hour does not write. After t0 + 1h is
  // stored, t0 + 1h 30min is too early again and t0 + 2h is due.
  const Step steps[] = {
      {t0 + 59min, false},
      {t0 + 3599s + 999999999ns, false},
      {t0 - 5h, false},  // earlier than the stored time
      {t0 + 1h, true},   // exactly an hour later
      {t0 + 1h + 30min, false},
      {t0 + 2h, true},
  };
  for (const Step& step : steps) {
    // Set again before each step, since a step that writes replaces the marker.
    markState();
    ASSERT_TRUE(store->Seen(kPhoneA, step.when));
    EXPECT_EQ(wroteState(), step.writes) << formatRfc3339(step.when);
  }
  EXPECT_EQ(store->Snapshot().clients[0].lastSeen, t0 + 2h);

  // A key that no phone owns writes nothing and succeeds.
  markState();
  EXPECT_TRUE(store->Seen(kPhoneC, t0 + 10h));
  EXPECT_FALSE(wroteState());
}

TEST_F(StoreTest, SeenFarFromTheStoredTimeDoesNotOverflow) {
  // 1700 and 2250 each fit in a signed 64-bit count of nanoseconds, but the 550 years between them
  // do not, as that type spans about 292 years either way. A plain subtraction could come out
  // negative and suppress the write.
  writeState(identity({phone(kPhoneA, "A", at("1700-01-01T00:00:00Z"), at("1700-01-01T00:00:00Z"))}));
  auto store = open();
  ASSERT_TRUE(store->Seen(kPhoneA, at("2250-01-01T00:00:00Z")));
  EXPECT_EQ(store->Snapshot().clients[0].lastSeen, at("2250-01-01T00:00:00Z"));
  // The same in the other direction: 560 years back could wrap to a large positive gap, and the
  // stored time would then move backwards.
  ASSERT_TRUE(store->Seen(kPhoneA, at("1690-01-01T00:00:00Z")));
  EXPECT_EQ(store->Snapshot().clients[0].lastSeen, at("2250-01-01T00:00:00Z"));
}

TEST_F(StoreTest, SeenReportsAFailedSave) {
  writeState(identity({phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))}));
  auto store = open();
  std::filesystem::create_directory(file("state.json.tmp"));
  auto result = store->Seen(kPhoneA, at("2024-02-01T00:00:00Z"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("write state: "));
  // A last-seen time is kept in memory even if it cannot be saved, unlike a change to the phone
  // list.
  EXPECT_EQ(store->Snapshot().clients[0].lastSeen, at("2024-02-01T00:00:00Z"));
}

TEST_F(StoreTest, AddClientReplacesThePhoneWithTheSameMainKey) {
  const Time paired = at("2024-01-01T00:00:00Z");
  writeState(identity({phone(kPhoneA, "old A", paired, at("2024-03-01T00:00:00Z"), {kPhoneA2}),
                       phone(kPhoneB, "B", paired)}));
  auto store = open();
  Client fresh = phone(kPhoneA, "new A", at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(store->AddClient(fresh));
  // The new entry goes to the end of the list instead of taking the old place, and nothing of the
  // old one is carried over: its extra key and last-seen time are gone.
  std::vector<Client> expected{phone(kPhoneB, "B", paired), fresh};
  EXPECT_EQ(store->Snapshot().clients, expected);
  EXPECT_EQ(onDisk().clients, expected);

}

TEST_F(StoreTest, AddClientRefusesAKeyThatAnotherPhoneHoldsAsAnExtraKey) {
  const Time paired = at("2024-01-01T00:00:00Z");
  writeState(identity({phone(kPhoneA, "A", paired), phone(kPhoneB, "B", paired, kZeroTime, {kPhoneC})}));
  auto store = open();
  State before = store->Snapshot();
  // Shows that the refusal comes before any save. The marker does no harm later, since the store
  // saves from memory and does not read the file again.
  markState();
  auto added = store->AddClient(phone(kPhoneC, "C", paired));
  ASSERT_FALSE(added);
  EXPECT_TRUE(is(added.error(), kKeyInUse));
  EXPECT_EQ(added.error().text(), "public key is already in use");
  EXPECT_EQ(store->Snapshot(), before) << "one owner per key: B keeps it, and nobody else gets it";
  EXPECT_FALSE(wroteState());
  EXPECT_EQ(store->ClientFor(kPhoneC)->publicKey, kPhoneB);

  // Once B lets the key go, it can pair as a phone of its own.
  ASSERT_TRUE(store->SetExtraKeys(kPhoneB, {}));
  ASSERT_TRUE(store->AddClient(phone(kPhoneC, "C", paired)));
  EXPECT_EQ(onDisk().clients.size(), 3u);
}

TEST_F(StoreTest, FirstPhoneTurnsNullIntoAList) {
  auto store = open();
  ASSERT_TRUE(store->AddClient(phone(kPhoneA, "A", at("2024-01-01T00:00:00Z"))));
  // Once a phone has been added, the list does not go back to null, even when the last phone is
  // removed.
  ASSERT_TRUE(store->RemoveClient(kPhoneA).value());
  EXPECT_NE(readText(file("state.json")).find("\"clients\": []"), std::string::npos);
}

TEST_F(StoreTest, SetExtraKeysChangesPhonesByMainKeyOnly) {
  const Time paired = at("2024-01-01T00:00:00Z");
  writeState(identity({phone(kPhoneA, "A", paired, kZeroTime, {kPhoneA2}), phone(kPhoneB, "B", paired)}));
  auto store = open();
  // The list is stored as given and in the given order. Phone A still holds kPhoneA2 at this
  // point, and that does not prevent it; a change that depends on who owns a key needs a check
  // inside UpdateIf.
  ASSERT_TRUE(store->SetExtraKeys(kPhoneB, {kPhoneC, kPhoneA2}));
  EXPECT_EQ(onDisk().clients[1].extraKeys, (std::vector<std::string>{kPhoneC, kPhoneA2}));
  ASSERT_TRUE(store->SetExtraKeys(kPhoneA, {}));
  EXPECT_TRUE(onDisk().clients[0].extraKeys.empty());
  // Looks for a list that begins with kPhoneA2. That was phone A's; phone B's begins with kPhoneC,
  // so only a leftover of A's list could match.
  EXPECT_EQ(readText(file("state.json")).find("extraKeys\": [\n        \"" + kPhoneA2), std::string::npos);

  // An extra key is not a main key; nothing changes, but the file is still saved.
  State before = store->Snapshot();
  markState();
  ASSERT_TRUE(store->SetExtraKeys(kPhoneC, {kPhoneA}));
  EXPECT_TRUE(wroteState());
  EXPECT_EQ(store->Snapshot(), before);
}

TEST_F(StoreTest, RemoveClientRemovesTheWholePhone) {
  const Time paired = at("2024-01-01T00:00:00Z");
  writeState(identity({phone(kPhoneA, "A", paired, kZeroTime, {kPhoneA2}), phone(kPhoneB, "B", paired)}));
  auto store = open();

  // An extra key is enough to find the phone, and the whole entry goes, main key included.
  auto removed = store->RemoveClient(kPhoneA2);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(onDisk().clients, (std::vector<Client>{phone(kPhoneB, "B", paired)}));

  markState();
  removed = store->RemoveClient(kPhoneC);
  ASSERT_TRUE(removed);
  // An unknown key is a result of false, not an error, and the file is saved all the same.
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(wroteState());
}

TEST_F(StoreTest, RemoveClientsNotSeenSince) {
  const Time cutoff = at("2024-01-01T00:00:00Z");
  const Client seenRecently = phone(kPhoneA, "paired long ago, seen recently",
                                    at("2020-01-01T00:00:00Z"), at("2024-06-01T00:00:00Z"));
  // One nanosecond before the cutoff is stale, while activity exactly at the cutoff is not: a
  // phone goes only if its last activity is strictly earlier. Never having been seen, this one is
  // judged by its pairing time.
  const Client neverSeenOld = phone(kPhoneB, "never seen, old", cutoff - 1ns);
  const Client atCutoff = phone(kPhoneC, "active exactly at the cutoff", at("2023-01-01T00:00:00Z"), cutoff);
  const Client seenOld = phone(kPhoneA2, "seen long ago", at("2019-01-01T00:00:00Z"), at("2022-01-01T00:00:00Z"));
  writeState(identity({seenOld, seenRecently, neverSeenOld, atCutoff}));
  auto store = open();

  RemovedClients removed = store->RemoveClientsNotSeenSince(cutoff);
  ASSERT_TRUE(removed.saved);
  // Both the removed and the remaining phones keep their order from the list. The one paired in
  // 2020 stays because it was seen in June 2024.
  EXPECT_EQ(removed.clients, (std::vector<Client>{seenOld, neverSeenOld}));
  EXPECT_EQ(onDisk().clients, (std::vector<Client>{seenRecently, atCutoff}));

  // Nothing stale: nothing written.
  markState();
  removed = store->RemoveClientsNotSeenSince(cutoff);
  EXPECT_TRUE(removed.saved);
  EXPECT_TRUE(removed.clients.empty());
  EXPECT_FALSE(wroteState());
}

TEST_F(StoreTest, StalePhonesWhoseRemovalCannotBeSavedStayAndAreRemovedByTheNextTry) {
  const Client stale = phone(kPhoneA, "A", at("2020-01-01T00:00:00Z"));
  writeState(identity({stale}));
  auto store = open();
  std::filesystem::create_directory(file("state.json.tmp"));
  RemovedClients removed = store->RemoveClientsNotSeenSince(at("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(removed.saved);
  EXPECT_TRUE(removed.saved.error().text().starts_with("couldn't save the phone list, so nothing changed: "));
  // An empty list together with an error tells the caller that no phone was removed. As the phone
  // is still in memory, the same call finds it again once saving works.
  EXPECT_TRUE(removed.clients.empty());
  EXPECT_EQ(store->Snapshot().clients, std::vector<Client>{stale});

  std::filesystem::remove(file("state.json.tmp"));
  removed = store->RemoveClientsNotSeenSince(at("2024-01-01T00:00:00Z"));
  ASSERT_TRUE(removed.saved);
  EXPECT_EQ(removed.clients, std::vector<Client>{stale});
  EXPECT_TRUE(onDisk().clients.empty());
}

TEST_F(StoreTest, ResetDeletesBothFilesAndKeepsTheRest) {
  auto store = open();
  ASSERT_TRUE(SaveSettings(dir, Settings{}));
  writeText(file("velon-companion.log"), "log\n");
  ASSERT_TRUE(store->Reset());
  // The copy in memory is cleared along with the files, so the store does not go on handing out
  // the deleted identity.
  EXPECT_EQ(store->Snapshot(), State{});
  EXPECT_FALSE(std::filesystem::exists(file("state.json")));
  EXPECT_FALSE(std::filesystem::exists(file("control-token")));
  EXPECT_TRUE(std::filesystem::exists(file("settings.json")));
  EXPECT_TRUE(std::filesystem::exists(file("velon-companion.log")));

  // Nothing left to delete is no error.
  ASSERT_TRUE(store->Reset());

  // The next Open makes a new identity.
  State fresh = open()->Snapshot();
  EXPECT_NE(fresh.nodeKey, State{}.nodeKey);
  EXPECT_EQ(fresh.version, 2);
}

TEST_F(StoreTest, ResetStopsAtTheFirstFileThatCannotBeDeleted) {
  auto store = open();
  std::filesystem::remove(file("state.json"));
  // The child matters: an empty directory could simply be removed, but one with something in it
  // cannot, so deleting state.json fails.
  std::filesystem::create_directories(file("state.json") / "inside");
  auto result = store->Reset();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("remove state: ")) << result.error().text();
  // state.json is deleted first, and the token file is not touched once that has failed.
  EXPECT_TRUE(std::filesystem::exists(file("control-token")));
}

TEST_F(StoreTest, ConcurrentChangesAreAllKept) {
  auto store = open();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // 63 zeros and one digit give the 64 digits of a key. This holds for up to 10 threads; from
      // i = 10 on the key would be too long.
      std::string key = "nodekey:" + std::string(63, '0') + std::to_string(i);
      EXPECT_TRUE(store->AddClient(phone(key, "p", at("2024-01-01T00:00:00Z"))));
      EXPECT_TRUE(store->Seen(key, at("2024-02-01T00:00:00Z")));
      EXPECT_TRUE(store->HasClient(key));
      (void)store->Snapshot();
    });
  }
  for (auto& t : threads) t.join();
  // Read from the file after all threads have ended. If two changes overwrote each other, a phone
  // would be missing or would still have no last-seen time.
  State s = onDisk();
  ASSERT_EQ(s.clients.size(), std::size_t{kThreads});
  for (const Client& c : s.clients) EXPECT_EQ(c.lastSeen, at("2024-02-01T00:00:00Z"));
}

TEST_F(StoreTest, UpdateIfSavesOnlyWhenTheChangeSucceeds) {
  writeState(identity({phone(kPhoneA, "a", at("2024-01-01T00:00:00Z"))}));
  auto store = open();
  markState();
  // The callback's own error is passed on as it is, with no prefix added, so callers can tell a
  // refusal from a failed save.
  auto refused = store->UpdateIf([](State&) -> Status { return fail("key taken"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "key taken");
  EXPECT_FALSE(wroteState());

  ASSERT_TRUE(store->UpdateIf([](State& s) -> Status {
    s.clients[0].extraKeys = {kPhoneA2};
    return {};
  }));
  EXPECT_EQ(onDisk().clients[0].extraKeys, std::vector<std::string>{kPhoneA2});
}

TEST_F(StoreTest, CheckedClaimsOfOneKeyFromManyThreadsLetExactlyOneWin) {
  // Each thread claims kPhoneC as an extra key for its own phone, if no phone owns it yet.
  constexpr int kThreads = 8;
  std::vector<Client> phones;
  for (int i = 0; i < kThreads; ++i) {
    phones.push_back(phone("nodekey:" + std::string(63, '0') + std::to_string(i), "p", at("2024-01-01T00:00:00Z")));
  }
  writeState(identity(phones));
  auto store = open();
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The check and the change run in one UpdateIf call, so no other thread can take the key
      // between them. With Snapshot followed by Update, several threads could find the key free.
      auto claimed = store->UpdateIf([&](State& s) -> Status {
        for (const Client& c : s.clients) {
          if (c.Owns(kPhoneC)) return fail("public key is already in use");
        }
        // Widens the window between check and change that a separate save would leave open.
        std::this_thread::yield();
        // Index i is this thread's own phone, as the file lists the phones in the order they were
        // made and no thread adds or removes any.
        s.clients[static_cast<std::size_t>(i)].extraKeys = {kPhoneC};
        return {};
      });
      if (claimed) ++won;
    });
  }
  for (auto& t : threads) t.join();
  // won counts what the threads were told, owners what the file holds. Both must be 1, or a thread
  // was told of a claim that was not stored, or the reverse.
  EXPECT_EQ(won.load(), 1);
  int owners = 0;
  for (const Client& c : onDisk().clients) owners += c.Owns(kPhoneC) ? 1 : 0;
  EXPECT_EQ(owners, 1);
}

TEST_F(StoreTest, DeeplyNestedRegionIsRefusedWithoutCrashing) {
  std::filesystem::create_directories(file(""));
  std::string text = encodeStateOrDie(identity());
  // 100,000 levels could exhaust the stack of a recursive parser, so the depth has to be checked
  // before the text is parsed.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  text.replace(text.find("\"controlToken\""), 0, "\"region\": " + deep + ",\n");
  writeText(file("state.json"), text);
  auto store = Store::Open(dir, "");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "decode state: nesting deeper than 64 levels");
  // As with other unreadable files, Open must leave the text as it found it.
  EXPECT_EQ(readText(file("state.json")), text);

  // A region handed to Update is held to the same limit when it is written.
  writeState(identity());
  auto opened = open();
  auto result = opened->Update([&](State& s) { s.region = deep; });
  ASSERT_FALSE(result);
  // The extra "region: " names the member at fault, because here the text came from a caller and
  // not from the file.
  EXPECT_EQ(result.error().text(), "encode state: region: nesting deeper than 64 levels");
}

}  // namespace
}  // namespace velon::state
