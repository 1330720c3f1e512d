#include "state/access.h"

namespace velon::state {

std::string Sid::text() const {
  // A malformed buffer still yields a readable text rather than a read past the end.
  if (bytes.size() < 8) return "S-?";
  std::size_t count = bytes[1];
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < 8; ++i) authority = authority << 8 | bytes[i];
  std::string text = "S-";
  text += std::to_string(bytes[0]);
  text += '-';
  if (authority >> 32) {
    // Authorities that do not fit 32 bits are written in hexadecimal, 12 digits.
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += "0x";
    for (int shift = 44; shift >= 0; shift -= 4) text += kHex[(authority >> shift) & 0xF];
  } else {
    text += std::to_string(authority);
  }
  for (std::size_t i = 0; i < count && 8 + 4 * i + 4 <= bytes.size(); ++i) {
    const std::uint8_t* p = &bytes[8 + 4 * i];
    std::uint32_t sub = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

std::string controlTokenSddl(const std::vector<Sid>& users) {
  std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  for (const Sid& user : users) sddl += "(A;;FR;;;" + user.text() + ")";
  return sddl;
}

}  // namespace velon::state
