#pragma once
// Times as the operator reads them on this computer's clock.

#include <string>

#include "base/time.h"

namespace velon::cli {

// "15:04": 24-hour hours and minutes in this computer's time zone.
std::string localClockText(Time t);
// "2006-01-02 15:04" in this computer's time zone.
std::string localDateTimeText(Time t);

}  // namespace velon::cli
