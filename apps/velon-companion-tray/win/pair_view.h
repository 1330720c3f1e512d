#pragma once
// The pairing window: asks the bridge for a pairing session, shows its URI as a QR code with a
// countdown, and watches the phone list until a new phone appears.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "win/services.h"
#include "win/ui.h"

namespace velon::tray {

class PairView : public std::enable_shared_from_this<PairView> {
 public:
  enum class Page { Starting, Failed, Code, Paired };

  // Creates the window and begins the first session; `closed` runs when the window goes.
  static std::shared_ptr<PairView> create(const Services& services, std::function<void()> closed);

  ui::Window& window() { return *window_; }
  Page page() const { return page_; }
  bool expired() const { return expired_; }
  const PairingSession& session() const { return session_; }
  HWND expiryLabel() const { return expiry_; }
  HWND actionButton() const { return action_; }

  void start();
  void tick();

 private:
  PairView(const Services& services, std::function<void()> closed);
  void finishStart(int n, Result<PairingSession> session, Result<ModuleGrid> code, std::set<std::string> known);
  void finishPoll(int n, std::optional<BridgeStatus> status);
  void showFailed();
  void showCode();
  void showPaired(const std::string& name);
  void drawCode(HDC dc, int top);
  void updateExpiry();
  void copyLink();

  Services services_;
  std::unique_ptr<ui::Window> window_;
  Page page_ = Page::Starting;
  PairingSession session_;
  std::optional<ModuleGrid> code_;
  std::set<std::string> known_;
  HWND expiry_ = nullptr;
  HWND action_ = nullptr;
  int attempt_ = 0;
  bool checking_ = false;
  bool expired_ = false;
};

}  // namespace velon::tray
