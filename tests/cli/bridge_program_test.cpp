// The real program as an operator runs it: `run` in the background, homed on a test relay, and
// the phone and maintenance commands against it, running and stopped. The commands use the
// product's ports, so these tests take turns with every other test that does (CTest lock).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/os_handles.h"
#include "control/api.h"
#include "control/server.h"
#include "state/settings.h"
#include "state/store.h"
#include "state/support.h"
#include "support/child_process.h"
#include "support/foreign_server.h"
#include "support/listener_owners.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"
#include "bridge/phone_pairing.h"

namespace velon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;

// What one finished command left behind. The status starts at -1, so a program that could not be
// started never looks like one that ended with the 0 or 1 the tests expect.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

// Splits at each line end. A final line end adds no empty last entry, but blank lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b". So back() is the last line the program really printed,
// and the tests can count lines from the end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // An unfinished last line still counts. The step below then moves past the end of the text,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The drawing read back as a terminal shows it (text colour light, background dark), scaled
// up and written as a PGM picture for zbarimg; what zbarimg reads from it.
std::string decodeWithZbar(const std::vector<std::string>& drawing, const std::filesystem::path& picture) {
  // Pixels per module side, and modules of margin on each side of the drawing.
  constexpr int kScale = 4, kBorder = 4;
  // Each text line carries two module rows, upper and lower half, so 14 lines of drawing become 28
  // rows here.
  std::vector<std::vector<bool>> light;  // module rows
  for (const std::string& line : drawing) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        // A blank shows the terminal background, so both halves are dark. It is one byte, while
        // the block characters below take three bytes each in UTF-8.
        upper.push_back(false), lower.push_back(false), ++i;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        // The upper half block lights the top row and leaves the bottom one dark; the lower half
        // block in the next branch does the reverse.
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else {
        // Fails on anything else, colour escapes included: the drawing must be made of these four
        // characters alone.
        ADD_FAILURE() << "unexpected character in the drawing: " << line;
        return {};
      }
    }
    light.push_back(std::move(upper));
    light.push_back(std::move(lower));
  }
  // The first row sets the width for the whole picture, so the drawing must be rectangular.
  int columns = light.empty() ? 0 : static_cast<int>(light[0].size());
  // With 33 columns, for example, the width is (33 + 2 * 4) * 4 = 164 pixels.
  int width = (columns + 2 * kBorder) * kScale, height = (static_cast<int>(light.size()) + 2 * kBorder) * kScale;
  // Binary PGM: a text header with width, height and the brightest value, then one byte per pixel
  // with nothing between rows.
  std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::size_t header = pgm.size();
  // Every pixel starts dark, margin included, as the terminal around the drawing would be; the
  // loops below paint the light modules alone.
  pgm.resize(header + static_cast<std::size_t>(width * height), '\0');
  for (std::size_t y = 0; y < light.size(); ++y) {
    for (std::size_t x = 0; x < light[y].size(); ++x) {
      if (!light[y][x]) continue;
      // One module becomes a square of 4 by 4 pixels. The module at row 0, column 0 covers pixels
      // 16 to 19 both ways, because the margin takes the first 4 * 4.
      for (int py = 0; py < kScale; ++py) {
        for (int px = 0; px < kScale; ++px) {
          std::size_t row = (y + kBorder) * kScale + static_cast<std::size_t>(py);
          std::size_t col = (x + kBorder) * kScale + static_cast<std::size_t>(px);
          pgm[header + row * static_cast<std::size_t>(width) + col] = static_cast<char>(255);
        }
      }
    }
  }
  state::testing::writeText(picture, pgm);
  std::filesystem::path decoded = picture;
  // Appends to the whole name, giving code.pgm.txt beside code.pgm; the / operator would have made
  // a path below the picture.
  decoded += ".txt";
  // The paths reach the shell as its arguments $0 and $1 rather than inside the script text, so no
  // character in them needs escaping.
  int status = testsupport::runProgram(
      {"/bin/sh", "-c", "zbarimg --quiet --raw \"$0\" >\"$1\"", picture.string(), decoded.string()});
  EXPECT_EQ(status, 0) << "zbarimg found no code";
  std::string text = state::testing::readText(decoded);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs the program as separate processes that share one state directory, dir_, and differ in their
// output files. Outside the test network namespace SetUp skips, and the test body does not run. A
// test that wants Remote Bridge calls remoteBridgeOnTestRelay first, then startBridge, which needs
// the region file the former writes; commands that end by themselves go through run, lasting ones
// through start with the waitFor helpers.
class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    dir_ = tmp_.text("state");
  }

  // Starts the program with its output going to a file of its own.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::filesystem::path* output = nullptr) {
    // The counter gives each process a new file, so the log of a running bridge and the answers of
    // the commands run against it never mix.
    std::filesystem::path file = tmp_.path() / ("output-" + std::to_string(++outputs_));
    // Handed out before the program starts, so that the caller can follow the file while the
    // program is still running.
    if (output) *output = file;
    // With exec the program replaces the shell, so pid() and signal() reach the program itself;
    // tests compare that number with the one in its messages. The script's $0 is the program and
    // $@ the arguments after it. The output path travels in the environment and so stays out of
    // the program's arguments.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$VELON_TEST_OUTPUT\" 2>&1",
                                     VELON_COMPANION_PROGRAM, "--config-dir", dir_};
    // The caller's arguments follow --config-dir, so a general option such as --relay-region has
    // to stand before the command name.
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(argv, {.extraEnvironment = {"VELON_TEST_OUTPUT=" + file.string()}});
    // Not an ASSERT, since those can't be used in a function that returns a value. The caller may
    // get null, which run checks for.
    EXPECT_TRUE(child) << "start " << VELON_COMPANION_PROGRAM;
    return child;
  }
  // For commands that end by themselves: it sets no time limit, and one that stays up, such as a
  // working bridge, would block the test here. The output is read after the end, so it is
  // complete.
  Ran run(std::vector<std::string> args) {
    std::filesystem::path file;
    auto child = start(std::move(args), &file);
    if (!child) return {};
    int status = child->wait();
    return {status, state::testing::readText(file)};
  }
  // Waits until the file holds the text; everything it holds then.
  static std::string waitForOutput(const std::filesystem::path& file, std::string_view text,
                                   std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    std::string content;
    while (Clock::now() < deadline) {
      // The shell creates the file some time after the start, so a missing file counts as empty
      // and is tried again. The whole file is searched each time, so text written before the call
      // is found too.
      content = readFile(file).value_or("");
      if (content.find(text) != std::string::npos) return content;
      std::this_thread::sleep_for(20ms);
    }
    // Records the failure without ending the test. The caller goes on with whatever was there, so
    // it must check the size before picking lines out of it.
    ADD_FAILURE() << "no " << text << " in:\n" << content;
    return content;
  }
  // Polls rather than blocks, so a program that hangs fails the test instead of stopping it. On a
  // timeout the result is -1 and the program is left running.
  static int waitForExit(ChildProcess& child, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto status = child.finished()) return *status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the program did not end";
    return -1;
  }

  // Prepares what startBridge relies on: a relay, the setting turned on and the region file. The
  // ASSERTs here return from this function alone, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void remoteBridgeOnTestRelay() {
    auto relay = tunnelnet::testing::TestRelay::local();
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    // The program is another process and learns of the relay through the region file alone, so a
    // relay that needed a dialer object from this process would be out of its reach.
    ASSERT_TRUE(relay_.dialer == nullptr) << "the program dials relays over TLS";
    std::filesystem::create_directories(dir_);
    state::Settings settings;
    settings.remoteBridge = true;
    ASSERT_TRUE(state::SaveSettings(dir_, settings));
    regionFile_ = tmp_.text("region.json");
    state::testing::writeText(regionFile_, tunnelnet::derp::toWireJson(relay_.region));
  }
  // Comes back once the bridge has logged that it is ready, so commands can follow at once. The
  // log path is needed for that wait and must not be null.
  std::unique_ptr<ChildProcess> startBridge(std::filesystem::path* log) {
    auto bridge = start({"--relay-region", regionFile_, "run"}, log);
    waitForOutput(*log, "msg=\"Velon Companion ready\"");
    return bridge;
  }

  state::testing::TempDir tmp_;
  std::string dir_;
  // Empty until remoteBridgeOnTestRelay has run; passed to the program as --relay-region.
  std::string regionFile_;
  // A member, not a local of the helper, so that the relay outlives the helper and the processes a
  // test holds in local variables.
  tunnelnet::testing::TestRelay relay_;
  int outputs_ = 0;
};

// Follows one phone from the printed code to its revocation, all against a running bridge. The
// steps build on each other: phones, status and the refused reset need the phone that paired, and
// revoke comes last because it removes that phone.
TEST_F(BridgeProgram, PairShowsACodeThatReadsBackAsTheUriAndEndsWhenAPhonePairs) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  std::filesystem::path log;
  auto bridge = startBridge(&log);

  std::filesystem::path shown;
  auto pair = start({"pair", "--address", "192.168.1.20"}, &shown);
  // This is the last line pair prints before it waits, so the code, link and expiry are all in the
  // file by then.
  std::vector<std::string> lines = linesOf(waitForOutput(shown, "Waiting for a phone to pair...\n"));
  // Nine lines are fixed text, so 11 leaves at least two for the drawing and keeps every index
  // below inside the list.
  ASSERT_GE(lines.size(), 11u);
  // Said while the bridge brings its tunnel up, which may take a while.
  EXPECT_EQ(lines[0], "Connecting to a Velon relay...");
  lines.erase(lines.begin());
  EXPECT_EQ(lines[0],
            "In Velon, open the menu, tap Remote Bridge, then Pair Bridge, and scan this code on a phone connected to "
            "this network:");
  EXPECT_EQ(lines[1], "");
  // The height of the drawing depends on the code, so the lines after it are counted from the end.
  std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 6], "");
  EXPECT_EQ(lines[n - 5], "Can't scan it? Open this link on the phone instead:");
  const std::string uri = lines[n - 4];
  EXPECT_TRUE(uri.starts_with("velon://bridge/pair?a=vt1.")) << uri;
  EXPECT_NE(uri.find("&h=192.168.1.20&"), std::string::npos) << uri;
  EXPECT_EQ(lines[n - 3], "");
  EXPECT_TRUE(std::regex_match(lines[n - 2], std::regex("The code expires at [0-2][0-9]:[0-5][0-9]\\. Keep it private: "
                                                        "it lets a phone pair with this bridge\\.")))
      << lines[n - 2];
  EXPECT_EQ(lines[n - 1], "Waiting for a phone to pair...");
  std::vector<std::string> drawing(lines.begin() + 2, lines.begin() + static_cast<std::ptrdiff_t>(n - 6));
  // An independent reader has to get exactly the printed link out of the drawing, so the two ways
  // of pairing can't differ.
  EXPECT_EQ(decodeWithZbar(drawing, tmp_.path() / "code.pgm"), uri);

  // Pairs with the link as printed, through the bridge's pairing port, which is what lets the
  // waiting pair command end.
  auto phone = testing::pairPhone(20389, uri, "Pixel");
  ASSERT_TRUE(phone) << phone.error().text();
  EXPECT_EQ(waitForExit(*pair), 0);
  EXPECT_TRUE(state::testing::readText(shown).ends_with("Waiting for a phone to pair...\nPaired with Pixel.\n"));

  Ran phones = run({"phones"});
  EXPECT_EQ(phones.status, 0);
  // The name column is 24 characters wide with one space after it: "Pixel" is 5, so 20 spaces
  // follow. substr(8, 12) skips "nodekey:" and takes the first 12 characters of the key, the part
  // the list shows.
  EXPECT_TRUE(std::regex_match(phones.output, std::regex("Pixel {19} " + phone->substr(8, 12) +
                                                         "  paired [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n")))
      << phones.output;
  Ran status = run({"status"});
  EXPECT_EQ(status.status, 0);
  // The test never chose a name for this bridge, so the expected one is read from its state.
  auto store = state::Store::Load(dir_);
  ASSERT_TRUE(store);
  EXPECT_EQ(status.output, "State: " + dir_ + "\nName: " + (*store)->Snapshot().bridgeName +
                               "\nPaired phones: 1\nRunning: yes\nRelay: connected to " + relay_.region.RegionName + " (" +
                               relay_.region.RegionCode + ")\n");
  // --force does not override a running bridge. The revoke below still finds the phone, so the
  // refusal left the state as it was.
  Ran reset = run({"reset", "--force"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.output, "Error: stop the bridge before resetting it\n");

  Ran revoke = run({"revoke", "pixel"});
  EXPECT_EQ(revoke.status, 0);
  EXPECT_EQ(revoke.output, "Revoked Pixel. It can no longer reach this bridge.\n");
  EXPECT_EQ(run({"phones"}).output, "No phones paired. Run velon-companion pair.\n");

  // Stopped before its log is read, so the check for errors covers the whole run, shutdown
  // included.
  bridge->signal(SIGINT);
  EXPECT_EQ(waitForExit(*bridge), 0);
  std::string logged = state::testing::readText(log);
  EXPECT_NE(logged.find("msg=\"connected to the relay\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("level=ERROR"), std::string::npos) << logged;
}

TEST_F(BridgeProgram, PhonesRevokeAndStatusWorkWithTheBridgeStopped) {
  {
    // The store lives in a block of its own and is gone before the first command opens the same
    // state.
    auto store = state::Store::Open(dir_, "Study PC");
    ASSERT_TRUE(store);
    // Two names that differ only in case make an ambiguous match, and a key of one repeated letter
    // shows in the output which phone is meant.
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'a'), {}, "Pixel", now(), kZeroTime}));
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'b'), {}, "pixel", now(), kZeroTime}));
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'c'), {}, "Tablet with a long name here", now(),
                                     kZeroTime}));
    // A phone chooses its own name: this one sets the window title and clears the screen.
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'd'), {}, "\x1b]0;owned\x07\x1b[2J", now(),
                                     kZeroTime}));
    // The bytes c8 99 are a small s with a comma below in UTF-8. Revoking by the capital form, c8
    // 98, shows that case is ignored beyond ASCII.
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'e'), {}, "\xc8\x99tefan", now(), kZeroTime}));
  }
  // The control bytes must come out as visible text. That makes 21 characters, so 4 spaces follow
  // in the 24-wide column and its separator.
  const std::string escaped = R"(\\x1b\]0;owned\\a\\x1b\[2J)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a regular expression
  };
  // The order matters, because all cases share one state. "PIXEL" is ambiguous while both
  // spellings are paired; "bbbbbb" works once and then matches nothing; the second phones list
  // shows that only the first phone is left. An empty name matches no phone rather than all of
  // them. The name with the comma below pads with 19 spaces although it takes 7 bytes, since width
  // is counted in characters. A name longer than the column is printed whole.
  const Case cases[] = {
      {{"status"}, 0, "State: " + dir_ + "\nRunning: no\n"},
      {{"phones"}, 0,
       "Pixel {19} a{12}  paired [-0-9]{10} [0-9:]{5}\npixel {19} b{12}  paired [-0-9]{10} [0-9:]{5}\n"
       "Tablet with a long name here c{12}  paired [-0-9]{10} [0-9:]{5}\n" +
           escaped + " {4}d{12}  paired [-0-9]{10} [0-9:]{5}\n\xc8\x99tefan {19}e{12}  paired [-0-9]{10} [0-9:]{5}\n"},
      {{"revoke", "PIXEL"}, 1, "Error: \"PIXEL\" matches 2 phones; use the key shown by velon-companion phones\n"},
      {{"revoke", ""}, 1, "Error: no paired phone matches \"\"\n"},
      {{"revoke"}, 1, "Error: usage: velon-companion revoke NAME\\|KEY\n"},
      {{"revoke", "bbbbbb"}, 0, "Revoked pixel\\. It can no longer reach this bridge\\.\n"},
      {{"revoke", "bbbbbb"}, 1, "Error: no paired phone matches \"bbbbbb\"\n"},
      {{"revoke", "tablet WITH a long name here"}, 0, "Revoked Tablet with a long name here\\. It can no longer reach this bridge\\.\n"},
      {{"revoke", "\xc8\x98TEFAN"}, 0, "Revoked \xc8\x99tefan\\. It can no longer reach this bridge\\.\n"},
      {{"revoke", "dddddd"}, 0, "Revoked " + escaped + "\\. It can no longer reach this bridge\\.\n"},
      {{"phones"}, 0, "Pixel {19} a{12}  paired [-0-9]{10} [0-9:]{5}\n"},
      {{"pair", "--address", "8.8.8.8"}, 1, "Error: \"8\\.8\\.8\\.8\" isn't a local IPv4 address, such as 192\\.168\\.1\\.20\n"},
      {{"pair", "--address", "fe80::1"}, 1, "Error: \"fe80::1\" isn't a local IPv4 address, such as 192\\.168\\.1\\.20\n"},
      {{"pair"}, 1, "Error: Remote Bridge is off; turn it on with: sudo velon-companion config set remote-bridge on\n"},
      {{"reset"}, 1, "Error: reset deletes this bridge identity and every paired phone; rerun with reset --force\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Ran ran = run(c.args);
    EXPECT_EQ(ran.status, c.status);
    // regex_match has to cover the whole output, so an extra warning or line fails the case too.
    EXPECT_TRUE(std::regex_match(ran.output, std::regex(c.output))) << ran.output;
  }

  // With Remote Bridge on, the advice to start the bridge.
  state::Settings settings;
  // The pair case in the table needed this setting off; with it on, pair gets as far as finding no
  // bridge to ask.
  settings.remoteBridge = true;
  ASSERT_TRUE(state::SaveSettings(dir_, settings));
  Ran pair = run({"pair", "--address", "10.1.2.3"});
  EXPECT_EQ(pair.status, 1);
  EXPECT_EQ(pair.output, "Error: Velon Companion isn't running; install it with sudo velon-companion service install\n");

  Ran reset = run({"reset", "--force"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.output, "Bridge identity and paired phones deleted. Phones must pair again.\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_) / "state.json"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_) / "control-token"));
  // After a reset the answer is that of a bridge never started, not the "Running: no" given while
  // the state still existed.
  Ran status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.output.starts_with("Error: Velon Companion hasn't been started yet")) << status.output;
}

// The descriptors of a process from 3 on that a program it starts would inherit: "N -> what".
std::vector<std::string> inheritableDescriptors(int pid) {
  std::vector<std::string> found;
  // If the directory can't be opened the loop sees no entries and the result is empty, so an empty
  // list means something only for a process that is still alive.
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "fd", ec)) {
    const std::string fd = entry.path().filename().string();
    // Standard input, output and error are meant to pass to a child, so they don't count.
    if (std::stoi(fd) < 3) continue;
    std::string info = readFile((dir / "fdinfo" / fd).string()).value_or("");
    std::size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed since the listing
    // The kernel prints these flags in octal, hence base 8; the 6 skips "flags:", and stoul skips
    // the blank after it. A value of 02000002 has the bit tested below and is left out, while 02
    // is listed.
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & 02000000) != 0) continue;  // O_CLOEXEC
    // For a socket the link reads like "socket:[12345]", which tells a failing test what kind of
    // descriptor it was.
    found.push_back(fd + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return found;
}

// A lingering program the bridge started (ping, systemctl, shutdown) would keep whatever it
// inherited: the bridge's ports and connections.
TEST_F(BridgeProgram, EveryDescriptorOfTheRunningBridgeIsCloseOnExec) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  std::filesystem::path log;
  auto bridge = startBridge(&log);
  // A pairing brings the relay connection up.
  std::filesystem::path shown;
  // The pair command is kept running during the check, so its own connection to the bridge can be
  // among the descriptors looked at.
  auto pair = start({"pair", "--address", "192.168.1.20"}, &shown);
  waitForOutput(shown, "Waiting for a phone to pair...\n");
  waitForOutput(log, "msg=\"connected to the relay\"");
  // A connection the bridge has accepted and is reading from.
  const std::string fds = "/proc/" + std::to_string(bridge->pid()) + "/fd";
  auto count = [&] {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator()));
  };
  // Taken before connecting, so that the accepted connection shows as a rise in the number.
  std::size_t before = count();
  // Stays open until the test ends, so the bridge still holds its side while the descriptors are
  // listed.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(20389);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The request line alone, 21 bytes, without the blank line that ends the headers: the bridge has
  // to keep the connection and wait for more.
  ASSERT_EQ(::send(client.get(), "POST /pair HTTP/1.1\r\n", 21, 0), 21);
  bool accepted = false;
  // connect succeeds as soon as the kernel has queued the connection, before the bridge accepts
  // it, so the test waits for a new descriptor to appear in the bridge.
  for (auto until = Clock::now() + 10s; !accepted && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    accepted = count() > before;
  }
  EXPECT_TRUE(accepted) << "the bridge did not accept a pairing connection within 10 s";
  std::vector<std::string> inheritable = inheritableDescriptors(bridge->pid());
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);

  // pair goes first: were the bridge stopped while it waits, pair would end with 1 instead of 0.
  pair->signal(SIGINT);
  EXPECT_EQ(waitForExit(*pair), 0);
  bridge->signal(SIGINT);
  EXPECT_EQ(waitForExit(*bridge), 0);
}

// A program of another user on the control port may be anything, a bridge of that user too: it
// gets no token, and reset, which must not run under a bridge, leaves the state alone.
TEST_F(BridgeProgram, AProgramOfAnotherUserOnTheControlPortGetsNoTokenAndStopsReset) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user can only be made as root";
  {
    auto store = state::Store::Open(dir_, "Study PC");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->AddClient({"nodekey:" + std::string(64, 'a'), {}, "Pixel", now(), kZeroTime}));
  }
  // The socket belongs to the other user but is open in this very process, which is why the
  // refusal below names the test program and its own process number.
  auto squatter = testsupport::listenAsUser(testsupport::kNobody, [] { return control::Listen(control::kPort); });
  ASSERT_TRUE(squatter) << squatter.error().text();
  const std::string refusal = "port 20390 is held by \"cli_bridge_program_test\" (process " +
                              std::to_string(::getpid()) +
                              "), which runs under another account; stop it and start Velon Companion again";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"revoke", "pixel"}, 1, "Error: " + refusal + "\n"},
      {{"reset", "--force"}, 1, "Error: " + refusal + "\n"},
      // A program holding the port is not a bridge that is not running.
      {{"status"}, 1, "State: " + dir_ + "\nError: " + refusal + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran ran = run(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.output, c.output);
  }
  // Read back from the state itself: the phone is still there, so neither revoke nor reset changed
  // anything before refusing.
  auto store = state::Store::Load(dir_);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->Snapshot().clients.size(), 1u);
}

TEST_F(BridgeProgram, DiagnosticsWithTheBridgeStoppedAndRunning) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  // The directory and the settings exist already, but no state does. That is reported as never
  // started, and the checks that would need the state are not listed.
  Ran never = run({"diagnostics"});
  EXPECT_EQ(never.status, 1);
  EXPECT_EQ(never.output,
            "[FAIL] bridge state: Velon Companion hasn't been started yet; install it with sudo velon-companion service "
            "install\nError: 1 diagnostic check(s) failed\n");

  // Opening the store once is enough for the state, key and token checks to pass without a bridge
  // having run.
  ASSERT_TRUE(state::Store::Open(dir_, ""));
  // This namespace may or may not have a private address on some test host's interface.
  const std::string lan = "(\\[ OK \\] local network address\n|\\[FAIL\\] local network address: no private IPv4 "
                          "address found\n)";
  // Builds the full expected report around the lines that differ. failures counts the expected
  // [FAIL] lines other than the network address, which adds one where it failed: the stopped case
  // expects 2, or 3 on a host with no private address. The paired phones line fails in both cases,
  // so the exit status is 1 each time.
  auto expectLines = [&](const Ran& ran, const std::string& middle, int failures) {
    bool lanFailed = ran.output.find("[FAIL] local network address") != std::string::npos;
    std::string want = "\\[ OK \\] bridge state\n\\[ OK \\] state file permissions\n\\[ OK \\] bridge identity key\n" +
                       lan + "\\[ OK \\] control token\n" + middle +
                       "\\[FAIL\\] paired phones: none; run velon-companion pair\nError: " +
                       std::to_string(failures + (lanFailed ? 1 : 0)) + " diagnostic check\\(s\\) failed\n";
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(std::regex_match(ran.output, std::regex(want))) << ran.output;
  };
  SCOPED_TRACE("stopped");
  expectLines(run({"diagnostics"}), "\\[FAIL\\] bridge running: Velon Companion isn't running\n", 2);

  std::filesystem::path log;
  auto bridge = startBridge(&log);
  // A missing relay connection is a reported condition, not an error of status: it still ends with
  // 0.
  Ran status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.output.ends_with("\nRunning: yes\nRelay: not connected: no phones are paired\n")) << status.output;
  SCOPED_TRACE("running, no phone: the tunnel is down");
  expectLines(run({"diagnostics"}),
              "\\[ OK \\] bridge running\n\\[FAIL\\] tunnel started: tunnel has not started; check the bridge logs\n"
              "\\[FAIL\\] relay connection: no phones are paired\n",
              3);
  bridge->signal(SIGINT);
  EXPECT_EQ(waitForExit(*bridge), 0);
}

// A user who takes the control port while the bridge is down (at boot, across an update) does
// not stop it: the bridge names the holder in its log and takes the port once it is free.
TEST_F(BridgeProgram, AUserHoldingTheControlPortIsWaitedOutAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user can only be made as root";
  // This holder is a process of its own, unlike a socket opened inside the test, so the log must
  // name its process number.
  auto squatter = testsupport::ForeignServer::start(testsupport::kNobody, control::kPort);
  ASSERT_TRUE(squatter) << squatter.error().text();
  ASSERT_TRUE(state::Store::Open(dir_, "Study PC"));
  std::filesystem::path log;
  auto bridge = start({"run"}, &log);
  // The bridge reports ready although the control port is still taken; the warning is waited for
  // separately.
  waitForOutput(log, "msg=\"Velon Companion ready\"");
  waitForOutput(log, "level=WARN msg=\"can't listen on a port yet; trying again\" port=20390 "
                     "component=\"local control\" holder=\"\\\"cli_bridge_program_test\\\" (process " +
                         std::to_string((*squatter)->pid()) + ")\"");
  EXPECT_FALSE(bridge->finished()) << "the bridge stopped";
  // The holder keeps what it was sent, and no bearer token may be in it.
  EXPECT_EQ((*squatter)->received().find("Bearer"), std::string::npos);
  // Ends the holder and frees the port, which the bridge takes on a later attempt; hence the
  // longer wait below.
  squatter->reset();
  waitForOutput(log, "msg=\"listening on a port that was taken\" port=20390 component=\"local control\"", 30s);
  // An answer of "Running: yes" comes through the control port, so it shows the bridge serves
  // there now. Remote Bridge was not turned on in this test, so no relay line follows.
  Ran status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.output.ends_with("Running: yes\n")) << status.output;
  bridge->signal(SIGTERM);
  EXPECT_EQ(waitForExit(*bridge), 0);
}

// A socket passes to every child started while it is open, and process numbers wrap: the
// program that made it (the oldest holder) is named, not the holder that comes first by
// number. The numbers are chosen in a process-number namespace of the test's own.
TEST_F(BridgeProgram, APortSharedWithAChildOfALowerNumberIsNamedAfterItsOldestHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process-number namespace can only be made as root";
  std::filesystem::path file = tmp_.path() / "shared-holder.out";
  // unshare gives the script a process-number namespace with a /proc to match, so the program
  // looks up holders among the chosen numbers. As above, $0 is the output file and $@ the command.
  int status = testsupport::runProgram(
      {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", file.string(), "unshare", "--pid", "--fork", "--mount-proc",
       "perl", VELON_TEST_SOURCE_DIR "/cli/shared_socket_holder.pl", VELON_COMPANION_PROGRAM, "--config-dir", dir_,
       "run"});
  std::string output = state::testing::readText(file);
  EXPECT_EQ(status, 1) << output;
  // The script reports the numbers it got, which proves the arrangement before the error is
  // judged: the child has 101, yet the error must name 5001.
  EXPECT_TRUE(output.starts_with("holder 5001, child 101\n")) << output;
  EXPECT_TRUE(linesOf(output).back().starts_with(
      "Error: listen for local control on port 20390: the port is held by \"perl\" (process 5001): "))
      << output;
}

// Only a bridge that is not running is "Running: no": one that refuses the request is said as
// the refusal it is.
TEST_F(BridgeProgram, StatusOfABridgeThatRefusesAStaleTokenIsTheRefusal) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  std::filesystem::path log;
  auto bridge = startBridge(&log);
  std::filesystem::path token = std::filesystem::path(dir_) / "control-token";
  std::string kept = state::testing::readText(token);
  // Replaced under a running bridge: the command reads this file, while the bridge goes on
  // expecting the token it had.
  state::testing::writeText(token, std::string(43, 'x') + "\n");
  Ran stale = run({"status"});
  // Put back before the checks, so the state is whole again whatever they find.
  state::testing::writeText(token, kept);
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.output, "State: " + dir_ + "\nError: bridge returned 401 Unauthorized: unauthorized\n");
  bridge->signal(SIGINT);
  EXPECT_EQ(waitForExit(*bridge), 0);
}

TEST_F(BridgeProgram, PairEndsWhenTheBridgeStops) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  std::filesystem::path log;
  auto bridge = startBridge(&log);
  std::filesystem::path shown;
  auto pair = start({"pair", "--address", "10.1.2.3"}, &shown);
  // The code must be out before the bridge stops, or pair would fail for another reason than the
  // one tested.
  waitForOutput(shown, "Waiting for a phone to pair...\n");
  bridge->signal(SIGINT);
  EXPECT_EQ(waitForExit(*bridge), 0);
  EXPECT_EQ(waitForExit(*pair), 1) << "pair waited on for a code that died with the bridge";
  EXPECT_TRUE(state::testing::readText(shown).ends_with(
      "Waiting for a phone to pair...\nError: Velon Companion stopped, so the pairing code no longer works; run "
      "velon-companion pair again\n"))
      << state::testing::readText(shown);
}

TEST_F(BridgeProgram, RunRefusesARegionFileItCannotUse) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  // Valid JSON that names no relay, so the refusal comes from the content and not from parsing.
  state::testing::writeText(regionFile_, "{}");
  Ran ran = run({"--relay-region", regionFile_, "run"});
  EXPECT_EQ(ran.status, 1);
  auto lines = linesOf(ran.output);
  ASSERT_FALSE(lines.empty());
  // Log lines may come before the error, so the last line is the one compared.
  EXPECT_EQ(lines.back(), "Error: use the relay region file \"" + regionFile_ +
                              "\": decode relay region: it lists no relay server to connect to");
  EXPECT_EQ(ran.output.find("Velon Companion ready"), std::string::npos) << ran.output;
}

TEST_F(BridgeProgram, ASecondBridgeFailsAtOnceAndPairEndsQuietlyOnCtrlC) {
  ASSERT_NO_FATAL_FAILURE(remoteBridgeOnTestRelay());
  std::filesystem::path log;
  auto bridge = startBridge(&log);

  // run waits for the end, so this also shows that a second bridge gives up on the taken pairing
  // port, where a control port held by another user is waited for.
  Ran second = run({"--relay-region", regionFile_, "run"});
  EXPECT_EQ(second.status, 1);
  auto lines = linesOf(second.output);
  ASSERT_FALSE(lines.empty());
  // The second names the first as the program holding the port.
  EXPECT_TRUE(lines.back().starts_with("Error: listen for pairing on port 20389: the port is held by "
                                       "\"velon-companion\" (process " + std::to_string(bridge->pid()) + "): "))
      << second.output;

  std::filesystem::path shown;
  auto pair = start({"pair", "--address", "10.1.2.3"}, &shown);
  waitForOutput(shown, "Waiting for a phone to pair...\n");
  // Ctrl-C is the normal way to leave pair: status 0, and nothing printed after the waiting line.
  pair->signal(SIGINT);
  EXPECT_EQ(waitForExit(*pair), 0);
  std::string text = state::testing::readText(shown);
  EXPECT_TRUE(text.ends_with("Waiting for a phone to pair...\n")) << text;

  bridge->signal(SIGTERM);
  EXPECT_EQ(waitForExit(*bridge), 0);
}

}  // namespace
}  // namespace velon::cli
