// `velon-relay service install|uninstall` with the unit file in a temporary folder and the
// system programs recorded instead of run: tests never touch /etc or systemd.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "service_command.h"

namespace velon::relay {
namespace {

class ServiceCommand : public ::testing::Test {
 protected:
  // Six random bytes give twelve hex digits in the folder name, so test processes running at the
  // same time do not share a unit file.
  ServiceCommand() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-unit-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
  }
  // The error_code overload is used because a throw out of a destructor would end the test
  // program; a folder that cannot be removed is simply left behind.
  ~ServiceCommand() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Clears both streams first, so err_ holds only the text of the latest command. calls_ is left
  // alone and keeps growing across commands; a test that wants the calls of one command must clear
  // it beforehand.
  int service(std::vector<std::string> args) {
    out_.str({});
    err_.str({});
    return serviceCommand(args, out_, err_, [this](const std::string& program, const std::vector<std::string>& a) -> Status {
      std::string call = program;
      for (const auto& word : a) call += " " + word;
      calls_.push_back(call);
      // Only getent can fail, and does so while userExists_ is false, which is what leads the
      // install on to useradd. Any other program is recorded and reported as successful.
      if (program == "getent" && !userExists_) return fail("getent: exit status 2");
      return {};
    });
  }

  std::string unitFile() const { return (dir_ / "velon-relay.service").string(); }

  std::filesystem::path dir_;
  std::ostringstream out_, err_;
  std::vector<std::string> calls_;
  bool userExists_ = false;
};

TEST_F(ServiceCommand, InstallWritesTheUnitCreatesTheUserAndStartsIt) {
  ASSERT_EQ(service({"install", "--unit-file", unitFile(), "--", "--hostname", "relay.example.com", "--cert",
                     "/etc/relay/cert.pem", "--key", "/etc/relay/key.pem"}),
            0)
      << err_.str();
  auto unit = readFile(unitFile());
  ASSERT_TRUE(unit);
  // The space before "run" and the newline after the last option pin the whole tail of the line:
  // the words after "--" arrive in the order given, with nothing added behind them.
  EXPECT_NE(unit->find(" run --hostname relay.example.com --cert /etc/relay/cert.pem --key /etc/relay/key.pem\n"),
            std::string::npos)
      << *unit;
  // No --port was given here, so the default port applies and the unit has to carry the
  // capability; the 8080 case in the next test is the counterpart.
  EXPECT_NE(unit->find("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos) << "port 443";
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "getent passwd velon-relay",
                        "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin velon-relay",
                        "systemctl daemon-reload", "systemctl enable --now velon-relay"}));

  // Without this the four install calls would still stand in front of the two that uninstall
  // makes.
  calls_.clear();
  ASSERT_EQ(service({"uninstall", "--unit-file", unitFile()}), 0) << err_.str();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_EQ(calls_, (std::vector<std::string>{"systemctl disable --now velon-relay", "systemctl daemon-reload"}));
  // The first uninstall removed the unit file, so the same command now has nothing to remove: it
  // must exit with 1 and say why.
  EXPECT_EQ(service({"uninstall", "--unit-file", unitFile()}), 1);
  EXPECT_NE(err_.str().find("not installed"), std::string::npos) << err_.str();
}

TEST_F(ServiceCommand, WritesOnlyTheFileWhenToldAndRefusesBadRunOptions) {
  struct Case {
    std::vector<std::string> runArgs;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{"--hostname", "r.example", "--plain", "--port", "8080"}, 0},
           {{"--hostname", "r.example"}, 1},                      // neither TLS files nor --plain
           {{"--hostname", "r.example", "--plain", "--port", "99999"}, 1},
           {{"--hostname", "r.example", "--plain", "--no-such-option"}, 1},
           {{"--hostname", "r.example", "--cert", "cert.pem", "--key", "/etc/relay/key.pem"}, 1},  // relative
       }) {
    std::vector<std::string> args = {"install", "--unit-file", unitFile(), "--system=false", "--"};
    args.insert(args.end(), c.runArgs.begin(), c.runArgs.end());
    SCOPED_TRACE(c.runArgs.back());
    EXPECT_EQ(service(args), c.status) << err_.str();
    // A refused install must leave no file behind. The check holds for each row because the
    // accepted one deletes its file below, so no row starts with a unit left by another.
    EXPECT_EQ(std::filesystem::exists(unitFile()), c.status == 0);
    if (c.status == 0) {
      auto unit = readFile(unitFile());
      ASSERT_TRUE(unit);
      EXPECT_EQ(unit->find("AmbientCapabilities"), std::string::npos) << "port 8080 needs no capability";
      std::filesystem::remove(unitFile());
    }
  }
  // With --system=false not even the getent lookup may run, for accepted and refused options
  // alike.
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace velon::relay
