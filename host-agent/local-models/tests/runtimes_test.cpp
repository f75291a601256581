// The local model inventory as the gateway sees it: the device state reports
// that the gateway double receives while both servers are played by the
// loopback stand-in (or are down).
#include "host-agent/local-models/runtimes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client-core/client-runtime/state_report.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "host-agent/local-models/tests/local_model_test_support.h"
#include "host-agent/system-info/system_info.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/session_routes.h"
#include "tests/fake-model-server/fake_model_server.h"
#include "tests/support/log_capture.h"

namespace vesk::local_models {
namespace {

using vesk::testing::FakeModelServer;
using vesk::testing::FakeReply;
using vesk::testing::ModelRoute;
using vesk::testing::ScopedEnv;
namespace routes = vesk::testing::device_routes;

constexpr std::chrono::milliseconds kLimit{5000};

class InventoryReportTest : public ::testing::Test {
 protected:
  InventoryReportTest() : routes_(fx_.gateway), rt_(fx_.build()) {
    std::vector<std::unique_ptr<LocalModelRuntime>> inner;
    inner.push_back(std::make_unique<OllamaRuntime>(kLimit, [] { return json::Value(json::Object{{"host", "h"}}); }));
    inner.push_back(std::make_unique<MlxVlmRuntime>(kLimit));
    rt_->local_models = std::make_shared<CompositeRuntime>(std::move(inner));
  }

  // Sends one report and gives the body the gateway got.
  json::Value report() {
    auto sent = fx_.run(client_runtime::send_state_report(*rt_, "cap-tok"));
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    const auto requests = fx_.gateway.requests_to("POST", routes::kState);
    if (requests.empty()) return {};
    auto body = json::parse(requests.back().body);
    return body.ok() ? *body : json::Value();
  }
  static std::string models_of(const json::Value& body) {
    const json::Value* models = body.find("localModels");
    return models != nullptr ? json::write_compact(*models) : "<none>";
  }
  void mlx_down() { mlx_host_.emplace("VESK_MLX_VLM_BASE_URL", down_url_); }
  void ollama_down() { ollama_host_.emplace("OLLAMA_HOST", down_url_); }

  client_runtime::testing::RuntimeFixture fx_;
  vesk::testing::SessionRoutes routes_;
  std::shared_ptr<client_runtime::ClientRuntime> rt_;
  testing::NoProxies no_proxies_;
  FakeModelServer ollama_;
  FakeModelServer mlx_;
  std::string down_url_ = "http://127.0.0.1:" + std::to_string(vesk::testing::unused_loopback_port());
  std::optional<ScopedEnv> ollama_host_{std::in_place, "OLLAMA_HOST", ollama_.base_url()};
  std::optional<ScopedEnv> mlx_host_{std::in_place, "VESK_MLX_VLM_BASE_URL", mlx_.base_url()};
  vesk::testing::LogCapture logs_;
};

TEST_F(InventoryReportTest, BothServersDownLeaveOutTheModelsButNotTheHardware) {
  ollama_down();
  mlx_down();
  const json::Value body = report();
  EXPECT_EQ(body.find("localModels"), nullptr);
  EXPECT_EQ(json::write_compact(*body.find("hardware")), R"({"host":"h"})");
}

TEST_F(InventoryReportTest, OllamaModelsWithTheLoadedOnesServedOnTheVariablesPort) {
  ollama_.serve(ModelRoute::Tags,
                FakeReply::json(200, R"({"models":[{"name":"llama3:latest","size":4700000000},{"name":"tiny","size":4.5},)"
                                     R"({"name":"neg","size":-1},{"name":"txt","size":"4 GB"},{"size":1},{"name":""},)"
                                     R"({"name":7},"x",{"name":"tiny"}]})"));
  // "LLAMA3:latest" differs in case only; "ghost" is loaded but not installed.
  ollama_.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[{"name":"tiny"},{"name":"LLAMA3:latest"},)"
                                                     R"({"name":"ghost"}]})"));
  mlx_down();
  // The port of the address as written, here the stand-in's own.
  const json::Value body = report();
  const std::string port = std::to_string(ollama_.port());
  EXPECT_EQ(models_of(body),
            R"([{"installed":true,"modelId":"llama3:latest","runtime":"ollama","served":false,"sizeBytes":4700000000},)"
            R"({"installed":true,"modelId":"tiny","port":)" + port + R"(,"runtime":"ollama","served":true},)"
            R"({"installed":true,"modelId":"neg","runtime":"ollama","served":false},)"
            R"({"installed":true,"modelId":"txt","runtime":"ollama","served":false},)"
            R"({"installed":true,"modelId":"tiny","port":)" + port + R"(,"runtime":"ollama","served":true}])");
  EXPECT_EQ(logs_.count("local-model inventory gathered installed=5 served=3"), 1) << logs_.text();
  EXPECT_EQ(ollama_.requests(ModelRoute::Tags).size(), 1u);
}

TEST_F(InventoryReportTest, AFailedPsServesNothingAFailedTagsDropsOllama) {
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[{"name":"m"}]})"));
  ollama_.serve(ModelRoute::Ps, FakeReply::with_status(500));
  mlx_down();
  EXPECT_EQ(models_of(report()), R"([{"installed":true,"modelId":"m","runtime":"ollama","served":false}])");

  ollama_.serve(ModelRoute::Tags, FakeReply::with_status(500));
  ollama_.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[{"name":"m"}]})"));
  EXPECT_EQ(models_of(report()), "<none>");

  // A well-formed answer without the list is an empty list.
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, R"({"other":[]})"));
  EXPECT_EQ(models_of(report()), "[]");
  // A body that is no JSON drops it again.
  ollama_.serve(ModelRoute::Tags, FakeReply::with_status(200, "<html></html>"));
  EXPECT_EQ(models_of(report()), "<none>");
}

TEST_F(InventoryReportTest, ARemoteOllamaHostIsReportedEmptyWithoutARequest) {
  const std::string port = std::to_string(ollama_.port());
  struct Case {
    std::string value;
    std::string host;  // named by the refusal
  } cases[] = {
      {"192.168.1.10:11434", "192.168.1.10"},
      // A loopback host after "@" that the HTTP library reads as part of the
      // fragment or the query: the requests would go to the first host.
      {"http://192.0.2.2#@127.0.0.1:" + port, "192.0.2.2"},
      {"http://192.0.2.2:11434?@localhost:" + port, "192.0.2.2"},
      {"192.0.2.2:11434#@[::1]", "192.0.2.2"},
  };
  mlx_down();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ollama_host_.reset();
    ollama_host_.emplace("OLLAMA_HOST", c.value);
    logs_.clear();
    EXPECT_EQ(models_of(report()), "[]");
    EXPECT_EQ(logs_.count("runtime ollama rifiutato \xE2\x80\x94 inventario locale riportato VUOTO reason=OLLAMA_HOST "
                          "nomina un host non-loopback (" + c.host + ")"),
              1)
        << logs_.text();
  }
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(InventoryReportTest, VisionModelsFollowTheCapabilityRule) {
  ollama_down();
  mlx_.serve(ModelRoute::Models, FakeReply::json(200, R"({"data":[{"id":"paddle-OCR"},{"id":"llama-3-8b"},{"id":""},)"
                                                      R"({"name":"x"}]})"));
  const std::string port = std::to_string(mlx_.port());
  EXPECT_EQ(models_of(report()),
            R"([{"capabilities":["multimodal.analyze","image.analyze","llm.chat","llm.complete"],)"
            R"("features":{"functionCalling":false,"json":false,"streaming":false,"vision":true},)"
            R"("installed":true,"modelId":"paddle-OCR","port":)" + port + R"(,"runtime":"mlx","served":true},)"
            R"({"capabilities":["llm.chat","llm.complete"],)"
            R"("features":{"functionCalling":false,"json":false,"streaming":false,"vision":false},)"
            R"("installed":true,"modelId":"llama-3-8b","port":)" + port + R"(,"runtime":"mlx","served":true}])");
  EXPECT_EQ(logs_.count("mlx-vlm model inventory gathered served=2"), 1);
  for (const char* id : {"Qwen2-VL-7B-Instruct", "llava-VISION", "paddle-ocr"}) EXPECT_TRUE(is_multimodal_model(id));
  EXPECT_FALSE(is_multimodal_model("llama-3-8b"));
}

TEST_F(InventoryReportTest, AnOllamaWithoutModelsAddsNothingBeforeTheVisionModels) {
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[]})"));
  mlx_.serve(ModelRoute::Models, FakeReply::json(200, R"({"data":[{"id":"a"},{"id":"b"}]})"));
  const std::string models = models_of(report());
  EXPECT_EQ(models.rfind(R"([{"capabilities")", 0), 0u) << models;
  EXPECT_LT(models.find(R"("modelId":"a")"), models.find(R"("modelId":"b")"));
}

// A listing of 200,000 models (any local user may listen on the servers'
// ports): each server's part of the report lists its first 64, the total
// counts them all, and the report stays small.
TEST_F(InventoryReportTest, AHugeListingIsReportedBoundedWithItsTotal) {
  const std::size_t n = 200'000;
  std::string tags = R"({"models":[)";
  std::string data = R"({"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    tags += sep + R"({"name":")" + std::to_string(i) + R"("})";
    data += sep + R"({"id":")" + std::to_string(i) + R"("})";
  }
  tags += "]}";
  data += "]}";
  ASSERT_LE(tags.size(), kMaxListingBodyBytes);
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, tags));
  ollama_.serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[{"name":"1"},{"name":"150000"}]})"));
  mlx_.serve(ModelRoute::Models, FakeReply::json(200, data));
  const json::Value body = report();
  const json::Value* models = body.find("localModels");
  ASSERT_NE(models, nullptr);
  ASSERT_EQ(models->as_array().size(), 2 * kMaxListedModels);
  EXPECT_EQ(json::write_compact(*body.find("localModelsTotal")), std::to_string(2 * n));
  EXPECT_EQ(json::write_compact(*models->as_array()[1].find("modelId")), R"("1")");
  EXPECT_EQ(json::write_compact(*models->as_array()[1].find("served")), "true");
  EXPECT_EQ(json::write_compact(*models->as_array()[kMaxListedModels].find("runtime")), R"("mlx")");
  EXPECT_LT(fx_.gateway.requests_to("POST", routes::kState).back().body.size(), 64u * 1024);
  EXPECT_EQ(logs_.count("local-model inventory gathered installed=200000 served=2"), 1) << logs_.text().substr(0, 2000);
}

// What one listing may take: its bytes (a longer answer is no listing), and
// each name's (a longer one is counted, not listed).
TEST_F(InventoryReportTest, AListingPastItsBytesIsNoneAndOverlongNamesAreOnlyCounted) {
  mlx_down();
  const std::string long_name(kMaxModelNameBytes + 1, 'n');
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[{"name":")" + long_name +
                                                           R"("},{"name":")" + std::string(kMaxModelNameBytes, 'k') +
                                                           R"("}]})"));
  json::Value body = report();
  ASSERT_NE(body.find("localModels"), nullptr);
  EXPECT_EQ(body.find("localModels")->as_array().size(), 1u);
  EXPECT_EQ(json::write_compact(*body.find("localModelsTotal")), "2");

  std::string over = R"({"models":[{"name":"m"}],"pad":")" + std::string(kMaxListingBodyBytes, ' ') + R"("})";
  ollama_.serve(ModelRoute::Tags, FakeReply::json(200, over));
  body = report();
  EXPECT_EQ(body.find("localModels"), nullptr);
  EXPECT_EQ(body.find("localModelsTotal"), nullptr);
}

TEST(CompositeRuntime, TheFirstPresentStatusWins) {
  struct Stub final : LocalModelRuntime {
    std::optional<json::Value> status;
    int* asked;
    Stub(std::optional<json::Value> s, int* a) : status(std::move(s)), asked(a) {}
    boost::asio::awaitable<std::optional<ModelInventory>> inventory() override { co_return std::nullopt; }
    boost::asio::awaitable<std::optional<json::Value>> runtime_status() override {
      ++*asked;
      co_return status;
    }
  };
  int asked = 0;
  std::vector<std::unique_ptr<LocalModelRuntime>> inner;
  inner.push_back(std::make_unique<Stub>(std::nullopt, &asked));
  inner.push_back(std::make_unique<Stub>(json::Value("second"), &asked));
  inner.push_back(std::make_unique<Stub>(json::Value("third"), &asked));
  CompositeRuntime composite(std::move(inner));
  EXPECT_EQ(vesk::testing::run_async(composite.runtime_status()), json::Value("second"));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(vesk::testing::run_async(composite.inventory()), std::nullopt);
}

TEST(OllamaRuntimeStatus, IsTheHostSnapshotWithTheCardsOfNvidiaSmi) {
  vesk::testing::TempDir bin;
  const auto smi = bin.write("nvidia-smi", "#!/bin/sh\necho 'Test Card, 8192'\n");
  ::chmod(smi.c_str(), 0755);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  runtime::BlockingPool pool(1);
  auto runtime = build_local_model_runtime(&pool);
  auto status = vesk::testing::run_async(runtime->runtime_status());
  ASSERT_TRUE(status.has_value());
  const std::string text = json::write_compact(*status);
  EXPECT_NE(text.find("Test Card"), std::string::npos) << text;
  pool.join();
}

}  // namespace
}  // namespace vesk::local_models
