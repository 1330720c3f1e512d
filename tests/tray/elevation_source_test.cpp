// Whether velon-companion.exe may be started elevated from where it is. The decisions are
// checked on descriptors made from texts; the real files as far as Wine gives them a
// descriptor of their own.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "state/access_windows.h"
#include "win/elevation_source.h"

namespace velon::tray {
namespace {

TEST(ElevationSource, OnlyTheSystemAndTheAdministratorsMayChangeIt) {
  struct Case {
    const char* name;
    std::string_view sddl;
    std::optional<std::string> writer;
  };
  const std::string kUser = "S-1-5-21-1-2-3-1001";
  const Case cases[] = {
      {"Program Files", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;S-1-15-2-1)", {}},
      {"owned by TrustedInstaller",
       "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;S-1-5-80-956008885-3418522649-"
       "1831038044-1853292631-2271478464)(A;;0x1200a9;;;BU)",
       {}},
      {"users may add files", "O:BAD:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x2;;;BU)", "S-1-5-32-545"},
      {"users may add folders", "O:BAD:P(A;;FA;;;BA)(A;;0x4;;;AU)", "S-1-5-11"},
      {"a user may delete it", "O:BAD:P(A;;FA;;;BA)(A;;SD;;;S-1-5-21-1-2-3-1001)", kUser},
      {"a user may change its permissions", "O:BAD:P(A;;FA;;;BA)(A;;WD;;;S-1-5-21-1-2-3-1001)", kUser},
      {"everyone may write", "O:BAD:P(A;;FA;;;BA)(A;;GW;;;WD)", "S-1-1-0"},
      {"a user owns it", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;BA)", kUser},
      {"no list at all", "O:BA", "S-1-1-0"},
      // A deny entry narrows nothing that this check relies on; a read entry changes nothing.
      {"users denied, then allowed to write", "O:BAD:P(D;;FW;;;BU)(A;;FW;;;BU)", "S-1-5-32-545"},
      {"users may only read", "O:BAD:(D;;FW;;;BU)(A;;FR;;;BU)(A;;FA;;;SY)", {}},
      // Entries for what is made inside later, and placeholders, grant nothing on the object.
      {"inherit-only entry for users", "O:BAD:P(A;OICIIO;FA;;;BU)(A;;FA;;;BA)", {}},
      {"creator owner", "O:BAD:P(A;OICIIO;FA;;;CO)(A;;FA;;;CO)(A;;FA;;;BA)", {}},
      {"owner rights", "O:BAD:P(A;;FA;;;S-1-3-4)(A;;FA;;;BA)", {}},
  };
  for (const Case& c : cases) {
    auto descriptor = state::descriptorFromSddl(c.sddl);
    ASSERT_TRUE(descriptor) << c.name << ": " << descriptor.error().text();
    EXPECT_EQ(otherWriter(descriptor->memory.get()), c.writer) << c.name;
  }
}

TEST(ElevationSource, AFolderOfTheUsersOwnIsRefusedWithTheReason) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velon-elevation-" + toHex(randomBytes(6).value()));
  std::filesystem::create_directories(folder);
  std::string exe = pathToUtf8(folder / "velon-companion.exe");
  ASSERT_TRUE(writeFile(pathFromUtf8(exe), "program", 0755));
  auto checked = checkElevationSource(exe);
  auto missing = checkElevationSource(pathToUtf8(folder / "absent" / "velon-companion.exe"));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // Wine gives every file a descriptor of the account running it; Windows gives a temporary
  // folder one that lets this user write. Either way this is no place to elevate from.
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text().starts_with("won't start velon-companion.exe with administrator rights: "))
      << checked.error().text();
  EXPECT_NE(checked.error().text().find(" can change " + pathToUtf8(folder)), std::string::npos)
      << checked.error().text();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("won't start velon-companion.exe with administrator rights: "))
      << missing.error().text();
}

}  // namespace
}  // namespace velon::tray
