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

}  // namespace velon::service
