#pragma once
// One of the system's tables that a Get...Table call fills (TCP or UDP sockets of one family),
// whole, however it grows between the call that sizes it and the call that fills it.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace velon::platform {

// fill is the call: it fills data when *size is enough, else says ERROR_INSUFFICIENT_BUFFER and
// sets *size to what the table needs now. what names the table in an error.
Result<std::vector<std::uint8_t>> systemTable(const std::function<DWORD(void* data, DWORD* size)>& fill,
                                              const char* what);

}  // namespace velon::platform
