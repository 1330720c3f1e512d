// The run options kept in a file (the Debian package's /etc/velon-relay/options).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "options_file.h"
#include "run_options.h"

namespace velon::relay {
namespace {

// Checks the options file at two levels: parseOptionsText turns text into command-line words or an
// error naming the line, and parseRunOptions reads the file its first argument names and lets the
// words after it override. The last test takes the file that the package installs through both,
// first with nearly all its options uncommented at once, then one at a time, then with the mesh
// lines together. The single lines are judged by comparing the settings they give with those of a
// run that has only a host name.
TEST(OptionsFile, ReadsOneOptionALineAsTheCommandLineGivesIt) {
  struct Case {
    std::string text;
    std::vector<std::string> words;  // empty with an error
    std::string error;
  };
  // The first blank or tab after the name becomes "=" and further blanks inside the value stay, so
  // a path with a space needs no quotes. One bad line fails the whole text: the good first line of
  // the "hostname relay" row yields no words. Line numbers count from 1.
  for (const Case& c : std::vector<Case>{
           {"", {}, ""},
           {"# nothing yet\n\n   \n#--hostname relay.example.com\n", {}, ""},
           {"--hostname relay.example.com\n--plain\n", {"--hostname=relay.example.com", "--plain"}, ""},
           {"  --cert   /etc/velon relay/cert.pem  \r\n", {"--cert=/etc/velon relay/cert.pem"}, ""},  // spaces kept
           {"--port=8443\n-verbose\n--region-name=\n", {"--port=8443", "-verbose", "--region-name="}, ""},
           {"--max-clients\t100", {"--max-clients=100"}, ""},  // no line feed at the end
           {"--hostname relay.example.com\nhostname relay\n", {}, "F line 2: expected an option"},
           {"--\n", {}, "F line 1: an option needs a name"},
           {"---port 1\n", {}, "F line 1: an option starts with one or two dashes"},
           {"--options-file /etc/other\n", {}, "F line 1: an options file cannot name another"},
       }) {
    SCOPED_TRACE(c.text);
    auto words = parseOptionsText(c.text, "F");
    if (c.error.empty()) {
      ASSERT_TRUE(words) << words.error().text();
      EXPECT_EQ(*words, c.words);
    } else {
      ASSERT_FALSE(words);
      // A substring match, so the message may say more around the expected part.
      EXPECT_NE(words.error().text().find(c.error), std::string::npos) << words.error().text();
    }
  }
}

TEST(OptionsFile, TheCommandLineAfterTheFileWins) {
  // The random part of the name keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("velon-relay-options-" + toHex(*randomBytes(6)));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "options").string();
  ASSERT_TRUE(writeFile(file, "--hostname relay.example.com\n--port 8443\n--plain\n", 0644));
  std::ostringstream usage;

  auto options = parseRunOptions({"--options-file", file, "--port", "9000"}, usage, "run");
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->server.region.hostName, "relay.example.com");
  EXPECT_EQ(options->server.port, 9000);
  EXPECT_TRUE(options->plain);
  EXPECT_EQ(options->optionsFile, file);
  // The spelling with "=" works too, and with no --port after it the file's 8443 stands.
  options = parseRunOptions({"--options-file=" + file}, usage, "run");
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->server.port, 8443);

  // The first row names a file that was just read without error, so only its place after --plain
  // can be what is refused.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--plain", "--options-file", file},  // only first
           {"--options-file"},
           {"--options-file", (dir / "missing").string()},
       }) {
    SCOPED_TRACE(bad.back());
    EXPECT_FALSE(parseRunOptions(bad, usage, "run"));
  }
  std::filesystem::remove_all(dir);
}

// The options file the package installs shows the options an operator of a relay on the
// internet turns to, each commented out: every one is an option the relay takes, and the limits,
// threads and listeners show their true defaults (uncommenting such a line changes nothing).
TEST(OptionsFile, ThePackagesFileShowsTheRelaysOptionsWithTheirDefaults) {
  auto text = readFile(VELON_RELAY_PACKAGE_OPTIONS);
  ASSERT_TRUE(text) << text.error().text();
  std::map<std::string, std::string> shown;  // option name -> its line, uncommented
  for (std::size_t at = 0; at < text->size();) {
    // find gives npos on a last line without a line feed; min turns that into the text's end, and
    // at then lies past it and ends the loop.
    std::size_t end = std::min(text->find('\n', at), text->size());
    std::string line = text->substr(at, end - at);
    at = end + 1;
    // Prose comments start with "# " and are passed over here.
    if (!line.starts_with("#--")) continue;
    std::string option = line.substr(1);
    // The name ends at the first space or "=": for "--port 443" that is offset 6, and 6 - 2 = 4
    // characters give "port". With neither, as in "--plain", the count is huge and substr stops at
    // the end.
    shown[option.substr(2, option.find_first_of(" =") - 2)] = option;
  }
  const std::string kHost = "--hostname=r.example";
  std::ostringstream usage;

  // All at once (but --plain, which excludes --cert), as the relay reads the file.
  std::string all;
  // The mesh- lines are left out because they are tried below, under a host name that suits them.
  for (const auto& [name, line] : shown) all += name == "plain" || name.starts_with("mesh-") ? "" : line + "\n";
  auto parsed = parseOptionsText(all, "F");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Added last, so it wins over a host name that the file itself shows.
  parsed->push_back(kHost);
  auto options = parseRunOptions(*parsed, usage, "run");
  EXPECT_TRUE(options) << options.error().text() << "\n" << all;

  // One string for all the settings, so a mismatch prints them side by side. Only what is written
  // here gets compared: a new option with a default needs a place here as well as in the list of
  // names below.
  auto figures = [](const RunOptions& o) {
    const RelayLimits& l = o.server.limits;
    std::ostringstream out;
    out << "port " << o.server.port << ", threads " << o.server.threads << ", figures at " << o.server.metricsListen
        << ", proxies " << o.server.proxies.size() << ", clients " << l.maxClients << "/" << l.maxClientsPerAddress
        << ", queue " << l.sendQueueBytes << ", budget " << l.memoryBudgetBytes << ", connections "
        << l.connectionsPerSecond << "+" << l.connectionsBurst << " and " << l.connectionsPerSecondPerAddress << "+"
        << l.connectionsBurstPerAddress;
    return out.str();
  };
  auto defaults = parseRunOptions({kHost}, usage, "run");
  ASSERT_TRUE(defaults) << defaults.error().text();
  for (const char* name :
       {"port", "max-clients", "max-clients-per-address", "send-queue-bytes", "memory-budget-bytes", "threads",
        "metrics-listen", "connections-per-second", "connections-burst", "connections-per-second-per-address",
        "connections-burst-per-address"}) {
    SCOPED_TRACE(name);
    // Must come before shown[name]: on a missing name that would insert an empty line, which
    // changes no setting and so would pass as the default.
    ASSERT_TRUE(shown.contains(name)) << "no #--" << name << " line in\n" << *text;
    auto words = parseOptionsText(shown[name], "F");
    ASSERT_TRUE(words) << words.error().text();
    words->push_back(kHost);
    auto withLine = parseRunOptions(*words, usage, "run");
    ASSERT_TRUE(withLine) << withLine.error().text();
    EXPECT_EQ(figures(*withLine), figures(*defaults)) << shown[name] << " is not the default";
  }
  // An example, not a default: there is none.
  EXPECT_TRUE(shown.contains("proxy-protocol-from")) << *text;

  // The region's lines go together, on a relay the region names.
  std::string region;
  for (const char* name : {"mesh-with", "mesh-key-file", "mesh-ca-file"}) {
    ASSERT_TRUE(shown.contains(name)) << "no #--" << name << " line in\n" << *text;
    region += shown[name] + "\n";
  }
  auto regionWords = parseOptionsText(region, "F");
  ASSERT_TRUE(regionWords) << regionWords.error().text();
  regionWords->push_back("--hostname=relay-a.example.com");
  auto meshed = parseRunOptions(*regionWords, usage, "run");
  ASSERT_TRUE(meshed) << meshed.error().text() << "\n" << region;
  // The two entries come from the installed file's own example lines, so editing those can change
  // this count.
  EXPECT_EQ(meshed->server.region.mesh.size(), 2u) << region;
}

}  // namespace
}  // namespace velon::relay
