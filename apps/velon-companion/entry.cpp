/*
 * Turns the command line into one command call. Environment values fill the options first and the
 * flags are parsed over them, so a flag wins; the words left over give the command and its
 * arguments. The entry sequence then looks the command up in the table, picks where log lines go
 * and ties a cancellable context to signals before it calls the command or reports an unknown
 * name. A parse error or a failed choice of log output returns before that point.
 */
#include "apps/velon-companion/entry.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "base/env.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/signals.h"

namespace velon::cli {

const std::string_view kUsage =
    "Velon Companion\n"
    "\n"
    "Usage:\n"
    "  velon-companion [global options] run\n"
    "  velon-companion [global options] pair\n"
    "  velon-companion [global options] phones\n"
    "  velon-companion [global options] revoke NAME|KEY\n"
    "  velon-companion [global options] status\n"
    "  velon-companion [global options] config [set FEATURE on|off [FEATURE on|off ...]]\n"
    "  velon-companion [global options] diagnostics\n"
    "  velon-companion [global options] service install [--user NAME]|uninstall [--purge]|status\n"
    "  velon-companion [global options] reset --force\n"
    "  velon-companion update\n"
    "\n"
    "Global options:\n"
    "  --config-dir PATH        state directory\n"
    "  --name NAME              bridge name\n"
    "  --debug                  enable debug logging\n"
    "  --region-id ID           relay region for first-time region selection\n"
    "  --relay-region FILE      relay region JSON; overrides the saved region\n";

// Accepts one optional sign and then digits up to the end of the text: "+12" gives 12 and "-5"
// gives -5, while "12x" and "--5" give 0.
std::int64_t envInt(std::string_view name) {
  std::string value = getEnv(name).value_or("");
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops at the first character that is not a digit, so ptr must have reached the end;
  // a number too large for 64 bits is reported through ec.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-' || ec != std::errc() ||
      ptr != digits.data() + digits.size()) {
    return 0;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one: 9223372036854775808 is accepted
  // only after a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return 0;
  // Negating as unsigned wraps instead of overflowing, so the smallest 64-bit value converts too.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

Result<ParsedArguments> parseArguments(const std::vector<std::string>& args, std::ostream& diagnostics) {
  ParsedArguments parsed;
  options& o = parsed.opts;
  o.name = getEnv("VELON_COMPANION_NAME").value_or("");
  o.regionID = envInt("VELON_COMPANION_REGION_ID");
  o.relayRegion = getEnv("VELON_COMPANION_RELAY_REGION").value_or("");

  FlagSet flags("velon-companion", diagnostics);
  flags.addString("config-dir", &o.configDir, "directory used for bridge identity and paired phones");
  flags.addString("name", &o.name, "name shown in Velon for this computer");
  flags.addBool("debug", &o.debug, "enable debug logging");
  flags.addInt("region-id", &o.regionID, "relay region ID used when choosing a relay region for the first time");
  flags.addString("relay-region", &o.relayRegion,
                  "JSON file describing the relay region to use; overrides the saved region");
  std::vector<std::string> rest = VELON_TRY(flags.parse(args));
  if (rest.empty()) {
    parsed.command = "run";
  } else {
    parsed.command = rest.front();
    parsed.rest.assign(rest.begin() + 1, rest.end());
  }
  return parsed;
}

Status run(const std::vector<std::string>& args, const std::vector<Command>& table, std::ostream& out,
           std::ostream& diagnostics) {
  ParsedArguments parsed = VELON_TRY(parseArguments(args, diagnostics));

  const Command* command = nullptr;
  for (const Command& c : table) {
    if (c.name == parsed.command) command = &c;
  }

  // Flushes after each write, so that log lines appear at once even when stdout is a pipe or a
  // file.
  Logger::Sink sink = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  // The stdout sink is replaced only for a command that is marked ChosenByCommand and also carries
  // a chooser. The chooser gets the parsed options, and its error ends the program's run before
  // the command starts.
  if (command != nullptr && command->logOutput == LogOutput::ChosenByCommand && command->chooseLogOutput) {
    sink = VELON_TRY(command->chooseLogOutput(parsed.opts));
  }
  Logger logger(std::move(sink), parsed.opts.debug ? LogLevel::Debug : LogLevel::Info);

  Context ctx = Context::background().withCancel();
  SignalCancellation signals(ctx);

  if (command == nullptr) return fail("unknown command " + quote(parsed.command));
  return command->run(Invocation{ctx, logger, parsed.opts, parsed.rest, out});
}

}  // namespace velon::cli
