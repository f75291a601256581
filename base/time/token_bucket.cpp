#include "base/time/token_bucket.h"

#include <algorithm>

namespace vesk {

void TokenBucket::refill(std::chrono::steady_clock::time_point now) {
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

std::chrono::steady_clock::duration TokenBucket::until(std::int64_t resume,
                                                       std::chrono::steady_clock::time_point now) const {
  if (level_ > 0) return std::chrono::steady_clock::duration::zero();
  // refill() left counted_ less than one interval before now.
  const std::int64_t intervals = (resume - level_ + per_interval_ - 1) / per_interval_;
  return counted_ + interval_ * intervals - now;
}

void TokenBucket::take(std::int64_t units, bool debt) {
  level_ = debt ? level_ - units : std::max<std::int64_t>(0, level_ - units);
}

}  // namespace vesk
