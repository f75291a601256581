#pragma once
// The agent's asynchronous runtime: one io_context run by N worker threads
// for every spawned task, plus a separate pool for blocking work (disk walks,
// device writes, password hashing) so it never stalls an io_context thread;
// the pool's threads start when work arrives and end after an idle spell.
// The thread that owns the runtime drives one body of its own with block_on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"

namespace vesk::runtime {

enum class RuntimeErrc { Build };
constexpr std::string_view error_domain(RuntimeErrc) { return "runtime"; }

// More threads than this is a setting gone wrong, not a larger machine.
inline constexpr std::size_t kMaxThreads = 1024;

struct RuntimeOptions {
  std::size_t workers = 1;           // io_context threads, 1 to kMaxThreads
  std::size_t blocking_threads = 8;  // most threads of the blocking pool at once, 1 to kMaxThreads
  // How long a blocking thread with nothing to do waits before it ends.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
};

class Runtime {
 public:
  // Starts the worker threads (the blocking pool starts its own on demand);
  // fails when a count is above kMaxThreads or the system refuses the event
  // drivers, threads or memory.
  static Result<std::unique_ptr<Runtime>> create(const RuntimeOptions& options);
  // Stops the io_context and the blocking pool and joins every thread; tasks
  // still pending are dropped. Past the deadline end_blocking_work_by() set,
  // blocking jobs still running are not waited for: they run on as the
  // process ends, and the runtime's parts (its context, its pool) are kept
  // for them, never freed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return parts_->io; }
  boost::asio::any_io_executor executor() { return parts_->io.get_executor(); }
  BlockingPool& blocking_pool() { return parts_->blocking; }
  std::size_t workers() const { return parts_->threads.size(); }

  // The end of this runtime waits for its blocking jobs no later than
  // `deadline` (the earliest of the calls stands); without a call, for as
  // long as they run. For a process that must be gone by a time: a job that
  // ignores its stop (a device that never takes its bytes) cannot hold it.
  // Any thread.
  void end_blocking_work_by(std::chrono::steady_clock::time_point deadline);
  // Whether the end of a runtime left blocking jobs running. The process
  // must then end without its static destructors (std::_Exit), which those
  // jobs could still meet.
  static bool left_work_running();

  // Runs `body` to completion on the calling thread, in an event loop of its
  // own; whatever the body spawns on executor() runs on the workers. An
  // exception escaping the body is rethrown here.
  template <typename T>
  T block_on(boost::asio::awaitable<T> body) {
    boost::asio::io_context main_loop(1);
    const auto reactor = wake_through_reactor(main_loop);
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(main_loop, store_result(std::move(body), result), [&](std::exception_ptr e) {
      error = e;
      main_loop.stop();
    });
    main_loop.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

 private:
  explicit Runtime(const RuntimeOptions& options);

  // A worker or blocking thread completes the body's waits by posting to
  // its loop, and the loop ends (and is destroyed) once the body is done.
  // A loop whose thread sleeps on a condition variable is signalled after
  // the poster let go of the loop's lock, so the loop could be destroyed
  // under that signal; a loop with its event reactor (which any timer
  // brings) sleeps in the reactor instead and is woken while the poster
  // still holds the lock. The timer is never set.
  static boost::asio::steady_timer wake_through_reactor(boost::asio::io_context& loop) {
    return boost::asio::steady_timer(loop);
  }

  template <typename T>
  static boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
  }

  // What the jobs of the blocking pool may use after the runtime is gone,
  // when its end leaves them running.
  struct Parts {
    explicit Parts(const RuntimeOptions& options);
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running;
    BlockingPool blocking;
    std::vector<std::thread> threads;
    Parts* next_left = nullptr;  // in the list of parts left to running jobs
  };

  void stop_and_join_workers();

  std::unique_ptr<Parts> parts_;
  // Steady-clock ticks of the end's deadline; the largest value: none.
  std::atomic<std::chrono::steady_clock::rep> end_by_{std::numeric_limits<std::chrono::steady_clock::rep>::max()};
  // Parts left to running jobs, kept reachable for as long as the process
  // lives.
  static std::atomic<Parts*> left_;
};

template <>
inline void Runtime::block_on<void>(boost::asio::awaitable<void> body) {
  boost::asio::io_context main_loop(1);
  const auto reactor = wake_through_reactor(main_loop);
  std::exception_ptr error;
  boost::asio::co_spawn(main_loop, std::move(body), [&](std::exception_ptr e) {
    error = e;
    main_loop.stop();
  });
  main_loop.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace vesk::runtime
