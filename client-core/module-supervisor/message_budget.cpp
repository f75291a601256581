#include "client-core/module-supervisor/message_budget.h"

#include <algorithm>
#include <cstdint>

namespace vesk::module_supervisor {

MessageBudget::MessageBudget(const Clock& clock)
    : clock_(clock), counted_(clock.steady_now()), bytes_counted_(counted_) {}

void MessageBudget::refill(std::chrono::steady_clock::time_point now) {
  // A clock that went back earns nothing; counting starts again from now.
  if (now < counted_) {
    counted_ = now;
    return;
  }
  const auto earned = static_cast<std::size_t>((now - counted_) / kMessageInterval);
  if (earned >= kMessageBurst - messages_) {
    messages_ = kMessageBurst;
    counted_ = now;
    return;
  }
  messages_ += earned;
  counted_ += kMessageInterval * static_cast<std::int64_t>(earned);
}

void MessageBudget::refill_bytes(std::chrono::steady_clock::time_point now) {
  if (now < bytes_counted_) {
    bytes_counted_ = now;
    return;
  }
  const std::int64_t intervals = (now - bytes_counted_) / kByteInterval;
  const std::int64_t missing = kByteBurst - bytes_;
  if (intervals >= (missing + kBytesPerInterval - 1) / kBytesPerInterval) {
    bytes_ = kByteBurst;
    bytes_counted_ = now;
    return;
  }
  bytes_ += intervals * kBytesPerInterval;
  bytes_counted_ += kByteInterval * intervals;
}

std::chrono::steady_clock::duration MessageBudget::until_room() {
  using Duration = std::chrono::steady_clock::duration;
  const auto now = clock_.steady_now();
  refill(now);
  refill_bytes(now);
  Duration wait = Duration::zero();
  if (messages_ == 0) {
    // refill() left counted_ less than one interval before now.
    wait = counted_ + kMessageInterval * static_cast<std::int64_t>(kMessagesPerResume) - now;
  }
  if (bytes_ <= 0) {
    const std::int64_t intervals = (kBytesPerResume - bytes_ + kBytesPerInterval - 1) / kBytesPerInterval;
    wait = std::max<Duration>(wait, bytes_counted_ + kByteInterval * intervals - now);
  }
  return wait;
}

void MessageBudget::spend(std::size_t bytes) {
  const auto now = clock_.steady_now();
  refill(now);
  refill_bytes(now);
  if (messages_ > 0) --messages_;
  // A read is bounded (a line and the blank lines before it), so the debt is too.
  bytes_ -= static_cast<std::int64_t>(std::min<std::size_t>(bytes, std::size_t{1} << 40));
}

}  // namespace vesk::module_supervisor
