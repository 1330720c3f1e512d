/*
 * Reads the command line, checks it and hands the work to the key, pair or tunnel command. Options
 * and words are parsed first, then checked for command, word count and ranges, and only then
 * gathered in an Invocation that carries the streams, the deadline and the target fields. Mistakes
 * in the command line go to the error stream with the usage status, while later failures go
 * through reportError.
 */
#include "phone/cli.h"

#include <sstream>
#include <string_view>

#include "base/file.h"
#include "base/flags.h"
#include "base/quote.h"
#include "phone/commands.h"
#include "phone/phone_dir.h"

namespace velon::phone {

namespace {

constexpr std::string_view kUsageHead =
    "Usage: velon-phone [options] COMMAND [URI] [options]\n"
    "\n"
    "Plays a phone of Velon Companion: pairs with a bridge from its pairing URI over the local\n"
    "network, then sends it commands through its relay and prints each answer as received,\n"
    "followed by a sentence saying what it means.\n"
    "\n"
    "Commands:\n"
    "  key             print this phone's public key (the key is made on first use)\n"
    "  pair URI        pair with the bridge whose pairing URI is given (--name)\n";

constexpr std::string_view kUsageTail =
    "  help            print this text\n"
    "\n"
    "Exit status: 0 done, 1 failed (bad URI, bridge unreachable, timeout, not paired),\n"
    "2 bad command line, 3 the bridge refused.\n"
    "\n"
    "Options (before or after the command):\n";

// These initial values serve three purposes: the defaults of a run, the defaults shown in the help
// text, and the value --name is compared with to tell whether it was changed.
struct Options {
  std::string dir;
  std::string name = "velon-phone";
  std::int64_t timeout = kDefaultTimeout.count();
  std::int64_t validity = kDefaultValidity.count();
  std::string regionFile;
  std::string mac, address, companionCommand, keys;
  std::int64_t port = 0;
  bool debug = false;
};

// The flag set keeps pointers into o, so o has to outlive it and stay in place while parsing.
void addOptions(FlagSet& flags, Options& o) {
  flags.addString("dir", &o.dir, "folder of the phone's key and bridge record (VELON_PHONE_DIR)");
  flags.addString("name", &o.name, "the name pair gives the phone");
  flags.addInt("timeout", &o.timeout, "seconds the whole command may take");
  flags.addInt("validity", &o.validity, "seconds a command stays valid (1 to 120)");
  flags.addString("region-file", &o.regionFile,
                  "region record of the relay to use instead of the regions in the bridge's address");
  flags.addString("mac", &o.mac, "target: hardware address of the device (wake, companion)");
  flags.addString("address", &o.address, "target: IPv4 address of the device (wake, status, companion)");
  flags.addInt("port", &o.port, "target: UDP port; 0 is the action's default (wake, companion)");
  flags.addString("command", &o.companionCommand, "target: power command for a companion computer (companion)");
  flags.addString("keys", &o.keys, "extra public keys, comma-separated (authorize_keys)");
  flags.addBool("debug", &o.debug, "print the tunnel's messages on standard error");
}

std::string usage(const Options& defaults) {
  // The flags need variables they may write to, so the listing is made from a copy and the
  // caller's defaults stay as they are.
  Options copy = defaults;
  std::ostringstream listing;
  FlagSet flags("", listing);
  addOptions(flags, copy);
  flags.printUsage();
  std::string options = listing.str();
  // Without a line break, find gives npos, npos + 1 wraps to 0, and nothing is erased.
  options.erase(0, options.find('\n') + 1);  // its own "Usage:" line

  std::string text(kUsageHead);
  for (const ActionRule& rule : actions()) {
    std::string name(rule.action);
    // Pads names to a column of 16: a name of 4 characters gets 12 spaces, and one of 16 or more
    // still gets one.
    text += "  " + name + std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') + std::string(rule.summary) + "\n";
  }
  return text + std::string(kUsageTail) + options;
}

// Options may come before and after the command and its URI: options, a word, options ...
Result<std::vector<std::string>> parseAll(FlagSet& flags, std::vector<std::string> args) {
  std::vector<std::string> words;
  for (;;) {
    // Parsing stops at the first word that is not an option. For "--timeout 5 pair --name x URI"
    // the first round leaves "pair --name x URI", the second leaves "URI", and the third leaves
    // nothing, so the words are pair and URI. Each round removes a word, so the loop ends.
    auto rest = VELON_TRY(flags.parse(args));
    if (rest.empty()) return words;
    words.push_back(rest.front());
    args.assign(rest.begin() + 1, rest.end());
  }
}

Result<tunnelnet::derp::Region> readRegionFile(const std::string& path) {
  auto text = VELON_TRY_WRAP(readFile(pathFromUtf8(path)), "read relay region");
  return VELON_TRY_WRAP(tunnelnet::derp::parseRegion(text), "decode relay region " + path);
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env) {
  Options o;
  auto dir = defaultPhoneDirectory();
  // A failed lookup is not reported yet, because --dir can replace the folder and help does not
  // need one.
  if (dir) o.dir = *dir;
  // Taken before parsing, so that help shows the defaults and not the values given on this command
  // line.
  const Options defaults = o;

  std::ostringstream complaints;
  FlagSet flags("velon-phone", complaints);
  addOptions(flags, o);
  auto words = parseAll(flags, args);
  auto usageError = [&](std::string_view message) {
    err << "velon-phone: " << message << "\nRun \"velon-phone help\" for usage.\n";
    err.flush();
    return kExitUsage;
  };
  if (!words) {
    if (is(words.error(), kHelpRequested)) {
      out << usage(defaults);
      out.flush();
      return kExitOk;
    }
    std::string complaint = complaints.str();
    // Only the first line of the complaint is shown; if it has no line break, the whole text is
    // used.
    return usageError(complaint.substr(0, complaint.find('\n')));
  }
  if (words->empty()) return usageError("no command given");
  const std::string command = words->front();
  if (command == "help") {
    out << usage(defaults);
    out.flush();
    return kExitOk;
  }
  const ActionRule* action = findAction(command);
  // Counts the command itself: pair and its URI make two words, any other command stands alone.
  std::size_t wantWords = command == "pair" ? 2 : 1;
  if (action == nullptr && command != "key" && command != "pair") return usageError("unknown command " + quote(command));
  // Only pair can get here, since the list is not empty and the other commands want one word.
  if (words->size() < wantWords) return usageError("pair needs the pairing URI");
  if (words->size() > wantWords) return usageError("unexpected argument " + (*words)[wantWords]);
  if (o.timeout < 1) return usageError("--timeout must be at least 1 second");
  if (o.validity < 1 || o.validity > kMaxValidity.count()) return usageError("--validity must be 1 to 120 seconds");
  // Compares values, not presence: giving the default name explicitly passes with any command.
  if (command != "pair" && o.name != defaults.name) return usageError(command + " takes no --name");
  // At this point a command without an action rule can only be key or pair, which do not use the
  // relay region.
  if (action == nullptr && !o.regionFile.empty()) return usageError(command + " takes no --region-file");

  Invocation in{.env = env,
                .ctx = env.ctx.withTimeout(std::chrono::seconds(o.timeout)),
                .out = out,
                .err = err,
                .dir = o.dir,
                .debug = o.debug,
                .phoneName = o.name,
                .validity = std::chrono::seconds(o.validity)};
  // Empty when there is no default folder and no --dir, or when --dir was given an empty value.
  // The lookup's own error is the cause named if the lookup failed.
  if (in.dir.empty()) {
    return reportError(in, Error::wrap(dir ? Error("empty folder name") : dir.error(),
                                       "choose the phone's folder (give --dir)"));
  }
  in.fields = {.macAddress = o.mac, .address = o.address, .port = o.port, .companionCommand = o.companionCommand,
               .publicKeys = splitKeys(o.keys)};

  // key and pair read no target fields, just as info does not.
  const ActionRule local{.action = command};
  // Runs before any command starts, so a misplaced or missing target option ends with the usage
  // status and no work done.
  if (auto checked = checkFields(action ? *action : local, in.fields); !checked) {
    return usageError(checked.error().text());
  }
  if (command == "key") return runKey(in);
  if (command == "pair") return runPair(in, (*words)[1]);
  if (!o.regionFile.empty()) {
    // The file is read only for actions; a bad one ends the run before the tunnel command starts.
    auto region = readRegionFile(o.regionFile);
    if (!region) return reportError(in, region.error());
    in.relay = *region;
  }
  return runTunnelCommand(in, *action);
}

int reportError(const Invocation& in, const Error& err, int status) {
  // Flushed first so that answers already printed appear before the error when both streams share
  // a terminal.
  in.out.flush();
  // Errors can carry the bridge's or a server's words.
  in.err << "Error: " << printable(err.text()) << "\n";
  in.err.flush();
  return status;
}

// An empty std::function throws when called, so the real clock steps in when none was injected.
Time Invocation::now() const { return env.clock ? env.clock() : velon::now(); }

}  // namespace velon::phone
