#include "service/access_list.h"

#include <algorithm>

namespace velon::service {

std::string stateDirectorySddl(const std::vector<std::string>& sids) {
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  for (const std::string& sid : sids) sddl += std::string("(A;;") + kDirectoryReadRights + ";;;" + sid + ")";
  return sddl;
}

std::vector<std::string> sortedUnique(std::vector<std::string> sids) {
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  return sids;
}

}  // namespace velon::service
