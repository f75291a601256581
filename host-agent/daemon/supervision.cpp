/*
 * Decides how the daemon's run ends and how long it may take. first_stop turns whichever of the
 * session and the reconciler ends first into one Error, and end_within_stop_time races an ending
 * of that type against the time a stop request leaves. SIGTERM marks the shared StopRequest, and
 * both the coroutine timer and the detached thread of end_process_after_stop_time measure their
 * waits by it. That thread needs no io_context, so it can end the process even when no coroutine
 * gets to run. doctor_grace holds an ending back while the doctor server is still being read.
 */
#include "host-agent/daemon/supervision.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/log/log.h"
#include "base/log/subscriber.h"
#include "base/runtime/sleep.h"
#include "base/runtime/unless_stopped.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/doctor-server/server.h"

namespace vesk::daemon {

namespace {
constexpr std::string_view kStopTarget = "vesk_drovane_host_agent_nq";
}  // namespace

// The new error is built on the old one's cause, not on the old error itself, so the prefixed
// message replaces the old message and the cause stays below it.
Error prefixed_error(const Error& error, std::string_view prefix) {
  std::string message = std::string(prefix) + error.message();
  if (const Error* cause = error.cause()) return cause->context(std::move(message));
  return Error::plain(std::move(message));
}

Error session_stop_error(const Error& core) { return prefixed_error(core, "drovane-client run: "); }

namespace {

// The race spawns both sides, and a spawned side's value must be
// default-constructible; an Error is not.
boost::asio::awaitable<std::optional<Error>> optional_end(boost::asio::awaitable<Error> body) {
  co_return co_await std::move(body);
}

}  // namespace

boost::asio::awaitable<Error> first_stop(boost::asio::awaitable<Result<void>> session,
                                         boost::asio::awaitable<Error> reconciler) {
  auto racing = runtime::first_of(std::move(session), optional_end(std::move(reconciler)));
  std::variant<Result<void>, std::optional<Error>> first = co_await std::move(racing);
  // Index 1 is the reconciler. Its optional holds an error here, since optional_end fills it
  // whenever the body returns.
  if (first.index() == 1) co_return *std::get<1>(std::move(first));
  const Result<void>& ended = std::get<0>(first);
  // A session that ends without an error still ends the run, so it gets an error of its own.
  if (ended.ok()) co_return Error(DaemonErrc::Supervision, "drovane-client run: session ended");
  co_return session_stop_error(ended.error());
}

// Held by shared_ptr so that a pending signal handler can keep a weak reference and find out
// whether the listener is gone.
struct StopListener::Core {
  explicit Core(boost::asio::io_context& io) : signals(io) {}
  boost::asio::signal_set signals;
  std::function<void()> on_request;
};

namespace {

void wait_for_stop(const std::shared_ptr<StopListener::Core>& core, std::shared_ptr<runtime::StopRequest> stop);

}  // namespace

std::shared_ptr<runtime::StopRequest> new_stop_request(const Clock& clock) {
  return std::make_shared<runtime::StopRequest>(clock, kStopTime, kStopKeptBack);
}

StopListener::StopListener(boost::asio::io_context& io, std::shared_ptr<runtime::StopRequest> stop,
                           std::function<void()> on_request)
    : core_(std::make_shared<Core>(io)) {
  boost::system::error_code ec;
  core_->signals.add(SIGTERM, ec);
  if (ec) {
    log::error(kStopTarget, "SIGTERM not taken as a stop request: " + ec.message());
    return;
  }
  listening_ = true;
  core_->on_request = std::move(on_request);
  wait_for_stop(core_, std::move(stop));
}

StopListener::~StopListener() {
  boost::system::error_code ec;
  // Cancelling completes the pending wait with an error, and the handler then returns without
  // waiting again.
  core_->signals.cancel(ec);
}

namespace {

void wait_for_stop(const std::shared_ptr<StopListener::Core>& core, std::shared_ptr<runtime::StopRequest> stop) {
  core->signals.async_wait([weak = std::weak_ptr<StopListener::Core>(core), stop](
                               const boost::system::error_code& ec, int) {
    if (ec) return;  // the listener ended
    auto core = weak.lock();
    // Only the first SIGTERM acts. The request is marked before on_request runs, so the callback
    // already sees the stop as requested.
    if (!stop->requested()) {
      log::info(kStopTarget, "SIGTERM: stopping — no new command taken, the one in flight finishes",
                {{"within_s", static_cast<std::uint64_t>(kStopTime.count())}});
      stop->request();
      if (core && core->on_request) core->on_request();
    }
    // A signal_set wait serves one signal, so it is started again; later SIGTERMs are taken and
    // change nothing.
    if (core) wait_for_stop(core, stop);
  });
}

}  // namespace

namespace {

boost::asio::awaitable<std::optional<Error>> stop_time_passed(runtime::Sleeper& sleeper,
                                                             std::shared_ptr<runtime::StopRequest> stop) {
  auto requested = runtime::until_requested(*stop);
  co_await std::move(requested);
  // Cancelled before any stop: the run ended first, and this side has lost.
  if (!stop->requested()) co_return std::nullopt;
  // left() is read only after the request, so the sleep covers what remains of the stop's time.
  co_await sleeper.sleep_for(stop->left());
  co_return Error(DaemonErrc::Supervision, cut_stop_text(*stop));
}

}  // namespace

std::string cut_stop_text(const runtime::StopRequest& stop) {
  // Whole seconds, rounded down: 2500 ms reads as "2 s".
  const std::string within =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stop.within()).count()) + " s";
  switch (stop.in_flight()) {
    case runtime::StopRequest::InFlight::Command:
      return "stopped on request: the command in flight did not finish within " + within + " and was cut short";
    case runtime::StopRequest::InFlight::Report:
      return "stopped on request: the command in flight finished, but its report did not go through within " +
             within + " and was cut short; its outcome is kept and reported at the next start";
    case runtime::StopRequest::InFlight::Nothing:
      break;
  }
  return "stopped on request: no command was in flight, but the stop did not end within " + within +
         " and was cut short";
}

void end_process_after_stop_time(std::shared_ptr<runtime::StopRequest> stop, std::function<void()> end_children) {
  // Detached, and never joined: it ends the process or the process ends it.
  std::thread([stop = std::move(stop), end_children = std::move(end_children)] {
    // The stop's clock is the real one here; a sleep is the whole wait.
    std::this_thread::sleep_for(stop->left() + stop->kept_back());
    if (end_children) end_children();
    const std::string text = cut_stop_text(*stop);
    log::error(kStopTarget, "the stop's time is over and the agent has not ended — ending it now, without waiting "
                            "for its blocking work",
               {{"error", text}});
    // _Exit runs no destructors or atexit handlers, so the log is flushed by hand and the last
    // line goes straight to the descriptor.
    log::flush();
    const std::string line = log::error_stream_text(log::Level::Error, "Error: " + text + "\n");
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
  }).detach();
}

boost::asio::awaitable<DaemonEnd> end_within_stop_time(boost::asio::awaitable<Error> ended, runtime::Sleeper& sleeper,
                                                       std::shared_ptr<runtime::StopRequest> stop) {
  auto racing = runtime::first_of(optional_end(std::move(ended)), stop_time_passed(sleeper, stop));
  std::variant<std::optional<Error>, std::optional<Error>> first = co_await std::move(racing);
  // Both alternatives have the same type, so only the index tells the sides apart. The flag is
  // true only when the run ended by itself after a stop was requested.
  if (first.index() == 1) co_return DaemonEnd{*std::get<1>(std::move(first)), false};
  co_return DaemonEnd{*std::get<0>(std::move(first)), stop->requested()};
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The subtraction can overflow upwards only when b is negative: 5 minus the smallest int64
    // gives the largest, while the smallest minus 1 stays the smallest.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Sleeps before the first check, so even a report nobody reads delays the end by one
// kGraceCheckEvery.
boost::asio::awaitable<void> doctor_grace(runtime::Sleeper& sleeper,
                                          const std::atomic<std::int64_t>& last_read_steady_ms,
                                          std::int64_t stop_steady_ms) {
  for (;;) {
    co_await sleeper.sleep_for(kGraceCheckEvery);
    const std::int64_t now = doctor_server::steady_ms(sleeper.clock());
    const std::int64_t read = last_read_steady_ms.load();
    const std::int64_t since_stop = saturating_sub(now, stop_steady_ms);
    const std::int64_t since_read = saturating_sub(now, read);
    // Goes on only while the doctor server has been read at least once, the last read is recent,
    // and kGraceMaxMs has not passed; that last limit stops a steady reader from holding the end
    // back forever. A read made just after `now` was taken gives a negative age and counts as
    // recent.
    if (since_stop <= kGraceMaxMs && read != doctor_server::kNeverRead && since_read <= kGraceReadWindowMs) continue;
    co_return;
  }
}

}  // namespace vesk::daemon
