#pragma once
// agent.restart: the agent has no restart logic of its own. It writes a
// fresh nonce beside the health file, answers with it, its process id and a
// host snapshot, then ends with status 0 so that the service host (the
// systemd unit, Restart=always) starts it again. The exit waits at least
// kExitDelay and, beyond that, for the answer's post, up to kExitWaitCap.
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error/result.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/sleep.h"
#include "base/secret/random.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/handlers/outcome_posted.h"
#include "json/core/value.h"
#include "platform/fs/held_folder.h"

namespace vesk::maintenance {

inline constexpr std::chrono::milliseconds kExitDelay{500};
// The longest an exit waits for its command's answer to be posted.
inline constexpr std::chrono::milliseconds kExitWaitCap{10000};

// Fills the buffer from the system's random source; false when it failed.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// Ends the process at once (no destructors, no orderly stop).
using ExitProcess = std::function<void()>;
void exit_process_now();

// 32 lower-case hex characters of 16 random bytes; when the random source
// fails, the bytes of `now_ns` (nanoseconds since the epoch, 0 before it) as
// a 128-bit little-endian number.
std::string restart_nonce(const RandomFill& random, std::int64_t now_ns);

// The nonce's file name in the folder of the health file.
inline constexpr std::string_view kRestartNonceName = "restart-nonce.txt";

// Writes the nonce as kRestartNonceName in the held `folder` (the health
// file's): a private file of its own, flushed to the disk and renamed over
// the name, so a link, a named pipe or another file put at the name is
// replaced, never written through or waited on.
Result<void> write_restart_nonce(const platform::fs::HeldFolder& folder, const std::string& nonce);

// Sleeps kExitDelay; then, with a receiver, waits until it fires or until
// kExitWaitCap has passed since the start; logs `farewell` (nothing when
// empty) and ends the process.
boost::asio::awaitable<void> exit_after_report(runtime::Sleeper& sleeper,
                                               std::optional<runtime::OneshotReceiver<bool>> posted,
                                               ExitProcess exit_process, std::string farewell);

struct RestartContext {
  // The health file's folder, held since the start, where the nonce is
  // written; absent: nothing is written.
  std::optional<platform::fs::HeldFolder> nonce_folder;
  RandomFill random = system_random;
  std::function<json::Value()> system_info;
  // Null: the exit waits only kExitDelay.
  handlers::SharedOutcomePosted outcome_posted;
  // Must outlive the exit task.
  runtime::Sleeper* sleeper = nullptr;
  ExitProcess exit_process = exit_process_now;
};

// Always a success: {code, outcome, result: {exitInMs, pidBefore,
// restartNonce, systemInfoBefore}, retry}. Starts the exit task on the
// caller's executor.
boost::asio::awaitable<handlers::HandlerOutput> agent_restart_run(const RestartContext& context,
                                                                  const command::DeviceCommand& command,
                                                                  log::PeerLog log = {});

class AgentRestartHandler final : public handlers::CommandHandler {
 public:
  explicit AgentRestartHandler(RestartContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return agent_restart_run(context_, command, std::move(dispatch.log));
  }

 private:
  RestartContext context_;
};

}  // namespace vesk::maintenance
