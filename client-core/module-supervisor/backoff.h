#pragma once
// Restart back-off: a module that failed to install or start, or whose
// session ended within its first minute, is not tried again before its
// failure record's retry time. The delay doubles with each failure, from
// 60 s up to 10 minutes. Records live in memory only: an agent restart
// starts every module with a clean slate.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace vesk::module_supervisor {

class ModuleSupervisor;
struct ModuleKey;

// The wait after the `failures`-th failure: min(30 s * 2^min(failures, 10),
// 600 s), so 60, 120, 240, 480 s and then 600 s.
std::chrono::seconds failure_delay(std::uint32_t failures);

// Counts one failure of `key` (creating its record) and moves its retry
// time to now plus failure_delay. Holds the failure table's lock only for
// the update.
boost::asio::awaitable<void> record_failure(ModuleSupervisor& supervisor, const ModuleKey& key);

}  // namespace vesk::module_supervisor
