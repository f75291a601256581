#pragma once
// The inspection policy's background reload, so that an edited configuration
// file takes effect without a restart. Include only from async code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>

#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "client-core/inspection-policy/policy_loader.h"

namespace vesk::inspection_policy {

inline constexpr std::chrono::seconds kReloadInterval{10};

// The loader on the blocking pool.
boost::asio::awaitable<Result<void>> load_inspection_policy_async(boost::asio::thread_pool& pool,
                                                                  std::filesystem::path config_path,
                                                                  SharedInspectionPolicy handle,
                                                                  EnvLookup env = process_env);

// Forever, until `stop` is set: waits 10 s, then loads (on the blocking pool)
// and logs a failure as "policy reload failed: ...". The first reload comes
// 10 s after the start; loads never overlap. Ends quietly on stop.
boost::asio::awaitable<void> inspection_policy_reload_task(std::filesystem::path config_path,
                                                           SharedInspectionPolicy handle,
                                                           boost::asio::thread_pool& pool,
                                                           runtime::Sleeper& sleeper,
                                                           runtime::AsyncEvent& stop,
                                                           EnvLookup env = process_env);

}  // namespace vesk::inspection_policy
