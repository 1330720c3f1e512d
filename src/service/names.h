#pragma once
// The names under which the service is known to the system, to administrators and to users.

#include <string_view>

namespace velon::service {

// Registered with the Windows service manager; the process registers under the same name.
inline constexpr std::string_view kServiceName = "VelonCompanion";
inline constexpr std::string_view kDisplayName = "Velon Companion";
inline constexpr std::string_view kDescription = "Runs Velon commands from paired phones on the local network.";
inline constexpr std::string_view kGroupComment = "Can pair phones with Velon Companion";

// The systemd unit that plays the service's part on Linux.
inline constexpr std::string_view kUnitName = "velon-companion.service";

// The service log in the state directory; older generations get ".1" (newest) to ".5".
inline constexpr std::string_view kLogFileName = "velon-companion.log";

// Texts of Manager::Status.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "installed, not running";
inline constexpr std::string_view kStatusNotInstalled = "not installed";
inline constexpr std::string_view kStatusUnknown = "unknown";

}  // namespace velon::service
