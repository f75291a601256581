#pragma once
// The payload of an "llm.agentic_turn" command: one turn of the coding-agent
// tool. Nothing here is trusted; the turn checks every path and grant
// against the settings before anything runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::llm_agentic {

struct LlmAgenticTurnPayload {
  std::string request_id;
  std::string project_id;
  std::string model;
  std::optional<std::string> system_prompt;
  std::string user_message;
  std::optional<std::uint32_t> max_turns;
  std::optional<double> max_budget_usd;
  std::optional<std::string> allowed_tools;
  std::optional<std::string> permission_mode;
  std::optional<std::vector<std::string>> additional_allowed_dirs;
  json::Value structured_output;  // read, never used
};

inline auto json_describe(json::Of<LlmAgenticTurnPayload>) {
  using P = LlmAgenticTurnPayload;
  return json::record<P>("LlmAgenticTurnPayload", json::required("requestId", &P::request_id),
                         json::required("projectId", &P::project_id), json::required("model", &P::model),
                         json::optional("systemPrompt", &P::system_prompt),
                         json::required("userMessage", &P::user_message),
                         json::optional("maxTurns", &P::max_turns),
                         json::optional("maxBudgetUsd", &P::max_budget_usd),
                         json::optional("allowedTools", &P::allowed_tools),
                         json::optional("permissionMode", &P::permission_mode),
                         json::optional("additionalAllowedDirs", &P::additional_allowed_dirs),
                         json::optional("structuredOutput", &P::structured_output));
}

// Reads the payload from a copy of the command's payload: an object by key,
// or an array holding all eleven values in order (nulls for the absent
// ones). The error's message is the reader's text.
Result<LlmAgenticTurnPayload> read_payload(const json::Value& payload);

// The message a command ends with when its payload cannot be read.
std::string payload_invalid_message(const Error& reading_error);

}  // namespace vesk::llm_agentic
