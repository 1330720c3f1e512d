#include "platform/windows/system_table.h"

namespace velon::platform {

Result<std::vector<std::uint8_t>> systemTable(const std::function<DWORD(void*, DWORD*)>& fill, const char* what) {
  std::vector<std::uint8_t> table;
  DWORD size = 0;
  // On a busy machine the table grows by a few rows between any two calls, so each try asks
  // for room to spare.
  for (int attempt = 0; attempt < 8; ++attempt) {
    table.resize(size == 0 ? 0 : size + size / 2 + 4096);
    size = static_cast<DWORD>(table.size());
    DWORD result = fill(table.empty() ? nullptr : table.data(), &size);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return fail(Error::fromWin32(result, what));
  }
  return fail(Error::fromWin32(ERROR_INSUFFICIENT_BUFFER, what));
}

}  // namespace velon::platform
