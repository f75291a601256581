#pragma once
// The pace one stream of a peer is read at: a byte budget of the stream's
// own, awaited before each read and charged with what each read brought.
// Past the budget the stream waits in its pipe or connection, and the full
// pipe holds the peer up, not the agent.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/time/token_bucket.h"

namespace vesk::runtime {

// A burst of `burst` bytes, then `per_interval` every `interval`; once it is
// spent, reading resumes when `resume` bytes are back. Each read is charged
// at least `floor` bytes, whatever it brought (charge_read).
struct BytePaceTerms {
  std::int64_t burst = 0;
  std::int64_t per_interval = 0;
  std::chrono::steady_clock::duration interval{};
  std::int64_t resume = 0;
  std::int64_t floor = 0;
};

// One stream's pace: before_read() before each read, charge() after it.
class BytePace {
 public:
  BytePace(Sleeper& sleeper, const BytePaceTerms& terms);

  // Ends once a read may be made: at once while the budget holds any, or
  // when `stop` (when given) is requested, past which the stream is read as fast
  // as it comes (until_budget).
  boost::asio::awaitable<void> before_read(StopRequest* stop = nullptr);
  // Takes a read of `got` bytes from the budget (charge_read).
  void charge(std::size_t got);

 private:
  Sleeper& sleeper_;
  TokenBucket budget_;
  std::int64_t resume_;
  std::int64_t floor_;
};

}  // namespace vesk::runtime
