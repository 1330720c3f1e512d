/*
 * Finds, re-indents and measures JSON source text without changing its tokens. A small scanner
 * steps over strings and whole values by position, so the member lookup can return a slice of the
 * document itself, valid only as long as the caller's text. Re-indenting uses the same scanner but
 * rewrites the space between tokens. The depth count is a separate loop that needs no recursion,
 * so deep input cannot exhaust the stack there.
 */
#include "state/json_text.h"

#include <algorithm>

#include "base/json.h"

namespace velon::state {

namespace {

// A forward scanner over a document that is known to be valid JSON. It still checks every
// bound, so that it can never read past the end whatever it is given.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  std::size_t position() const { return pos_; }

  void skipByteOrderMark() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    // peek gives a zero byte at the end as well, so atEnd is needed to tell the end from a real
    // zero byte in the text.
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }

  // Skips a string whose opening quote is at the current position.
  bool skipString() {
    if (!consume('"')) return false;
    while (!atEnd()) {
      char c = text_[pos_++];
      if (c == '\\') {
        if (atEnd()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Skips one value of any kind.
  bool skipValue() {
    char c = peek();
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      // Counts both bracket kinds together without pairing them, which is enough for valid JSON.
      // The opening bracket is still unread, so the first round raises depth to 1 and the matching
      // close brings it back to 0.
      int depth = 0;
      while (!atEnd()) {
        char d = peek();
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    std::size_t start = pos_;
    while (!atEnd()) {
      char d = peek();
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') {
        break;
      }
      ++pos_;
    }
    // False when no character was taken, as for the missing value in {"a":}.
    return pos_ > start;
  }

  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a member name, given as its JSON string token, matches `name` by findMember's rule.
bool nameMatches(std::string_view token, std::string_view name) {
  // The token is decoded first so that a name written with escapes still matches. A one-member
  // probe object then lets findMember itself decide, which keeps the two lookups from drifting
  // apart.
  auto decoded = parseJson(token);
  if (!decoded || !decoded->is_string()) return false;
  Json probe = Json::object();
  probe[decoded->get<std::string>()] = true;
  return findMember(probe, name) != nullptr;
}

}  // namespace

std::optional<std::string_view> topLevelMemberText(std::string_view document,
                                                   std::string_view name) {
  Scanner s(document);
  s.skipByteOrderMark();
  s.skipSpace();
  if (!s.consume('{')) return std::nullopt;
  std::optional<std::string_view> found;
  s.skipSpace();
  if (s.consume('}')) return found;
  while (true) {
    s.skipSpace();
    std::size_t nameStart = s.position();
    if (!s.skipString()) return std::nullopt;
    std::string_view token = s.slice(nameStart);
    s.skipSpace();
    if (!s.consume(':')) return std::nullopt;
    s.skipSpace();
    std::size_t valueStart = s.position();
    if (!s.skipValue()) return std::nullopt;
    // A later match overwrites an earlier one: for name "region", {"region":1,"Region":2} gives 2.
    // The scan therefore runs to the closing brace, and malformed text on the way discards an
    // earlier find.
    if (nameMatches(token, name)) found = s.slice(valueStart);
    s.skipSpace();
    if (s.consume('}')) return found;
    if (!s.consume(',')) return std::nullopt;
  }
}

std::string indentValueText(std::string_view value, std::size_t depth) {
  std::string out;
  out.reserve(value.size() + value.size() / 2);
  auto newLine = [&](std::size_t level) {
    out += '\n';
    out.append(2 * level, ' ');
  };
  Scanner s(value);
  s.skipByteOrderMark();
  // The first token gets no indentation, as it is meant to follow a member name. At depth 1,
  // {"a":1} puts "a" four spaces in and the closing brace two.
  std::size_t level = depth;
  while (true) {
    s.skipSpace();
    if (s.atEnd()) break;
    std::size_t start = s.position();
    char c = s.peek();
    if (c == '{' || c == '[') {
      s.consume(c);
      // Looks past the space for the closing bracket, so that "[ ]" comes out as [] and not over
      // two lines.
      s.skipSpace();
      if (s.consume(c == '{' ? '}' : ']')) {
        out += c == '{' ? "{}" : "[]";
      } else {
        out += c;
        newLine(++level);
      }
    } else if (c == '}' || c == ']') {
      s.consume(c);
      // Keeps stray closing brackets from taking the level below depth, where the unsigned count
      // could wrap.
      if (level > depth) --level;
      newLine(level);
      out += c;
    } else if (c == ',') {
      s.consume(c);
      out += ',';
      newLine(level);
    } else if (c == ':') {
      s.consume(c);
      out += ": ";
    } else if (c == '"') {
      if (!s.skipString()) break;  // cannot happen in valid JSON; never read past the end
      out += s.slice(start);
    } else {
      if (!s.skipValue()) break;  // a number or literal: everything up to the next delimiter
      out += s.slice(start);
    }
  }
  return out;
}

std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Raised before comparing, so [{"a":[]}] gives 3. Brackets inside strings never get here.
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace velon::state
