#pragma once
// How the daemon ends. The gateway session returns only with an error; the
// daemon then stops with that error, but while someone is reading the local
// diagnosis page it keeps the process (and with it the page) alive a little
// longer, so an operator looking at why the agent stops can finish reading.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/error/error.h"
#include "base/error/result.h"
#include "base/runtime/stop_request.h"
#include "base/runtime/sync.h"
#include "base/time/clock.h"

namespace vesk::runtime {
class Sleeper;
}

namespace vesk::daemon {

inline constexpr std::chrono::seconds kGraceCheckEvery{5};
// The page counts as being read while its last request is at most this old.
inline constexpr std::int64_t kGraceReadWindowMs = 120000;
// Never longer than this after the stop.
inline constexpr std::int64_t kGraceMaxMs = 600000;

// `prefix` + the error's text, keeping its causes (not the error itself
// again, whose text is already in the new one).
Error prefixed_error(const Error& error, std::string_view prefix);

// "drovane-client run: " + the session's error text, keeping its causes.
Error session_stop_error(const Error& core);

// Waits on the gateway session and the project-drive reconciler together;
// whichever ends first ends the wait, the other being cancelled (and awaited).
// The stop error: the session's via session_stop_error (it never ends well;
// if it did, "drovane-client run: session ended"), or the reconciler's own
// end error.
boost::asio::awaitable<Error> first_stop(boost::asio::awaitable<Result<void>> session,
                                         boost::asio::awaitable<Error> reconciler);

// How long the command in flight at a stop request may take to finish and
// be reported; the service host's own stop time (15 s) is longer, so the
// agent ends by itself first.
inline constexpr std::chrono::seconds kStopTime{10};
// The stop's last part, which none of its waits takes (the modules' end
// included): ending what the agent started, freeing its state, the exit.
inline constexpr std::chrono::seconds kStopKeptBack{2};

// A stop request with the stop's time and its kept-back end.
std::shared_ptr<runtime::StopRequest> new_stop_request(const Clock& clock);

// The service host's stop (SIGTERM) as a stop request: from the call on,
// each SIGTERM makes the request `stop` (on `io`) instead of ending the
// process, for as long as the returned listener lives; false from `listening()` when the
// signal could not be taken (SIGTERM then ends the process as before).
// `on_request` (when given) runs once, at the first SIGTERM.
class StopListener {
 public:
  StopListener(boost::asio::io_context& io, std::shared_ptr<runtime::StopRequest> stop,
               std::function<void()> on_request = {});
  ~StopListener();
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;
  bool listening() const { return listening_; }

  struct Core;  // the signal set, shared with its pending wait

 private:
  std::shared_ptr<Core> core_;
  bool listening_ = false;
};

// How the daemon's wait ended: its stop error, and whether it ended on a
// stop request within kStopTime (a service stop, not a failure).
struct DaemonEnd {
  Error error;
  bool on_request = false;
};

// What a stop its time cut short was waiting on, in the stop error's words:
// "stopped on request: " then "the command in flight did not finish within
// 10 s and was cut short", "the command in flight finished, but its report
// did not go through within 10 s and was cut short; its outcome is kept and
// reported at the next start", or "no command was in flight, but the stop
// did not end within 10 s and was cut short".
std::string cut_stop_text(const runtime::StopRequest& stop);

// `ended` (first_stop), cut short once the stop's time has passed since
// `stop` was requested: then the error cut_stop_text says.
boost::asio::awaitable<DaemonEnd> end_within_stop_time(boost::asio::awaitable<Error> ended, runtime::Sleeper& sleeper,
                                                       std::shared_ptr<runtime::StopRequest> stop);

// The stop's last resort, armed once `stop` is requested: a thread of its
// own waits until the stop's time and its kept-back part have passed. The
// process still there then (a blocking job nobody can interrupt holds its
// end), the thread runs `end_children`, logs and prints the stop error
// (cut_stop_text) and ends the process with status 1 at once, without
// waiting for anything (the blocking pool, the runtime's threads, what
// frees the state). Nothing more is waited on: the service host ends the
// agent's unit soon after.
void end_process_after_stop_time(std::shared_ptr<runtime::StopRequest> stop, std::function<void()> end_children);

// Signed 64-bit a - b, saturating instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// The grace period: sleeps kGraceCheckEvery, then again as long as at most
// kGraceMaxMs passed since `stop_steady_ms` and the page was read (the cell
// is not doctor_server::kNeverRead) at most kGraceReadWindowMs ago; returns
// when either no longer holds. Both times are doctor_server::steady_ms of
// the sleeper's clock: a wall clock set back would keep it up to the cap
// after one read, one set forward would end it at once.
boost::asio::awaitable<void> doctor_grace(runtime::Sleeper& sleeper,
                                          const std::atomic<std::int64_t>& last_read_steady_ms,
                                          std::int64_t stop_steady_ms);

}  // namespace vesk::daemon
