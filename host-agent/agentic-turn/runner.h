#pragma once
// One turn of the coding-agent tool: checks, start, output, limits, result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/sleep.h"
#include "client-core/handlers/handler.h"
#include "host-agent/agentic-turn/payload.h"
#include "host-agent/coding-agent/config.h"
#include "host-agent/console-interrupt/interrupt_channel.h"

namespace vesk::llm_agentic {

inline constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::llm_agentic";

// The tool's output is read through a byte budget while the tool runs: a
// burst of kOutputBurstBytes, then kOutputBytesPerInterval every
// kOutputInterval (512 KiB a second), reading resumed once
// kOutputBytesPerResume are back. A tool that writes faster than that
// blocks on its full pipe, so one that writes without end costs the agent a
// few percent of a core rather than all of it for the whole turn; a real
// turn writes far less. Once the tool has exited, what is left in its pipe
// is read at once (within the pipe's grace), so no record is lost to the
// pace. Every read is charged at least kOutputReadFloorBytes, however little
// it brought: a read costs the agent a wake-up and a few system calls
// whatever it brings, so a tool writing a byte at a time is read some 64
// times a second past the burst (each read taking all that waits), not once
// per byte.
inline constexpr std::int64_t kOutputBurstBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kOutputBytesPerInterval = 512;
inline constexpr std::chrono::milliseconds kOutputInterval{1};
inline constexpr std::int64_t kOutputBytesPerResume = std::int64_t{64} << 10;
inline constexpr std::int64_t kOutputReadFloorBytes = 8 * 1024;

struct TurnContext {
  const coding_agent::AgenticTurnConfig* config = nullptr;
  const console_interrupt::InterruptSender* interrupt = nullptr;
  // The environment the tool's is built from ("NAME=value"); nothing: the
  // agent's own.
  std::optional<std::vector<std::string>> environment;
  runtime::Sleeper* sleeper = nullptr;
};

// The tool's environment: `base` with NO_COLOR=1, without the
// variables that would make the tool think it runs inside an editor or a
// debugger, and with the coding-agent token when one is held.
std::vector<std::string> build_child_env(const std::vector<std::string>& base, const SharedSecretText& token);

// Carries out one admitted turn. Refusals are Denied; a tool that did not
// start or finished with "error" is Rejected with the result; else Completed.
boost::asio::awaitable<handlers::HandlerOutput> run_turn(const TurnContext& context, LlmAgenticTurnPayload payload,
                                                         std::string command_id);

}  // namespace vesk::llm_agentic
