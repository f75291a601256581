/*
 * Runs one io_context on a set of worker threads beside a blocking pool, and takes both down in
 * order: workers stopped and joined first, then the pool, waited for up to an optional deadline.
 * When jobs outlast it, the parts they may use move to a process-wide list instead of being freed,
 * and a non-empty list is what left_work_running reports.
 */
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

std::atomic<Runtime::Parts*> Runtime::left_{nullptr};

Runtime::Parts::Parts(const RuntimeOptions& options)
    : io(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
      keep_running(io.get_executor()),
      blocking(std::max<std::size_t>(options.blocking_threads, 1), options.blocking_idle) {}

Runtime::Runtime(const RuntimeOptions& options) : parts_(std::make_unique<Parts>(options)) {
  const std::size_t n = std::max<std::size_t>(options.workers, 1);
  parts_->threads.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) parts_->threads.emplace_back([parts = parts_.get()] { parts->io.run(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process, so the threads already started are joined here.
    stop_and_join_workers();
    parts_->blocking.stop();
    parts_->blocking.join();
    throw;
  }
}

void Runtime::stop_and_join_workers() {
  parts_->keep_running.reset();
  // Makes run return even with work pending; dropping the guard alone would let it finish that
  // work first.
  parts_->io.stop();
  for (auto& t : parts_->threads) t.join();
}

Runtime::~Runtime() {
  stop_and_join_workers();
  BlockingPool& blocking = parts_->blocking;
  blocking.stop();
  const auto end_by = end_by_.load();
  if (end_by == std::numeric_limits<std::chrono::steady_clock::rep>::max()) {
    blocking.join();
    return;
  }
  const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(end_by)};
  if (blocking.join_until(deadline)) return;
  // A job still running holds its completion, bound to the context, and
  // whatever it was handed: the parts stay, reachable, for as long as the
  // process lives.
  blocking.leave_running();
  Parts* left = parts_.release();
  left->next_left = left_.load();
  // A failed exchange writes the current head into next_left, so the empty body retries with a
  // correct link.
  while (!left_.compare_exchange_weak(left->next_left, left)) {
  }
}

void Runtime::end_blocking_work_by(std::chrono::steady_clock::time_point deadline) {
  const auto ticks = deadline.time_since_epoch().count();
  auto current = end_by_.load();
  // Only lowers the value: after calls with 300 and 200 ticks, a call with 250 leaves 200.
  while (ticks < current && !end_by_.compare_exchange_weak(current, ticks)) {
  }
}

bool Runtime::left_work_running() { return left_.load() != nullptr; }

}  // namespace vesk::runtime
