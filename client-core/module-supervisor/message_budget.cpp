#include "client-core/module-supervisor/message_budget.h"

#include <algorithm>
#include <cstdint>

namespace vesk::module_supervisor {

MessageBudget::MessageBudget(const Clock& clock)
    : clock_(clock),
      messages_(static_cast<std::int64_t>(kMessageBurst), 1, kMessageInterval, clock.steady_now()),
      bytes_(kByteBurst, kBytesPerInterval, kByteInterval, clock.steady_now()) {}

void MessageBudget::Bucket::refill(std::chrono::steady_clock::time_point now) {
  // A clock that went back earns nothing; counting starts again from now.
  if (now < counted_) {
    counted_ = now;
    return;
  }
  const std::int64_t intervals = (now - counted_) / interval_;
  if (intervals >= (burst_ - level_ + per_interval_ - 1) / per_interval_) {
    level_ = burst_;
    counted_ = now;
    return;
  }
  level_ += intervals * per_interval_;
  counted_ += interval_ * intervals;
}

std::chrono::steady_clock::duration MessageBudget::Bucket::until(std::int64_t resume,
                                                                  std::chrono::steady_clock::time_point now) const {
  if (level_ > 0) return std::chrono::steady_clock::duration::zero();
  // refill() left counted_ less than one interval before now.
  const std::int64_t intervals = (resume - level_ + per_interval_ - 1) / per_interval_;
  return counted_ + interval_ * intervals - now;
}

void MessageBudget::Bucket::take(std::int64_t units, bool debt) {
  level_ = debt ? level_ - units : std::max<std::int64_t>(0, level_ - units);
}

std::chrono::steady_clock::duration MessageBudget::until_room() {
  const auto now = clock_.steady_now();
  messages_.refill(now);
  bytes_.refill(now);
  return std::max(messages_.until(static_cast<std::int64_t>(kMessagesPerResume), now),
                  bytes_.until(kBytesPerResume, now));
}

void MessageBudget::spend(std::size_t bytes) {
  const auto now = clock_.steady_now();
  messages_.refill(now);
  bytes_.refill(now);
  messages_.take(1, /*debt=*/false);
  // A read is bounded (a line and the blank lines before it), so the debt is too.
  bytes_.take(static_cast<std::int64_t>(std::min<std::size_t>(bytes, std::size_t{1} << 40)), /*debt=*/true);
}

}  // namespace vesk::module_supervisor
