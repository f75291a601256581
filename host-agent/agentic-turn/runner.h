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
#include "host-agent/coding-agent/output_pace.h"
#include "host-agent/console-interrupt/interrupt_channel.h"

namespace vesk::llm_agentic {

inline constexpr std::string_view kLogTarget = "vesk_drovane_host_agent_nq::llm_agentic";

// The tool's output is read at the coding tool's output pace while the
// tool runs (coding_agent::kOutputPace). Once the tool has exited, what is
// left in its pipe is read at once (within the pipe's grace), so no record
// is lost to the pace.
using coding_agent::kOutputBurstBytes;
using coding_agent::kOutputBytesPerInterval;
using coding_agent::kOutputBytesPerResume;
using coding_agent::kOutputInterval;
using coding_agent::kOutputReadFloorBytes;

struct TurnContext {
  const coding_agent::AgenticTurnConfig* config = nullptr;
  const console_interrupt::InterruptSender* interrupt = nullptr;
  // The environment the tool's is built from ("NAME=value"); nothing:
  // coding_agent::tool_environment(), never the agent's own.
  std::optional<std::vector<std::string>> environment;
  runtime::Sleeper* sleeper = nullptr;
  // The log of whoever sent the turn: every line the turn causes is
  // written through it (none: the agent's own lines).
  log::PeerLog log;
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
