// llm.model.serve and llm.model.unserve against the loopback stand-in.
#include "host-agent/local-models/serve.h"

#include <gtest/gtest.h>

#include "host-agent/local-models/endpoints.h"
#include "host-agent/local-models/tests/local_model_test_support.h"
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
using K = command::DeviceCommandKind;

class ServeTest : public ::testing::Test {
 protected:
  handlers::HandlerOutput serve(std::string_view payload) {
    command_ = command_with(payload, K::LlmModelServe);
    return vesk::testing::run_async(llm_model_serve_run(command_));
  }
  handlers::HandlerOutput unserve(std::string_view payload) {
    command_ = command_with(payload, K::LlmModelUnserve);
    return vesk::testing::run_async(llm_model_unserve_run(command_));
  }

  testing::NoProxies no_proxies_;
  FakeModelServer server_;
  ScopedEnv ollama_{"OLLAMA_HOST", server_.base_url()};
  vesk::testing::LogCapture logs_;
  command::DeviceCommand command_;
};

TEST_F(ServeTest, ServeWarmsForThirtyMinutesUnserveUnloadsNow) {
  auto out = serve(R"({"runtime":"ollama","modelId":"m"})");
  EXPECT_EQ(result_text(out), R"({"modelId":"m","port":11434,"runtime":"ollama","served":true,"status":"ok"})");
  EXPECT_EQ(logs_.count("llm.model.serve ok (warmed) command_id=cmd-1 model=m"), 1) << logs_.text();

  // Blanks are sent as given; the positional form is read too.
  out = unserve(R"(["ollama"," m "])");
  EXPECT_EQ(result_text(out), R"({"modelId":" m ","runtime":"ollama","served":false,"status":"ok"})");
  EXPECT_EQ(logs_.count("llm.model.unserve ok (unloaded)"), 1);

  const auto sent = server_.requests(ModelRoute::Generate);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"keep_alive":"30m","model":"m"})");
  EXPECT_EQ(sent[1].body, R"({"keep_alive":0,"model":" m "})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(ServeTest, FailuresAreCompletedWithTheirText) {
  server_.serve(ModelRoute::Generate, FakeReply::json(404, R"({"error":"model 'm' not found"})"));
  auto out = serve(R"({"runtime":"ollama","modelId":"m"})");
  EXPECT_EQ(result_text(out),
            R"({"error":"ollama returned HTTP 404","modelId":"m","runtime":"ollama","status":"failed"})");

  server_.serve(ModelRoute::Generate, FakeReply::close());
  out = unserve(R"({"runtime":"ollama","modelId":"m"})");
  EXPECT_EQ(result_text(out).rfind(R"({"error":"ollama request failed: )", 0), 0u) << result_text(out);
  EXPECT_EQ(logs_.count(" ok ("), 0);
}

TEST_F(ServeTest, OtherRuntimesAndARemoteHostAreRefusedWithoutARequest) {
  auto out = serve(R"({"runtime":"mlx","modelId":"m"})");
  EXPECT_EQ(result_text(out), R"J({"error":"serve not yet supported for runtime 'mlx' (ollama only this slice)",)J"
                              R"("modelId":"m","runtime":"mlx","status":"failed"})");
  out = unserve(R"({"runtime":"Ollama","modelId":"m"})");
  EXPECT_EQ(result_text(out), R"J({"error":"unserve not yet supported for runtime 'Ollama' (ollama only this slice)",)J"
                              R"("modelId":"m","runtime":"Ollama","status":"failed"})");
  {
    ScopedEnv remote("OLLAMA_HOST", "myhost:11434");
    out = serve(R"({"runtime":"ollama","modelId":"m"})");
    EXPECT_EQ(result_text(out), R"({"error":"OLLAMA_HOST nomina un host non-loopback (myhost): rifiutato )"
                                "\xE2\x80\x94"
                                R"( un demone remoto non puo' servire lavoro `local_only`","modelId":"m",)"
                                R"("runtime":"ollama","status":"failed"})");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(ServeTest, OnlyTheStatusCountsNotASlowBody) {
  // The head says 200 at once; the body then stalls for good.
  vesk::testing::GeneratedBody stalled;
  stalled.size = 1024;
  stalled.pause_at = 1;
  server_.serve(ModelRoute::Generate, FakeReply::generated_body(stalled));
  Result<void> done = vesk::testing::run_async(ollama_generate(std::chrono::milliseconds(500), json::Value(0), "m"));
  EXPECT_TRUE(done.ok()) << done.error().message();
}

TEST_F(ServeTest, AnAddressHidingARemoteHostBehindTheLoopbackIsRefusedWithoutARequest) {
  const std::string port = std::to_string(server_.port());
  const std::vector<std::string> values = {"http://192.0.2.2#@127.0.0.1:" + port,
                                           "http://192.0.2.2:11434?@localhost:" + port, "192.0.2.2:11434#@[::1]"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ScopedEnv remote("OLLAMA_HOST", value);
    Result<void> done = vesk::testing::run_async(ollama_generate(std::chrono::milliseconds(300), json::Value(0), "m"));
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().is(LocalModelsErrc::Refused)) << done.error().message();
    EXPECT_EQ(done.error().message(), "OLLAMA_HOST nomina un host non-loopback (192.0.2.2): rifiutato \xE2\x80\x94 "
                                      "un demone remoto non puo' servire lavoro `local_only`");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServeTest, UnreadablePayloadsAreTerminal) {
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"runtime":"ollama"})", "llm.model.serve payload invalid: missing field `modelId`"},
      {R"({})", "llm.model.serve payload invalid: missing field `runtime`"},
      {R"(["ollama"])", "llm.model.serve payload invalid: invalid length 1, expected struct P with 2 elements"},
      {R"(["ollama","m","x"])", "llm.model.serve payload invalid: invalid length 3, expected fewer elements in array"},
      {"null", "llm.model.serve payload invalid: invalid type: null, expected struct P"},
      {R"({"runtime":"ollama","modelId":5})",
       "llm.model.serve payload invalid: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = serve(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Invalid>(out));
    EXPECT_EQ(message_of(out), c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace vesk::local_models
