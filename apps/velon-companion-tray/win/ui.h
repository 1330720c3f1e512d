#pragma once
// The window toolkit: one window class for the hidden main window and every tool window, tool
// windows built from labels, buttons, a marquee bar and an owner-painted area, laid out in
// 96-DPI units; fonts, clipboard, message boxes, and the UI thread with its work queue.

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logic/palette.h"

namespace velon::tray::ui {

inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT kUiWorkMessage = WM_APP + 2;
inline constexpr wchar_t kWindowClass[] = L"VelonCompanionWindow";

enum FontKind : int { kBody = 0, kRowTitle = 1, kHeading = 2, kSymbol = 3 };

HINSTANCE instance();

// Registers the window class and initialises the common controls.
void registerWindowClass();

// The icon group "APP" at the system's small or large icon size; nullptr when it cannot load.
HICON loadIcon(bool large);

// Fonts are made once per kind and DPI and kept for the life of the process.
HFONT font(int kind, unsigned dpi);

// Whether the font of that kind has a glyph for the character (U+0000 to U+FFFF).
bool fontHasGlyph(int kind, unsigned dpi, wchar_t character);

// The window's DPI (96 when the system cannot tell).
unsigned windowDpi(HWND hwnd);

using MainHandler = std::function<std::optional<LRESULT>(UINT, WPARAM, LPARAM)>;
// The main window receives the UI-work message and hands everything else to `handler`.
void setMainWindow(HWND hwnd, MainHandler handler);
HWND mainWindow();

// Queues fn to run on the UI thread; callable from any thread. Functions run in the order of
// the calls.
void onUI(std::function<void()> fn);

// Runs until WM_QUIT; returns its exit code.
int runMessageLoop();
// One message as the loop handles it: dialog keys (Tab, Enter, Escape) in tool windows, else
// translated and dispatched.
void dispatchMessage(MSG& msg);

// MessageBoxW with MB_SETFOREGROUND.
int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);

// What the clipboard may do with a copied text. A secret is marked with the formats that keep
// it out of clipboard history, cloud sync and clipboard monitors.
enum class Clipboard { Ordinary, Secret };

// The marks of a secret: a format registered under each name, holding a DWORD 0.
inline constexpr const wchar_t* kSecretClipboardFormats[] = {
    L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"};

// Copies text to the clipboard as Unicode text; a text with a zero character copies nothing.
void copyToClipboard(HWND owner, const std::string& text, Clipboard use = Clipboard::Ordinary);

void fillRect(HDC dc, int left, int top, int right, int bottom, Color color);

// A top-level tool window and its child controls. Owned by whoever created it; the window
// table only points at it while its HWND lives.
class Window {
 public:
  Window(const std::string& title, int width, std::function<void()> closed);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND handle() const { return hwnd_; }
  bool alive() const { return hwnd_ != nullptr; }
  unsigned dpi() const { return dpi_; }
  int width() const { return width_; }

  void clear();
  HWND control(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int width, int height,
               int id, int fontKind);
  int measure(const std::string& text, int fontKind, int width);
  std::pair<HWND, int> label(const std::string& text, int x, int y, int width, int fontKind, bool centred,
                             std::optional<Color> color = std::nullopt);
  HWND button(const std::string& text, int x, int y, int width, bool isDefault, std::function<void()> action);
  HWND progress(int x, int y, int width);
  HWND rule(int x, int y, int width);
  void setText(HWND child, const std::string& text);
  void setColor(HWND child, Color color);
  // Gives a button a new action under its identifier.
  void setAction(HWND button, std::function<void()> action);
  void show(int height);
  void focus();
  void close();
  int scale(int value) const;
  void startTimer(unsigned milliseconds);
  void repaint();

  void setPaint(std::function<void(HDC)> paint) { paint_ = std::move(paint); }
  void setTimerAction(std::function<void()> timer) { timer_ = std::move(timer); }

  const std::vector<HWND>& controls() const { return controls_; }
  std::optional<LRESULT> handle(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  HWND hwnd_ = nullptr;
  unsigned dpi_ = 96;
  int width_ = 0;
  bool shown_ = false;
  std::vector<HWND> controls_;
  std::map<HWND, Color> colors_;
  std::map<WORD, std::function<void()>> commands_;
  std::map<HWND, WORD> buttons_;
  WORD nextID_ = 100;
  std::function<void(HDC)> paint_;
  std::function<void()> timer_;
  std::function<void()> closed_;
};

}  // namespace velon::tray::ui
