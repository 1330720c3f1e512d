// A system table read while other programs open and close sockets: it grows between any two
// calls, and an error other than "too small" is the caller's.

#include "platform/windows/system_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace velon::platform {
namespace {

// A table of rows that gains `growth` rows at every call, as on a busy machine.
struct GrowingTable {
  DWORD rows = 200;
  DWORD growth = 3;
  int calls = 0;
  DWORD operator()(void* data, DWORD* size) {
    ++calls;
    rows += growth;
    DWORD needed = rows * 24;
    if (data == nullptr || *size < needed) {
      *size = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(data, 0x5a, needed);
    *size = needed;
    return NO_ERROR;
  }
};

TEST(SystemTable, ATableThatGrowsAtEveryCallIsStillRead) {
  for (DWORD growth : {0u, 3u, 50u}) {
    SCOPED_TRACE(growth);
    GrowingTable table{.growth = growth};
    auto bytes = systemTable(std::ref(table), "read the test's table");
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_GE(bytes->size(), table.rows * 24);
    EXPECT_LE(table.calls, 3) << "one call to size it, one or two to fill it";
  }
}

TEST(SystemTable, AnotherErrorIsReportedWithTheTablesName) {
  auto bytes = systemTable([](void*, DWORD*) -> DWORD { return ERROR_NOT_SUPPORTED; }, "read the test's table");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().text().starts_with("read the test's table: ")) << bytes.error().text();
}

}  // namespace
}  // namespace velon::platform
