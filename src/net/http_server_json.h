#pragma once
// JSON request bodies and answers of the HTTP server's handlers.

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace velon::net {

// The first JSON value of body, as a stream decoder reads it: leading white space is skipped
// and whatever follows the value is ignored. A body that is empty, or whose first value does
// not end within it (a body cut at a size limit, say), is an error.
Result<Json> decodeFirstJsonValue(std::string_view body);

// Content-Type "application/json", the value as compact JSON and a line feed.
HttpServerResponse jsonResponse(int status, const Json& value);

}  // namespace velon::net
