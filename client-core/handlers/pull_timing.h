#pragma once
// When the command loop began the long poll that brought the command being
// dispatched: both clocks read together just before the poll request is
// sent. Handlers whose authority is a time budget (file.deliver) count it
// from there, so the time a command spent in the poll, in admission and in
// consent counts against it.
//
// The command loop stores the pair into the slot after it found the
// command's handler and before it awaits it; the slot starts empty and is
// never emptied. The slot's lock is asynchronous and held only for a copy.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/runtime/sync.h"

namespace vesk::handlers {

struct PullTiming {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

class PullTimingSlot {
 public:
  PullTimingSlot() = default;
  PullTimingSlot(const PullTimingSlot&) = delete;
  PullTimingSlot& operator=(const PullTimingSlot&) = delete;

  // Replaces the stored timing.
  boost::asio::awaitable<void> store(PullTiming timing);
  // A copy of the stored timing; empty until the first store.
  boost::asio::awaitable<std::optional<PullTiming>> load();

 private:
  runtime::AsyncMutex mutex_;
  std::optional<PullTiming> timing_;
};

// Shared by the client runtime (which stores) and the handlers that read it.
using PullTimingHandle = std::shared_ptr<PullTimingSlot>;

}  // namespace vesk::handlers
