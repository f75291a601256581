#include "host-agent/agentic-turn/payload.h"

namespace vesk::llm_agentic {
namespace {
constexpr std::size_t kFields = 11;
}

Result<LlmAgenticTurnPayload> read_payload(const json::Value& payload) {
  // The general reader lets trailing optional positions be left out; here
  // every position must be given, null standing for absent.
  if (const json::Array* a = payload.if_array(); a != nullptr && a->size() < kFields) {
    return json::Input(payload).invalid_length(a->size(), "struct LlmAgenticTurnPayload with 11 elements");
  }
  return json::read_value<LlmAgenticTurnPayload>(payload);
}

std::string payload_invalid_message(const Error& reading_error) {
  return "llm.agentic_turn payload invalid: " + reading_error.message();
}

}  // namespace vesk::llm_agentic
