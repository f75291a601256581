#pragma once
// llm.model.infer: one non-streaming chat completion against a local model
// server. "ollama" posts to the Ollama daemon's /api/chat (text messages
// only); "mlx" posts to the vision-language server's /v1/chat/completions,
// content blocks passed through, so vision goes there. Every command builds
// its own HTTP client (300 s for the whole exchange, no redirect followed,
// http and https only) and looks the base address up afresh. The answer is
// read as it arrives, its needed members only, within a bound on its bytes
// and on its values; past either the command fails (retryable) saying so.
//
// Every object this handler writes (bodies, messages, result) has its
// members in ascending key order, those copied from the payload included.
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "host-agent/local-models/pick.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::local_models {

inline constexpr std::chrono::seconds kInferTimeout{300};

// A message's content: a text, or a list of blocks (the form that carries
// images), each kept as sent. A JSON text is tried first, then an array;
// anything else fails with "data did not match any variant of untagged enum
// InferContent".
struct InferContent {
  std::variant<std::string, json::Array> form;
  bool is_blocks() const { return std::holds_alternative<json::Array>(form); }
};
Result<void> read_infer_content(const json::Input& in, InferContent& out);
inline Result<void> json_read(const json::Input& in, InferContent& out) { return read_infer_content(in, out); }
void json_write(json::Writer& w, const InferContent& v);

struct InferMessage {
  std::string role;  // passed through; no set of roles is enforced
  InferContent content;
};
inline auto json_describe(json::Of<InferMessage>) {
  return json::record<InferMessage>("InferMessage", json::required("role", &InferMessage::role),
                                    json::required("content", &InferMessage::content));
}

struct InferPayload {
  std::string request_id;
  std::string runtime;  // "ollama" or "mlx"; others are refused after reading
  std::string model_id;
  std::vector<InferMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  // Null: not given. Sent to Ollama only, as "format".
  json::Value structured_output;
};
inline auto json_describe(json::Of<InferPayload>) {
  return json::record<InferPayload>("InferPayload", json::required("requestId", &InferPayload::request_id),
                                    json::required("runtime", &InferPayload::runtime),
                                    json::required("modelId", &InferPayload::model_id),
                                    json::required("messages", &InferPayload::messages),
                                    json::optional("maxTokens", &InferPayload::max_tokens),
                                    json::optional("temperature", &InferPayload::temperature),
                                    json::optional("structuredOutput", &InferPayload::structured_output));
}

// The payload from a command's payload value. The positional form must hold
// all seven values (an optional one may be null).
Result<InferPayload> read_infer_payload(const json::Value& payload);
// The messages array alone.
Result<std::vector<InferMessage>> read_infer_messages(const json::Value& messages);

// The text of Ollama's refusal of content blocks.
inline constexpr std::string_view kOllamaBlocksRefused =
    "ollama runtime does not accept image content blocks (route vision to an mlx model)";

// The request bodies. Ollama's fails (with kOllamaBlocksRefused) at the
// first message in block form.
Result<json::Value> ollama_chat_body(const InferPayload& payload);
json::Value mlx_chat_body(const InferPayload& payload);

// The most values an answer may hold: a real one has a few dozen. Its bytes
// are bounded by the HTTP client's limit (http::kDefaultMaxBodyBytes).
inline constexpr std::size_t kMaxAnswerValues = 64 * 1024;

// What a chat answer holds that the result takes, read as it arrives.
struct ChatAnswer {
  std::optional<std::string> content;  // the assistant text, when it is a text
  bool hit_length = false;             // the finish reason is "length"
  std::uint64_t input_tokens = 0;      // non-negative integers, else 0
  std::uint64_t output_tokens = 0;
  std::uint64_t duration_ns = 0;  // Ollama's total_duration; 0 when none
};

// Reads a chat answer of Ollama's shape (message.content, done_reason,
// prompt_eval_count, eval_count, total_duration) or of the vision-language
// server's (choices[0].message.content, choices[0].finish_reason,
// usage.prompt_tokens, usage.completion_tokens), keeping those members only.
class ChatReader final : public PickTarget {
 public:
  explicit ChatReader(bool ollama) : ollama_(ollama) {}
  const ChatAnswer& answer() const { return answer_; }

  std::size_t wanted_bytes(PathView path) override;
  void begin(PathView path, bool is_object, bool is_array) override;
  void scalar(PathView path, const Scalar& value) override;
  void end(PathView) override {}

 private:
  // Forgets what a member given again (or a value at `path`) replaces.
  void replaced(PathView path);

  bool ollama_;
  ChatAnswer answer_;
};

// A whole answer's text read as above; an error when it is no JSON or holds
// more than kMaxAnswerValues values.
Result<ChatAnswer> read_chat_answer(bool ollama, std::string_view text);

// The result of an answer, or the missing-content text. `measured_ms` is
// used where the server reports no duration.
Result<json::Value> ollama_chat_result(const InferPayload& payload, const ChatAnswer& answer,
                                       std::uint64_t measured_ms);
Result<json::Value> mlx_chat_result(const InferPayload& payload, const ChatAnswer& answer, std::uint64_t measured_ms);

// The whole command: success with {content, finishReason, id, model, usage};
// retryable for every transport, status and answer problem; terminal for an
// unreadable payload; refused (terminal, no result) for another runtime and
// for blocks sent to Ollama.
boost::asio::awaitable<handlers::HandlerOutput> llm_model_infer_run(const command::DeviceCommand& command,
                                                                    log::PeerLog log = {});

class LlmModelInferHandler final : public handlers::CommandHandler {
 public:
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return llm_model_infer_run(command, std::move(dispatch.log));
  }
};

}  // namespace vesk::local_models
