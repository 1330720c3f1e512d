/*
 * Pins the text of the unit file and the quoting of paths in it, on strings alone: nothing is
 * written and systemd is not asked. One test fixes the whole file for two plain paths, the other
 * the quoting of paths with characters that systemd would interpret.
 */
#include "service/systemd_unit.h"

#include <gtest/gtest.h>

namespace velon::service {
namespace {

TEST(SystemdUnit, RunsServiceRunAndRestartsAfterAFailure) {
  EXPECT_EQ(unitFileText("/usr/local/lib/velon-companion/velon-companion", "/var/lib/velon-companion"),
            "[Unit]\n"
            "Description=Velon Companion\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/local/lib/velon-companion/velon-companion\" --config-dir \"/var/lib/velon-companion\" "
            "service-run\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "TasksMax=446\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, PathsCannotChangeTheCommand) {
  struct Case {
    const char* path;
    const char* word;
  };
  const Case cases[] = {
      {"/srv/my state", "\"/srv/my state\""},
      {"/srv/100%/x", "\"/srv/100%%/x\""},          // not a specifier
      {"/srv/$HOME", "\"/srv/$$HOME\""},            // not a variable
      {"/srv/a\"b\\c", "\"/srv/a\\\"b\\\\c\""},     // quotes and backslashes stay inside the word
      {"/srv/a\nExecStartPre=/bin/x", "\"/srv/a\\nExecStartPre=/bin/x\""},  // no new line in the unit
      {"/srv/\x01", "\"/srv/\\x01\""},
  };
  // The result includes the surrounding quotes, ready for ExecStart. A control byte is spelt out,
  // so byte 1 becomes the four characters \x01.
  for (const Case& c : cases) EXPECT_EQ(systemdArgument(c.path), c.word) << c.path;
}

}  // namespace
}  // namespace velon::service
