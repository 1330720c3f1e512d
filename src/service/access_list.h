#pragma once
// The access list of the system state directory, as a security-descriptor text.

#include <string>
#include <vector>

namespace velon::service {

// Rights on the directory itself for its users: list, read data, attributes and extended
// attributes, traverse, read permissions, synchronise.
inline constexpr const char* kDirectoryReadRights = "0x1200a9";

// Protected (inherits nothing): full access for the system and the administrators, inherited
// by everything below; read and list on the directory alone, not inherited by its files, for
// each SID in the given order.
std::string stateDirectorySddl(const std::vector<std::string>& sids);

// Sorted in ascending byte order, without repeats.
std::vector<std::string> sortedUnique(std::vector<std::string> sids);

// What the installation finds at the state directory's place.
struct FolderSecurity {
  bool folder = true;          // a folder, not a file
  bool link = false;           // a junction, symbolic link or other reparse point
  std::string owner;           // the owner's SID text; empty when the administrators may not read it
  bool protectedList = false;  // its access list inherits nothing
};

// Whether an earlier installation made it: a real folder that the Administrators group or the
// local system account owns, with a protected access list, as every installation leaves it. A
// folder that a user made (standard users may create folders in ProgramData), or one that
// still inherits ProgramData's list, under which users may add files, is not.
bool madeByAnInstall(const FolderSecurity& folder);

}  // namespace velon::service
