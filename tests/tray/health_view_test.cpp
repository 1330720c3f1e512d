#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/file.h"
#include "base/os_handles.h"
#include "logic/elevated_commands.h"
#include "logic/health_scripts.h"
#include "ui_support.h"
#include "win/health_view.h"
#include "win/system_services.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(pathFromUtf8(path), ec);
}

constexpr std::string_view kConfigurePrefix = "configure-wake-on-lan --progress-pipe ";

// The progress pipe's name that the elevated command line names; empty when it names none.
std::string pipeOf(const std::string& parameters) {
  if (!parameters.starts_with(kConfigurePrefix)) return {};
  return parameters.substr(kConfigurePrefix.size());
}

// PowerShell is replaced: the check "script" answers with canned output, and the elevated
// configure run reports through the pipe its script names, as the real script does.
class HealthViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    ui::registerWindowClass();
    main_ = CreateWindowExW(0, ui::kWindowClass, L"main", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(), nullptr);
    ui::setMainWindow(main_, [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });
    services_ = fakeServices(std::make_shared<FakeLink>());
    services_.writeScript = writeTempScript;  // the real one: Wine has a temporary folder
    auto state = state_;
    services_.runPowerShell = [state](const std::string& path) {
      std::unique_lock lock(state->mutex);
      state->scripts.push_back(path);
      state->sawCheckScript = readFile(pathFromUtf8(path)).value_or("") == kCheckScript;
      state->changed.wait(lock, [&] { return !state->holdCheck; });
      return state->checkOutput;
    };
    services_.runAsAdministrator = [state](const std::string& file, const std::string& parameters) -> Status {
      std::unique_lock lock(state->mutex);
      state->elevatedFile = file;
      state->elevatedParameters = parameters;
      // The elevation prompt stays open while the start is held.
      state->changed.wait(lock, [&] { return !state->holdStart; });
      std::wstring pipe = L"\\\\.\\pipe\\" + widen(pipeOf(parameters));
      state->writer.reset(CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      state->connected = state->writer.valid();
      state->writeLocked(state->progress);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return !state->holdConfigure; });
      state->writer.reset();
      ++state->elevatedRuns;
      state->changed.notify_all();
      return state->configureResult;
    };
  }
  void TearDown() override {
    release();
    view_.reset();
    pumpFor(50ms);
    if (main_ != nullptr) {
      ui::setMainWindow(nullptr, nullptr);
      DestroyWindow(main_);
    }
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->holdCheck = false;
      state_->holdConfigure = false;
      state_->holdStart = false;
    }
    state_->changed.notify_all();
  }
  void open() { view_ = HealthView::create(services_, [this] { ++closed_; }); }
  std::string title(std::size_t row) { return windowText(view_->rowTitle(row)); }
  std::string detail(std::size_t row) { return windowText(view_->rowDetail(row)); }

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool holdCheck = false, holdConfigure = false, holdStart = false;
    std::string checkOutput;
    std::string progress;
    Status configureResult;
    std::string elevatedFile, elevatedParameters;
    std::vector<std::string> scripts;
    bool sawCheckScript = false;
    UniqueFileHandle writer;  // the elevated run's end of the progress pipe
    bool connected = false;
    int elevatedRuns = 0;

    void writeLocked(const std::string& text) {
      DWORD wrote = 0;
      if (writer.valid() && !text.empty()) WriteFile(writer.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    }
  };
  // Writes more progress from the elevated run that is still going on.
  void report(const std::string& text) {
    std::lock_guard lock(state_->mutex);
    state_->writeLocked(text);
  }
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  HWND main_ = nullptr;
  Services services_;
  std::shared_ptr<HealthView> view_;
  int closed_ = 0;
};

TEST_F(HealthViewTest, ChecksShowOneRowEachWithSpinnersMeanwhile) {
  state_->holdCheck = true;
  state_->checkOutput =
      "FastStartup=ok|Disabled\r\nIcmpFirewall=fail|Rule missing - device may show as offline\r\n";
  open();
  pumpFor(300ms);
  EXPECT_TRUE(view_->busy());
  EXPECT_FALSE(IsWindowEnabled(view_->refreshButton()));
  EXPECT_FALSE(IsWindowEnabled(view_->configureButton()));
  for (std::size_t row = 0; row < 3; ++row) EXPECT_EQ(view_->rowState(row), RowState::Spinning);
  screenshot(view_->window().handle(), "health-checking");
  release();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));
  pumpFor(100ms);
  screenshot(view_->window().handle(), "health-results");

  EXPECT_EQ(title(0), "\u2713  Fast Startup disabled");
  EXPECT_EQ(detail(0), "Disabled");
  EXPECT_EQ(title(1), "\u2717  ICMP firewall rule present");
  EXPECT_EQ(detail(1), "Rule missing - device may show as offline");
  EXPECT_EQ(title(2), "?  Wake on Magic Packet enabled");
  EXPECT_EQ(detail(2), "No result returned");
  EXPECT_TRUE(IsWindowEnabled(view_->refreshButton()));
  EXPECT_TRUE(IsWindowEnabled(view_->configureButton()));

  // The script went to a temporary file that was deleted after the run.
  std::lock_guard lock(state_->mutex);
  ASSERT_EQ(state_->scripts.size(), 1u);
  EXPECT_TRUE(state_->sawCheckScript);
  EXPECT_NE(state_->scripts[0].find("velon-"), std::string::npos);
  EXPECT_FALSE(exists(state_->scripts[0]));
}

TEST_F(HealthViewTest, CancelInTheConfirmationChangesNothing) {
  state_->checkOutput = "FastStartup=fail|Still enabled - may prevent wake\n";
  open();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));
  {
    DialogAnswerer cancel(IDCANCEL, "health-confirm");
    view_->autoConfigure();
    EXPECT_EQ(cancel.answered(), 1);
  }
  pumpFor(100ms);
  EXPECT_EQ(view_->rowState(0), RowState::Failed);
  EXPECT_FALSE(view_->busy());
  EXPECT_TRUE(state_->elevatedFile.empty());
}

TEST_F(HealthViewTest, ConfigureShowsEachStepOnceThenChecksAgain) {
  state_->checkOutput = "FastStartup=fail|Still enabled - may prevent wake\n";
  open();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));

  state_->holdConfigure = true;
  state_->progress = "FastStartup=ok\nFastStartup=failed\nIcmpFirewall=failed\nNotARow=ok\n";
  state_->checkOutput = "FastStartup=ok|Disabled\nIcmpFirewall=ok|Rule present and enabled\n"
                        "WakeOnMagicPacket=ok|Enabled on adapter(s)\n";
  {
    DialogAnswerer ok(IDOK);
    view_->autoConfigure();
  }
  ASSERT_TRUE(pumpUntil([&] { return view_->rowState(1) == RowState::Failed; }));
  pumpFor(150ms);
  EXPECT_EQ(detail(0), "Configured successfully");
  EXPECT_EQ(detail(1), "Configuration failed");
  EXPECT_EQ(view_->rowState(2), RowState::Spinning);
  EXPECT_TRUE(view_->busy());
  screenshot(view_->window().handle(), "health-configuring");
  {
    std::lock_guard lock(state_->mutex);
    // velon-companion.exe of the program folder, which carries the script: the shell gets a
    // short command line, and no file of the user's stands in for the script.
    EXPECT_EQ(state_->elevatedFile, services_.companionExecutable);
    std::string pipe = pipeOf(state_->elevatedParameters);
    EXPECT_TRUE(pipe.starts_with("velon-progress-")) << pipe;
    EXPECT_EQ(state_->elevatedParameters, configureWakeOnLanParameters(pipe));
    EXPECT_TRUE(checkElevatedCommandLine(state_->elevatedFile, state_->elevatedParameters));
    EXPECT_TRUE(state_->connected);
  }

  // The end marker ends the wait even while the elevated run goes on; the check that follows
  // keeps the configuration results until its own arrive.
  report("DONE=true\n");
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 2; }));
  EXPECT_EQ(title(0), "\u2713  Fast Startup disabled");
  EXPECT_EQ(detail(1), "Rule present and enabled");
  EXPECT_FALSE(view_->busy());
  release();
}

TEST_F(HealthViewTest, AFailedElevatedRunGoesBackToSpinnersBeforeTheCheck) {
  state_->checkOutput = "WakeOnMagicPacket=fail|Not enabled - device may not wake\n";
  open();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));
  state_->progress = "WakeOnMagicPacket=na\n";
  state_->configureResult = fail("powershell.exe exited with 1");
  state_->holdCheck = true;
  {
    DialogAnswerer ok(IDOK);
    view_->autoConfigure();
  }
  // The step it reported shows; then the new check starts with grey spinners.
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(state_->mutex);
    return state_->elevatedRuns == 1 && state_->scripts.size() >= 2;  // check, elevated run, second check
  }));
  pumpFor(100ms);
  EXPECT_EQ(view_->rowState(2), RowState::Spinning);
  release();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 2; }));
  EXPECT_EQ(view_->rowState(2), RowState::Failed);
  std::lock_guard lock(state_->mutex);
  for (const std::string& path : state_->scripts) EXPECT_FALSE(exists(path)) << path;
}

TEST_F(HealthViewTest, NotApplicableRowThenTheCheckReplacesIt) {
  state_->checkOutput = "WakeOnMagicPacket=unknown|No Ethernet adapters found\n";
  open();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));
  state_->progress = "WakeOnMagicPacket=na\n";
  state_->holdConfigure = true;
  {
    DialogAnswerer ok(IDOK);
    view_->autoConfigure();
  }
  ASSERT_TRUE(pumpUntil([&] { return view_->rowState(2) == RowState::NotApplicable; }));
  EXPECT_EQ(title(2), "\u2014  Wake on Magic Packet enabled");
  EXPECT_EQ(detail(2), "Not applicable on this device");
  release();  // exit code 0: a check without spinners follows
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 2; }));
  EXPECT_EQ(view_->rowState(2), RowState::Undetermined);
  EXPECT_EQ(detail(2), "No Ethernet adapters found");
}

TEST_F(HealthViewTest, AnElevatedRunThatStartsAfterTheViewStoppedWaitingStillReports) {
  services_.configureDeadline = 300ms;
  state_->checkOutput = "FastStartup=fail|Still enabled - may prevent wake\n";
  open();
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 1; }));
  state_->holdStart = true;  // the elevation prompt stays open past the deadline
  state_->progress = "FastStartup=ok\nDONE=true\n";
  {
    DialogAnswerer ok(IDOK);
    view_->autoConfigure();
  }
  ASSERT_TRUE(pumpUntil([&] { return view_->checksDone() == 2; })) << "the view checks again at the deadline";
  {
    std::lock_guard lock(state_->mutex);
    state_->holdStart = false;  // the prompt is accepted now
  }
  state_->changed.notify_all();
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(state_->mutex);
    return state_->elevatedRuns == 1;
  }));
  std::lock_guard lock(state_->mutex);
  // What the run was given is still there for it: its pipe goes only when the run has ended.
  EXPECT_TRUE(state_->connected);
  EXPECT_EQ(pipeOf(state_->elevatedParameters).rfind("velon-progress-", 0), 0u);
}

// PowerShell replaced by a program that answers on both streams (tests/tray/fake_powershell.cpp),
// found first on the search path.
TEST(RunPowerShellFile, ReadsStandardOutputOnly) {
  std::wstring fakes = widen(VELON_FAKE_POWERSHELL_DIR);
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (fakes + L";" + path).c_str()));
  std::string output = runPowerShellFile("C:\\velon-1.ps1");
  SetEnvironmentVariableW(L"PATH", path.c_str());
  EXPECT_NE(output.find("IcmpFirewall=ok|on standard output"), std::string::npos) << output;
  EXPECT_NE(output.find("-NoProfile -NonInteractive -ExecutionPolicy Bypass -File C:\\velon-1.ps1"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("FastStartup"), std::string::npos) << output;
  auto rows = checkRows(parseResults(output));
  EXPECT_EQ(rows[0].state, RowState::Undetermined);
  EXPECT_EQ(rows[1].state, RowState::OK);
}

}  // namespace
}  // namespace velon::tray
