#pragma once
// The session's background tasks (the module supervisor, the outbox
// delivery, the inspection policy reload): started without anyone awaiting
// each, yet never lost silently. A task that ends by an exception is logged
// as an error and ends the session's run with an error, so the health file
// never says all is well while a part of the agent has quietly stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"

namespace vesk::client_runtime {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor executor);

  // Starts `task` on the executor. An exception that ends it (a cancelled
  // wait excepted) is logged as ERROR "background task <name> failed: " +
  // its text, and ends run_until_failure. A task that returns is no fault.
  // `task` is kept alive while it runs (a lambda coroutine reads its
  // captures from the lambda object).
  void spawn(std::string name, std::function<boost::asio::awaitable<void>()> task);

  // Runs `body` until it ends, or until a background task has failed
  // (before or during the call): then `body` is cancelled and the result is
  // CoreErrc::Unknown "background task <name> failed: " + its text.
  boost::asio::awaitable<Result<void>> run_until_failure(boost::asio::awaitable<Result<void>> body);

 private:
  struct Failure;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Failure> failure_;
};

}  // namespace vesk::client_runtime
