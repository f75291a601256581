#pragma once
// Running real modules in tests: the fake module program installed with a
// test-signed manifest, started by spawn_module on a private io_context that
// the test thread drives, the supervisor on a fake clock. Every module still
// running when a test body ends is aborted and reaped before the body is
// reported done, and each test checks that no child process is left.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "client-core/module-supervisor/spawn.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "json/core/reader.h"

// gtest's ASSERT_* macros return, which a coroutine cannot: these end the
// test body with co_return instead.
#define CO_ASSERT(condition)                                      \
  do {                                                            \
    if (!(condition)) {                                           \
      ADD_FAILURE() << "assertion failed: " #condition;           \
      co_return;                                                  \
    }                                                             \
  } while (0)
#define CO_ASSERT_OK(result)                                      \
  do {                                                            \
    if (!(result).ok()) {                                         \
      ADD_FAILURE() << #result ": " << (result).error().message(); \
      co_return;                                                  \
    }                                                             \
  } while (0)

namespace vesk::module_supervisor::test {

// A line the module wrote, as JSON; an empty value (and a failed check) when
// it is not JSON.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

class ModuleRunTest : public ::testing::Test {
 protected:
  using Body = std::function<boost::asio::awaitable<void>()>;

  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a module process was left behind";
    EXPECT_EQ(errno, ECHILD);
  }

  // Runs `body`, then ends every module still running, and waits until
  // everything they started is gone; fails past `limit`. With `threads` > 1
  // the io_context runs on that many threads, as the agent's runtime does.
  void drive(Body body, int threads = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
    namespace asio = boost::asio;
    bool done = false;
    std::exception_ptr failure;
    io.restart();
    asio::steady_timer guard(io, limit);
    guard.async_wait([this](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
    auto whole = [this, body = std::move(body)]() -> asio::awaitable<void> {
      std::exception_ptr error;
      try {
        auto running = body();
        co_await std::move(running);
      } catch (...) {
        error = std::current_exception();
      }
      auto ending = stop_all();
      co_await std::move(ending);
      if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(io, whole, [&](std::exception_ptr e) {
      failure = e;
      done = true;
      guard.cancel();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([this] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    ASSERT_TRUE(done) << "timed out";
    if (failure) std::rethrow_exception(failure);
  }

  // Aborts every running module's session and drops the records (which
  // closes their input queues).
  boost::asio::awaitable<void> stop_all() {
    auto locking = sup->running.lock.lock();
    auto guard = co_await std::move(locking);
    auto modules = std::move(sup->running.modules);
    sup->running.modules.clear();
    guard.unlock();
    for (auto& [key, module] : modules) {
      module->io_task.abort();
      auto joining = module->io_task.join();
      co_await std::move(joining);
    }
  }

  boost::asio::awaitable<Result<void>> start(const records::DesiredModule& module) {
    auto starting = spawn_module(sup, module);
    co_return co_await std::move(starting);
  }

  // Polls `condition` every few milliseconds, for at most `limit`. Hand it
  // lambdas that capture by reference only: GCC 12 destroys a lambda
  // temporary inside a co_await expression twice, which is harmless only
  // for a closure with nothing to destroy.
  template <typename Condition>
  static boost::asio::awaitable<bool> eventually(Condition condition,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    static_assert(std::is_trivially_destructible_v<Condition>);
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(5)) {
      if (condition()) co_return true;
      if (waited >= limit) co_return false;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::optional<ModuleHealthEntry> status_of(const ModuleKey& key) const {
    auto map = h.health->try_snapshot();
    if (!map) return std::nullopt;
    auto found = map->find(key.text());
    if (found == map->end()) return std::nullopt;
    return found->second;
  }

  std::shared_ptr<RunningModule> running(const ModuleKey& key) {
    auto guard = sup->running.lock.try_lock();
    if (!guard.owns_lock()) return nullptr;
    auto found = sup->running.modules.find(key);
    return found == sup->running.modules.end() ? nullptr : found->second;
  }

  std::optional<ModuleFailureRecord> failure_of(const ModuleKey& key) {
    auto guard = sup->failures.lock.try_lock();
    if (!guard.owns_lock()) return std::nullopt;
    auto found = sup->failures.records.find(key);
    if (found == sup->failures.records.end()) return std::nullopt;
    return found->second;
  }

  // The fake module installed under `id` and its desired entry with
  // `config` as its module configuration.
  records::DesiredModule install(const std::string& id, json::Value config = nullptr) {
    const ModuleBuild build = fake_module_build(id);
    h.install_on_disk(build);
    records::DesiredModule module = h.desired(build, {});
    module.module_config = std::move(config);
    return module;
  }

  // Between the cases of a table: no module installed, a new supervisor
  // (empty tables) over the same status map.
  void next_case() {
    std::filesystem::remove_all(h.modules_root);
    sup = h.supervisor();
  }

  Harness h;
  std::shared_ptr<ModuleSupervisor> sup = h.supervisor();
  boost::asio::io_context io;
};

}  // namespace vesk::module_supervisor::test
