#pragma once
// The Apps-list entry of the setup program that installed earlier versions.

#include <windows.h>

#include <iosfwd>
#include <string_view>

namespace velon::service {

inline constexpr std::wstring_view kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The older setup bundle's upgrade code, compared without regard to letter case.
inline constexpr std::wstring_view kOldBundleUpgradeCode = L"{B3C9D5E7-F214-4B6C-9D8E-0A1B2C3D4E5F}";

// Removes every entry of the older bundle from the 32-bit and then the 64-bit view of the
// Apps list, and its cached setup folder. Nothing of it is run. Reports only on out, and only
// what a user can act on: a view without the Apps-list key is passed over in silence.
// appsKey is the Apps-list key under HKEY_LOCAL_MACHINE (another one in tests).
void removeOldSetupBundle(std::ostream& out, std::wstring_view appsKey = kUninstallKey);

}  // namespace velon::service
