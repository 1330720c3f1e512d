/*
 * Checks how arguments are turned into the command line stored for the service, in two forms: one
 * quotes only where needed, the other quotes regardless. A shared table fixes the expected text of
 * both, and on Windows the same rows are also split by the system to show that each form reads
 * back as the original argument.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "base/file.h"
#endif

namespace velon::service {
namespace {

struct Case {
  const char* arg;
  const char* escaped;
  const char* quoted;
};

// Rows hold the argument, the form quoted on demand and the form that is quoted regardless. For
// a\"b the backslash before the quote is doubled and the quote gets its own, making three
// backslashes and a quote; in a\\b no quote follows, so both backslashes stay as they are.
const Case kCases[] = {
    {"service-run", "service-run", "\"service-run\""},
    {"", "\"\"", "\"\""},
    {"C:\\Program Files\\Velon Companion\\velon-companion.exe", "\"C:\\Program Files\\Velon Companion\\velon-companion.exe\"",
     "\"C:\\Program Files\\Velon Companion\\velon-companion.exe\""},
    {"C:\\State", "C:\\State", "\"C:\\State\""},
    {"tab\there", "\"tab\there\"", "\"tab\there\""},
    // Backslashes are doubled only before a double quote, including the closing one.
    {"D:\\My State\\", "\"D:\\My State\\\\\"", "\"D:\\My State\\\\\""},
    {"D:\\State\\", "D:\\State\\", "\"D:\\State\\\\\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
    {"a\"b", "a\\\"b", "\"a\\\"b\""},
    {"a\\\"b", "a\\\\\\\"b", "\"a\\\\\\\"b\""},
    {"a\\\\b", "a\\\\b", "\"a\\\\b\""},
};

TEST(ServiceCommandLine, EscapesByTheWindowsRules) {
  for (const Case& c : kCases) {
    EXPECT_EQ(escapeArgument(c.arg), c.escaped) << c.arg;
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(ServiceCommandLine, NewAndUpdatedServicesGetTheSameTextForUsualPaths) {
  std::string exe = "C:\\Program Files\\Velon Companion\\velon-companion.exe";
  std::string dir = "C:\\ProgramData\\Velon Companion";
  // Both paths contain a space, so quoting on demand and quoting regardless meet in the same text.
  // "--config-dir" and "service-run" stay bare in both forms.
  std::string want =
      "\"C:\\Program Files\\Velon Companion\\velon-companion.exe\" --config-dir \"C:\\ProgramData\\Velon Companion\" "
      "service-run";
  EXPECT_EQ(newServiceCommandLine(exe, dir), want);
  EXPECT_EQ(updatedServiceCommandLine(exe, dir), want);
  // Without spaces only the updated form quotes.
  EXPECT_EQ(newServiceCommandLine("C:\\v.exe", "C:\\s"), "C:\\v.exe --config-dir C:\\s service-run");
  EXPECT_EQ(updatedServiceCommandLine("C:\\v.exe", "C:\\s"), "\"C:\\v.exe\" --config-dir \"C:\\s\" service-run");
}

#ifdef _WIN32
// What the program will see: the system's own splitter reads every form back unchanged.
std::vector<std::string> split(const std::string& line) {
  int count = 0;
  // The system reads the first word as a program name, by other rules than the arguments after it.
  // The dummy prog.exe takes that place, and the loop starts at 1 to leave it out.
  wchar_t** argv = CommandLineToArgvW(widen("prog.exe " + line).c_str(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  // The array and its strings are one allocation, so a single free is enough, but only after the
  // loop has copied the strings.
  LocalFree(argv);
  return args;
}

TEST(ServiceCommandLine, TheSystemReadsTheArgumentsBack) {
  for (const Case& c : kCases) {
    EXPECT_EQ(split(escapeArgument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
    EXPECT_EQ(split(quoteArgument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
  // A space together with a trailing backslash is the risky case: were that backslash not doubled,
  // it would escape the closing quote and service-run would become part of the directory.
  std::string dir = "D:\\My State\\";
  std::vector<std::string> want = {"C:\\P F\\v.exe", "--config-dir", dir, "service-run"};
  EXPECT_EQ(split(newServiceCommandLine("C:\\P F\\v.exe", dir)), want);
  EXPECT_EQ(split(updatedServiceCommandLine("C:\\P F\\v.exe", dir)), want);
}
#endif

}  // namespace
}  // namespace velon::service
