/*
 * Turns an options file into command-line words and puts them where the option naming the file
 * stood. Each line becomes one word, so the ordinary flag parser can take the result.
 */
#include "options_file.h"

#include "base/ascii.h"
#include "base/file.h"

namespace velon::relay {

namespace {

// A configuration file, not data: anything larger is a mistake.
constexpr std::size_t kMaxOptionsFileSize = 64 * 1024;

}  // namespace

Result<std::vector<std::string>> parseOptionsText(std::string_view text, const std::string& fileName) {
  std::vector<std::string> words;
  int lineNumber = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimAsciiSpace(text.substr(0, end));
    // The test for npos is needed: npos + 1 wraps to 0, and the last line without a line feed
    // would be read again forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    std::string where = fileName + " line " + std::to_string(lineNumber);
    if (line.front() != '-') return fail(where + ": expected an option such as --hostname relay.example.com");
    std::size_t split = line.find_first_of(" \t=");
    std::string_view name = line.substr(0, split);
    std::string_view value = split == std::string_view::npos ? std::string_view{} : trimAsciiSpace(line.substr(split + 1));
    // Must come before the next two checks, which use the same search as a dash count: npos would
    // count as too many dashes, and substr would throw on it.
    if (name.find_first_not_of('-') == std::string_view::npos) return fail(where + ": an option needs a name");
    if (name.find_first_not_of('-') > 2) return fail(where + ": an option starts with one or two dashes");
    if (name.substr(name.find_first_not_of('-')) == kOptionsFileFlag) {
      return fail(where + ": an options file cannot name another");
    }
    // "--plain" stays as it is, "--cert a.pem" becomes "--cert=a.pem", and "--cert=" keeps its
    // sign, so an empty value differs from none. Joined in one word, a value that starts with a
    // dash cannot be taken for an option.
    if (split == std::string_view::npos || (value.empty() && line[split] != '=')) {
      words.emplace_back(name);
    } else {
      words.push_back(std::string(name) + "=" + std::string(value));
    }
  }
  return words;
}

Result<std::vector<std::string>> expandOptionsFile(const std::vector<std::string>& args, std::string& file) {
  // Left empty when no file is named, which lets the caller tell the two cases apart.
  file.clear();
  if (args.empty()) return args;
  // Only the first argument is looked at; the option is not expanded in a later place.
  const std::string& first = args[0];
  std::size_t consumed = 0;
  for (const std::string& prefix : {"--" + std::string(kOptionsFileFlag), "-" + std::string(kOptionsFileFlag)}) {
    if (first == prefix) {
      if (args.size() < 2) return fail("flag needs an argument: " + prefix);
      file = args[1];
      consumed = 2;
    } else if (first.starts_with(prefix + "=")) {
      file = first.substr(prefix.size() + 1);
      consumed = 1;
    }
  }
  if (consumed == 0) return args;
  if (file.empty()) return fail("--options-file needs a file name");
  std::string text = VELON_TRY_WRAP(readFile(file), "read options file");
  if (text.size() > kMaxOptionsFileSize) {
    return fail("read options file: " + file + " is larger than " + std::to_string(kMaxOptionsFileSize / 1024) +
                " KiB");
  }
  std::vector<std::string> words = VELON_TRY(parseOptionsText(text, file));
  // The remaining arguments follow the file's words, in their own order.
  words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(consumed), args.end());
  return words;
}

}  // namespace velon::relay
