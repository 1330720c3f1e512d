#pragma once
// The tray program's colours as COLORREF values (0x00BBGGRR).

#include <cstdint>

namespace velon::tray {

using Color = std::uint32_t;

inline constexpr Color kSuccessGreen = 0x0F7B0F;
inline constexpr Color kFailureRed = 0x1C2BC4;
inline constexpr Color kWarningAmber = 0x005D9D;
inline constexpr Color kNeutralGrey = 0x808080;
inline constexpr Color kProgressBlue = 0xB48246;
inline constexpr Color kSecondaryText = 0x5A5A5A;
// The pairing window's check mark; kept apart so that it can change without the health rows.
inline constexpr Color kCheckMark = kSuccessGreen;
// An expired pairing code is painted in this grey so it cannot be mistaken for a live one.
inline constexpr Color kExpiredCode = 0xD9D9D9;

}  // namespace velon::tray
