#include "client-core/inspection-policy/policy_reload_task.h"

#include "base/runtime/blocking.h"

namespace vesk::inspection_policy {

boost::asio::awaitable<Result<void>> load_inspection_policy_async(boost::asio::thread_pool& pool,
                                                                  std::filesystem::path config_path,
                                                                  SharedInspectionPolicy handle,
                                                                  EnvLookup env) {
  co_return co_await runtime::run_blocking(
      pool, [&] { return load_inspection_policy(config_path, *handle, env); });
}

boost::asio::awaitable<void> inspection_policy_reload_task(std::filesystem::path config_path,
                                                           SharedInspectionPolicy handle,
                                                           boost::asio::thread_pool& pool,
                                                           runtime::Sleeper& sleeper,
                                                           runtime::AsyncEvent& stop,
                                                           EnvLookup env) {
  while (co_await runtime::sleep_or_stop(sleeper, kReloadInterval, stop)) {
    co_await runtime::run_blocking(pool, [&] { reload_inspection_policy(config_path, *handle, env); });
  }
}

}  // namespace vesk::inspection_policy
