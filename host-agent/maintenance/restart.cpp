/*
 * Carries out agent.restart and ends the process shortly after answering. The handler reads the
 * payload, makes a nonce, tries to write it to the held folder, and starts a detached task on its
 * own executor before it returns the answer. That task sleeps, waits a bounded time for the answer
 * to be posted, logs a farewell and calls the exit function. A failed write does not stop the
 * restart; it only changes the code and outcome reported.
 */
#include "host-agent/maintenance/restart.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/maintenance/log_target.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
using handlers::HandlerOutput;

enum class RestartErrc { Io };
constexpr std::string_view error_domain(RestartErrc) { return "restart"; }

struct RestartPayload {
  std::optional<std::string> reason;
};
auto json_describe(json::Of<RestartPayload>) {
  return json::record<RestartPayload>("AgentRestartPayload", json::optional("reason", &RestartPayload::reason));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The flush has to come first: _exit runs neither atexit handlers nor destructors that could still
// write out pending log lines.
void exit_process_now() {
  log::flush();
  ::_exit(0);
}

std::string restart_nonce(const RandomFill& random, std::int64_t now) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) {
    // A failed fill may have written part of the buffer, so it is cleared before the clock takes
    // its place.
    bytes.fill(0);
    // The upper 64 bits of a 128-bit time in nanoseconds stay 0 for a
    // non-negative 64-bit count.
    const std::uint64_t ns = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // Lowest byte first: for now = 258 (0x0102), bytes[0] is 0x02 and bytes[1] is 0x01, so the
    // text is 0201 followed by 28 zeros.
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  return hex_encode(bytes);
}

Result<void> write_restart_nonce(const platform::fs::HeldFolder& folder, const std::string& nonce) {
  platform::fs::ReplaceOptions options;
  options.temp_prefix = std::string(kRestartNonceName) + ".tmp";
  options.durable = true;
  options.mode = 0600;
  // Left for whoever restarts the agent: no reader of the agent's.
  Result<void> written =
      folder.replace(std::string(kRestartNonceName), nonce, platform::fs::ReaderBound::none(), options);
  // A failed flush of the folder comes after the rename: the nonce is there.
  if (written.ok() || written.error().is(platform::fs::FsErrc::SyncFolder)) return ok();
  return Error(RestartErrc::Io, written.error().message());
}

// The receiver, exit function and farewell are taken by value, so they live on in the coroutine's
// frame after the caller has returned; the sleeper is only referred to.
asio::awaitable<void> exit_after_report(runtime::Sleeper& sleeper, std::optional<runtime::OneshotReceiver<bool>> posted,
                                        ExitProcess exit_process, std::string farewell) {
  co_await sleeper.sleep_for(kExitDelay);
  // kExitDelay has already passed, so this wait gets the rest of the cap: 10000 - 500 = 9500 ms.
  if (posted) {
    // Whichever comes first: the post of this command's answer, or the cap.
    auto waiting = runtime::first_of(posted->receive(), runtime::until_passed(sleeper, kExitWaitCap - kExitDelay));
    co_await std::move(waiting);
  }
  if (!farewell.empty()) log::info(kLogTarget, farewell);
  exit_process();
}

asio::awaitable<HandlerOutput> agent_restart_run(const RestartContext& context, const command::DeviceCommand& command,
                                                 log::PeerLog log) {
  // Read leniently: an unreadable payload only means no reason.
  Result<RestartPayload> read = json::read_value<RestartPayload>(command.payload);
  const std::optional<std::string> reason = read.ok() ? read->reason : std::nullopt;

  const std::string nonce = restart_nonce(context.random, now_ns());
  // Stays false, without the warning below, when the context has no folder; the answer is then as
  // uncertain as after a failed write.
  bool persisted = false;
  if (context.nonce_folder) {
    Result<void> written = write_restart_nonce(*context.nonce_folder, nonce);
    persisted = written.ok();
    if (!persisted) {
      log.warn(kLogTarget, "failed to persist restart nonce; the restart will be UNCONFIRMABLE",
               {{"error", written.error().message()}});
    }
  }
  log.info(kLogTarget, "agent.restart requested",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"reason", reason.value_or("")},
            {"nonce", nonce},
            {"persisted", persisted}});

  json::Value info = context.system_info ? context.system_info() : json::Value(json::Object{});
  const auto pid = static_cast<std::int64_t>(::getpid());

  std::optional<runtime::OneshotReceiver<bool>> posted;
  // Armed before the answer is returned, so the receiver is in place before that answer can be
  // posted.
  if (context.outcome_posted) posted.emplace(context.outcome_posted->arm(command.id));
  auto executor = co_await asio::this_coro::executor;
  // Nothing awaits the task, so the answer can be returned while it sleeps. The sleeper is
  // dereferenced here and has to be set, as the context's default is null.
  asio::co_spawn(executor, exit_after_report(*context.sleeper, std::move(posted), context.exit_process,
                                                   "exiting process for service-manager respawn"),
                 asio::detached);

  json::Object result;
  // The shortest delay, 500 ms; waiting for the answer's post can stretch the real one towards
  // kExitWaitCap.
  result.push_back("exitInMs", static_cast<std::int64_t>(kExitDelay.count()));
  result.push_back("pidBefore", pid);
  result.push_back("restartNonce", nonce);
  result.push_back("systemInfoBefore", std::move(info));
  json::Object out;
  out.push_back("code", persisted ? "agent.restart.scheduled" : "agent.restart.unconfirmable");
  out.push_back("outcome", persisted ? "deferred" : "uncertain");
  out.push_back("result", std::move(result));
  out.push_back("retry", "none");
  co_return handlers::Completed{json::Value(std::move(out))};
}

}  // namespace vesk::maintenance
