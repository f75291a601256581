#pragma once
// A module's share of the agent's log, counted in the bytes its lines write.
//
// Every line a module causes is charged to its budget, whoever writes it:
// its standard error (the error relay), its `log` messages and the lines of
// its admitted proposals (the session), and the lines its queued events
// cause later in the outbox's delivery (settled, retried, held, given up),
// which the outbox charges by the event's source. A line is charged its
// written length (escaped and cut, with its time, level and target); at most
// kLogBudgetBytes are written per kLogBudgetWindow. The first line that does
// not fit ends the window's room: it and every later line of the window are
// dropped and counted, and the count is logged once, as a warning
// "module log budget exceeded — N lines suppressed" with the fields `module`
// and `budget`, when the next window opens (by the next line, or by the
// budget's own timer, tell_dropped, when no later line comes) and at the
// end. A module that
// floods any of these therefore writes at most some 20 KiB of log a second
// (and, as the error relay leaves its stream unread while the budget is
// spent and the session reads the output within its message budget, costs
// a bounded amount of the agent's work).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/log/log.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/time/clock.h"

namespace vesk::module_supervisor {

inline constexpr std::size_t kLogBudgetBytes = std::size_t{200} << 10;
inline constexpr std::chrono::seconds kLogBudgetWindow{10};

// Thread-safe: the module's error relay, its session and the outbox's
// delivery share it.
class LogBudget final : public log::LineBudget {
 public:
  // Whose lines the budget counts: a module's, or those the gateway's
  // command stream causes (its summary then says "gateway log budget
  // exceeded — N lines suppressed", without a module).
  enum class Source { Module, Gateway };
  LogBudget(std::string module_id, const Clock& clock, Source source = Source::Module);
  // True when a line of `line_bytes` may be written now (logging the
  // previous window's summary first); false when it is to be dropped.
  bool take(std::size_t line_bytes) override;
  // True while the window's room is gone (opening the next window as
  // take() does).
  bool closed() override;
  // Zero when a line may be written now (opening the next window as take()
  // does); else how long until the current window ends.
  std::chrono::steady_clock::duration until_room();
  // Counts `lines` as dropped, without asking.
  void drop(std::uint64_t lines);
  // Logs the summary of lines dropped and not reported yet.
  void flush();
  // Whether its window has passed: once the summary is written, a fresh
  // budget is worth the same.
  bool window_passed();
  // The budget's own timer: tells what a window dropped once that window
  // has passed, even when no later line comes to open the next one. Waits
  // on nothing but an event while nothing is owed (no timer, no wake-up);
  // while lines are owed, sleeps until their window ends. Runs until
  // `stop` is set or it is cancelled, whichever wait it is in; one at a time
  // per budget (a module's runs inside its session, and ends with it).
  boost::asio::awaitable<void> tell_dropped(runtime::Sleeper& sleeper, runtime::StopRequest& stop);

 private:
  // Opens the next window when the current one has passed (or the clock
  // went back), reporting what the last one dropped.
  void roll_locked(std::chrono::steady_clock::time_point now);
  void report_locked();

  const std::string module_id_;
  const Clock& clock_;
  const Source source_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;  // guarded by mutex_
  std::size_t used_ = 0;                                              // guarded by mutex_
  bool spent_ = false;                                                // guarded by mutex_
  std::uint64_t suppressed_ = 0;                                      // guarded by mutex_
  // Set when lines become owed; tell_dropped waits on it (null: nobody).
  std::shared_ptr<runtime::AsyncEvent> owed_;  // guarded by mutex_
};

// The budgets of the supervisor's modules, one per module assignment (its
// ModuleKey text), kept across the module's restarts: a module that
// restarts keeps what its window has spent, and the events it queued
// before are charged to the same budget. A budget nobody else holds whose
// window has passed is reported and dropped when a new one is made (a fresh
// one would be the same), so the table holds the running modules and little
// more.
// Thread-safe.
class LogShares {
 public:
  explicit LogShares(const Clock& clock) : clock_(clock) {}
  // The budget of the assignment whose key text is `source` ("id@project"),
  // made when there is none; its lines name the module id before the "@".
  std::shared_ptr<LogBudget> budget_for(const std::string& source);

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LogBudget>> budgets_;  // guarded by mutex_
};

}  // namespace vesk::module_supervisor
