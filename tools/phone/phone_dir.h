#pragma once
// Where the phone keeps its key and its bridge record when --dir is not given.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::phone {

inline constexpr std::string_view kDirVariable = "VELON_PHONE_DIR";

// VELON_PHONE_DIR when set and not empty; else "velon-phone" beside the user's configuration
// folder of Velon Companion (~/.config/velon-phone, %AppData%\velon-phone).
Result<std::string> defaultPhoneDirectory();

}  // namespace velon::phone
