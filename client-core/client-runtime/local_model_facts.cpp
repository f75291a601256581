/*
 * A single loop in run gathers without holding mu_, then publishes the result under it; readers
 * take copies, so a slow gathering never blocks them.
 */
#include "client-core/client-runtime/local_model_facts.h"

#include <utility>

namespace vesk::client_runtime {

boost::asio::awaitable<LocalModelFacts> gather_local_model_facts(LocalModelRuntime& runtime) {
  LocalModelFacts facts;
  auto listing = runtime.inventory();
  facts.models = co_await std::move(listing);
  auto status = runtime.runtime_status();
  facts.hardware = co_await std::move(status);
  co_return facts;
}

std::optional<LocalModelFacts> LatestLocalModelFacts::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

boost::asio::awaitable<LocalModelFacts> LatestLocalModelFacts::first() {
  auto waiting = gathered_.wait();
  co_await std::move(waiting);
  std::lock_guard lock(mu_);
  // Never empty here: run fills latest_ before it sets gathered_, and nothing resets it.
  co_return *latest_;
}

boost::asio::awaitable<void> LatestLocalModelFacts::run(LocalModelRuntime& runtime) {
  for (;;) {
    auto gathering = gather_local_model_facts(runtime);
    LocalModelFacts facts = co_await std::move(gathering);
    {
      // Held for the move alone, so the lock is released before gathered_ wakes a waiter that
      // takes it, and before the next suspension.
      std::lock_guard lock(mu_);
      latest_ = std::move(facts);
    }
    gathered_.set();
    auto waiting = wanted_.wait();
    co_await std::move(waiting);
  }
}

}  // namespace vesk::client_runtime
