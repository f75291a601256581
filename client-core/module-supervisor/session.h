#pragma once
// A running module's session: the one task that owns the module process and
// its standard output after the start. It reads the module's messages one by
// one, hands command results to their waiters, passes event proposals to the
// admission, turns health reports into the module's status entry, relays
// the module's log lines and counts protocol violations. It ends when the
// supervisor stops the module, the process exits, the process closes its
// standard output, or the module's fifth protocol violation gets it killed
// and quarantined. Every end answers the commands still in flight with
// `unknown` and settles the module's restart back-off.
//
// The module's standard input and error belong to the writer and relay
// tasks of line_protocol.h, not to the session.
//
// One reader handles the messages in turn; the exit and the stop are
// watched beside it for the whole session and end it only between two
// messages. Every line read spends the session's message budget
// (message_budget.h), whatever it holds: once that is spent the reader
// pauses, so a module that floods its output with any kind of message is
// read at a bounded rate (in messages, bytes and parsed values) and its
// full pipe holds it up; a pause never delays the stop or the exit. `log`
// messages past the module's log budget (log_budget.h) are dropped and
// counted, and the lines of its proposals are charged to that budget too;
// the budget's own timer runs for the session's life, so what a window
// dropped is told once the window has passed though no later line comes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/wake.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/records/desired_module.h"
#include "platform/process/async_child.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;
struct ModuleKey;

// A run shorter than this counts as a failure for the restart back-off; a
// longer one clears the module's failure record.
inline constexpr std::int64_t kShortRunMs = 60000;

// The handle on a module's session task, kept in its running-module record:
// the reconcile pass sees from it whether the session has ended, waits for
// that end, or gives up on it. Copies share one task.
class SessionTask {
 public:
  // A handle whose task has not been launched; finished() is false until
  // launch() has run the body to its end. The body will run on a strand of
  // `executor`.
  explicit SessionTask(const boost::asio::any_io_executor& executor);

  // Starts `body`. Once per handle.
  void launch(boost::asio::awaitable<void> body);

  // True once the body has ended, whichever way.
  bool finished() const;
  // Completes when the body has ended (at once when it has). Cancellable.
  boost::asio::awaitable<void> join() const;
  // Cancels the body wherever it waits. The session's frame is then
  // dropped, and with it the module process, which is killed and reaped.
  // Nothing is written for the module: whoever aborts it records the end.
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The completion handler of a module's side task (its input writer, its
// error relay, a hook's background task): an exception that ends the task
// (a cancelled wait excepted) is logged as an error naming `task`, instead
// of being lost.
std::function<void(std::exception_ptr)> log_task_failure(std::string task);

// The session body, started by the module start once the module has had
// its start message. `started` is taken when the body begins, so the
// handshake's time does not count toward the run. `log_budget` is the one
// the module's error relay shares (the assignment's share from the
// supervisor's LogShares when none is given).
boost::asio::awaitable<void> module_session_task(std::shared_ptr<ModuleSupervisor> supervisor,
                                                 platform::process::AsyncChild child, OutputReader reader,
                                                 records::DesiredModule module,
                                                 std::shared_ptr<runtime::WakeSignal> shutdown,
                                                 std::shared_ptr<InFlightTable> in_flight,
                                                 std::shared_ptr<LogBudget> log_budget = nullptr);

// After an end the supervisor did not ask for: a run (wall clock, since
// `started_ms`) under a minute counts a failure for the key's back-off;
// a longer one removes its failure record.
boost::asio::awaitable<void> note_session_end(ModuleSupervisor& supervisor, const ModuleKey& key,
                                              std::int64_t started_ms);

}  // namespace vesk::module_supervisor
