#include "base/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <string>

namespace vesk::runtime {

Result<std::unique_ptr<Runtime>> Runtime::create(const RuntimeOptions& options) {
  if (options.workers > kMaxThreads || options.blocking_threads > kMaxThreads) {
    return Error(RuntimeErrc::Build, "cannot build the runtime: more than " + std::to_string(kMaxThreads) +
                                         " threads asked for");
  }
  try {
    return std::unique_ptr<Runtime>(new Runtime(options));
  } catch (const std::exception& e) {
    // Threads refused (system_error) or memory refused (bad_alloc).
    return Error(RuntimeErrc::Build, std::string("cannot build the runtime: ") + e.what());
  }
}

Runtime::Runtime(const RuntimeOptions& options)
    : io_(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
      keep_running_(io_.get_executor()),
      blocking_(std::max<std::size_t>(options.blocking_threads, 1), options.blocking_idle) {
  const std::size_t n = std::max<std::size_t>(options.workers, 1);
  threads_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
    throw;
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vesk::runtime
