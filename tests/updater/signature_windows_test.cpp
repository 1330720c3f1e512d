// Signatures as WinVerifyTrust reads them, on programs signed by signed_samples.sh with test
// certificates made for the test. Wine checks that a signature is there, that the file is as
// signed and who signed it; it trusts any certificate chain, a self-made one too, so whether
// Windows trusts a chain is covered by SameSigner's cases instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "state/support.h"
#include "updater/release.h"
#include "updater/signature.h"
#include "updater/updater.h"

namespace velon::updater {
namespace {

using state::testing::TempDir;

class SignedSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VELON_SIGNED_SAMPLES");
    if (dir == nullptr || !std::filesystem::exists(std::filesystem::path(dir) / "ready")) {
      GTEST_SKIP() << "no signed samples: the fixture signed_samples (openssl, osslsigncode) did not make them";
    }
    dir_ = dir;
  }
  std::string sample(const char* name) const { return pathToUtf8(std::filesystem::path(dir_) / name); }
  std::string dir_;
};

TEST_F(SignedSamples, WinVerifyTrustTellsUnsignedSignedAndChangedApart) {
  auto none = readSignature(sample("unsigned.exe"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->kind, Signature::Kind::Unsigned);

  auto velon = readSignature(sample("velon-running.exe"));
  auto update = readSignature(sample("velon-update.exe"));
  auto mallory = readSignature(sample("mallory-update.exe"));
  auto lookalike = readSignature(sample("lookalike-update.exe"));
  for (auto* s : {&velon, &update, &mallory, &lookalike}) {
    ASSERT_TRUE(*s) << s->error().text();
    EXPECT_EQ((*s)->kind, Signature::Kind::Signed) << (*s)->problem;
  }
  EXPECT_EQ(velon->publisher, "Velon");
  EXPECT_EQ(mallory->publisher, "Mallory");
  EXPECT_EQ(velon->certificate, update->certificate);
  EXPECT_EQ(velon->subject, lookalike->subject);
  EXPECT_NE(velon->certificate, lookalike->certificate);
  EXPECT_NE(velon->subject, mallory->subject);

  auto changed = readSignature(sample("tampered-update.exe"));
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->kind, Signature::Kind::Broken);
  EXPECT_FALSE(changed->problem.empty());
}

TEST_F(SignedSamples, ASignedProgramStagesOnlyItsPublishersDownload) {
  TempDir dir;
  std::string program = dir.text("velon-companion.exe");
  std::filesystem::copy_file(pathFromUtf8(sample("velon-running.exe")), pathFromUtf8(program));
  struct Case {
    const char* download;
    std::string error;  // empty: staged
  };
  const Case cases[] = {
      {"mallory-update.exe",
       "update not staged: the download is signed by \"Mallory\", not by \"Velon\", who signed this program"},
      {"unsigned.exe", "update not staged: the download is not signed, but this program is signed by \"Velon\""},
      {"tampered-update.exe", "update not staged: the download's signature does not verify: ..."},
      {"velon-update.exe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download);
    std::string bytes = readFile(pathFromUtf8(sample(c.download))).value_or("");
    ASSERT_FALSE(bytes.empty());
    auto staged = stageUpdate(program, bytes, readSignature);
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().text();
      EXPECT_EQ(readFile(pathFromUtf8(stagedPath(program))).value_or(""), bytes);
    } else {
      ASSERT_FALSE(staged);
      std::string want = c.error.substr(0, c.error.find("..."));
      EXPECT_TRUE(staged.error().text().starts_with(want)) << staged.error().text();
      EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedPath(program))));
    }
    EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(program + ".unverified.exe")));
  }
}

TEST_F(SignedSamples, AnUnsignedProgramKeepsTheChecksumsAsItsOnlyCheck) {
  TempDir dir;
  std::string program = dir.text("velon-companion.exe");
  std::filesystem::copy_file(pathFromUtf8(sample("unsigned.exe")), pathFromUtf8(program));
  std::string bytes = readFile(pathFromUtf8(sample("mallory-update.exe"))).value_or("");
  auto staged = stageUpdate(program, bytes, readSignature);
  ASSERT_TRUE(staged) << staged.error().text();
}

}  // namespace
}  // namespace velon::updater
