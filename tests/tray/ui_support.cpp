/*
 * Gives the tray tests their tools: pumping messages, taking pictures of windows, reading menus
 * and the clipboard, answering boxes and menus that block the thread, and a fake link with fake
 * services. A picture goes from a capture as RGB rows through encodePng into a file, from which
 * zbarRead can read a code back. DialogAnswerer and MenuCloser work from thread timers, so they
 * act whenever some loop of the thread handles messages, be it the test's or that of the box or
 * menu itself. FakeLink keeps its state under one mutex, so the test and the shell may use it from
 * different threads.
 */
#include "ui_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "win/system_services.h"
#include "win/ui.h"

namespace velon::tray::testing {

namespace {

// PNG with stored (uncompressed) deflate blocks: no library needed, any viewer reads it.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  // Built once, on the first call. An entry is the checksum step for one whole byte, worked out
  // bit by bit with the polynomial in reflected form, as PNG uses it.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Inverted on the way in and out, so the result for one piece can be passed as crc to go on with
  // the next.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, as PNG wants its numbers: 258 becomes 0, 0, 1, 2.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length counts the data alone while the checksum covers the type and the data, hence the
// joined body. The type must be four characters.
void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, crc32(body.data(), body.size()));
}

// Expects width * height * 3 bytes, rows from the top without padding between them.
std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    // A PNG row begins with the number of its filter; 0 leaves the bytes as they are.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
  }
  // The zlib header: its two bytes read as one number, 30721, must be divisible by 31.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465, the second
  // marked as last. The test for pos == 0 lets empty input still get its one final block.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    // The length goes low byte first and is followed by its complement, which decoders compare:
    // 4465 is written as 71 11 8E EE in hex.
    z.push_back(n & 0xFF);
    z.push_back(n >> 8);
    z.push_back(~n & 0xFF);
    z.push_back((~n >> 8) & 0xFF);
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
    if (last) break;
  }
  // The Adler-32 sum that ends a zlib stream. It covers the raw rows, not the block headers, and
  // reducing at each step keeps both sums within 32 bits.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  // Eight bits per channel, colour type RGB, then the standard compression and filter methods and
  // no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// The window as PrintWindow draws it, as RGB rows.
std::vector<std::uint8_t> capture(HWND window, UINT flags, int& width, int& height) {
  RECT r{};
  if (flags & PW_CLIENTONLY) {
    GetClientRect(window, &r);
  } else {
    GetWindowRect(window, &r);
  }
  width = r.right - r.left;
  height = r.bottom - r.top;
  // A window without area gives an empty picture, which the callers take as nothing to write.
  if (width <= 0 || height <= 0) return {};
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  // A negative height puts the top row first, the order encodePng expects. At 32 bits per pixel
  // the rows need no padding, so pixel i starts at byte i * 4.
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  PrintWindow(window, mem, flags);
  // GDI may hold drawing back in a batch; it has to be finished before the bits are read directly.
  GdiFlush();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  auto* px = static_cast<const std::uint8_t*>(bits);
  for (int i = 0; i < width * height; ++i) {
    // The bitmap stores blue, green, red and an unused byte, so the order is turned round here.
    rgb[i * 3] = px[i * 4 + 2];
    rgb[i * 3 + 1] = px[i * 4 + 1];
    rgb[i * 3 + 2] = px[i * 4];
  }
  // A bitmap can't be deleted while it is selected into a device context, so the old one goes back
  // first.
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return rgb;
}

// Gives the first visible window of the class, or null. A window that isn't shown yet is passed
// over, so a timer that looks for it finds it on a later tick.
HWND findThreadWindow(const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    HWND found;
  } search{cls, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t name[64];
        if (IsWindowVisible(h) && GetClassNameW(h, name, 64) && wcscmp(name, s->cls) == 0) {
          s->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) {
    // Popup menus belong to the desktop, not to the thread.
    HWND h = FindWindowW(cls, nullptr);
    if (h != nullptr && IsWindowVisible(h)) search.found = h;
  }
  return search.found;
}

// The same picture taken from the screen, which shows child controls and the frame as drawn.
std::vector<std::uint8_t> captureScreen(HWND window, int& width, int& height) {
  RECT r{};
  GetWindowRect(window, &r);
  width = r.right - r.left;
  height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return {};
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  // Copies what the screen shows at the window's place, so a window lying on top of it is in the
  // picture too.
  BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  auto* px = static_cast<const std::uint8_t*>(bits);
  for (int i = 0; i < width * height; ++i) {
    rgb[i * 3] = px[i * 4 + 2];
    rgb[i * 3 + 1] = px[i * 4 + 1];
    rgb[i * 3 + 2] = px[i * 4];
  }
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return rgb;
}

// Without a window manager on the X display, Wine draws window frames itself only when told
// to; screenshots then show the caption as a user would see it. Read when the display driver
// loads, so it is set before the first window.
const bool kFramesDrawnByWine = [] {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const wchar_t value[] = L"N";
  // The size is in bytes and includes the closing zero, as REG_SZ data should.
  RegSetValueExW(key, L"Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
  RegCloseKey(key);
  return true;
}();

// The timer callbacks are given no pointer to their object and find it here. There is room for one
// of each kind: a second made while the first lives would take its place.
DialogAnswerer* gAnswerer = nullptr;
MenuCloser* gCloser = nullptr;

}  // namespace

bool haveDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

::testing::AssertionResult succeeded(const Status& status) {
  // Puts the error's text into the failure message, where a bare check of the status would say
  // just that it was false.
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().text();
}

// Looks at the condition first, then empties the queue between looks, so one that already holds
// handles no messages. Returns false once the limit has passed.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Thrown away, so a quit posted by the shell doesn't end the wait. A test that wants to see
      // it has to look before pumping.
      if (msg.message == WM_QUIT) continue;
      ui::dispatchMessage(msg);
    }
    // Sleeps until a message arrives, but for 10 ms at most, because another thread can make the
    // condition true without posting anything.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

void pumpFor(std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + period;
  // The limit lies a second beyond the period, so it is the condition that ends the wait.
  pumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, period + std::chrono::seconds(1));
}

std::string screenshot(HWND window, const std::string& name) {
  int width = 0, height = 0;
  // Let the window finish painting before it is taken; Wine hands drawing to the X server a
  // little later, so the messages of a short while are handled first.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  pumpFor(std::chrono::milliseconds(200));
  std::vector<std::uint8_t> rgb = captureScreen(window, width, height);
  std::filesystem::path dir = pathFromUtf8(VELON_TRAY_SCREENSHOTS);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path path = dir / (name + ".png");
  if (!rgb.empty()) {
    std::vector<std::uint8_t> png = encodePng(width, height, rgb);
    (void)writeFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
  }
  return pathToUtf8(path);
}

// Has the window draw its client area into a bitmap. Unlike screenshot(), it pumps no messages and
// doesn't depend on what covers the window on screen.
std::string clientPicture(HWND window, const std::string& name) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb = capture(window, PW_CLIENTONLY, width, height);
  std::filesystem::path dir = pathFromUtf8(VELON_TRAY_SCREENSHOTS);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path path = dir / (name + ".png");
  if (!rgb.empty()) {
    std::vector<std::uint8_t> png = encodePng(width, height, rgb);
    (void)writeFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
  }
  return pathToUtf8(path);
}

std::string zbarRead(const std::string& picturePath) {
  // Wine starts a Unix program given by its path on drive Z: (the Unix root) with the command
  // line split into arguments, but hands it neither the standard output handle nor a process
  // handle to wait on. So a shell runs zbarimg into a file, renamed into place when complete.
  auto unixPath = [](std::string path) {
    // "Z:\tmp\a.png" becomes "/tmp/a.png".
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  const std::string answer = picturePath + ".zbar";
  const std::string partial = answer + ".part";
  std::error_code ec;
  // An answer left from an earlier run would otherwise be read as this one's.
  std::filesystem::remove(pathFromUtf8(answer), ec);
  // The semicolon runs mv even when zbarimg finds no code, so an empty answer appears and ends the
  // wait early instead of after 20 seconds. The paths stand in single quotes inside a
  // double-quoted argument and must contain neither kind of quote.
  std::string script = "zbarimg --quiet --raw '" + unixPath(picturePath) + "' >'" + unixPath(partial) +
                       "' 2>/dev/null; mv '" + unixPath(partial) + "' '" + unixPath(answer) + "'";
  std::wstring commandLine = L"sh -c \"" + widen(script) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return {};
  }
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // Reading fails until the rename has happened, so a successful read has the whole answer.
    if (auto text = readFile(pathFromUtf8(answer))) {
      out = std::move(*text);
      break;
    }
    Sleep(50);
  }
  std::filesystem::remove(pathFromUtf8(answer), ec);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Gives one string per entry, separators included, so an index here is also the entry's position
// for GetSubMenu. Marks are added in a fixed order: dimmed, ticked, then ">" for a submenu.
std::vector<std::string> menuTexts(HMENU menu) {
  std::vector<std::string> texts;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
    UINT state = GetMenuState(menu, i, MF_BYPOSITION);
    std::string t = (state & MF_SEPARATOR) ? "----" : narrow(text);
    if ((state & MF_GRAYED) && !(state & MF_SEPARATOR)) t += " (dimmed)";
    if (state & MF_CHECKED) t += " (ticked)";
    if (state & MF_POPUP) t += " >";
    texts.push_back(t);
  }
  return texts;
}

int screenPixelsOtherThan(HWND window, COLORREF color) {
  pumpFor(std::chrono::milliseconds(200));
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb = captureScreen(window, width, height);
  int count = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (RGB(rgb[i], rgb[i + 1], rgb[i + 2]) != color) ++count;
  }
  return count;
}

COLORREF clientPixel(HWND window, int x, int y) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb = capture(window, PW_CLIENTONLY, width, height);
  // Also catches an empty capture, where width or height is 0 and there is no pixel to index.
  if (x < 0 || y < 0 || x >= width || y >= height) return CLR_INVALID;
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return RGB(rgb[i], rgb[i + 1], rgb[i + 2]);
}

DialogAnswerer::DialogAnswerer(int answer, std::string screenshotName) : answer_(answer), name_(std::move(screenshotName)) {
  gAnswerer = this;
  // A timer without a window posts to the thread, so a message box's own loop runs the callback
  // while the tested call is still blocked inside the box.
  timer_ = SetTimer(nullptr, 0, 50, onTimer);
}

DialogAnswerer::~DialogAnswerer() {
  KillTimer(nullptr, timer_);
  // A timer message already in the queue can arrive after KillTimer; it then finds null and does
  // nothing.
  gAnswerer = nullptr;
}

void CALLBACK DialogAnswerer::onTimer(HWND, UINT, UINT_PTR, DWORD) {
  DialogAnswerer* self = gAnswerer;
  if (self == nullptr) return;
  HWND box = findThreadWindow(L"#32770");
  if (box == nullptr || box == self->answering_) return;
  // Taking the picture handles messages, this timer's among them: answer each box once.
  self->answering_ = box;
  if (!self->name_.empty()) screenshot(box, self->name_);
  // A message box keeps its text in a static control with this id. It is read before the answer
  // closes the box.
  self->lastText_ = windowText(GetDlgItem(box, 0xFFFF));
  ++self->answered_;
  // Posted rather than sent, so the box closes after this callback has returned. The message is
  // what a click on the button with that id would send.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(self->answer_, BN_CLICKED), 0);
}

MenuCloser::MenuCloser(std::string screenshotName) : name_(std::move(screenshotName)) {
  gCloser = this;
  timer_ = SetTimer(nullptr, 0, 100, onTimer);
}

MenuCloser::~MenuCloser() {
  KillTimer(nullptr, timer_);
  gCloser = nullptr;
}

void CALLBACK MenuCloser::onTimer(HWND, UINT, UINT_PTR, DWORD) {
  MenuCloser* self = gCloser;
  if (self == nullptr || self->seen_) return;
  HWND menu = findThreadWindow(L"#32768");
  if (menu == nullptr) return;
  // Taking the picture handles messages, this timer's among them: mark the menu first.
  self->seen_ = true;
  if (!self->name_.empty()) screenshot(menu, self->name_);
  // Ends the menu of the calling thread, which works here because the menu's own loop runs this
  // callback.
  EndMenu();
}

Fetched FakeLink::fetchStatus() {
  std::lock_guard lock(mutex_);
  ++fetches_;
  return fetched_;
}

Result<PairingSession> FakeLink::beginPairing() {
  std::unique_lock lock(mutex_);
  // Waiting gives up the mutex, so the test can still call setSession() while pairing is held. The
  // session is read after the release and is then the newest one.
  released_.wait(lock, [this] { return !hold_; });
  return session_;
}

// Records the key and leaves the status alone: the phone stays listed until the test sets another
// status.
Status FakeLink::unpair(const std::string& publicKey) {
  std::lock_guard lock(mutex_);
  unpaired_.push_back(publicKey);
  return {};
}

void FakeLink::set(Fetched fetched) {
  std::lock_guard lock(mutex_);
  fetched_ = std::move(fetched);
}

void FakeLink::setSession(Result<PairingSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void FakeLink::addPhone(Phone phone) {
  std::lock_guard lock(mutex_);
  // Without a status there is no list to add to, and the phone is dropped.
  if (fetched_.status) fetched_.status->clients.push_back(std::move(phone));
}

void FakeLink::holdPairing(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  // Notified after the lock is gone, so a woken thread can take it straight away.
  released_.notify_all();
}

std::vector<std::string> FakeLink::unpaired() {
  std::lock_guard lock(mutex_);
  return unpaired_;
}

int FakeLink::fetches() {
  std::lock_guard lock(mutex_);
  return fetches_;
}

// Draws 25 by 25 modules that look like a QR code but hold no readable data: three corner squares
// and a filling worked out from the text. The same text gives the same picture, and no QR library
// is needed.
Result<ModuleGrid> patternCode(std::string_view text) {
  const int size = 25;
  ModuleGrid grid{size, std::vector<bool>(size * size, false)};
  auto finder = [&](int top, int left) {
    for (int i = 0; i < 7; ++i)
      for (int j = 0; j < 7; ++j) {
        // A dark border of the 7 by 7 square and a dark 3 by 3 middle, with a light ring between
        // them.
        bool ring = i == 0 || i == 6 || j == 0 || j == 6;
        bool core = i >= 2 && i <= 4 && j >= 2 && j <= 4;
        grid.dark[(top + i) * size + left + j] = ring || core;
      }
  };
  finder(0, 0);
  finder(0, size - 7);
  finder(size - 7, 0);
  std::uint32_t h = 2166136261u;
  for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  // Starting at 8 in both directions keeps the filling clear of the three corner squares, which
  // end at 6 in at least one direction.
  for (int i = 8; i < size; ++i)
    for (int j = 8; j < size; ++j) {
      h = h * 1103515245u + 12345u;
      // Takes bit 16, because the low bits of such a generator repeat after a few steps.
      grid.dark[i * size + j] = (h >> 16) & 1;
    }
  return grid;
}

BridgeStatus readyStatus(std::vector<Phone> phones, bool remoteBridge) {
  BridgeStatus s;
  s.name = "DESKTOP-TEST";
  s.clients = std::move(phones);
  s.settings.remoteBridge = remoteBridge;
  return s;
}

std::optional<DWORD> clipboardDword(const wchar_t* formatName) {
  UINT format = RegisterClipboardFormatW(formatName);
  std::optional<DWORD> value;
  if (format == 0 || !OpenClipboard(nullptr)) return value;
  if (HANDLE data = GetClipboardData(format)) {
    // A block too small for a DWORD counts as no value, so nothing past its end is read.
    if (GlobalSize(data) >= sizeof(DWORD)) {
      if (auto* p = static_cast<const DWORD*>(GlobalLock(data))) {
        value = *p;
        GlobalUnlock(data);
      }
    }
  }
  // The data handle still belongs to the clipboard and is not freed here; the number was copied
  // while it was locked.
  CloseClipboard();
  return value;
}

Services fakeServices(std::shared_ptr<FakeLink> link) {
  Services s;
  s.link = std::move(link);
  s.runAsAdministrator = [](const std::string&, const std::string&) -> Status { return {}; };
  s.checkElevationSource = [](const std::string&) -> Status { return {}; };
  s.currentAccount = []() -> Result<std::string> { return std::string("TESTBOX\\alice"); };
  // Fails by default, so a test that wants health checks to run has to replace this and
  // runPowerShell.
  s.writeScript = [](std::string_view) -> Result<std::string> { return fail("no scripts in this test"); };
  s.runPowerShell = [](const std::string&) { return std::string(); };
  s.encodeQr = patternCode;
  s.companionExecutable = "C:\\Program Files\\Velon Companion\\velon-companion.exe";
  // Longer than a test runs, so no periodic refresh disturbs the fetch counts.
  s.refreshPeriod = std::chrono::hours(1);
  s.pairingTickMs = 50;
  s.spinnerMs = 120;
  s.configureDeadline = std::chrono::seconds(10);
  s.progressPoll = std::chrono::milliseconds(20);
  return s;
}

std::string windowText(HWND window) {
  int n = GetWindowTextLengthW(window);
  std::wstring text(n + 1, L'\0');
  n = GetWindowTextW(window, text.data(), n + 1);
  // The length asked for first may be larger than the text, so the string is cut to what was
  // really copied, which also drops the closing zero.
  text.resize(n);
  return narrow(text);
}

}  // namespace velon::tray::testing
