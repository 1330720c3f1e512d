/*
 * Tests how the text that the health scripts print becomes rows in the window. Check output is
 * parsed whole into results by key and then into one row per check, while configure progress
 * arrives in pieces and is read again and again, with a set of seen steps so that each is shown
 * once. ProgressText sits in front of that reader, holding back unfinished lines and limiting the
 * size. The scripts themselves are checked as text for the keys and report lines these parsers
 * rely on.
 */
#include "logic/health_logic.h"

#include <gtest/gtest.h>

#include "logic/health_scripts.h"

namespace velon::tray {
namespace {

TEST(HealthResults, ParsesLinesOfEitherEnding) {
  // The third output has padding, a blank line, a line without an equals sign and no final line
  // end, and must still give the same two results.
  const std::string_view outputs[] = {
      "FastStartup=ok|Disabled\nIcmpFirewall=fail|Rule missing - device may show as offline\n",
      "FastStartup=ok|Disabled\r\nIcmpFirewall=fail|Rule missing - device may show as offline\r\n",
      "  FastStartup=ok|Disabled  \r\n\r\nnoise without equals\r\nIcmpFirewall=fail|Rule missing - device may show as offline",
  };
  for (std::string_view out : outputs) {
    auto r = parseResults(out);
    // The size is checked before the lookups, because operator[] on the map would add a missing
    // key.
    ASSERT_EQ(r.size(), 2u) << out;
    EXPECT_EQ(r["FastStartup"], (CheckResult{"ok", "Disabled"}));
    EXPECT_EQ(r["IcmpFirewall"], (CheckResult{"fail", "Rule missing - device may show as offline"}));
  }
}

TEST(HealthResults, SplitsAtTheFirstEqualsAndBarAndLaterLinesWin) {
  // The first bar after the equals sign ends the status and the rest is detail, further bars and
  // equals signs included. A line with nothing before the equals sign is kept under an empty key.
  auto r = parseResults("A=ok\nB=x|detail|with=more\nA=fail|second\n=|keyless\n");
  EXPECT_EQ(r["A"], (CheckResult{"fail", "second"}));
  EXPECT_EQ(r["B"], (CheckResult{"x", "detail|with=more"}));
  EXPECT_EQ(r[""], (CheckResult{"", "keyless"}));
}

TEST(HealthResults, RowsFromResults) {
  // WakeOnMagicPacket is left out on purpose: every check gets a row, and one without a result is
  // undetermined.
  auto rows = checkRows(parseResults("FastStartup=ok\nIcmpFirewall=OK|Rule present and enabled\n"));
  ASSERT_EQ(rows.size(), 3u);
  // "ok" without a detail: a green tick with an empty detail.
  EXPECT_EQ(rows[0], (RowUpdate{0, RowState::OK, kSuccessGreen, ""}));
  // Capitals are not "ok".
  EXPECT_EQ(rows[1], (RowUpdate{1, RowState::Undetermined, kWarningAmber, "Rule present and enabled"}));
  EXPECT_EQ(rows[2], (RowUpdate{2, RowState::Undetermined, kWarningAmber, "No result returned"}));

  // The results come in another order than the rows, which keep the order of the checks.
  rows = checkRows(parseResults("WakeOnMagicPacket=fail|Not enabled - device may not wake\n"
                                "IcmpFirewall=unknown|Could not read firewall rules"));
  EXPECT_EQ(rows[1], (RowUpdate{1, RowState::Undetermined, kWarningAmber, "Could not read firewall rules"}));
  EXPECT_EQ(rows[2], (RowUpdate{2, RowState::Failed, kFailureRed, "Not enabled - device may not wake"}));
  EXPECT_EQ(checkRows(parseResults("")).size(), 3u);
}

TEST(HealthProgress, FirstLineOfAStepCountsAndDoneEndsTheRead) {
  std::set<std::string, std::less<>> seen;
  // The second FastStartup line is ignored because the first has settled that step, and the
  // IcmpFirewall line isn't read because it comes after DONE. One update is left.
  Progress p = readProgressText("FastStartup=ok\r\nFastStartup=failed\r\nDONE=true\r\nIcmpFirewall=ok\r\n", seen);
  EXPECT_TRUE(p.done);
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(p.updates[0], (RowUpdate{0, RowState::OK, kSuccessGreen, "Configured successfully"}));
}

TEST(HealthProgress, ReadsAgainShowOnlyNewSteps) {
  std::set<std::string, std::less<>> seen;
  // A step with no row of its own gives no update. The last line counts without a line end here,
  // since holding back unfinished lines is the work of ProgressText.
  Progress first = readProgressText("FastStartup=ok\nUnknownStep=ok\nIcmpFirewall=fail", seen);
  EXPECT_FALSE(first.done);
  ASSERT_EQ(first.updates.size(), 2u);
  EXPECT_EQ(first.updates[1], (RowUpdate{1, RowState::Failed, kFailureRed, "Configuration failed"}));

  // The file grows: only the new step is shown.
  Progress second = readProgressText("FastStartup=ok\nUnknownStep=ok\nIcmpFirewall=fail\nWakeOnMagicPacket=na\n", seen);
  EXPECT_FALSE(second.done);
  ASSERT_EQ(second.updates.size(), 1u);
  EXPECT_EQ(second.updates[0], (RowUpdate{2, RowState::NotApplicable, kNeutralGrey, "Not applicable on this device"}));
}

TEST(HealthRows, TitlesAndSpinnerFrames) {
  EXPECT_EQ(rowTitle(RowState::Idle, 0, "Fast Startup disabled"), "\u25CB  Fast Startup disabled");
  EXPECT_EQ(rowTitle(RowState::OK, 0, "x"), "\u2713  x");
  EXPECT_EQ(rowTitle(RowState::Failed, 0, "x"), "\u2717  x");
  EXPECT_EQ(rowTitle(RowState::Undetermined, 0, "x"), "?  x");
  EXPECT_EQ(rowTitle(RowState::NotApplicable, 0, "x"), "\u2014  x");
  // There are four symbols, so frame 4 starts again with the first.
  const std::string_view frames[] = {"\u25D0", "\u25D3", "\u25D1", "\u25D2", "\u25D0"};
  for (unsigned f = 0; f < 5; ++f) EXPECT_EQ(rowSymbol(RowState::Spinning, f), frames[f]) << f;
}

TEST(HealthProgress, LinesFromOutsideOnlyCountWhenTheyAreWhatTheScriptWrites) {
  std::set<std::string, std::less<>> seen;
  // The status alone is as long as a whole line may be, so the key in front takes the line over
  // the limit.
  std::string longStatus(kMaxProgressLine, 'o');
  Progress p = readProgressText("FastStartup=" + longStatus + "\n"                        // longer than a line may be
                                "IcmpFirewall=ok\x1b]0;owned\x07\n"                      // a control sequence
                                "WakeOnMagicPacket=\xc3\xb6k\n"                           // beyond ASCII
                                "DONE=true\n",
                                seen);
  EXPECT_TRUE(p.done);
  EXPECT_TRUE(p.updates.empty());
  // Skipped lines leave their step open for a well-formed line later.
  p = readProgressText("FastStartup=ok\n", seen);
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(p.updates[0], (RowUpdate{0, RowState::OK, kSuccessGreen, "Configured successfully"}));
}

TEST(HealthProgress, OnlyWholeLinesAreReadUntilTheWriterIsGone) {
  ProgressText text;
  std::set<std::string, std::less<>> seen;
  // Only the text up to the last line end is handed out; "IcmpFirewall=o" waits for its rest.
  text.append("FastStartup=ok\nIcmpFirewall=o");
  EXPECT_EQ(text.lines(), "FastStartup=ok\n");
  // The rest of a line cut in two by the pipe: never read as the status "o".
  Progress p = readProgressText(text.lines(), seen);
  ASSERT_EQ(p.updates.size(), 1u);
  // This completes the waiting line as "IcmpFirewall=ok" and leaves a new unfinished one behind.
  text.append("k\nWakeOnMagicPacket=na");
  p = readProgressText(text.lines(), seen);
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(p.updates[0], (RowUpdate{1, RowState::OK, kSuccessGreen, "Configured successfully"}));
  // Once the writer is gone nothing more can follow, so the last line counts as whole without a
  // line end.
  text.end();
  p = readProgressText(text.lines(), seen);
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(p.updates[0].row, 2u);
}

TEST(HealthProgress, TheTextIsKeptToItsLimit) {
  ProgressText text;
  // One byte of room is left, so only the "D" of the end marker is kept and everything after it is
  // dropped.
  text.append(std::string(kMaxProgressBytes - 1, '\n'));
  text.append("DONE=true\n");
  text.append(std::string(1 << 20, 'x'));
  // The lone "D" is an unfinished line and isn't counted until end() releases it, which brings the
  // size up to the limit.
  EXPECT_EQ(text.lines().size(), kMaxProgressBytes - 1);
  text.end();
  EXPECT_EQ(text.lines().size(), kMaxProgressBytes);
  std::set<std::string, std::less<>> seen;
  EXPECT_FALSE(readProgressText(text.lines(), seen).done) << "the end marker lay beyond the limit";
}

// PowerShell 5 reads a script file without a byte-order mark in the ANSI code page: anything
// beyond ASCII would be garbled. Both scripts must also name every row's key.
TEST(HealthScripts, AreAsciiAndCoverEveryCheck) {
  std::string configure = configureScript("velon-progress-00112233aabbccdd");
  for (std::string_view script : {kCheckScript, std::string_view(configure)}) {
    for (char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
  }
  for (const Check& check : kChecks) {
    std::string key(check.key);
    // These are the exact forms the parsers expect: the check script writes key, status and a bar,
    // the configure script reports a key with 'ok' or 'failed'.
    EXPECT_NE(kCheckScript.find("'" + key + "=ok|"), std::string_view::npos) << key;
    EXPECT_NE(configure.find("Report '" + key + "' 'ok'"), std::string::npos) << key;
    EXPECT_NE(configure.find("Report '" + key + "' 'failed'"), std::string::npos) << key;
  }
  EXPECT_NE(configure.find("Report 'DONE' 'true'"), std::string::npos);
}

TEST(HealthScripts, TheConfigureScriptReportsThroughItsPipeAndWritesNoFile) {
  std::string configure = configureScript("velon-progress-00112233aabbccdd");
  // The pipe's name has to stand in the script as a quoted literal on a line of its own.
  EXPECT_NE(configure.find("\n$progressPipe = 'velon-progress-00112233aabbccdd'\n"), std::string::npos);
  EXPECT_NE(configure.find("NamedPipeClientStream('.', $progressPipe"), std::string::npos);
  // At this level the pipe's server can find out who the client is but can't act with its rights,
  // which matters as the script runs elevated.
  EXPECT_NE(configure.find("TokenImpersonationLevel]::Identification"), std::string::npos);
  // Words for writing files or taking parameters must not appear: progress goes through the pipe,
  // and the name is part of the script.
  for (std::string_view word : {"Add-Content", "Set-Content", "Out-File", "param("}) {
    EXPECT_EQ(configure.find(word), std::string::npos) << word;
  }
}

TEST(HealthScripts, ALiteralCannotEndEarly) {
  struct Case {
    std::string_view in, out;
  };
  // Each quote inside is doubled, which PowerShell reads as one quote in the text: it's becomes
  // 'it''s'.
  const Case cases[] = {
      {"velon-progress-1", "'velon-progress-1'"},
      {"", "''"},
      {"it's", "'it''s'"},
      {"a\u2019; Remove-Item C:\\ #", "'a\u2019\u2019; Remove-Item C:\\ #'"},  // a typographic quote ends one too
      {"\u2018\u201A\u201B", "'\u2018\u2018\u201A\u201A\u201B\u201B'"},
      {"$(whoami) `n", "'$(whoami) `n'"},  // nothing is expanded between single quotes
  };
  for (const Case& c : cases) EXPECT_EQ(powerShellLiteral(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velon::tray
