/*
 * Wraps the Win32 windows, fonts, icons and clipboard that the tray uses. One window procedure
 * serves the whole class: messages for the main window go to the queued work or the registered
 * handler, those for a tool window go through a table from handle to Window object, and whatever
 * nobody answers goes to the system. Other threads hand functions over with onUI; everything else
 * is meant for the UI thread. The window class must be registered before a window is made. A
 * Window is filled with controls in layout units, which are scaled to pixels by its DPI, and is
 * then shown with its content height.
 */
#include "win/ui.h"

#include <commctrl.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "base/file.h"
#include "logic/dpi.h"

namespace velon::tray::ui {

namespace {

// Both styles are used to create the window and again in show to work out its border; if the two
// uses differed, the client area would come out the wrong size.
constexpr DWORD kToolStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kToolExStyle = WS_EX_CONTROLPARENT;

struct FontSpec {
  const wchar_t* face;
  int points;
  int weight;
};
// The font kind is an index into this table, so its order must match the kind constants.
constexpr FontSpec kFonts[] = {
    {L"Segoe UI", 9, 400},
    {L"Segoe UI", 9, 600},
    {L"Segoe UI", 11, 600},
    {L"Segoe MDL2 Assets", 36, 400},
};

// Everything below belongs to the UI thread, except the work queue, which has its own lock.
// The queue is never destroyed: background tasks that outlive the message loop may still
// hand work over while the process ends.
struct WorkQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
};
WorkQueue& workQueue() {
  static auto* queue = new WorkQueue;
  return *queue;
}

// The pointers do not own their windows. An entry goes when its window is destroyed or its Window
// object ends, whichever is first, so no message reaches a dead object.
std::map<HWND, Window*>& windowTable() {
  static std::map<HWND, Window*> table;
  return table;
}
std::map<std::pair<int, unsigned>, HFONT>& fontCache() {
  static std::map<std::pair<int, unsigned>, HFONT> cache;
  return cache;
}

HWND gMainWindow = nullptr;
MainHandler gMainHandler;

// Functions that older systems lack are looked up when first needed, with a fallback.
template <typename F>
F systemFunction(const wchar_t* module, const char* name) {
  // A module already loaded is used as it is; otherwise only the system directory is searched. The
  // result is null when the module or the function is missing, and callers must test for it.
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using LoadIconMetricFn = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, HICON*);

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == gMainWindow && gMainWindow != nullptr && gMainHandler) {
    if (message == kUiWorkMessage) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(workQueue().mutex);
        // The items are taken out under the lock but run without it, because a work item may call
        // onUI, which takes the same lock. Work added meanwhile waits for its own message, and a
        // message that finds the queue already emptied does nothing.
        work.swap(workQueue().items);
      }
      for (auto& fn : work) fn();
      return 0;
    }
    if (auto result = gMainHandler(message, wParam, lParam)) return *result;
  }
  auto it = windowTable().find(hwnd);
  if (it != windowTable().end()) {
    if (auto result = it->second->handle(message, wParam, lParam)) return *result;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

HINSTANCE instance() {
  static HINSTANCE inst = GetModuleHandleW(nullptr);
  return inst;
}

HICON loadIcon(bool large) {
  static auto loadMetric = systemFunction<LoadIconMetricFn>(L"comctl32.dll", "LoadIconMetric");
  HICON icon = nullptr;
  // LoadIconMetric picks and scales the best image in the icon resource. Where it is missing or
  // fails, LoadImageW loads the icon at the system's metric size.
  if (loadMetric != nullptr && SUCCEEDED(loadMetric(instance(), L"APP", large ? LIM_LARGE : LIM_SMALL, &icon))) {
    return icon;
  }
  int side = GetSystemMetrics(large ? SM_CXICON : SM_CXSMICON);
  return static_cast<HICON>(LoadImageW(instance(), L"APP", IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

void registerWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance();
  wc.hIcon = loadIcon(true);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A class background may be a system colour index plus one in place of a brush; the one keeps
  // index 0 apart from no brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  wc.hIconSm = loadIcon(false);
  RegisterClassExW(&wc);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
}

HFONT font(int kind, unsigned dpi) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kFonts))) kind = kBody;
  // The cache is keyed by kind and DPI, so 96 and 144 DPI get separate fonts, each created once.
  // The cache keeps the handle: callers must not delete it.
  auto [it, inserted] = fontCache().try_emplace({kind, dpi}, nullptr);
  if (inserted) {
    const FontSpec& f = kFonts[kind];
    it->second = CreateFontW(fontHeight(f.points, dpi), 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             f.face);
  }
  return it->second;
}

bool fontHasGlyph(int kind, unsigned dpi, wchar_t character) {
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return false;
  HGDIOBJ previous = SelectObject(dc, font(kind, dpi));
  WORD index = 0xFFFF;
  // With this flag a character missing from the font is reported as index 0xFFFF. The index starts
  // at that value too, so a failed call also reads as no glyph.
  DWORD got = GetGlyphIndicesW(dc, &character, 1, &index, GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  return got == 1 && index != 0xFFFF;
}

unsigned windowDpi(HWND hwnd) {
  static auto getDpi = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  // A DPI of 0 means unknown; GetDpiForWindow itself returns it for an invalid window, and
  // effectiveDpi has to turn it into a usable value.
  return effectiveDpi(getDpi != nullptr ? getDpi(hwnd) : 0);
}

// Window and handler are replaced together. Messages sent while the window was being created came
// before this call and got the default handling.
void setMainWindow(HWND hwnd, MainHandler handler) {
  gMainWindow = hwnd;
  gMainHandler = std::move(handler);
}

HWND mainWindow() { return gMainWindow; }

void onUI(std::function<void()> fn) {
  {
    std::lock_guard lock(workQueue().mutex);
    // The item is queued before the message is posted; the other way round, the UI thread could
    // find the queue empty and leave the item waiting for the next post. With no main window set,
    // the item stays queued until a later message reaches one.
    workQueue().items.push_back(std::move(fn));
  }
  PostMessageW(gMainWindow, kUiWorkMessage, 0, 0);
}

int runMessageLoop() {
  MSG msg;
  while (true) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, so its result cannot be used as a
    // plain true or false.
    if (got == 0 || got == -1) break;
    dispatchMessage(msg);
  }
  return static_cast<int>(msg.wParam);
}

void dispatchMessage(MSG& msg) {
  HWND root = GetAncestor(msg.hwnd, GA_ROOT);
  // For tool windows IsDialogMessageW handles the keyboard: Tab moves the focus, Enter sends the
  // default button's command and Escape sends IDCANCEL, both of which arrive in handle as
  // WM_COMMAND. A message it has used must not be dispatched again.
  if (root != nullptr && windowTable().contains(root) && IsDialogMessageW(root, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  return MessageBoxW(owner, widen(text).c_str(), widen(caption).c_str(), flags | MB_SETFOREGROUND);
}

namespace {

// Hands data to the open clipboard in a movable block; false when it could not.
bool putOnClipboard(UINT format, const void* data, std::size_t bytes) {
  // The clipboard requires movable memory, which has to be locked to get a pointer and unlocked
  // before it is handed over.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return false;
  void* p = GlobalLock(memory);
  if (p == nullptr) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(p, data, bytes);
  GlobalUnlock(memory);
  // The clipboard owns the memory once it is set; only a refused hand-over leaves it ours.
  if (SetClipboardData(format, memory) != nullptr) return true;
  GlobalFree(memory);
  return false;
}

}  // namespace

void copyToClipboard(HWND owner, const std::string& text, Clipboard use) {
  std::wstring wide = widen(text);
  // Readers of clipboard text stop at the first null, so text with a null inside would arrive cut
  // short; it is not copied, and the clipboard keeps what it had.
  if (wide.find(L'\0') != std::wstring::npos) return;
  if (!OpenClipboard(owner)) return;
  // Emptying also makes the given window the clipboard's owner, which SetClipboardData needs. The
  // old content is gone from here on, even if a secret is then held back.
  EmptyClipboard();
  bool marked = true;
  if (use == Clipboard::Secret) {
    const DWORD no = 0;
    for (const wchar_t* name : kSecretClipboardFormats) {
      UINT format = RegisterClipboardFormatW(name);
      // The first failure makes marked false and the test skips the remaining formats. The marks
      // are set before the text, which therefore never goes on the clipboard without them.
      marked = marked && format != 0 && putOnClipboard(format, &no, sizeof no);
    }
  }
  // A secret whose marks could not be set is not copied at all.
  if (marked) putOnClipboard(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  CloseClipboard();
}

// The right and bottom edges are not painted, so 0, 0, 10, 10 fills 10 by 10 pixels and
// neighbouring rectangles can share an edge.
void fillRect(HDC dc, int left, int top, int right, int bottom, Color color) {
  HBRUSH brush = CreateSolidBrush(color);
  RECT r{left, top, right, bottom};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

Window::Window(const std::string& title, int width, std::function<void()> closed)
    : width_(width), closed_(std::move(closed)) {
  // The size of 100 by 100 is a placeholder and the window starts hidden; show gives it its real
  // size and place.
  hwnd_ = CreateWindowExW(kToolExStyle, kWindowClass, widen(title).c_str(), kToolStyle, 0, 0, 100, 100, nullptr,
                          nullptr, instance(), nullptr);
  dpi_ = windowDpi(hwnd_);
  clear();
  // The window enters the table only after its creation, so messages sent during creation get the
  // default handling and not a half-built object.
  if (hwnd_ != nullptr) windowTable()[hwnd_] = this;
}

Window::~Window() {
  closed_ = nullptr;  // the owner is going away; nobody is left to tell
  if (hwnd_ != nullptr) {
    // The entry goes before the window is destroyed, so WM_DESTROY no longer reaches handle and
    // its close action.
    windowTable().erase(hwnd_);
    DestroyWindow(std::exchange(hwnd_, nullptr));
  }
}

// Empties the window so that new content can be built in it. The maps keyed by child handle go
// with the children, since Windows may give an old handle to a new control.
void Window::clear() {
  for (HWND child : controls_) DestroyWindow(child);
  controls_.clear();
  colors_.clear();
  commands_.clear();
  buttons_.clear();
  // Plain buttons count up from 100, well clear of IDOK (1) and IDCANCEL (2).
  nextID_ = 100;
  paint_ = nullptr;
}

int Window::scale(int value) const { return tray::scale(value, dpi_); }

HWND Window::control(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int width, int height,
                     int id, int fontKind) {
  HWND child = CreateWindowExW(0, cls, widen(text).c_str(), style | WS_CHILD | WS_VISIBLE, scale(x), scale(y),
                               scale(width), scale(height), hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance(), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font(fontKind, dpi_)), TRUE);
  controls_.push_back(child);
  return child;
}

// DT_CALCRECT draws nothing but extends the rectangle to the height of the wrapped text. The
// height is turned back into layout units because control scales it again. DT_NOPREFIX matches the
// label's SS_NOPREFIX, so an ampersand counts as a character in both.
int Window::measure(const std::string& text, int fontKind, int width) {
  HDC dc = GetDC(hwnd_);
  if (dc == nullptr) return 0;
  HGDIOBJ previous = SelectObject(dc, font(fontKind, dpi_));
  RECT r{0, 0, scale(width), 0};
  std::wstring wide = widen(text);
  DrawTextW(dc, wide.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, previous);
  ReleaseDC(hwnd_, dc);
  return unitsFromPixels(r.bottom, dpi_);
}

std::pair<HWND, int> Window::label(const std::string& text, int x, int y, int width, int fontKind, bool centred,
                                   std::optional<Color> color) {
  int height = measure(text, fontKind, width);
  HWND child = control(L"STATIC", text, SS_NOPREFIX | (centred ? SS_CENTER : 0), x, y, width, height, 0, fontKind);
  if (color) colors_[child] = *color;
  return {child, height};
}

HWND Window::button(const std::string& text, int x, int y, int width, bool isDefault, std::function<void()> action) {
  // The default button takes IDOK, the command Enter sends. There is room for one per content: a
  // second would replace the first one's action.
  WORD id = isDefault ? IDOK : nextID_++;
  commands_[id] = std::move(action);
  HWND child = control(L"BUTTON", text, WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), x, y, width, 32,
                       id, kBody);
  buttons_[child] = id;
  return child;
}

HWND Window::progress(int x, int y, int width) {
  HWND child = control(PROGRESS_CLASSW, "", PBS_MARQUEE, x, y, width, 4, 0, kBody);
  // The style alone does not move the bar; this message starts it, with a step each 30
  // milliseconds.
  SendMessageW(child, PBM_SETMARQUEE, TRUE, 30);
  return child;
}

HWND Window::rule(int x, int y, int width) { return control(L"STATIC", "", SS_ETCHEDHORZ, x, y, width, 2, 0, kBody); }

void Window::setText(HWND child, const std::string& text) { SetWindowTextW(child, widen(text).c_str()); }

void Window::setColor(HWND child, Color color) {
  colors_[child] = color;
  // The colour is read only when the control paints and asks through WM_CTLCOLORSTATIC, so it has
  // to be painted again to show the change.
  InvalidateRect(child, nullptr, TRUE);
}

void Window::setAction(HWND button, std::function<void()> action) {
  auto it = buttons_.find(button);
  if (it != buttons_.end()) commands_[it->second] = std::move(action);
}

void Window::show(int height) {
  static auto adjust = systemFunction<AdjustWindowRectExForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  RECT r{0, 0, scale(width_), scale(height)};
  if (adjust != nullptr) {
    adjust(&r, kToolStyle, FALSE, kToolExStyle, dpi_);
  } else {
    AdjustWindowRectEx(&r, kToolStyle, FALSE, kToolExStyle);
  }
  int outerWidth = r.right - r.left, outerHeight = r.bottom - r.top;
  // A window already on screen only changes its size: it stays where the user put it and does not
  // take the focus.
  if (shown_) {
    SetWindowPos(hwnd_, nullptr, 0, 0, outerWidth, outerHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    repaint();
    return;
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // The window opens on the monitor with the cursor, centred in its work area, which leaves out
  // the taskbar.
  GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &info);
  const RECT& work = info.rcWork;
  int left = centred(work.left, work.right - work.left, outerWidth);
  int top = centred(work.top, work.bottom - work.top, outerHeight);
  SetWindowPos(hwnd_, nullptr, left, top, outerWidth, outerHeight, SWP_NOZORDER);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  shown_ = true;
}

void Window::focus() {
  ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

// DestroyWindow sends WM_DESTROY at once, so the close action has run by the time this returns.
void Window::close() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

// The timer id is fixed, so a second call replaces the period instead of adding a timer. The
// system ends the timer with the window.
void Window::startTimer(unsigned milliseconds) { SetTimer(hwnd_, 1, milliseconds, nullptr); }

// The window does not clip its children, so erasing its background paints over them: they
// are redrawn with it, or a button vanishes when the code around it is repainted.
void Window::repaint() { RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN); }

std::optional<LRESULT> Window::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY: {
      windowTable().erase(hwnd_);
      // With the handle cleared, a later close or the destructor does not destroy the window
      // twice. The system destroys the child controls itself.
      hwnd_ = nullptr;
      controls_.clear();
      // The action may let go of this window's owner; nothing of `this` is touched after it.
      if (auto closed = std::move(closed_)) closed();
      return 0;
    }
    case WM_PRINTCLIENT:
      // Painting into a given context (PrintWindow, screenshots) draws what WM_PAINT draws.
      if (!paint_) return std::nullopt;
      paint_(reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_PAINT: {
      if (!paint_) return std::nullopt;
      PAINTSTRUCT ps;
      // BeginPaint marks the area as painted; without it Windows would keep sending WM_PAINT.
      HDC dc = BeginPaint(hwnd_, &ps);
      paint_(dc);
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_COMMAND: {
      WORD id = LOWORD(wParam);
      auto it = commands_.find(id);
      if (it != commands_.end()) {
        auto action = it->second;  // the action may clear the window and with it the map
        action();
      } else if (id == IDCANCEL) {
        // Reached by Escape when no control has taken IDCANCEL. The window's members must not be
        // used after this, as the close action has run.
        DestroyWindow(hwnd_);
      }
      return 0;
    }
    case WM_TIMER:
      if (timer_) timer_();
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      auto it = colors_.find(reinterpret_cast<HWND>(lParam));
      SetTextColor(dc, it != colors_.end() ? it->second : GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      // The control fills its background with the returned brush. It belongs to the system, so
      // nobody deletes it.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velon::tray::ui
