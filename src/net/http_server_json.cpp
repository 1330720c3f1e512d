/*
 * Request bodies are measured first and parsed second, while answers are serialised whole into
 * memory before being returned.
 */
#include "net/http_server_json.h"

#include <optional>

#include "base/json_scan.h"

namespace velon::net {

Result<Json> decodeFirstJsonValue(std::string_view body) {
  std::optional<std::size_t> end = firstJsonValueEnd(body);
  // The wrapped kEndOfFile marks a body that ended too early, such as {"a":1 without its brace.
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
