// The run options kept in a file (the Debian package's /etc/velon-relay/options).

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "options_file.h"
#include "run_options.h"

namespace velon::relay {
namespace {

TEST(OptionsFile, ReadsOneOptionALineAsTheCommandLineGivesIt) {
  struct Case {
    std::string text;
    std::vector<std::string> words;  // empty with an error
    std::string error;
  };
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
      EXPECT_NE(words.error().text().find(c.error), std::string::npos) << words.error().text();
    }
  }
}

TEST(OptionsFile, TheCommandLineAfterTheFileWins) {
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
  options = parseRunOptions({"--options-file=" + file}, usage, "run");
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->server.port, 8443);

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

}  // namespace
}  // namespace velon::relay
