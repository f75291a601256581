#pragma once
// The program's one stop: a request that ends a loop, a task or a read.
// Nothing waits on it but the cut (StopCut, unless_stopped, sleep_or_stop
// in base/runtime/sleep.h), the one race of a call against a stop, so every
// call raced with a stop answers alike: a call that ends as the stop comes
// counts as cut, and a loop runs no pass after its stop. A blocking job
// (run_blocking_stoppable) is handed the same stop, and a wait of its on a
// peer is the cut's too: unless_stopped_from_thread in
// base/runtime/thread_cut.h, the one bridge from a stop to a thread.
//
// The agent's own stop is a request to stop within a fixed time. Every wait
// inside it works to the one deadline the request sets when it is made: the
// command in flight finishing, the modules ending, and what follows them, so
// that a long wait early in the stop shortens the later ones instead of
// adding to them.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/runtime/sync.h"
#include "base/time/clock.h"

namespace vesk::runtime {

class StopCut;

class StopRequest {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A stop with no time of its own (a session's background tasks, a
  // server's loops, the pace of a stream that ended): nothing inside it is
  // bound.
  StopRequest();
  // `within`: the whole stop's time, from the request on; `kept_back`: its
  // last part, which no wait inside the stop may take (what follows the
  // last wait: ending what is left, freeing, the exit). `clock` outlives
  // the request.
  StopRequest(const Clock& clock, Duration within, Duration kept_back);
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // The first call takes the time on the steady clock and wakes the cuts
  // waiting on the stop; later calls change nothing. Any thread.
  void request();
  bool requested() const { return event_.is_set(); }

  Duration within() const { return within_; }
  Duration kept_back() const { return kept_back_; }

  // What the stop waits on, for the words of a stop its deadline cut
  // short: a command running, its report on the way, or neither.
  enum class InFlight { Nothing, Command, Report };
  void set_in_flight(InFlight what) { in_flight_.store(what); }
  InFlight in_flight() const { return in_flight_.load(); }
  // What is left of the stop's time now: all of `within` before the
  // request, nothing past its deadline (a stop with no time of its own:
  // the longest duration there is).
  Duration left() const;
  // A wait inside the stop that would take `wanted`: cut so that it ends
  // before the kept-back part of what is left (nothing left: zero). Before
  // the request, and in a stop with no time of its own, `wanted` itself.
  Duration bound(Duration wanted) const;

 private:
  // The cut alone waits on the stop.
  friend class StopCut;
  AsyncEvent& event() { return event_; }

  const Clock* clock_;  // null: no time of its own
  const Duration within_;
  const Duration kept_back_;
  std::atomic<bool> taken_{false};
  // Steady-clock ticks of the request; written before event_ is set.
  std::atomic<Duration::rep> requested_at_{0};
  AsyncEvent event_;
  std::atomic<InFlight> in_flight_{InFlight::Nothing};
};

// Marks what `stop` waits on for as long as it lives; the mark it found is
// back after. A null `stop` marks nothing.
class InFlightMark {
 public:
  InFlightMark(StopRequest* stop, StopRequest::InFlight what)
      : stop_(stop), before_(stop ? stop->in_flight() : StopRequest::InFlight::Nothing) {
    if (stop_) stop_->set_in_flight(what);
  }
  ~InFlightMark() {
    if (stop_) stop_->set_in_flight(before_);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  StopRequest* stop_;
  StopRequest::InFlight before_;
};

}  // namespace vesk::runtime
