// llm.model.infer against the loopback stand-in of both servers: the bodies
// that go out, the results and every failure outcome.
#include "host-agent/local-models/infer.h"

#include <gtest/gtest.h>

#include "host-agent/local-models/tests/local_model_test_support.h"
#include "json/core/writer.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/log_capture.h"

namespace vesk::local_models {
namespace {

using testing::command_with;
using testing::message_of;
using testing::result_text;
using vesk::testing::FakeModelServer;
using vesk::testing::FakeReply;
using vesk::testing::ModelRoute;
using vesk::testing::ScopedEnv;

class InferTest : public ::testing::Test {
 protected:
  handlers::HandlerOutput infer(std::string_view payload) {
    command_ = command_with(payload);
    return vesk::testing::run_async(llm_model_infer_run(command_));
  }
  std::string last_body(ModelRoute route) {
    auto sent = server_.requests(route);
    return sent.empty() ? std::string() : sent.back().body;
  }

  testing::NoProxies no_proxies_;
  FakeModelServer server_;
  ScopedEnv ollama_{"OLLAMA_HOST", server_.base_url()};
  ScopedEnv mlx_{"VESK_MLX_VLM_BASE_URL", server_.base_url()};
  vesk::testing::LogCapture logs_;
  command::DeviceCommand command_;
};

constexpr std::string_view kOllamaAnswer =
    R"({"message":{"role":"assistant","content":" hi "},"done_reason":"length","prompt_eval_count":7,)"
    R"("eval_count":3,"total_duration":2500000})";

TEST_F(InferTest, OllamaBodiesCarryOptionsAndFormatOnlyWhenGiven) {
  struct Case {
    const char* extra;  // members added to the payload
    const char* body;   // the body the server got
  } cases[] = {
      {"", R"({"messages":[{"content":"hello","role":"user"}],"model":"m","stream":false})"},
      {R"(,"temperature":null,"maxTokens":null,"structuredOutput":null)",
       R"({"messages":[{"content":"hello","role":"user"}],"model":"m","stream":false})"},
      {R"(,"maxTokens":0)",
       R"({"messages":[{"content":"hello","role":"user"}],"model":"m","options":{"num_predict":0},"stream":false})"},
      {R"(,"temperature":1,"maxTokens":64)",
       R"({"messages":[{"content":"hello","role":"user"}],"model":"m","options":{"num_predict":64,"temperature":1.0},"stream":false})"},
      {R"(,"structuredOutput":false)",
       R"({"format":false,"messages":[{"content":"hello","role":"user"}],"model":"m","stream":false})"},
      // A copied schema is written with its members sorted, at every level.
      {R"(,"structuredOutput":{"type":"object","properties":{"b":{"type":"string"},"a":{"type":"number"}}})",
       R"({"format":{"properties":{"a":{"type":"number"},"b":{"type":"string"}},"type":"object"},)"
       R"("messages":[{"content":"hello","role":"user"}],"model":"m","stream":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string payload = std::string(R"({"requestId":"r1","runtime":"ollama","modelId":"m",)") +
                                R"("messages":[{"role":"user","content":"hello"}])" + c.extra + "}";
    auto out = infer(payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out)) << message_of(out);
    EXPECT_EQ(last_body(ModelRoute::Chat), c.body);
    const auto sent = server_.requests(ModelRoute::Chat);
    EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
    EXPECT_EQ(sent.back().header("Authorization"), std::nullopt);
  }
}

TEST_F(InferTest, MlxBodyCopiesBlocksSortedAndLeavesTheFormatOut) {
  server_.serve(ModelRoute::Completions,
                FakeReply::json(200, R"({"choices":[{"message":{"content":"a cat"},"finish_reason":"stop"}],)"
                                     R"("usage":{"prompt_tokens":11,"completion_tokens":2}})"));
  auto out = infer(
      R"({"requestId":"r2","runtime":"mlx","modelId":"qwen-vl","maxTokens":5,"temperature":0.5,"structuredOutput":"json",)"
      R"("messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x","detail":"low"}},{"type":"text","text":"what?"}]}]})");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out)) << message_of(out);
  EXPECT_EQ(last_body(ModelRoute::Completions),
            R"({"max_tokens":5,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":[{"image_url":{"detail":"low","url":"data:x"},"type":"image_url"},{"text":"what?","type":"text"}],)"
            R"("role":"user"}],"model":"qwen-vl","stream":false,"temperature":0.5})");
  const std::string result = result_text(out);
  EXPECT_EQ(result.rfind(R"({"content":"a cat","finishReason":"stop","id":"r2","model":"qwen-vl","usage":{"durationMs":)", 0),
            0u)
      << result;
  EXPECT_NE(result.find(R"("inputTokens":11,"outputTokens":2})"), std::string::npos) << result;
  EXPECT_EQ(logs_.count("llm.model.infer (mlx) ok"), 1);
}

TEST_F(InferTest, OllamaResultTakesTheServersFigures) {
  server_.serve(ModelRoute::Chat, FakeReply::json(200, std::string(kOllamaAnswer)));
  auto out = infer(R"({"requestId":"r1","runtime":"ollama","modelId":"m","messages":[]})");
  EXPECT_EQ(result_text(out),
            R"({"content":" hi ","finishReason":"length","id":"r1","model":"m",)"
            R"("usage":{"durationMs":2,"inputTokens":7,"outputTokens":3}})");
  EXPECT_EQ(last_body(ModelRoute::Chat), R"({"messages":[],"model":"m","stream":false})");
  EXPECT_EQ(logs_.count("llm.model.infer ok command_id=cmd-1 model=m"), 1) << logs_.text();

  // Counts of the wrong kind are 0; an empty text is a success.
  server_.serve(ModelRoute::Chat, FakeReply::json(200, R"({"message":{"content":""},"done_reason":"stop",)"
                                                       R"("prompt_eval_count":-1,"eval_count":2.5,"total_duration":0})"));
  out = infer(R"({"requestId":"r1","runtime":"ollama","modelId":"m","messages":[]})");
  const std::string result = result_text(out);
  EXPECT_EQ(result.rfind(R"({"content":"","finishReason":"stop","id":"r1","model":"m","usage":{"durationMs":)", 0), 0u);
  EXPECT_NE(result.find(R"("inputTokens":0,"outputTokens":0})"), std::string::npos) << result;
}

TEST_F(InferTest, ServerProblemsAreRetryableWithTheirTexts) {
  const std::string ollama_payload = R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[]})";
  const std::string mlx_payload = R"({"requestId":"r","runtime":"mlx","modelId":"m","messages":[]})";
  server_.server().route("POST", "/elsewhere", FakeReply::json(200, std::string(kOllamaAnswer)));
  struct Case {
    ModelRoute route;
    FakeReply reply;
    std::string payload;
    std::string message;  // exact, or the beginning when it ends in "…"
    const char* log;
  } cases[] = {
      {ModelRoute::Chat, FakeReply::with_status(503, "busy"), ollama_payload, "ollama returned HTTP 503",
       "llm.model.infer transient error (retryable): ollama returned HTTP 503"},
      {ModelRoute::Chat, FakeReply::with_status(400, R"({"error":"bad"})"), ollama_payload,
       "ollama returned HTTP 400", "llm.model.infer transient error (retryable): "},
      // A redirect is answered as it came; the other place is never asked.
      {ModelRoute::Chat, FakeReply::with_status(302).header("Location", server_.base_url() + "/elsewhere"),
       ollama_payload, "ollama returned HTTP 302", "llm.model.infer transient error (retryable): "},
      {ModelRoute::Chat, FakeReply::with_status(200, "<html>hi</html>").header("Content-Type", "text/html"),
       ollama_payload, "ollama response not JSON: …", "llm.model.infer transient error (retryable): "},
      {ModelRoute::Chat, FakeReply::json(200, R"({"message":{"content":null}})"), ollama_payload,
       "ollama response missing message.content",
       "llm.model.infer empty/bad response (retryable): ollama response missing message.content"},
      {ModelRoute::Chat, FakeReply::close(), ollama_payload, "ollama request failed: …",
       "llm.model.infer transient error (retryable): ollama request failed: "},
      {ModelRoute::Completions, FakeReply::json(200, R"({"choices":[]})"), mlx_payload,
       "mlx-vlm response missing choices[0].message.content",
       "llm.model.infer (mlx) empty/bad response (retryable): mlx-vlm response missing choices[0].message.content"},
      {ModelRoute::Completions, FakeReply::json(200, R"({"choices":[{"message":{"content":null}}]})"), mlx_payload,
       "mlx-vlm response missing choices[0].message.content", "llm.model.infer (mlx) empty/bad response"},
      {ModelRoute::Completions, FakeReply::with_status(500), mlx_payload, "mlx-vlm returned HTTP 500",
       "llm.model.infer (mlx) transient error (retryable): mlx-vlm returned HTTP 500"},
      {ModelRoute::Completions, FakeReply::with_status(200, "not json"), mlx_payload, "mlx-vlm response not JSON: …",
       "llm.model.infer (mlx) transient error (retryable): mlx-vlm response not JSON: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    logs_.clear();
    server_.serve(c.route, std::move(c.reply));
    auto out = infer(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Failed>(out)) << message_of(out);
    const std::string message = message_of(out);
    if (c.message.ends_with("…")) {
      const std::string prefix = c.message.substr(0, c.message.size() - std::string_view("…").size());
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
      EXPECT_GT(message.size(), prefix.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(logs_.count(c.log), 1) << logs_.text();
    EXPECT_EQ(logs_.count("command_id=cmd-1 model=m"), 1) << logs_.text();
  }
  EXPECT_TRUE(server_.server().requests_to("POST", "/elsewhere").empty());
}

// An answer is read within a bound on its values as well as its bytes: an
// answer of small numbers, which would cost far more to hold than its text,
// fails as one past the bound, saying so, as does one longer than the limit.
TEST_F(InferTest, AnAnswerPastItsBoundsIsARetryableFailureSayingSo) {
  std::string numbers = R"({"message":{"content":"hi"},"pad":[)";
  for (std::size_t i = 0; i < 1'000'000; ++i) numbers += i == 0 ? "1" : ",1";
  numbers += "]}";
  const std::string ollama_payload = R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[]})";
  const std::string mlx_payload = R"({"requestId":"r","runtime":"mlx","modelId":"m","messages":[]})";
  struct Case {
    ModelRoute route;
    std::string body;
    std::string payload;
    std::string message;
  } cases[] = {
      {ModelRoute::Chat, numbers, ollama_payload,
       "ollama response too large: more than " + std::to_string(kMaxAnswerValues) + " JSON values"},
      {ModelRoute::Completions, numbers, mlx_payload,
       "mlx-vlm response too large: more than " + std::to_string(kMaxAnswerValues) + " JSON values"},
      {ModelRoute::Chat, R"({"message":{"content":")" + std::string(5 << 20, 'x') + "\"}}", ollama_payload,
       "ollama response too large: more than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server_.serve(c.route, FakeReply::json(200, c.body));
    auto out = infer(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Failed>(out)) << message_of(out);
    EXPECT_EQ(message_of(out), c.message);
  }
  // Within both, members the result does not take are skipped, whatever they hold.
  server_.serve(ModelRoute::Chat,
                FakeReply::json(200, R"({"model":{"deep":[[[{"x":[1,2,3]}]]]},"message":{"role":"assistant",)"
                                     R"("content":"ok","images":[1,2]},"done_reason":"stop","eval_count":4})"));
  EXPECT_NE(result_text(infer(ollama_payload)).find(R"("content":"ok")"), std::string::npos);
}

TEST_F(InferTest, AProxyInTheEnvironmentNeverSeesTheWork) {
  vesk::testing::FakeGateway proxy;
  ScopedEnv via("http_proxy", proxy.base_url());
  ScopedEnv via_all("all_proxy", proxy.base_url());
  server_.serve(ModelRoute::Chat, FakeReply::json(200, std::string(kOllamaAnswer)));
  auto out = infer(R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[{"role":"user","content":"secret"}]})");
  EXPECT_TRUE(std::holds_alternative<handlers::Completed>(out)) << message_of(out);
  EXPECT_EQ(server_.requests(ModelRoute::Chat).size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(InferTest, ARemoteOllamaHostIsRetryableWithoutARequest) {
  ScopedEnv remote("OLLAMA_HOST", "192.168.1.10:11434");
  auto out = infer(R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[]})");
  ASSERT_TRUE(std::holds_alternative<handlers::Failed>(out));
  EXPECT_EQ(message_of(out), "OLLAMA_HOST nomina un host non-loopback (192.168.1.10): rifiutato \xE2\x80\x94 un "
                             "demone remoto non puo' servire lavoro `local_only`");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InferTest, RefusalsAreTerminalWithoutAResultOrARequest) {
  struct Case {
    const char* payload;
    const char* message;
    const char* log;
  } cases[] = {
      {R"({"requestId":"r","runtime":"Ollama","modelId":"m","messages":[]})",
       "infer not yet supported for runtime 'Ollama'",
       "llm.model.infer rejected: infer not yet supported for runtime 'Ollama' command_id=cmd-1 runtime=Ollama"},
      // Blocks, even an empty list, after a text message.
      {R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[{"role":"user","content":"a"},)"
       R"({"role":"user","content":[]}]})",
       "ollama runtime does not accept image content blocks (route vision to an mlx model)",
       "llm.model.infer (ollama) rejected: ollama runtime does not accept image content blocks (route vision to an "
       "mlx model) command_id=cmd-1 model=m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = infer(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Denied>(out));
    EXPECT_EQ(message_of(out), c.message);
    EXPECT_EQ(logs_.count(c.log), 1) << logs_.text();
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InferTest, UnreadablePayloadsAreTerminal) {
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {"null", "llm.model.infer payload invalid: invalid type: null, expected struct InferPayload"},
      {R"("text")", "llm.model.infer payload invalid: invalid type: string \"text\", expected struct InferPayload"},
      {R"({"modelId":"m"})", "llm.model.infer payload invalid: missing field `requestId`"},
      {R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[],"maxTokens":-1})",
       "llm.model.infer payload invalid: invalid value: integer `-1`, expected u32"},
      {R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[],"maxTokens":100.5})",
       "llm.model.infer payload invalid: invalid type: floating point `100.5`, expected u32"},
      {R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[{"role":"user","content":5}]})",
       "llm.model.infer payload invalid: data did not match any variant of untagged enum InferContent"},
      {R"({"requestId":"r","runtime":"ollama","modelId":"m","messages":[{"content":"x"}]})",
       "llm.model.infer payload invalid: missing field `role`"},
      // The positional form needs all seven values.
      {R"(["r","ollama","m",[]])", "llm.model.infer payload invalid: invalid length 4, expected struct InferPayload "
                                   "with 7 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = infer(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Invalid>(out)) << message_of(out);
    EXPECT_EQ(message_of(out), c.message);
  }
  // All seven, nulls included, are read.
  auto out = infer(R"(["r","ollama","m",[["user","hi"]],null,null,null])");
  ASSERT_TRUE(std::holds_alternative<handlers::Completed>(out)) << message_of(out);
  EXPECT_EQ(last_body(ModelRoute::Chat), R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})");
  EXPECT_TRUE(logs_.text().find("payload invalid") == std::string::npos);
}

}  // namespace
}  // namespace vesk::local_models
