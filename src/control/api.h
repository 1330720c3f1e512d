#pragma once
// Where the control API listens; shared by its server and its client.

#include <cstdint>
#include <string_view>

namespace velon::control {

inline constexpr std::uint16_t kPort = 20390;
// Only the IPv4 loopback address: the API is for programs on this computer.
inline constexpr std::string_view kHost = "127.0.0.1";

}  // namespace velon::control
