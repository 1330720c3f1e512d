#include "win/health_view.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/thread_start.h"
#include "logic/elevated_commands.h"
#include "logic/health_scripts.h"
#include "win/progress_pipe.h"

namespace velon::tray {

namespace {

constexpr int kWidth = 520;
constexpr int kLeft = 24;
// The left edge, this width and an equal right margin make up the window: 24 + 472 + 24 = 520. The
// detail labels (38 + 458) and the Auto Configure button (366 + 130) end at the same right edge,
// 496.
constexpr int kTextWidth = 472;

// Runs a script with PowerShell as the signed-in user; empty output when it cannot be written.
std::string runScript(const Services& services, std::string_view script) {
  auto path = services.writeScript(script);
  if (!path) return {};
  std::string output = services.runPowerShell(*path);
  (void)removeFile(pathFromUtf8(*path));
  return output;
}

// The elevated run's outcome, handed from its task to the task that follows its progress.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> result;
};

}  // namespace

std::shared_ptr<HealthView> HealthView::create(const Services& services, std::function<void()> closed) {
  std::shared_ptr<HealthView> view(new HealthView(services, std::move(closed)));
  view->layout();
  // Must come after the shared pointer exists, because runCheck calls weak_from_this, which would
  // yield an empty pointer inside the constructor.
  view->runCheck(true);
  return view;
}

HealthView::HealthView(const Services& services, std::function<void()> closed) : services_(services) {
  states_.fill(RowState::Idle);
  colors_.fill(GetSysColor(COLOR_WINDOWTEXT));
  window_ = std::make_unique<ui::Window>("Wake on LAN \u2014 Velon Companion", kWidth, std::move(closed));
  window_->setTimerAction([this] { spin(); });
}

void HealthView::layout() {
  auto [heading, h1] = window_->label("Wake on LAN Configuration Status", kLeft, 24, kTextWidth, ui::kHeading, false);
  auto [intro, h2] = window_->label(
      "The checks below show whether this device is correctly configured for Wake on LAN.", kLeft, h1 + 32,
      kTextWidth, ui::kBody, false, kSecondaryText);
  // Each label call returns its height, and y adds these up so that longer text pushes the rest
  // down. This happens once: later updates change text and colour but don't move the rows.
  int y = h1 + h2 + 52;
  for (std::size_t i = 0; i < kChecks.size(); ++i) {
    auto [title, ht] = window_->label(tray::rowTitle(RowState::Idle, 0, kChecks[i].label), kLeft, y, kTextWidth,
                                      ui::kRowTitle, false);
    prefixes_[i] = title;
    y += ht;
    auto [detail, hd] = window_->label(" ", 38, y + 2, 458, ui::kBody, false, kSecondaryText);
    details_[i] = detail;
    y += hd + (i + 1 < kChecks.size() ? 12 : 2);
  }
  window_->rule(kLeft, y + 20, kTextWidth);
  auto [manual, hm] = window_->label(std::string(kManualSteps), kLeft, y + 36, kTextWidth, ui::kBody, false,
                                     kSecondaryText);
  refresh_ = window_->button("Refresh", kLeft, y + hm + 60, 100, false, [this] { runCheck(true); });
  configure_ = window_->button("Auto Configure", 366, y + hm + 60, 130, false, [this] { autoConfigure(); });
  window_->show(y + hm + 116);
}

void HealthView::setRow(const RowUpdate& update) {
  states_[update.row] = update.state;
  colors_[update.row] = update.color;
  window_->setColor(prefixes_[update.row], update.color);
  window_->setText(prefixes_[update.row], tray::rowTitle(update.state, frame_, kChecks[update.row].label));
  window_->setText(details_[update.row], update.detail);
}

void HealthView::setAllSpinning(Color color) {
  frame_ = 0;
  for (std::size_t i = 0; i < kChecks.size(); ++i) setRow({i, RowState::Spinning, color, ""});
  window_->startTimer(services_.spinnerMs);
}

void HealthView::spin() {
  ++frame_;
  for (std::size_t i = 0; i < kChecks.size(); ++i) {
    // Rows that already have a result keep their text, so during Auto Configure the finished rows
    // stand still while the others go on spinning.
    if (states_[i] == RowState::Spinning) {
      window_->setText(prefixes_[i], tray::rowTitle(RowState::Spinning, frame_, kChecks[i].label));
    }
  }
}

void HealthView::setBusy(bool busy) {
  busy_ = busy;
  EnableWindow(refresh_, !busy);
  EnableWindow(configure_, !busy);
}

void HealthView::showResults(const std::vector<RowUpdate>& rows) {
  for (const RowUpdate& row : rows) setRow(row);
  setBusy(false);
  // Counted last, so a caller that sees the number rise also finds the new rows in place and the
  // view no longer busy.
  ++checksDone_;
}

void HealthView::runCheck(bool animate) {
  setBusy(true);
  // Without animation the rows keep what they show until the results replace them, which leaves
  // the progress of a configure run visible during the follow-up check.
  if (animate) setAllSpinning(kNeutralGrey);
  std::weak_ptr<HealthView> weak = weak_from_this();
  startDetached([weak, services = services_] {
    // An empty output, as when the script could not be written, takes the same path, so the run
    // still reaches showResults and the buttons come back.
    auto rows = checkRows(parseResults(runScript(services, kCheckScript)));
    ui::onUI([weak, rows = std::move(rows)] {
      if (auto self = weak.lock(); self && self->window_->alive()) self->showResults(rows);
    });
  });
}

void HealthView::autoConfigure() {
  int answer = ui::messageBox(window_->handle(),
                              "Auto Configure will apply the recommended Wake on LAN settings.\n\n"
                              "Your network connection will be briefly dropped while adapter settings are "
                              "applied.\n\nDo you want to continue?",
                              "Auto Configure \u2014 Velon Companion", MB_OKCANCEL | MB_ICONWARNING);
  if (answer != IDOK) return;
  setBusy(true);
  setAllSpinning(kProgressBlue);

  std::weak_ptr<HealthView> weak = weak_from_this();
  auto later = [weak](std::function<void(HealthView&)> fn) {
    ui::onUI([weak, fn = std::move(fn)] {
      if (auto self = weak.lock(); self && self->window_->alive()) fn(*self);
    });
  };
  startDetached([later, services = services_] {
    // velon-companion.exe carries the script and starts it once elevated: the shell's command
    // line stays short, and no file another program of the user could rewrite stands between
    // the prompt and the run.
    auto giveUp = [&] { later([](HealthView& v) { v.runCheck(true); }); };
    if (auto checked = services.checkElevationSource(services.companionExecutable); !checked) {
      later([text = checked.error().text()](HealthView& v) {
        ui::messageBox(v.window_->handle(), text, "Auto Configure \u2014 Velon Companion", MB_OK | MB_ICONWARNING);
      });
      return giveUp();
    }
    auto pipe = ProgressPipe::create();
    if (!pipe) return giveUp();
    std::string parameters = configureWakeOnLanParameters((*pipe)->name());

    auto outcome = std::make_shared<Outcome>();
    // The pipe stays open as long as the elevated run may still start and report, even after
    // this view has stopped waiting for it: its end is what lets it go.
    startDetached([outcome, services, pipe = *pipe, parameters = std::move(parameters)] {
      Status result = services.runAsAdministrator(services.companionExecutable, parameters);
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
      outcome->changed.notify_all();
    });

    std::set<std::string, std::less<>> seen;
    ProgressText text;
    auto readProgress = [&, pipe = *pipe] {
      text.append(pipe->readAvailable());
      if (pipe->ended()) text.end();
      Progress p = readProgressText(text.lines(), seen);
      if (!p.updates.empty()) {
        later([updates = std::move(p.updates)](HealthView& v) {
          for (const RowUpdate& u : updates) v.setRow(u);
        });
      }
      return p.done;
    };

    auto deadline = std::chrono::steady_clock::now() + services.configureDeadline;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::unique_lock lock(outcome->mutex);
      auto wake = std::min(deadline, std::chrono::steady_clock::now() + services.progressPoll);
      if (outcome->changed.wait_until(lock, wake, [&] { return outcome->result.has_value(); })) {
        bool failed = !*outcome->result;
        lock.unlock();
        readProgress();
        later([failed](HealthView& v) { v.runCheck(failed); });
        finished = true;
      } else {
        lock.unlock();
        if (readProgress()) {
          later([](HealthView& v) { v.runCheck(false); });
          finished = true;
        }
      }
    }
    if (!finished) later([](HealthView& v) { v.runCheck(false); });
  });
}

}  // namespace velon::tray
