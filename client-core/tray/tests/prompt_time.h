#pragma once

#include <date/date.h>

#include <chrono>

#include "client-core/tray/prompts.h"

namespace vesk::tray {

// The moment the prompt tests ask at: 2025-03-03T10:00:00.123Z.
inline const WallTime kNow =
    WallTime(date::sys_days(date::year(2025) / 3 / 3)) + std::chrono::hours(10) + std::chrono::milliseconds(123);

}  // namespace vesk::tray
