#include "base/json_scan.h"

namespace velon {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string whose opening quote is at text[i], or nullopt when it does not close.
std::optional<std::size_t> stringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> firstJsonValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  char first = text[i];
  if (first == '"') return stringEnd(text, i);
  if (first == '{' || first == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        std::optional<std::size_t> end = stringEnd(text, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  // A number or a literal ends at the next delimiter, or with the text.
  while (i < text.size() && !isJsonSpace(text[i]) &&
         std::string_view(",:]}[{\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

}  // namespace velon
