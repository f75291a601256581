#pragma once
// The gateway session: the one task that, once the daemon has built the
// client runtime, brings the agent's local state up, connects, and then
// loops for as long as the process lives. Each cycle writes the health file,
// reports device state when due, long-polls the gateway for the next command
// and hands it to command processing, one command at a time; an expired
// capability session is reconnected at once, trusted time is re-anchored
// before a command that needs it, and failures back off.
//
// It never ends with success: it returns only with the error that ended it
// (kStopRequested when the agent was asked to stop)
// (a failed health write of its own, an initial connect refused for another
// reason than a rate limit or a revocation, a failed self-attestation of an
// opted-in device), or it is cancelled. The background tasks it starts (the
// inspection-policy reload, the outbox delivery, the gathering of the
// local-model facts the state reports carry) end with it.
//
// Time is the runtime's: every sleep is the runtime's sleeper and every
// reading its clock, so tests run hours of back-off in milliseconds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/command/command.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/self_attestation.h"
#include "client-core/session/state.h"

namespace vesk::client_runtime {

// The session's end when the agent was asked to stop (ClientRuntime::
// stop_requested): after the command in flight, if any, was reported.
inline constexpr std::string_view kStopRequested = "stop requested: no new command taken";

// A pull that returns without a command after at least this many whole
// seconds was held open by the gateway: the next pull follows at once.
inline constexpr std::chrono::seconds kHeldPull{5};
// The state report is due this long after the last attempt, or after
// kPromptStateReport while a prompt report is wanted (local models changed).
inline constexpr std::chrono::seconds kStateReportEvery{300};
inline constexpr std::chrono::seconds kPromptStateReport{30};

// The pace of the gateway's answers, in the JSON values their readers went
// through (transport::GatewayTransport::costs: pulled commands,
// connect replies, module sets; an answer refused past a bound counts its
// whole value bound), as a module's lines are paced: a burst of
// kAnswerValueBurst, then kAnswerValuesPerInterval every
// kAnswerValueInterval (10,000 a second). Before each pull the loop waits
// until what was spent is earned back and kAnswerValuesPerResume more are
// there: a gateway handing out commands of 250,000 values back to back gets
// one every 25 s. An answer that cannot be read (a module set past its
// bounds at every doorbell) also backs the loop off as a failed pull does.
inline constexpr std::int64_t kAnswerValueBurst = std::int64_t{256} << 10;
inline constexpr std::int64_t kAnswerValuesPerInterval = 10;
inline constexpr std::chrono::milliseconds kAnswerValueInterval{1};
inline constexpr std::int64_t kAnswerValuesPerResume = std::int64_t{8} << 10;

// The pace of the commands themselves, in what they cost the agent: a
// command, however few values it holds, costs its admission, its run or
// refusal, its report and the cycle around them. Each cycle that brought a
// command is charged the processor time the whole process spent from the
// pace before its pull to the next (LoopCalls::processor_time), at most
// kCommandWorkCap: a command whose own work is larger (a delivery, a walk)
// is bounded where that work is done, and must not hold up the next for
// minutes. A burst of kCommandWorkBurst, about a second of processor time
// (a backlog of a thousand small commands after an outage goes through at
// once, earned back in some twenty seconds), then kCommandWorkPerInterval
// every kCommandWorkInterval (5 % of a core). The burst is what a stream
// of refused commands may cost unpaced: a minute of one costs the burst
// and the rate's three seconds. Past the burst the loop waits until
// kCommandWorkPerResume is earned back, so a stream of small commands,
// valid or refused, costs the agent a few percent of a core, some hundreds
// a second where each costs a fraction of a millisecond, and the loop's
// timer wakes once for a run of commands, not once per command.
inline constexpr std::chrono::microseconds kCommandWorkBurst{1'000'000};
inline constexpr std::chrono::microseconds kCommandWorkPerInterval{50};
inline constexpr std::chrono::milliseconds kCommandWorkInterval{1};
inline constexpr std::chrono::microseconds kCommandWorkPerResume{100'000};
inline constexpr std::chrono::microseconds kCommandWorkCap{100'000};

// The calls the loop makes into the rest of the session, injected so that
// the loop can be driven against doubles (production_loop_calls() holds the
// real ones). All four must be set.
struct LoopCalls {
  // Connects with the bootstrap token; the capability token on success.
  std::function<boost::asio::awaitable<Result<std::string>>(const ClientRuntime& rt, std::string bootstrap_token)>
      connect;
  // Admits, runs and reports one command. `poll_started` is the start stamp
  // of the pull that delivered it; `capability_token` the bearer of the
  // reports. An error is logged and recorded by the loop, which goes on.
  std::function<boost::asio::awaitable<Result<void>>(ClientRuntime& rt, command::DeviceCommand command,
                                                     health::HealthSnapshot& health, TimeAnchor poll_started,
                                                     std::string capability_token)>
      process_one;
  // The credential store of the grid identity (self-attestation only).
  SecretStoreFactory make_secret_store;
  // The processor time the whole process has spent so far (the commands'
  // pace).
  std::function<std::chrono::nanoseconds()> processor_time;
  // Hands back to the system what a pulled command's cycle freed, once the
  // cycle has ended, however the command ended (run, failed, refused,
  // answered from its kept outcome). Optional: unset, the session posts
  // runtime::hand_back_memory to the runtime's blocking pool.
  std::function<void()> hand_back_memory;
};

// The real calls: connect, process_one, the current user's credential
// store (its timestamps read on `clock`, which must outlive the calls) and
// the process's processor time.
LoopCalls production_loop_calls(const Clock& clock);

// The loop's private record: owned by the session task, never shared.
struct RunState {
  health::HealthSnapshot health;
  // Of the last successful connect; the bearer of pulls, state reports, the
  // self-attestation and command reports. Empty before the first connect.
  std::string capability_token;
  std::chrono::steady_clock::duration base_interval{};
  // The larger of the poll interval and the maximum idle interval.
  std::chrono::steady_clock::duration idle_cap{};
  // The current back-off, from base_interval up to idle_cap.
  std::chrono::steady_clock::duration interval{};
  // The last state report attempt; absent: a report is due at once.
  std::optional<std::chrono::steady_clock::time_point> last_state_report;
  // A report is wanted kPromptStateReport after the last one.
  bool report_soon = false;
  // The capability token came from a connect and no pull has used it yet.
  bool fresh_session = false;
  // A pull met 401 since the last answered pull. The first such 401
  // reconnects at once; a 401 on the first pull of the token that reconnect
  // gave counts as a failed reconnect and backs off.
  bool refused_since_answer = false;
  // That back-off was taken and no pull has been answered since:
  // reconnects then keep the back-off growing.
  bool fresh_session_refused = false;

  // The record at start: a fresh health snapshot of the configured identity
  // and the intervals of the settings.
  static RunState start(const ClientSettings& config, const AgentManifest& manifest);

  // Whether a state report is due at `now`: at once when none was tried,
  // never within kPromptStateReport of the last, then when a prompt report
  // is wanted, else once kStateReportEvery has passed.
  bool state_report_due(std::chrono::steady_clock::time_point now) const;

  // After a pull without a command that took `took`: the sleep before the
  // next pull, the interval then doubling up to idle_cap; or, after a held
  // pull (kHeldPull whole seconds or more), no sleep and the interval back
  // at base_interval.
  std::optional<std::chrono::steady_clock::duration> after_empty_pull(std::chrono::steady_clock::duration took);
  // After a pull error or a failed reconnect: the sleep, the interval then
  // doubling up to idle_cap.
  std::chrono::steady_clock::duration back_off();
  // After a command or a successful reconnect.
  void reset_interval() { interval = base_interval; }
};

// `ms` on the steady clock, saturating instead of wrapping (negative: zero).
std::chrono::steady_clock::duration saturating_duration(std::chrono::milliseconds ms);

// Whether a command of `kind` must not be dispatched on stale trusted time:
// data.mutate always; with the enforcement switch on (ClientSettings::
// pdp_v2_enforce) every kind but the two print kinds.
bool needs_trusted_time(command::DeviceCommandKind kind, bool enforce_switch);

// The gateway session (see the file comment). `rt` is shared with the
// background tasks it starts. Never returns success: the result holds the
// error that ended the session.
boost::asio::awaitable<Result<void>> run(std::shared_ptr<ClientRuntime> rt, LoopCalls calls);
// The same with the real calls.
boost::asio::awaitable<Result<void>> run(std::shared_ptr<ClientRuntime> rt);

}  // namespace vesk::client_runtime
