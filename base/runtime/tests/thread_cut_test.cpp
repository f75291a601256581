#include "base/runtime/thread_cut.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/runtime.h"
#include "base/runtime/stop_request.h"

namespace vesk::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> answered_by_peer(int value) { co_return value; }

// A peer that holds its answer: -1 only after `hold`, so a stop that was
// lost shows as that answer, never as a test that hangs.
asio::awaitable<int> peer_holding_for(std::chrono::steady_clock::duration hold) {
  asio::steady_timer held(co_await asio::this_coro::executor, hold);
  co_await held.async_wait(asio::use_awaitable);
  co_return -1;
}

// The stop lands as the call starts, while the thread enters its wait.
asio::awaitable<int> stopped_as_it_starts(StopRequest& stop) {
  stop.request();
  co_return co_await peer_holding_for(30s);
}

asio::awaitable<int> peer_breaking() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("the peer broke");
}

// The test thread plays a thread of the blocking pool; the runtime's own
// workers run the calls.
class UnlessStoppedFromThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create({.workers = 2});
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
  }
  asio::io_context::executor_type runtime() { return rt_->io().get_executor(); }

  std::unique_ptr<Runtime> rt_;
};

// A call that ends gives its answer; a stop requested before the call, as
// it starts or while it waits ends it with nothing at once; what a call
// threw reaches the thread.
TEST_F(UnlessStoppedFromThread, GivesTheAnswerOrNothingOnceStoppedAndThrowsWhatTheCallThrew) {
  {
    StopRequest stop;
    EXPECT_EQ(unless_stopped_from_thread(runtime(), &stop, answered_by_peer(7)), 7);
    EXPECT_EQ(unless_stopped_from_thread(runtime(), nullptr, answered_by_peer(8)), 8);
  }
  {
    StopRequest stop;
    stop.request();
    EXPECT_EQ(unless_stopped_from_thread(runtime(), &stop, answered_by_peer(7)), std::nullopt);
  }
  {
    StopRequest stop;
    std::thread asker([&stop] {
      std::this_thread::sleep_for(100ms);
      stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(unless_stopped_from_thread(runtime(), &stop, peer_holding_for(30s)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    asker.join();
  }
  {
    StopRequest stop;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(unless_stopped_from_thread(runtime(), &stop, stopped_as_it_starts(stop)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  StopRequest stop;
  try {
    (void)unless_stopped_from_thread(runtime(), &stop, peer_breaking());
    ADD_FAILURE() << "the call's failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the peer broke");
  }
}

}  // namespace
}  // namespace vesk::runtime
