/*
 * Takes one window through its pages: starting, failed, code and paired. A detached task fetches
 * the phones already known, begins a session and encodes its link; then a timer updates the
 * countdown and polls the status until a phone with an unknown key appears. Replies come back on
 * the UI thread with the attempt number they were started under, and a reply whose number no
 * longer matches is discarded. A restart, a successful pairing or closing the window raises that
 * number.
 */
#include "win/pair_view.h"

#include "base/thread_start.h"

namespace velon::tray {

namespace {

constexpr int kWidth = 340;
constexpr int kTextLeft = 24;
// Equal margins: 24 + 292 + 24 = 340. The narrower controls are centred the same way, for example
// the link button with 90 + 160 + 90.
constexpr int kTextWidth = 292;
constexpr int kCodeTop = 24;

}  // namespace

std::shared_ptr<PairView> PairView::create(const Services& services, std::function<void()> closed) {
  std::shared_ptr<PairView> view(new PairView(services, std::move(closed)));
  view->start();
  return view;
}

PairView::PairView(const Services& services, std::function<void()> closed) : services_(services) {
  window_ = std::make_unique<ui::Window>("Pair a Phone", kWidth, [this, closed = std::move(closed)] {
    // Makes replies still under way stale, so none of them builds a page in a closed window.
    ++attempt_;
    if (closed) closed();
  });
  window_->setTimerAction([this] { tick(); });
}

void PairView::start() {
  int n = ++attempt_;
  // With no code held, tick does nothing and a late paint draws nothing while the new session is
  // being set up.
  code_.reset();
  page_ = Page::Starting;
  window_->clear();
  window_->progress(74, 24, 192);
  window_->show(52);

  std::weak_ptr<PairView> weak = weak_from_this();
  startDetached([weak, n, services = services_] {
    // Taken before the session begins. In the opposite order, a phone that paired between the two
    // calls would count as known and never be noticed.
    Fetched fetched = services.link->fetchStatus();
    Result<PairingSession> session = services.link->beginPairing();
    Result<ModuleGrid> code = fail("no pairing session");
    if (session) code = services.encodeQr(session->uri);
    std::set<std::string> known;
    if (fetched.status) {
      for (const Phone& p : fetched.status->clients) known.insert(p.publicKey);
    } else if (session) {
      // Without the phones known before the session, a new phone could not be told apart.
      session = fail("fetch status: " + std::string(stateText(fetched.state)));
    }
    ui::onUI([weak, n, session = std::move(session), code = std::move(code), known = std::move(known)]() mutable {
      if (auto self = weak.lock()) self->finishStart(n, std::move(session), std::move(code), std::move(known));
    });
  });
}

void PairView::finishStart(int n, Result<PairingSession> session, Result<ModuleGrid> code, std::set<std::string> known) {
  if (attempt_ != n || !window_->alive()) return;
  if (!session || !code) {
    showFailed();
    return;
  }
  known_ = std::move(known);
  session_ = std::move(*session);
  code_ = std::move(*code);
  // Cleared before showCode, as the window may come from an expired session; otherwise the new
  // code would be painted grey and tick would leave its countdown alone.
  expired_ = false;
  showCode();
}

void PairView::showFailed() {
  page_ = Page::Failed;
  window_->clear();
  auto [heading, h] = window_->label("Couldn't start pairing", kTextLeft, 24, kTextWidth, ui::kHeading, true);
  window_->button("Try Again", 110, h + 40, 120, true, [this] { start(); });
  window_->show(h + 96);
}

void PairView::showCode() {
  page_ = Page::Code;
  window_->clear();
  // The rectangles are worked out at each paint from the window's current DPI, so they aren't tied
  // to the DPI at the time the page was built.
  window_->setPaint([this](HDC dc) { drawCode(dc, kCodeTop); });
  // The code's square covers 24 to 244, so the text begins 16 units below it. Each later position
  // adds the heights above: with heights 40, 60 and 20, the next labels sit at 316 and 392, the
  // button at 428, and the window is 484 high.
  auto [l1, h1] = window_->label("In Velon, open the menu, tap Remote Bridge, then Pair Bridge, and scan this code.",
                                 kTextLeft, 260, kTextWidth, ui::kBody, true);
  auto [l2, h2] = window_->label(
      "Your phone must be on the same network as this PC to pair. After that it works from anywhere, as long as "
      "this PC stays on and awake.",
      kTextLeft, h1 + 276, kTextWidth, ui::kBody, true, kSecondaryText);
  auto [l3, h3] = window_->label("This code expires in 0:00", kTextLeft, h1 + h2 + 292, kTextWidth, ui::kBody, true,
                                 kSecondaryText);
  expiry_ = l3;
  action_ = window_->button("Copy Pairing Link", 90, h1 + h2 + h3 + 308, 160, false, [this] { copyLink(); });
  window_->show(h1 + h2 + h3 + 364);
  window_->startTimer(services_.pairingTickMs);
  // Replaces the 0:00 text at once, without waiting for the first timer tick.
  updateExpiry();
}

void PairView::drawCode(HDC dc, int top) {
  if (!code_) return;
  Color color = expired_ ? kExpiredCode : 0x000000;
  for (const PixelRect& r : codeRectangles(*code_, window_->dpi(), top)) {
    ui::fillRect(dc, r.left, r.top, r.right, r.bottom, color);
  }
}

void PairView::updateExpiry() {
  if (auto text = countdownText(session_.expiresAt - services_.clock())) {
    window_->setText(expiry_, *text);
    return;
  }
  expired_ = true;
  window_->setText(expiry_, "");
  // The same button changes its role: once the code has expired it starts a new session and no
  // longer copies the old link.
  window_->setAction(action_, [this] { start(); });
  window_->setText(action_, "Show a New Code");
  window_->repaint();
}

void PairView::copyLink() {
  // The link holds the one-time code and the pre-shared key.
  ui::copyToClipboard(window_->handle(), session_.uri, ui::Clipboard::Secret);
  window_->setText(action_, "Copied");
}

void PairView::tick() {
  // Allows one poll at a time, so a slow status call doesn't pile up tasks. Polling goes on after
  // expiry, which lets a phone that paired at the last moment still be shown.
  if (!code_ || checking_) return;
  if (!expired_) updateExpiry();
  checking_ = true;
  int n = attempt_;
  std::weak_ptr<PairView> weak = weak_from_this();
  startDetached([weak, n, link = services_.link] {
    Fetched fetched = link->fetchStatus();
    ui::onUI([weak, n, status = std::move(fetched.status)]() mutable {
      if (auto self = weak.lock()) self->finishPoll(n, std::move(status));
    });
  });
}

void PairView::finishPoll(int n, std::optional<BridgeStatus> status) {
  // Must be cleared before the attempt is compared. If a stale reply returned first, the flag
  // would stay set and the new session would never poll.
  checking_ = false;
  // A poll without a status is ignored; the next tick asks again.
  if (attempt_ != n || !status) return;
  if (auto phone = firstNewPhone(known_, status->clients)) showPaired(phone->name);
}

void PairView::showPaired(const std::string& name) {
  // Together with the reset below this ends the watch: replies under way no longer match, and tick
  // returns early without a code.
  ++attempt_;
  code_.reset();
  page_ = Page::Paired;
  window_->clear();
  // Systems without the symbol font (before Windows 10) get the check mark of the text fonts.
  const char* check = ui::fontHasGlyph(ui::kSymbol, window_->dpi(), 0xE73E) ? "\uE73E" : "\u2713";
  auto [mark, h1] = window_->label(check, kTextLeft, 24, kTextWidth, ui::kSymbol, true, kCheckMark);
  auto [title, h2] = window_->label(name + " paired", kTextLeft, h1 + 40, kTextWidth, ui::kHeading, true);
  window_->button("Done", 110, h1 + h2 + 56, 120, true, [this] { window_->close(); });
  window_->show(h1 + h2 + 112);
}

}  // namespace velon::tray
