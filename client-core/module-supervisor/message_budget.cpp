#include "client-core/module-supervisor/message_budget.h"

#include <cstdint>

namespace vesk::module_supervisor {

MessageBudget::MessageBudget(const Clock& clock) : clock_(clock), counted_(clock.steady_now()) {}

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

std::chrono::steady_clock::duration MessageBudget::until_room() {
  const auto now = clock_.steady_now();
  refill(now);
  if (messages_ > 0) return std::chrono::steady_clock::duration::zero();
  // refill() left counted_ less than one interval before now.
  return counted_ + kMessageInterval * static_cast<std::int64_t>(kMessagesPerResume) - now;
}

void MessageBudget::spend() {
  refill(clock_.steady_now());
  if (messages_ > 0) --messages_;
}

}  // namespace vesk::module_supervisor
