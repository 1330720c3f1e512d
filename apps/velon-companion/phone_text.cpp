#include "apps/velon-companion/phone_text.h"

#include "apps/velon-companion/local_time.h"
#include "base/case_fold.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace velon::cli {

namespace {

constexpr std::string_view kKeyPrefix = "nodekey:";
constexpr std::size_t kShortKeyLength = 12;
constexpr std::size_t kNameColumn = 24;

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decodeUtf8(text, pos).length) ++count;
  return count;
}

}  // namespace

std::string shortKey(std::string_view publicKey) {
  if (publicKey.starts_with(kKeyPrefix)) publicKey.remove_prefix(kKeyPrefix.size());
  return std::string(publicKey.substr(0, kShortKeyLength));
}

std::string phoneLine(const state::Client& phone) {
  // The phone chose its name, and the bridge's answer brought the key: neither may drive the
  // terminal.
  std::string line = printable(phone.name);
  for (std::size_t n = runeCount(line); n < kNameColumn; ++n) line += ' ';
  line += ' ';
  line += printable(shortKey(phone.publicKey));
  line += "  paired ";
  line += localDateTimeText(phone.pairedAt);
  line += '\n';
  return line;
}

bool phoneMatches(const state::Client& phone, std::string_view arg) {
  // Every key starts with the empty text: an empty argument would pick a phone at random.
  if (arg.empty()) return false;
  return equalFold(phone.name, arg) || phone.publicKey.starts_with(arg) || shortKey(phone.publicKey).starts_with(arg);
}

}  // namespace velon::cli
