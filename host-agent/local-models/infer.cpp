/*
 * Runs one chat completion from payload to result. llm_model_infer_run reads the payload, chooses
 * the runtime, builds that runtime's body and hands it to exchange, which posts it and lets a
 * ChatReader collect the needed members while the answer streams in. The resulting ChatAnswer then
 * goes to the runtime's result function, which fails when there is no assistant text. Client,
 * reader and answer belong to a single command, so commands share nothing here but constants.
 */
#include "host-agent/local-models/infer.h"

#include <chrono>
#include <utility>

#include "base/log/log.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/local-models/endpoints.h"
#include "host-agent/local-models/exchange.h"
#include "host-agent/local-models/log_target.h"
#include "json/core/writer.h"

namespace vesk::local_models {
namespace {

// The choice is tested as "Ollama or else" in texts_of, exchange and llm_model_infer_run, so a
// third runtime added here would be treated as Mlx until each of those places handles it.
enum class Runtime { Ollama, Mlx };

// The words of each runtime in texts, logs and URLs.
struct RuntimeTexts {
  std::string_view server;     // "<server> request failed: ..."
  std::string_view path;       // appended to the base address
  std::string_view transient;  // log text of an exchange failure
  std::string_view bad_answer; // log text of a missing assistant text
  std::string_view ok;         // log text of a success
};

constexpr RuntimeTexts kOllamaTexts{"ollama", "/api/chat", "llm.model.infer transient error (retryable): ",
                                    "llm.model.infer empty/bad response (retryable): ", "llm.model.infer ok"};
constexpr RuntimeTexts kMlxTexts{"mlx-vlm", "/v1/chat/completions",
                                 "llm.model.infer (mlx) transient error (retryable): ",
                                 "llm.model.infer (mlx) empty/bad response (retryable): ", "llm.model.infer (mlx) ok"};

const RuntimeTexts& texts_of(Runtime r) { return r == Runtime::Ollama ? kOllamaTexts : kMlxTexts; }


// The finish reason has two values only: whatever is not "length", an absent reason included, is
// reported as "stop".
json::Value result_json(const InferPayload& payload, std::string content, bool hit_length, std::uint64_t input_tokens,
                        std::uint64_t output_tokens, std::uint64_t duration_ms) {
  json::Object usage;
  usage.set("durationMs", duration_ms);
  usage.set("inputTokens", input_tokens);
  usage.set("outputTokens", output_tokens);
  json::Object result;
  result.set("content", std::move(content));
  result.set("finishReason", hit_length ? "length" : "stop");
  result.set("id", payload.request_id);
  result.set("model", payload.model_id);
  result.set("usage", std::move(usage));
  return result;
}

json::Value temperature_value(double t) {
  // A temperature read from JSON text is always finite.
  auto v = json::Value::from_double(t);
  // Should the conversion fail all the same, an empty json::Value is sent and the command goes on.
  return v.ok() ? std::move(v).value() : json::Value();
}

// The exchange of one runtime: client, base address, POST, status, the
// answer read.
boost::asio::awaitable<Result<ChatAnswer>> exchange(Runtime runtime, std::string body) {
  const RuntimeTexts& t = texts_of(runtime);
  auto client = model_server_client(std::chrono::duration_cast<std::chrono::milliseconds>(kInferTimeout));
  if (!client.ok()) co_return std::move(client).error();
  std::string base;
  // Only the Ollama address can be refused, and the refusal returns before anything is posted.
  if (runtime == Runtime::Ollama) {
    auto found = ollama_base_url();
    if (!found.ok()) co_return std::move(found).error();
    base = std::move(found).value();
  } else {
    base = mlx_base_url();
  }
  // The reader is filled by reference during the await, so it must live in this frame. The answer
  // is copied out at the end, before the reader goes away.
  ChatReader reader(runtime == Runtime::Ollama);
  auto posting = post_and_pick(*client, t.server, base + std::string(t.path), std::move(body), reader,
                               AnswerBounds{http::kDefaultMaxBodyBytes, kMaxAnswerValues});
  Result<void> posted = co_await std::move(posting);
  if (!posted.ok()) co_return std::move(posted).error();
  co_return reader.answer();
}

// The steady clock is not moved by changes to the system time, so the difference is never negative
// and the cast to unsigned holds. Fractions are cut: 1999 microseconds give 1 ms.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// Only the outer form is checked. The blocks of an array are not inspected, and an empty array is
// accepted as well.
Result<void> read_infer_content(const json::Input& in, InferContent& out) {
  const json::Value& v = in.value();
  if (v.is_string()) {
    out.form = v.as_string();
  } else if (v.is_array()) {
    out.form = v.as_array();
  } else {
    return in.custom("data did not match any variant of untagged enum InferContent");
  }
  return ok();
}

void json_write(json::Writer& w, const InferContent& v) {
  if (const auto* text = std::get_if<std::string>(&v.form)) {
    w.string(*text);
  } else {
    w.value(json::Value(std::get<json::Array>(v.form)));
  }
}

Result<InferPayload> read_infer_payload(const json::Value& payload) {
  // Every position of the array form is needed, the optional ones too.
  constexpr std::size_t kFields = 7;
  // Six values are refused here even though the seventh, structuredOutput, may be omitted in the
  // object form. Objects and longer arrays go on to the record reader. kFields and the number in
  // the text must follow the members that json_describe lists for InferPayload.
  if (payload.is_array() && payload.as_array().size() < kFields) {
    return Error(json::JsonErrc::InvalidLength, json::invalid_length_text(payload.as_array().size(),
                                                                           "struct InferPayload with 7 elements"));
  }
  return json::read_value<InferPayload>(payload);
}

Result<std::vector<InferMessage>> read_infer_messages(const json::Value& messages) {
  return json::read_value<std::vector<InferMessage>>(messages);
}

Result<json::Value> ollama_chat_body(const InferPayload& payload) {
  json::Array messages;
  for (const InferMessage& m : payload.messages) {
    // This check also protects the next statement: std::get<std::string> throws when the content
    // holds an array.
    if (m.content.is_blocks()) return Error(LocalModelsErrc::Unsupported, std::string(kOllamaBlocksRefused));
    messages.push_back(json::Object{{"content", std::get<std::string>(m.content.form)}, {"role", m.role}});
  }
  json::Object body;
  body.set("messages", std::move(messages));
  body.set("model", payload.model_id);
  body.set("stream", false);
  // The options object is written only when it has a member. The tests ask whether a value was
  // given, not whether it is non-zero, so a max_tokens of 0 is still sent as num_predict 0.
  if (payload.temperature || payload.max_tokens) {
    json::Object options;
    if (payload.max_tokens) options.set("num_predict", *payload.max_tokens);
    if (payload.temperature) options.set("temperature", temperature_value(*payload.temperature));
    body.set("options", std::move(options));
  }
  if (!payload.structured_output.is_null()) body.set("format", payload.structured_output);
  return json::Value(std::move(body));
}

json::Value mlx_chat_body(const InferPayload& payload) {
  json::Array messages;
  for (const InferMessage& m : payload.messages) {
    // Both branches are wrapped in json::Value because the conditional needs one common type. The
    // content is copied, since the payload is const and still used for the result.
    json::Value content = m.content.is_blocks() ? json::Value(std::get<json::Array>(m.content.form))
                                                : json::Value(std::get<std::string>(m.content.form));
    messages.push_back(json::Object{{"content", std::move(content)}, {"role", m.role}});
  }
  json::Object body;
  body.set("messages", std::move(messages));
  body.set("model", payload.model_id);
  body.set("stream", false);
  if (payload.max_tokens) body.set("max_tokens", *payload.max_tokens);
  if (payload.temperature) body.set("temperature", temperature_value(*payload.temperature));
  return body;
}

// Content may be as long as the whole body that exchange allows, so this limit does not cut a text
// that fits the body. Sixteen bytes are enough for "length", the one reason scalar compares with;
// its test of value.whole keeps a shortened text from matching. Zero is returned for every other
// path.
std::size_t ChatReader::wanted_bytes(PathView path) {
  if (ollama_) {
    if (path_is(path, {"message", "content"})) return http::kDefaultMaxBodyBytes;
    if (path_is(path, {"done_reason"})) return 16;
  } else {
    if (path_is(path, {"choices", "0", "message", "content"})) return http::kDefaultMaxBodyBytes;
    if (path_is(path, {"choices", "0", "finish_reason"})) return 16;
  }
  return 0;
}

// Makes the last of several equal members win, even when it has another type. For
// {"message":{"content":"a"},"message":null} the first member stores "a", then the null at
// "message" clears it, and the result function reports missing content instead of using the stale
// text.
void ChatReader::replaced(PathView path) {
  if (ollama_) {
    if (path_is(path, {"message"}) || path_is(path, {"message", "content"})) answer_.content.reset();
    if (path_is(path, {"done_reason"})) answer_.hit_length = false;
    if (path_is(path, {"prompt_eval_count"})) answer_.input_tokens = 0;
    if (path_is(path, {"eval_count"})) answer_.output_tokens = 0;
    if (path_is(path, {"total_duration"})) answer_.duration_ns = 0;
    return;
  }
  // A new first choice replaces both its text and its finish reason. The token counts stay,
  // because usage lies outside choices.
  if (path_is(path, {"choices"}) || path_is(path, {"choices", "0"})) {
    answer_.content.reset();
    answer_.hit_length = false;
  }
  // The finish reason is a sibling of message, so replacing the message leaves it alone.
  if (path_is(path, {"choices", "0", "message"}) || path_is(path, {"choices", "0", "message", "content"})) {
    answer_.content.reset();
  }
  if (path_is(path, {"choices", "0", "finish_reason"})) answer_.hit_length = false;
  if (path_is(path, {"usage"})) answer_.input_tokens = answer_.output_tokens = 0;
  if (path_is(path, {"usage", "prompt_tokens"})) answer_.input_tokens = 0;
  if (path_is(path, {"usage", "completion_tokens"})) answer_.output_tokens = 0;
}

// Content that is an object or an array stores nothing: an earlier text is forgotten here, and its
// inner values have longer paths that scalar does not match.
void ChatReader::begin(PathView path, bool, bool) { replaced(path); }

void ChatReader::scalar(PathView path, const Scalar& value) {
  // Clearing comes first, so a value of the wrong kind leaves the default behind: a null content
  // means no content, and a count of -1 or 12.5 is kept as 0.
  replaced(path);
  const bool text = value.kind == Scalar::Kind::String;
  const bool count = value.kind == Scalar::Kind::Unsigned;
  if (ollama_) {
    // An empty text is still stored. The result functions test only whether content is present, so
    // "" makes a completed result.
    if (text && path_is(path, {"message", "content"})) answer_.content = std::string(value.text);
    if (text && path_is(path, {"done_reason"})) answer_.hit_length = value.whole && value.text == "length";
    if (count && path_is(path, {"prompt_eval_count"})) answer_.input_tokens = value.unsigned_value;
    if (count && path_is(path, {"eval_count"})) answer_.output_tokens = value.unsigned_value;
    if (count && path_is(path, {"total_duration"})) answer_.duration_ns = value.unsigned_value;
    return;
  }
  if (text && path_is(path, {"choices", "0", "message", "content"})) answer_.content = std::string(value.text);
  if (text && path_is(path, {"choices", "0", "finish_reason"})) {
    answer_.hit_length = value.whole && value.text == "length";
  }
  if (count && path_is(path, {"usage", "prompt_tokens"})) answer_.input_tokens = value.unsigned_value;
  if (count && path_is(path, {"usage", "completion_tokens"})) answer_.output_tokens = value.unsigned_value;
}

// Takes the text in one piece through the same reader and value bound that exchange uses, but sets
// no bound on bytes.
Result<ChatAnswer> read_chat_answer(bool ollama, std::string_view text) {
  ChatReader reader(ollama);
  StreamPicker picker(reader, kMaxAnswerValues);
  VESK_TRY(picker.feed(text));
  VESK_TRY(picker.finish());
  return reader.answer();
}

Result<json::Value> ollama_chat_result(const InferPayload& payload, const ChatAnswer& answer,
                                       std::uint64_t measured_ms) {
  if (!answer.content) return Error(LocalModelsErrc::BadAnswer, "ollama response missing message.content");
  // Nanoseconds become whole milliseconds: 2500000000 gives 2500. The measured time steps in only
  // for a reported 0, so 900000 ns gives 0 ms and not the measured value.
  const std::uint64_t duration = answer.duration_ns != 0 ? answer.duration_ns / 1000000 : measured_ms;
  return result_json(payload, *answer.content, answer.hit_length, answer.input_tokens, answer.output_tokens,
                     duration);
}

// Uses the measured time alone, as ChatReader fills duration_ns only for Ollama's shape.
Result<json::Value> mlx_chat_result(const InferPayload& payload, const ChatAnswer& answer, std::uint64_t measured_ms) {
  if (!answer.content) {
    return Error(LocalModelsErrc::BadAnswer, "mlx-vlm response missing choices[0].message.content");
  }
  return result_json(payload, *answer.content, answer.hit_length, answer.input_tokens, answer.output_tokens,
                     measured_ms);
}

// The command is held by reference and its id is read after the exchange, so the caller must keep
// it alive until the coroutine ends. Both Denied outcomes are returned before any exchange begins.
boost::asio::awaitable<handlers::HandlerOutput> llm_model_infer_run(const command::DeviceCommand& command,
                                                                    log::PeerLog log) {
  // The payload.
  Result<InferPayload> read = read_infer_payload(command.payload);
  if (!read.ok()) co_return handlers::Invalid{"llm.model.infer payload invalid: " + read.error().message()};
  // This refers into `read`, which stays in the coroutine frame and therefore remains valid across
  // the await below.
  const InferPayload& payload = *read;

  // The runtime.
  Runtime runtime;
  if (payload.runtime == "ollama") {
    runtime = Runtime::Ollama;
  } else if (payload.runtime == "mlx") {
    runtime = Runtime::Mlx;
  } else {
    std::string message = "infer not yet supported for runtime '" + payload.runtime + "'";
    log.warn(kLogTarget, "llm.model.infer rejected: " + message,
             {{"command_id", vesk::command::logged_id(command.id)}, {"runtime", payload.runtime}});
    co_return handlers::Denied{std::move(message)};
  }
  const RuntimeTexts& t = texts_of(runtime);

  // The start instant and the body.
  const auto started = std::chrono::steady_clock::now();
  json::Value body;
  if (runtime == Runtime::Ollama) {
    Result<json::Value> built = ollama_chat_body(payload);
    if (!built.ok()) {
      log.warn(kLogTarget, "llm.model.infer (ollama) rejected: " + built.error().message(),
               {{"command_id", vesk::command::logged_id(command.id)}, {"model", payload.model_id}});
      co_return handlers::Denied{built.error().message()};
    }
    body = std::move(built).value();
  } else {
    body = mlx_chat_body(payload);
  }

  // The exchange.
  auto exchanging = exchange(runtime, json::write_compact(body));
  Result<ChatAnswer> answer = co_await std::move(exchanging);
  if (!answer.ok()) {
    log.warn(kLogTarget, std::string(t.transient) + answer.error().message(),
             {{"command_id", vesk::command::logged_id(command.id)}, {"model", payload.model_id}});
    // The log line carries the runtime's prefix, the output only the bare error text. A refused
    // OLLAMA_HOST arrives here too, since exchange looks the address up, and so ends as Failed,
    // not as Denied.
    co_return handlers::Failed{answer.error().message()};
  }

  // The result.
  const std::uint64_t measured = elapsed_ms(started);
  Result<json::Value> result = runtime == Runtime::Ollama ? ollama_chat_result(payload, *answer, measured)
                                                          : mlx_chat_result(payload, *answer, measured);
  if (!result.ok()) {
    log.warn(kLogTarget, std::string(t.bad_answer) + result.error().message(),
             {{"command_id", vesk::command::logged_id(command.id)}, {"model", payload.model_id}});
    co_return handlers::Failed{result.error().message()};
  }

  log.info(kLogTarget, t.ok, {{"command_id", vesk::command::logged_id(command.id)}, {"model", payload.model_id}});
  co_return handlers::Completed{std::move(result).value()};
}

}  // namespace vesk::local_models
