/*
 * Records when a stop was first requested and works out from that how long a wait inside the stop
 * may still take.
 */
#include "base/runtime/stop_request.h"

#include <algorithm>

namespace vesk::runtime {

StopRequest::StopRequest() : clock_(nullptr), within_(Duration::max()), kept_back_(Duration::zero()) {}

StopRequest::StopRequest(const Clock& clock, Duration within, Duration kept_back)
    : clock_(&clock), within_(within), kept_back_(std::min(kept_back, within)) {}

void StopRequest::request() {
  if (taken_.exchange(true)) return;
  if (clock_ != nullptr) requested_at_.store(clock_->steady_now().time_since_epoch().count());
  event_.set();
}

StopRequest::Duration StopRequest::left() const {
  if (!requested() || clock_ == nullptr) return within_;
  const auto at = std::chrono::steady_clock::time_point(Duration(requested_at_.load()));
  const Duration passed = clock_->steady_now() - at;
  // A negative `passed` counts as zero, so what is left never exceeds `within_`.
  return std::max(within_ - std::max(passed, Duration::zero()), Duration::zero());
}

StopRequest::Duration StopRequest::bound(Duration wanted) const {
  if (!requested() || clock_ == nullptr) return wanted;
  // With 10 s within, 2 s kept back and 3 s passed, 7 s are left and a wanted 9 s becomes 5 s.
  return std::clamp(left() - kept_back_, Duration::zero(), std::max(wanted, Duration::zero()));
}

}  // namespace vesk::runtime
