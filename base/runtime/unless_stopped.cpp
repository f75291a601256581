#include "base/runtime/unless_stopped.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/system/error_code.hpp>

#include "base/runtime/sleep.h"

namespace vesk::runtime {

namespace {

boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> call) {
  co_await std::move(call);
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> StopCut::run(boost::asio::awaitable<void> call) {
  auto running = run(ended(std::move(call)));
  std::optional<bool> finished = co_await std::move(running);
  co_return finished.has_value();
}

boost::asio::awaitable<bool> unless_stopped(StopRequest* stop, boost::asio::awaitable<void> call) {
  StopCut cut(stop);
  auto running = cut.run(std::move(call));
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> until_requested(StopRequest& stop) {
  AsyncEvent never;
  auto waiting = unless_stopped(&stop, until_set(never));
  co_await std::move(waiting);
}

void StopCut::watch(const boost::asio::any_io_executor& executor) {
  if (watch_) return;
  watch_ = std::make_shared<Watch>();
  // The wake-up holds the watch, not the cut: it may come after the cut is
  // gone (a stop requested as the session ended), and then finds no call.
  stop_->event().async_wait(boost::asio::bind_cancellation_slot(
      watch_->unwatch.slot(), boost::asio::bind_executor(executor, [watch = watch_](boost::system::error_code ec) {
        if (ec) return;
        watch->fired = true;
        watch->cut.emit(boost::asio::cancellation_type::terminal);
      })));
}

StopCut::~StopCut() {
  // The parked wait leaves the stop's list now: a cut made for each of many
  // calls must not leave a wait behind for each.
  if (watch_) watch_->unwatch.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace vesk::runtime
