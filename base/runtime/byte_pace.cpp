#include "base/runtime/byte_pace.h"

#include "base/runtime/read_charge.h"
#include "base/runtime/stop_request.h"

namespace vesk::runtime {

BytePace::BytePace(Sleeper& sleeper, const BytePaceTerms& terms)
    : sleeper_(sleeper),
      budget_(terms.burst, terms.per_interval, terms.interval, sleeper.clock().steady_now()),
      resume_(terms.resume),
      floor_(terms.floor) {}

boost::asio::awaitable<void> BytePace::before_read(StopRequest* stop) {
  // until_budget's own first look, without its frame: most reads find the
  // budget holding bytes.
  budget_.refill(sleeper_.clock().steady_now());
  if (budget_.level() > 0 || (stop != nullptr && stop->requested())) co_return;
  auto pacing = until_budget(budget_, resume_, sleeper_, stop);
  co_await std::move(pacing);
}

void BytePace::charge(std::size_t got) { charge_read(budget_, got, floor_); }

}  // namespace vesk::runtime
