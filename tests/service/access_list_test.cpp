#include "service/access_list.h"

#include <gtest/gtest.h>

namespace velon::service {
namespace {

TEST(StateDirectoryAccess, ListsEachSidOnceInByteOrder) {
  std::vector<std::string> sids = sortedUnique({"S-1-5-32-545", "S-1-5-21-9-9-9-1001", "S-1-5-32-545",
                                                "S-1-5-21-10-1-1-500", "S-1-5-21-9-9-9-1001"});
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-21-10-1-1-500", "S-1-5-21-9-9-9-1001", "S-1-5-32-545"}));
  EXPECT_EQ(stateDirectorySddl(sids),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-21-10-1-1-500)"
            "(A;;0x1200a9;;;S-1-5-21-9-9-9-1001)(A;;0x1200a9;;;S-1-5-32-545)");
  EXPECT_EQ(stateDirectorySddl({}), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

}  // namespace
}  // namespace velon::service
