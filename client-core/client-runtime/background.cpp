/*
 * Runs coroutines that nobody awaits and turns the first failure among them into the end of the
 * session's run. The completion handler given by spawn records the failure and sets an event;
 * run_until_failure races that event against its body. Both hold the Failure by shared pointer, so
 * a task that ends after its BackgroundTasks object is gone still has valid state to write to.
 */
#include "client-core/client-runtime/background.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/exceptions.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/client-runtime/session_vocabulary.h"

namespace vesk::client_runtime {
namespace {

namespace asio = boost::asio;

}  // namespace

struct BackgroundTasks::Failure {
  runtime::AsyncEvent happened;
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex; the first failure only
};

BackgroundTasks::BackgroundTasks(asio::any_io_executor executor)
    : executor_(std::move(executor)), failure_(std::make_shared<Failure>()) {}

void BackgroundTasks::spawn(std::string name, std::function<asio::awaitable<void>()> task) {
  auto on_end = [failure = failure_, name = std::move(name)](std::exception_ptr error) {
    if (!error || runtime::is_cancellation(error)) return;
    std::string text =
        "background task " + name + " failed: " + runtime::exception_text(error).value_or("unknown exception");
    log::error(kRuntimeLogTarget, text);
    {
      std::lock_guard<std::mutex> lock(failure->mutex);
      // The text is stored before the event is set, so a waiter woken by it finds the reason.
      // Later failures are still logged but do not replace the first.
      if (!failure->text) failure->text = std::move(text);
    }
    failure->happened.set();
  };
  asio::co_spawn(executor_, std::move(task), std::move(on_end));
}

asio::awaitable<Result<void>> BackgroundTasks::run_until_failure(asio::awaitable<Result<void>> body) {
  std::shared_ptr<Failure> failure = failure_;
  auto failed = failure->happened.wait();
  auto first = co_await runtime::first_of(std::move(body), std::move(failed));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  std::lock_guard<std::mutex> lock(failure->mutex);
  co_return core_error::unknown(failure->text.value_or("background task failed"));
}

}  // namespace vesk::client_runtime
