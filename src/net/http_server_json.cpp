#include "net/http_server_json.h"

#include <optional>

namespace velon::net {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value ends (an offset into text), or nullopt when it does not end within
// text. Only finds the end; the parser checks the value itself.
std::optional<std::size_t> firstValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  char first = text[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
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
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  // A number or a literal ends at the next delimiter, or with the text.
  while (i < text.size() && !isJsonSpace(text[i]) && std::string_view(",:]}[{\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

}  // namespace

Result<Json> decodeFirstJsonValue(std::string_view body) {
  std::optional<std::size_t> end = firstValueEnd(body);
  if (!end) return fail(Error::wrap(Error(kEndOfFile), "unexpected end of JSON input"));
  return parseJson(body.substr(0, *end));
}

HttpServerResponse jsonResponse(int status, const Json& value) {
  HttpServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = toWireJson(value) + "\n";
  return response;
}

}  // namespace velon::net
