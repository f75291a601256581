#pragma once
// The pace a peer's stream is read at: a byte budget, awaited before each
// read and charged with what each read brought. Past the budget the stream
// waits in its pipe or connection, and the full pipe holds the peer up, not
// the agent. A read costs the agent a wake-up and a system call whatever it
// brings, so each is charged at least a floor: a peer that writes a byte at
// a time spends its budget by the reads it causes, not by its few bytes.
//
// A stream is read within a budget of its own, or within a pool that
// several streams share (a local user's connections): the pool's readers
// each charge their floor before they read and wait their turn behind the
// floors charged before theirs.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/runtime/sleep.h"
#include "base/runtime/stop_request.h"
#include "base/time/token_bucket.h"

namespace vesk::runtime {

// When a read is charged its floor.
enum class FloorCharged : std::uint8_t {
  // After the read, with what it brought: a stream that one reader reads
  // waits, once the budget is spent, until `resume` bytes are back.
  AfterRead,
  // Before the read (what it brought beyond the floor after it): readers
  // sharing a pool wait, once it is in debt, until the debt charged up to
  // and with their own floor is paid, so they are let through in the order
  // they came, each woken once, and the debt stays within a floor per
  // waiting reader.
  BeforeRead,
};

// A burst of `burst` bytes, then `per_interval` every `interval`; once it is
// spent, reading resumes when `resume` bytes are back. Each read is charged
// at least `floor` bytes, whatever it brought, when `charged` says.
struct BytePaceTerms {
  std::int64_t burst = 0;
  std::int64_t per_interval = 0;
  std::chrono::steady_clock::duration interval{};
  std::int64_t resume = 0;
  std::int64_t floor = 0;
  FloorCharged charged = FloorCharged::AfterRead;
};

// A pool's allowance for the first read of each stream that starts reading
// within it: while the pool is in debt, `burst` such reads and then one every
// `interval` are let through at once (still charged). A stream whose
// first packet holds all it has to say (a page's head) is read at once
// however deep the pool's other streams ran it into debt.
struct FirstReads {
  std::int64_t burst = 0;
  std::chrono::steady_clock::duration interval{};
};

// A budget several streams are read within, from any thread: each stream a
// BytePace over it. Outlives its paces.
class BytePool {
 public:
  // Full at `now`.
  BytePool(const BytePaceTerms& terms, std::chrono::steady_clock::time_point now,
           std::optional<FirstReads> first = std::nullopt);

 private:
  friend class BytePace;
  // Whether the allowance lets a stream's first read through now, taking
  // one from it.
  bool spare_first_locked(std::chrono::steady_clock::time_point now);

  const BytePaceTerms terms_;
  std::mutex mu_;
  TokenBucket bytes_;                 // under mu_
  std::optional<TokenBucket> first_;  // under mu_
};

// One stream's pace: before_read() before each read, charge() after it.
class BytePace {
 public:
  // A budget of the stream's own. Once `stop` (when given) is requested,
  // the stream is read as fast as it comes.
  BytePace(Sleeper& sleeper, const BytePaceTerms& terms, StopRequest* stop = nullptr);
  // A share of `pool`. Once `stop` (when given) is requested, no wait is
  // begun or finished, and a floor charged for a read that waited is given
  // back.
  BytePace(Sleeper& sleeper, BytePool& pool, StopRequest* stop = nullptr);
  BytePace(const BytePace&) = delete;
  BytePace& operator=(const BytePace&) = delete;

  // Ends once a read may be made: at once while the budget holds any (for
  // a pool charged before the read: while it is out of debt, or for the
  // stream's first read within the pool's allowance), or when the stop is
  // requested.
  boost::asio::awaitable<void> before_read();
  // Takes a read of `got` bytes from the budget, in debt, as at least the
  // floor (less the floor when that was charged before the read).
  void charge(std::size_t got);
  // Zero while a read may be made; else how long until the budget's terms
  // let one be (a budget over several units counts this one's in it). Not
  // for a pool charged before its reads, whose turns are its charges.
  std::chrono::steady_clock::duration until_room() { return until_room(sleeper_.clock().steady_now()); }
  std::chrono::steady_clock::duration until_room(std::chrono::steady_clock::time_point now);

 private:
  std::unique_lock<std::mutex> lock();
  // Charges the floor of a read that is not made.
  void give_back_floor();

  Sleeper& sleeper_;
  std::optional<BytePool> own_;
  BytePool& pool_;
  // A pool of the stream's own is used from its reader's strand alone.
  const bool shared_;
  StopRequest* const stop_;
  bool first_ = true;
};

// A budget a reader waits on: how long until it has room, zero when it has.
template <typename B>
concept Budget = requires(B& budget) {
  { budget.until_room() } -> std::same_as<std::chrono::steady_clock::duration>;
};

// Waits until `budget` has room, sleeping on `sleeper` as long as it says
// each time, or until `stop` (when given) is requested; at once when either
// holds. The one wait before a paced read or the next message of a paced
// stream: past its budget the stream is left in its pipe or connection, not
// read as fast as it comes.
template <Budget B>
boost::asio::awaitable<void> until_room(Sleeper& sleeper, B& budget, StopRequest* stop = nullptr) {
  for (auto wait = budget.until_room(); wait > std::chrono::steady_clock::duration::zero();
       wait = budget.until_room()) {
    if (stop == nullptr) {
      auto pausing = sleeper.sleep_for(wait);
      co_await std::move(pausing);
      continue;
    }
    if (stop->requested()) co_return;
    auto pausing = sleep_or_stop(sleeper, wait, *stop);
    co_await std::move(pausing);
    if (stop->requested()) co_return;
  }
}

}  // namespace vesk::runtime
