/*
 * Parses command-line options into variables owned by the caller and prints the usage text. The
 * add methods record a name, a kind, a target pointer and the target's current value as the
 * default; parse then walks the arguments, looks each name up and writes through the pointer. All
 * options must therefore be added before parse, and their targets must outlive it. Errors in the
 * arguments print a message and the usage to the output stream and come back as an error as well.
 */
#include "base/flags.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include "base/quote.h"

namespace velon {

// Returned by parse after a help request, so that callers can tell it from a faulty command line.
const Sentinel kHelpRequested{"flag: help requested"};

enum class FlagKind { String, Bool, Int };

// Only the target that fits kind is set, the others stay null. The targets are not owned.
struct FlagSet::Flag {
  FlagKind kind;
  std::string usage;
  std::string defaultText;
  std::string* stringTarget = nullptr;
  bool* boolTarget = nullptr;
  std::int64_t* intTarget = nullptr;
};

namespace {

// Accepts exactly these spellings: "yes" or "tRUE" gives nullopt.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Integers as the option syntax users know it: optional sign, then decimal, 0x hex, 0o or
// leading-zero octal, or 0b binary, with underscores allowed between digits of a prefixed form.
// Returns the error word ("parse error", "value out of range") on failure.
std::optional<std::string> parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return "parse error";
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds letters to lower case, so 0X1F reads like 0x1F; digits already have
    // that bit.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o') base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  if (s.empty() && !prefixed) return "parse error";
  std::uint64_t value = 0;
  bool any = false;
  bool lastUnderscore = false;
  bool overflow = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Between digits, or right after a base prefix: 1_000, 0x_ff.
      if (lastUnderscore || (!prefixed && !any)) return "parse error";
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return "parse error";
    // The digit tests above accept hex letters for any base; this rejects 8 in octal or a in
    // decimal.
    if (d >= base) return "parse error";
    lastUnderscore = false;
    any = true;
    // Tests before multiplying, so value never wraps. The loop goes on after an overflow, so a bad
    // character further on is still reported as a parse error, not as a range error.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      overflow = true;
    } else {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  if (lastUnderscore) return "parse error";
  if (!any && !(prefixed && base == 8)) return "parse error";
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (overflow || value > limit) return "value out of range";
  // The negation is done unsigned, where it wraps without harm; for the lowest value a signed
  // negation would overflow.
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return std::nullopt;
}

}  // namespace

// The stream is held by reference and must outlive the set.
FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

void FlagSet::addString(std::string name, std::string* target, std::string usage) {
  // The default shown in the usage is what the target holds now, so give it its value before this
  // call. A name added again replaces the earlier option.
  flags_[std::move(name)] = std::make_shared<Flag>(Flag{FlagKind::String, std::move(usage), *target, target});
}

void FlagSet::addBool(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] =
      std::make_shared<Flag>(Flag{FlagKind::Bool, std::move(usage), *target ? "true" : "false", nullptr, target});
}

void FlagSet::addInt(std::string name, std::int64_t* target, std::string usage) {
  flags_[std::move(name)] = std::make_shared<Flag>(
      Flag{FlagKind::Int, std::move(usage), std::to_string(*target), nullptr, nullptr, target});
}

void FlagSet::printUsage() const {
  std::ostringstream out;
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag->kind == FlagKind::String) line += " string";
    if (flag->kind == FlagKind::Int) line += " int";
    // One-letter options without a value type fit on the same line as their description.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = flag->usage;
    // The inserted text is 6 characters long; stepping over it keeps its own newline from being
    // found again.
    for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    // Only the zero value of the option's own kind goes unmentioned.
    bool zero = flag->kind == FlagKind::String ? flag->defaultText.empty()
                : flag->kind == FlagKind::Bool ? flag->defaultText == "false"
                                               : flag->defaultText == "0";
    if (!zero) {
      line += flag->kind == FlagKind::String ? " (default " + quote(flag->defaultText) + ")"
                                             : " (default " + flag->defaultText + ")";
    }
    out << line << "\n";
  }
  output_ << out.str();
  output_.flush();
}

// Returns the arguments left over after the options. Targets are written as the options are read,
// so after an error the earlier ones keep their new values.
Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args) {
  auto complain = [this](std::string message) -> std::unexpected<Error> {
    output_ << message << "\n";
    printUsage();
    return fail(std::move(message));
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is no option ends the parsing; a lone "-" counts as such and stays
    // in the result, while "--" is dropped.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign only: -o=a=b gives the name o and the value a=b.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program has not defined an option of that name itself.
      if (name == "help" || name == "h") {
        printUsage();
        return fail(Error(kHelpRequested));
      }
      return complain("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;
    if (flag.kind == FlagKind::Bool) {
      // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as
      // the first remaining argument.
      if (!hasValue) {
        *flag.boolTarget = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed) return complain("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *flag.boolTarget = *parsed;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return complain("flag needs an argument: -" + name);
    if (flag.kind == FlagKind::String) {
      *flag.stringTarget = value;
    } else {
      // Parsed into a local first, so a bad value leaves the target unchanged.
      std::int64_t parsed = 0;
      if (auto err = parseInt(value, parsed)) {
        return complain("invalid value " + quote(value) + " for flag -" + name + ": " + *err);
      }
      *flag.intTarget = parsed;
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace velon
