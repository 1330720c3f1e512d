/*
 * Opens a log in a temporary folder, writes lines to it and reads the files back to see when it
 * rotates, what the older generations hold and what becomes of lines that cannot be written. Size
 * decides before each write: a line that would take the file over the limit starts a new file, and
 * the older ones move up by one number. The tests outside Windows take the folder or the disk
 * space away under an open log, then give it back and check the count of dropped lines and the
 * notice about them. The last test checks that a console process logs to standard output instead.
 */
#include "service/rotating_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/file.h"
#include "service/host.h"
#include "state/support.h"

namespace velon::service {
namespace {

using state::testing::readText;
using state::testing::TempDir;
using state::testing::writeText;

constexpr std::size_t kLimit = static_cast<std::size_t>(kMaxLogBytes);

// Higher numbers are older: the file just rotated out is always number 1.
std::string generation(const std::string& log, int n) { return log + "." + std::to_string(n); }

// The files of the log, current first, with their contents; absent ones are missing.
std::map<std::string, std::string> logFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  // Nothing is filtered, so a stray file left by a rotation raises the count the tests check.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files[entry.path().filename().string()] = readText(entry.path());
  }
  return files;
}

TEST(RotatingLog, RotatesAtTheBoundary) {
  struct Case {
    const char* name;
    std::size_t existing;  // bytes already in the file when the log opens
    std::size_t line;      // length of the line written
    bool rotates;
  };
  // The sum of existing and line decides. Limit - 10 plus 10 is exactly the limit and stays, while
  // 11 makes one byte too many and rotates. In the last case even an empty file is rotated, and
  // the first generation is expected to read as empty.
  const Case cases[] = {
      {"fills the file exactly", kLimit - 10, 10, false},
      {"one byte over", kLimit - 10, 11, true},
      {"a few bytes under the limit, a line that takes it over", kLimit - 3, 40, true},
      {"empty file, exactly the limit", 0, kLimit, false},
      {"a line longer than the limit alone", 0, kLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.text("velon-companion.log");
    std::string before(c.existing, 'o');
    // With no bytes to put in, no file is made, so open has to create it.
    if (c.existing > 0) writeText(path, before);
    auto log = RotatingLog::open(path);
    ASSERT_TRUE(log) << log.error().text();
    std::string line(c.line, 'n');
    auto written = (*log)->Write(line);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, line.size());
    if (c.rotates) {
      // The line starts the new file, whole; the old content is the first generation.
      EXPECT_EQ(readText(path), line);
      EXPECT_EQ(readText(generation(path, 1)), before);
    } else {
      EXPECT_EQ(readText(path), before + line);
      EXPECT_FALSE(std::filesystem::exists(generation(path, 1)));
    }
  }
}

TEST(RotatingLog, ALineOverTheLimitIsFollowedByAnotherRotation) {
  TempDir dir;
  std::string path = dir.text("velon-companion.log");
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  std::string big(kLimit + 100, 'b');
  // These 6 bytes become generation 1 when the big line arrives. The big line leaves the file over
  // the limit already, so the next write rotates again and moves them to generation 2.
  ASSERT_TRUE((*log)->Write("first\n"));
  ASSERT_TRUE((*log)->Write(big));
  ASSERT_TRUE((*log)->Write("after\n"));
  EXPECT_EQ(readText(path), "after\n");
  EXPECT_EQ(readText(generation(path, 1)), big);
  EXPECT_EQ(readText(generation(path, 2)), "first\n");
}

TEST(RotatingLog, KeepsFiveOlderGenerationsAtMost) {
  TempDir dir;
  std::string path = dir.text("velon-companion.log");
  // A full set: the current file and all five generations.
  writeText(path, std::string(kLimit, 'c'));
  // Each generation holds its own number as text, so after one shift file n must say n - 1.
  for (int n = 1; n <= kLogGenerations; ++n) writeText(generation(path, n), "generation " + std::to_string(n));
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  // The current file is at the limit exactly, so even this short line rotates.
  ASSERT_TRUE((*log)->Write("new\n"));

  auto files = logFiles(dir);
  // Count before looking names up below: operator[] on the map would add an absent name as an
  // empty entry.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(files["velon-companion.log"], "new\n");
  EXPECT_EQ(files["velon-companion.log.1"], std::string(kLimit, 'c'));
  for (int n = 2; n <= kLogGenerations; ++n) {
    EXPECT_EQ(files["velon-companion.log." + std::to_string(n)], "generation " + std::to_string(n - 1));
  }
  // The oldest ("generation 5") is gone.
  for (const auto& [name, content] : files) EXPECT_NE(content, "generation 5") << name;
}

TEST(RotatingLog, ManyRotationsNeverLeaveMoreThanSixFiles) {
  TempDir dir;
  std::string path = dir.text("velon-companion.log");
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  std::string chunk(kLimit / 4 + 1, 'x');  // every fourth write rotates
  // Three chunks fit and a fourth does not, so each file is left with three. Writes 4, 7, 10 and
  // so on up to 40 start a new file: 13 rotations, far more than the generations kept.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE((*log)->Write(chunk));
  auto files = logFiles(dir);
  EXPECT_EQ(files.size(), 6u);
  for (const auto& [name, content] : files) EXPECT_LE(content.size(), kLimit) << name;
}

TEST(RotatingLog, FirstRotationLeavesOneGenerationAndAnEmptyStart) {
  TempDir dir;
  std::string path = dir.text("velon-companion.log");
  writeText(path, std::string(kLimit, 'a'));
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  // The file is full, so this starts a new one. Two files in all show that no empty higher
  // generations were made along the way.
  ASSERT_TRUE((*log)->Write("b\n"));
  auto files = logFiles(dir);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["velon-companion.log"], "b\n");
}

TEST(RotatingLog, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  std::string path = dir.text("velon-companion.log");
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one log without a lock of their own, so keeping lines whole, also across a
    // rotation, is up to Write.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(150, '.') + "\n";
        (void)(*log)->Write(line);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 12000 lines of about 170 bytes cross the limit once: nothing is lost or torn.
  std::set<std::string> seen;
  // Reads the rotated file as well as the current one, since the lines are spread over both.
  for (const auto& [name, content] : logFiles(dir)) {
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      // Each file has to end with a line feed. A line split by the rotation would leave one file
      // without it.
      ASSERT_NE(end, std::string::npos) << name << " ends inside a line";
      std::string line = content.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(std::string(150, '.'))) << line;
      seen.insert(line);
      start = end + 1;
    }
  }
  // Thread and line number make each line unique, so the set reaches 12000 only if none was lost.
  // A failed write, whose result is ignored above, would show up here.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

TEST(RotatingLog, OpenFailsWhereNoFileCanBeMade) {
  TempDir dir;
  // Opening does not create the folder, and the error still tells that something did not exist, so
  // a caller can tell this case from others.
  auto log = RotatingLog::open(dir.text("missing/velon-companion.log"));
  ASSERT_FALSE(log);
  EXPECT_TRUE(isNotExist(log.error())) << log.error().text();
}

TEST(RotatingLog, ALogThatIsALinkIsNeverWrittenThrough) {
  TempDir dir;
  std::string target = dir.text("elsewhere");
  writeText(target, "someone else's file\n");
  std::string path = dir.text("velon-companion.log");
  if (!state::testing::makeLink(target, path)) GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  auto log = RotatingLog::open(path);
  // Refusing is the only accepted result: following the link would append log lines to the target
  // file.
  ASSERT_FALSE(log) << "the log opened through a link";
  EXPECT_TRUE(isLinkRefused(log.error())) << log.error().text();
  EXPECT_EQ(readText(target), "someone else's file\n");
}

#ifndef _WIN32
TEST(RotatingLog, LinesAreDroppedAndCountedWhileTheFileCannotBeReopened) {
  TempDir dir;
  std::filesystem::path logDir = dir.path() / "logs";
  std::filesystem::create_directory(logDir);
  std::string path = (logDir / "velon-companion.log").string();
  // Five bytes short of the limit, so the 10 bytes of the first lost line force a rotation.
  // Without one the write could succeed, because Linux lets an open file be written after it was
  // deleted.
  writeText(path, std::string(kLimit - 5, 'a'));
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();

  // The folder goes away under the open log: rotation can neither rename nor reopen.
  std::filesystem::remove_all(logDir);
  EXPECT_FALSE((*log)->Write("lost line\n"));
  EXPECT_FALSE((*log)->Write("lost too\n"));
  // One for each failed write. The count is kept until a write works again and is then given in
  // the notice.
  EXPECT_EQ((*log)->droppedLines(), 2u);

  // The next line tries again, finds the folder back and first tells what was lost.
  std::filesystem::create_directory(logDir);
  ASSERT_TRUE((*log)->Write("found again\n"));
  std::string text = readText(path);
  EXPECT_NE(text.find("level=WARN msg=\"some log lines could not be written and were dropped\" count=2\n"),
            std::string::npos) << text;
  // The line feed in front shows that the notice was ended before the line itself was written.
  EXPECT_TRUE(text.ends_with("\nfound again\n")) << text;
}

// A file system of a few KiB, mounted for the test in the test command's own mount namespace.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELON_TEST_NETNS") == nullptr) GTEST_SKIP() << "mounts a file system: only in the test namespace";
    mountPoint_ = dir_.path() / "small";
    std::filesystem::create_directory(mountPoint_);
    // Both limits matter: 16k of data and 64 inodes are few enough for fill() to use up quickly.
    std::string command = "mount -t tmpfs -o size=16k,nr_inodes=64 none '" + mountPoint_.string() + "'";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, hence the flag. By now the test's own log is
    // closed, so it does not keep the mount busy, and dir_ is destroyed only afterwards.
    if (mounted_) (void)std::system(("umount '" + mountPoint_.string() + "'").c_str());
  }
  // Takes every byte and every file that is left.
  void fill() {
    std::filesystem::create_directory(mountPoint_ / "filler");
    auto* f = std::fopen((mountPoint_ / "filler" / "bytes").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // Flushing after each byte takes the disk to its last free one. Without it, fwrite would
    // report success for bytes that are only in the buffer.
    while (std::fwrite("x", 1, 1, f) == 1 && std::fflush(f) == 0) {}
    std::fclose(f);
    // Empty files need no data space, only inodes. The loop ends when none can be made, and from
    // then on a rotation cannot create its new file either.
    for (int i = 0;; ++i) {
      auto* empty = std::fopen((mountPoint_ / "filler" / std::to_string(i)).c_str(), "w");
      if (empty == nullptr) break;
      std::fclose(empty);
    }
  }
  // The filler has a folder of its own, so this frees bytes and inodes without touching the log
  // files.
  void makeRoom() { std::filesystem::remove_all(mountPoint_ / "filler"); }

  TempDir dir_;
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
};

TEST_F(FullDisk, TheLogDropsAndCountsLinesAndGoesOnWhenSpaceReturns) {
  std::string path = (mountPoint_ / "velon-companion.log").string();
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_TRUE((*log)->Write("before\n"));
  fill();
  std::string longLine(3000, 'l');
  longLine += "\n";
  int failed = 0;
  // The first write may still succeed, in space the log's file already holds. With pages of 4 KiB,
  // 7 + 3001 bytes fit in one, and the next 3001 do not, which cuts that line short.
  for (int i = 0; i < 10; ++i) failed += (*log)->Write(longLine) ? 0 : 1;
  EXPECT_GT(failed, 0) << "the disk never filled";
  EXPECT_EQ((*log)->droppedLines(), static_cast<std::uint64_t>(failed));

  makeRoom();
  ASSERT_TRUE((*log)->Write("after\n"));
  std::string text = readText(path);
  EXPECT_TRUE(text.starts_with("before\n")) << text.substr(0, 100);
  EXPECT_NE(text.find("msg=\"some log lines could not be written and were dropped\" count=" + std::to_string(failed)),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nafter\n"));
  // Every line is whole: a line the disk cut short was ended before the next.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    // A line made only of the letter l passes at any length, so a cut one is accepted as long as
    // nothing else was joined to it. The notice about dropped lines is the one starting with
    // time=.
    EXPECT_TRUE(line == "before" || line == "after" || line.starts_with("time=") || line.find_first_not_of('l') ==
                std::string_view::npos) << line.substr(0, 80);
  }
}

TEST_F(FullDisk, ARotationOnAFullDiskKeepsTheOlderGenerations) {
  std::string path = (mountPoint_ / "velon-companion.log").string();
  // The 2000 bytes also mark this file, which is recognised by its size after the rotation.
  writeText(path, std::string(kLimit - 5, 'a').substr(0, 2000));  // the disk is small: the limit is not reached
  auto log = RotatingLog::open(path);
  ASSERT_TRUE(log) << log.error().text();
  writeText(generation(path, 1), "first generation\n");
  fill();
  // A line larger than the limit rotates; the new file cannot be made (no file left), and the
  // lines after it must not move the generations along again, one by one out of the log.
  std::string huge(kLimit + 1, 'h');
  EXPECT_FALSE((*log)->Write(huge));
  // Six tries are one more than the generations kept. If each of them moved the files along, the
  // first generation would be pushed out.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE((*log)->Write("while full\n"));
  makeRoom();
  EXPECT_TRUE((*log)->Write("room again\n"));
  // All the failed writes together moved the files by one step: generation 1 became 2, and the
  // file of 2000 bytes became 1.
  EXPECT_EQ(readText(generation(path, 2)), "first generation\n");
  EXPECT_EQ(readText(generation(path, 1)).size(), 2000u);
  EXPECT_FALSE(std::filesystem::exists(generation(path, 3)));
  // The huge line and the six after it. The count stays readable after writing has resumed.
  EXPECT_EQ((*log)->droppedLines(), 7u);
}
#endif

TEST(LogOutput, AConsoleProcessLogsToStandardOutput) {
  TempDir dir;
  auto service = isService();
  ASSERT_TRUE(service) << service.error().text();
  // LogOutput is expected to choose standard output here, which depends on the test process not
  // running as a service.
  EXPECT_FALSE(*service);
  auto sink = LogOutput(dir.text());
  ASSERT_TRUE(sink) << sink.error().text();
  testing::internal::CaptureStdout();
  (*sink)("time=x level=INFO msg=hello\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "time=x level=INFO msg=hello\n");
  // The folder is passed in all the same, but a console process must leave no log file there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velon-companion.log"));
}

}  // namespace
}  // namespace velon::service
