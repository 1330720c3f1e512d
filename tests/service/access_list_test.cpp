/*
 * Pins the text of the access list put on the state directory and the test for whether an existing
 * folder can pass as an earlier installation's. The SIDs are first sorted and stripped of
 * duplicates, then written out as one entry each behind two fixed ones, so the same set of
 * accounts gives the same text.
 */
#include "service/access_list.h"

#include <gtest/gtest.h>

namespace velon::service {
namespace {

TEST(StateDirectoryAccess, ListsEachSidOnceInByteOrder) {
  // Byte order is not numeric order: "S-1-5-21-10-..." comes before "S-1-5-21-9-..." because '1'
  // sorts before '9'. Five entries with two repeats leave three.
  std::vector<std::string> sids = sortedUnique({"S-1-5-32-545", "S-1-5-21-9-9-9-1001", "S-1-5-32-545",
                                                "S-1-5-21-10-1-1-500", "S-1-5-21-9-9-9-1001"});
  EXPECT_EQ(sids, (std::vector<std::string>{"S-1-5-21-10-1-1-500", "S-1-5-21-9-9-9-1001", "S-1-5-32-545"}));
  EXPECT_EQ(stateDirectorySddl(sids),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-21-10-1-1-500)"
            "(A;;0x1200a9;;;S-1-5-21-9-9-9-1001)(A;;0x1200a9;;;S-1-5-32-545)");
  EXPECT_EQ(stateDirectorySddl({}), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(StateDirectoryAccess, OnlyAFolderAsAnInstallationLeavesItCountsAsOne) {
  struct Case {
    const char* name;
    FolderSecurity folder;
    bool earlier;
  };
  // Each refused row differs from the first in a single field, so a failure points at the check
  // that was lost. The owner must match as a whole: S-1-5-32-5440 has the administrators' SID as a
  // prefix and is still refused.
  const Case cases[] = {
      {"the administrators', protected", {true, false, "S-1-5-32-544", true}, true},
      {"the system's, protected", {true, false, "S-1-5-18", true}, true},
      {"a user's, protected", {true, false, "S-1-5-21-1-2-3-1001", true}, false},
      {"the Users group's, protected", {true, false, "S-1-5-32-545", true}, false},
      {"the administrators', inheriting ProgramData's list", {true, false, "S-1-5-32-544", false}, false},
      {"a link owned by the administrators", {true, true, "S-1-5-32-544", true}, false},
      {"a file", {false, false, "S-1-5-32-544", true}, false},
      {"an owner nobody could read", {true, false, "", true}, false},
      {"an owner that only starts like the administrators", {true, false, "S-1-5-32-5440", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(madeByAnInstall(c.folder), c.earlier) << c.name;
}

}  // namespace
}  // namespace velon::service
