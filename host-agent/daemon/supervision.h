#pragma once
// How the daemon ends. The gateway session returns only with an error; the
// daemon then stops with that error, but while someone is reading the local
// diagnosis page it keeps the process (and with it the page) alive a little
// longer, so an operator looking at why the agent stops can finish reading.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error/error.h"
#include "base/error/result.h"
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
