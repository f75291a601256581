#include "host-agent/daemon/supervision.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "base/runtime/sleep.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/doctor-server/server.h"

namespace vesk::daemon {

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
  if (first.index() == 1) co_return *std::get<1>(std::move(first));
  const Result<void>& ended = std::get<0>(first);
  if (ended.ok()) co_return Error(DaemonErrc::Supervision, "drovane-client run: session ended");
  co_return session_stop_error(ended.error());
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

boost::asio::awaitable<void> doctor_grace(runtime::Sleeper& sleeper,
                                          const std::atomic<std::int64_t>& last_read_steady_ms,
                                          std::int64_t stop_steady_ms) {
  for (;;) {
    co_await sleeper.sleep_for(kGraceCheckEvery);
    const std::int64_t now = doctor_server::steady_ms(sleeper.clock());
    const std::int64_t read = last_read_steady_ms.load();
    const std::int64_t since_stop = saturating_sub(now, stop_steady_ms);
    const std::int64_t since_read = saturating_sub(now, read);
    if (since_stop <= kGraceMaxMs && read != doctor_server::kNeverRead && since_read <= kGraceReadWindowMs) continue;
    co_return;
  }
}

}  // namespace vesk::daemon
