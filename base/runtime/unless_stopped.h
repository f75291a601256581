#pragma once
// A call of the agent's that a stop request cuts: a gateway call the agent
// makes for itself waits on a peer, and the stop waits on nothing a peer
// holds.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "base/runtime/sleep.h"
#include "base/runtime/stop_request.h"

namespace vesk::runtime {

// `call`'s result, or nothing when `stop` is (or becomes) requested first:
// the call is then cancelled, or never started. A null `stop` never cuts.
// Both run on the awaiting coroutine's executor (see first_of).
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_stopped(StopRequest* stop, boost::asio::awaitable<T> call) {
  if (stop == nullptr) co_return co_await std::move(call);
  if (stop->requested()) co_return std::nullopt;
  auto racing = first_of(std::move(call), until_set(stop->event()));
  auto first = co_await std::move(racing);
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace vesk::runtime
