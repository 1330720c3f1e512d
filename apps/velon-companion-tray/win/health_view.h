#pragma once
// The Wake-on-LAN health view: runs the check script and shows one row per check; "Auto
// Configure" runs the configure script elevated and follows the progress it reports.

#include <array>
#include <functional>
#include <memory>

#include "logic/health_logic.h"
#include "win/services.h"
#include "win/ui.h"

namespace velon::tray {

class HealthView : public std::enable_shared_from_this<HealthView> {
 public:
  static std::shared_ptr<HealthView> create(const Services& services, std::function<void()> closed);

  ui::Window& window() { return *window_; }
  RowState rowState(std::size_t row) const { return states_[row]; }
  HWND rowTitle(std::size_t row) const { return prefixes_[row]; }
  HWND rowDetail(std::size_t row) const { return details_[row]; }
  HWND refreshButton() const { return refresh_; }
  HWND configureButton() const { return configure_; }
  bool busy() const { return busy_; }
  // How many check runs have finished; lets a caller wait for the next one.
  int checksDone() const { return checksDone_; }

  void runCheck(bool animate);
  void autoConfigure();

 private:
  HealthView(const Services& services, std::function<void()> closed);
  void layout();
  void setRow(const RowUpdate& update);
  void setAllSpinning(Color color);
  void spin();
  void setBusy(bool busy);
  void showResults(const std::vector<RowUpdate>& rows);

  Services services_;
  std::unique_ptr<ui::Window> window_;
  std::array<HWND, kChecks.size()> prefixes_{};
  std::array<HWND, kChecks.size()> details_{};
  std::array<RowState, kChecks.size()> states_{};
  std::array<Color, kChecks.size()> colors_{};
  HWND refresh_ = nullptr;
  HWND configure_ = nullptr;
  unsigned frame_ = 0;
  bool busy_ = false;
  int checksDone_ = 0;
};

}  // namespace velon::tray
