/*
 * Checks how a command turns into a power action, and how sleep and lock work through their system
 * calls, without suspending, locking or switching off the machine. Recorder fills a PowerSystem
 * for run, and FakeCalls fills the PowerCalls that sleep and lock receive. Both log each call as a
 * line of text, so a test compares the whole log and catches wrong order, wrong arguments and
 * extra calls alike. The execute test is the exception, as it starts real shell commands.
 */
#include "companion/power.h"

#include <gtest/gtest.h>

namespace velon::companion {
namespace {

// The lambdas capture this, so a Recorder has to outlive each PowerSystem it hands out and stay
// where it is. Program and arguments are joined with single spaces: "systemctl" with {"poweroff"}
// is logged as "systemctl poweroff".
struct Recorder {
  std::vector<std::string> calls;
  PowerSystem system() {
    PowerSystem s;
    s.execute = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      return {};
    };
    s.sleep = [this]() -> Status {
      calls.push_back("sleep");
      return {};
    };
    s.lock = [this]() -> Status {
      calls.push_back("lock");
      return {};
    };
    return s;
  }
};

TEST(Run, DispatchesEachCode) {
#ifdef _WIN32
  const std::string shutdown = "shutdown /s /f /t 0 /d u:0:0";
  const std::string restart = "shutdown /r /f /t 0 /d u:0:0";
#else
  const std::string shutdown = "systemctl poweroff";
  const std::string restart = "systemctl reboot";
#endif
  Recorder r;
  for (Command c : {Command::Shutdown, Command::Restart, Command::Sleep, Command::Lock}) {
    ASSERT_TRUE(run(c, r.system()));
  }
  // Each pass of the loop builds a new PowerSystem, but all four append to the same calls, so one
  // comparison covers the mapping, the order and the absence of extra calls.
  EXPECT_EQ(r.calls, (std::vector<std::string>{shutdown, restart, "sleep", "lock"}));
}

// The cast makes a value that run has no action for. It has to come back as an error holding the
// number, with no call logged.
TEST(Run, UnknownCodeRunsNothing) {
  Recorder r;
  auto got = run(static_cast<Command>(9), r.system());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unknown command 9");
  EXPECT_TRUE(r.calls.empty());
}

TEST(Execute, FailureCarriesTheProgramItsStatusAndOutput) {
#ifdef _WIN32
  // No space stands before the ampersand, because cmd would echo it as part of the text. Only the
  // start is compared, which leaves the line ending after "boom" open.
  auto got = execute("cmd", {"/c", "echo boom& exit 4"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("cmd: exit status 4: boom")) << got.error().text();
  EXPECT_TRUE(execute("cmd", {"/c", "exit 0"}));
#else
  // One line goes to each output stream, and the expected text holds both, in the order written
  // and with their newlines kept.
  auto got = execute("sh", {"-c", "echo boom; echo bang >&2; exit 4"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "sh: exit status 4: boom\nbang\n");
  EXPECT_TRUE(execute("sh", {"-c", "exit 0"}));
#endif
  auto missing = execute("velon-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("velon-no-such-program: ")) << missing.error().text();
  EXPECT_TRUE(missing.error().text().ends_with(": ")) << missing.error().text();
  // The error must still be recognizable as "not found" after the program's name has been put in
  // front of it.
  EXPECT_TRUE(isNotExist(missing.error()));
}

// Fake Windows calls: each step is logged, handles report their closing, and any step can fail.
struct FakeCalls {
  std::vector<std::string> steps;
  // Compared with a fixed name inside each lambda, not with the logged line: "enable" fails the
  // step that is logged as "enable 19".
  std::string failAt;
  std::uint32_t session = 1;
  // Static because closeHandle is a plain function without access to an instance. The count is
  // therefore shared by all tests here, and each must bring it back to 0.
  static inline int openHandles = 0;

  static void closeHandle(void*) { --openHandles; }
  // The address of dummy only serves as a non-null value, so that the token checks below hold.
  // Every handle raises the count, and its closer lowers it again.
  platform::OsHandle handle() {
    ++openHandles;
    static int dummy;
    return platform::OsHandle(&dummy, closeHandle);
  }
  // The step name becomes the inner part of the message: failure("open") reads "open: Windows
  // error 5" outside Windows.
  Error failure(const std::string& step) { return Error::fromWin32(5, step); }

  platform::PowerCalls calls() {
    platform::PowerCalls c;
    c.openProcessToken = [this]() -> Result<platform::OsHandle> {
      // Logged before the failure check, as in the other lambdas, so a failing step still counts
      // in steps.
      steps.push_back("open token");
      if (failAt == "open token") return fail(failure("open"));
      return handle();
    };
    c.lookupPrivilege = [this](const std::string& name) -> Result<std::uint64_t> {
      steps.push_back("lookup " + name);
      if (failAt == "lookup") return fail(failure("lookup"));
      return 19;
    };
    c.enablePrivilege = [this](const platform::OsHandle& token, std::uint64_t luid) -> Status {
      EXPECT_TRUE(token);
      steps.push_back("enable " + std::to_string(luid));
      if (failAt == "enable") return fail(failure("adjust"));
      return {};
    };
    c.setSuspendState = [this](bool hibernate, bool force, bool disableWake) -> Status {
      // One digit per flag, in parameter order: hibernate, force, disableWake.
      steps.push_back(std::string("suspend ") + (hibernate ? "1" : "0") + (force ? "1" : "0") +
                      (disableWake ? "1" : "0"));
      if (failAt == "suspend") return fail(failure("suspend"));
      return {};
    };
    c.activeConsoleSession = [this] {
      steps.push_back("console session");
      return session;
    };
    c.sessionUserToken = [this](std::uint32_t s) -> Result<platform::OsHandle> {
      steps.push_back("user token " + std::to_string(s));
      if (failAt == "user token") return fail(failure("token"));
      return handle();
    };
    c.startProcessAsUser = [this](const platform::OsHandle& token, const std::string& line,
                                  const std::string& desktop) -> Status {
      EXPECT_TRUE(token);
      steps.push_back("start " + line + " on " + desktop);
      if (failAt == "start") return fail(failure("create"));
      return {};
    };
    return c;
  }
};

TEST(Sleep, EnablesThePrivilegeThenSuspends) {
  FakeCalls fake;
  ASSERT_TRUE(sleep(fake.calls()));
  // The 19 is what the fake lookup returned, which shows that sleep passes it on to the enable
  // step. "010" means no hibernation, forced, wake events left on.
  EXPECT_EQ(fake.steps, (std::vector<std::string>{"open token", "lookup SeShutdownPrivilege", "enable 19",
                                                  "suspend 010"}));
  EXPECT_EQ(FakeCalls::openHandles, 0) << "the token must be closed";
}

TEST(Sleep, EachFailureWithItsMessageAndNothingAfterIt) {
  struct Case {
    const char* failAt;
    const char* message;
    // Length of the log including the failing step: with "lookup" failing, "open token" and the
    // lookup itself give 2.
    std::size_t steps;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"open token", "open process token: open: Windows error 5", 1},
           {"lookup", "look up the shutdown privilege: lookup: Windows error 5", 2},
           {"enable", "enable the shutdown privilege: adjust: Windows error 5", 3},
           {"suspend", "SetSuspendState: suspend: Windows error 5", 4},
       }) {
    FakeCalls fake;
    fake.failAt = c.failAt;
    auto got = sleep(fake.calls());
    ASSERT_FALSE(got) << c.failAt;
    // The Windows build words system errors its own way; the context comes first everywhere.
    std::string text = got.error().text();
    // Cuts the message at its first colon, so "open process token: open: Windows error 5" leaves
    // "open process token".
    std::string context = std::string(c.message).substr(0, std::string(c.message).find(':'));
    EXPECT_TRUE(text.starts_with(context + ": ")) << text;
#ifndef _WIN32
    EXPECT_EQ(text, c.message);
#endif
    // The system code has to survive the added context, so callers can test for it without parsing
    // text.
    EXPECT_TRUE(hasWin32Code(got.error(), 5));
    EXPECT_EQ(fake.steps.size(), c.steps) << c.failAt;
    EXPECT_EQ(FakeCalls::openHandles, 0) << c.failAt;
  }
}

TEST(Lock, StartsTheLockerInTheConsoleSession) {
  FakeCalls fake;
  fake.session = 3;
  ASSERT_TRUE(lock(fake.calls()));
  EXPECT_EQ(fake.steps, (std::vector<std::string>{
                            "console session", "user token 3",
                            "start rundll32.exe user32.dll,LockWorkStation on winsta0\\default"}));
  EXPECT_EQ(FakeCalls::openHandles, 0);
}

TEST(Lock, FailuresStopTheSteps) {
  FakeCalls nobody;
  // With this value lock must stop before asking for a token, so the log holds a single entry.
  nobody.session = platform::kNoConsoleSession;
  auto got = lock(nobody.calls());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "nobody is signed in");
  EXPECT_EQ(nobody.steps, (std::vector<std::string>{"console session"}));

  FakeCalls noToken;
  noToken.failAt = "user token";
  got = lock(noToken.calls());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("get the signed-in person's token: ")) << got.error().text();
  EXPECT_EQ(noToken.steps.size(), 2u);

  FakeCalls noStart;
  noStart.failAt = "start";
  got = lock(noStart.calls());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("start the lock in the signed-in session: ")) << got.error().text();
  // The failed start is the case that matters here: by then a token had been handed out, and it
  // must be closed on the error path too.
  EXPECT_EQ(FakeCalls::openHandles, 0);
}

}  // namespace
}  // namespace velon::companion
