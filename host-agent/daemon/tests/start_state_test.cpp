// The tasks the start leaves running on the runtime's workers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "base/runtime/runtime.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "host-agent/daemon/start_state.h"

namespace vesk::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Notes, at the probe's first sleep, whether the probe runs on a strand,
// then lets it go on at once.
class StrandWitness final : public runtime::Sleeper {
 public:
  const Clock& clock() const override { return system_clock(); }
  asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration) override {
    const auto executor = co_await asio::this_coro::executor;
    const bool on_strand = executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    if (!told_) {
      told_ = true;
      first_sleep_.set_value(on_strand);
    }
  }
  std::future<bool> first_sleep() { return first_sleep_.get_future(); }

 private:
  bool told_ = false;
  std::promise<bool> first_sleep_;
};

// The probe races each folder's check against its time limit: on workers
// run by several threads both may complete at once, so the probe must run
// on a strand of its own.
TEST(StartAllowedPathsProbe, RunsOnAStrandOfItsOwn) {
  // Made before the runtime, so it outlives the probe's last step.
  StrandWitness sleeper;
  auto built = runtime::Runtime::create({.workers = 2});
  ASSERT_TRUE(built.ok());
  runtime::Runtime& rt = **built;
  auto on_strand = sleeper.first_sleep();
  start_allowed_paths_probe(rt.io(), inspection_policy::new_inspection_policy_handle(), rt.blocking_pool(), sleeper);
  ASSERT_EQ(on_strand.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_strand.get());
}

}  // namespace
}  // namespace vesk::daemon
