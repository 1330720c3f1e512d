// Who may replace a signed program: the decision on the signatures, and the staging around it.

#include "updater/signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "state/support.h"
#include "updater/release.h"
#include "updater/updater.h"

namespace velon::updater {
namespace {

using state::testing::TempDir;
using Kind = Signature::Kind;

// The subject is derived from the publisher, so two signatures of one publisher differ only in
// certificate and trust. An untrusted one also carries the reason, which sameSigner quotes in its
// refusal.
Signature signedBy(const std::string& publisher, const std::string& certificate, bool trusted = true) {
  return {Kind::Signed, trusted, publisher, "subject-of-" + publisher, certificate, trusted ? "" : "untrusted root"};
}

TEST(SameSigner, ASignedProgramTakesOnlyItsOwnPublishersDownloads) {
  // A default Signature stands for a file without any signature.
  const Signature unsigned_{};
  const Signature broken{Kind::Broken, false, "", "", "", "the digital signature of the object did not verify"};
  const Signature velon = signedBy("Velon", "c1");
  const Signature velonRenewed = signedBy("Velon", "c2");
  const Signature mallory = signedBy("Mallory", "c3");
  // A certificate made by anyone with the publisher's name in it, that Windows does not trust.
  const Signature velonLookalike = signedBy("Velon", "c4", false);
  // Same name and same lack of trust as velonLookalike; only the certificate tells them apart.
  const Signature selfMade = signedBy("Velon", "c5", false);
  struct Case {
    const char* what;
    // The order matters, since the rule is not symmetric: an unsigned program takes Mallory's
    // download, but a signed one refuses an unsigned download.
    Signature running, download;
    std::string error;  // empty: may replace
  };
  // Two things can match a download to a signed program: the very same certificate, even an
  // untrusted one (c5 with c5), or the same publisher on a trusted certificate (c1 with c2). A
  // name alone is not enough, as c4 shows against both c1 and c5. A broken signature on the
  // running program refuses even a trusted download.
  const Case cases[] = {
      {"unsigned program, unsigned download: the checksums are the check", unsigned_, unsigned_, ""},
      {"unsigned program, any download", unsigned_, mallory, ""},
      {"same certificate", velon, velon, ""},
      {"the publisher's renewed certificate", velon, velonRenewed, ""},
      {"another publisher", velon, mallory,
       "the download is signed by \"Mallory\", not by \"Velon\", who signed this program"},
      {"unsigned download", velon, unsigned_, "the download is not signed, but this program is signed by \"Velon\""},
      {"a download changed after signing", velon, broken,
       "the download's signature does not verify: the digital signature of the object did not verify"},
      {"the publisher's name on a certificate nobody vouches for", velon, velonLookalike,
       "Windows does not trust the download's signature (untrusted root)"},
      {"a self-made certificate takes its very own downloads", selfMade, selfMade, ""},
      {"but not another self-made one of the same name", selfMade, velonLookalike,
       "Windows does not trust the download's signature (untrusted root)"},
      {"this program's own signature broken", broken, velon,
       "this program's own signature does not verify (the digital signature of the object did not verify), so no "
       "download can be matched to its publisher; reinstall Velon Companion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status decided = sameSigner(c.running, c.download);
    if (c.error.empty()) {
      EXPECT_TRUE(decided) << decided.error().text();
    } else {
      // ASSERT leaves the whole test, because error() below needs a failed Status; cases after a
      // wrongly accepted one don't run.
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().text(), c.error);
    }
  }
}

TEST(StageUpdate, ARefusedDownloadLeavesNothingBehindAnAcceptedOneIsStaged) {
  TempDir dir;
  std::string program = dir.text("velon-companion.exe");
  state::testing::writeText(program, "running program");
  // Keyed by path for the program, but by the plain word "download" for the other file, whose path
  // the reader checks itself.
  std::map<std::string, Signature> signatures = {{program, signedBy("Velon", "c1")}};
  std::string download;
  // Captures by reference, so changing download and signatures["download"] between the two runs
  // changes what this one reader reports and expects.
  SignatureReader reader = [&](const std::string& path) -> Result<Signature> {
    if (path == program) return signatures[program];
    EXPECT_EQ(path, program + ".unverified.exe");
    // Reading the file from inside the callback shows that the bytes are already on disk, under
    // the unverified name, when their signature is asked for.
    EXPECT_EQ(readFile(pathFromUtf8(path)).value_or(""), download) << "the bytes are checked where they stay";
    return signatures["download"];
  };

  download = "another publisher's program";
  signatures["download"] = signedBy("Mallory", "c3");
  auto refused = stageUpdate(program, download, reader);
  ASSERT_FALSE(refused);
  // The reason is sameSigner's own text behind the prefix "update not staged: ".
  EXPECT_EQ(refused.error().text(),
            "update not staged: the download is signed by \"Mallory\", not by \"Velon\", who signed this program");
  // Neither name may remain after a refusal: a file at the staged path would look like a verified
  // update.
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedPath(program))));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(program + ".unverified.exe")));

  download = "the publisher's next release";
  // c2 is not the program's certificate c1, so acceptance here rests on the trusted publisher
  // name.
  signatures["download"] = signedBy("Velon", "c2");
  auto staged = stageUpdate(program, download, reader);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, "verified update staged at " + stagedPath(program) +
                         "; stop the service and replace the existing executable");
  EXPECT_EQ(readFile(pathFromUtf8(stagedPath(program))).value_or(""), download);
  // The unverified name is gone after success as well; the bytes are now found under the staged
  // name only.
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(program + ".unverified.exe")));
  // Staging leaves the running program's file as it was; replacing it is left to the user, as the
  // message says.
  EXPECT_EQ(readFile(pathFromUtf8(program)).value_or(""), "running program");
}

}  // namespace
}  // namespace velon::updater
