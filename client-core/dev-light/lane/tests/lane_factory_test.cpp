// The dev-light lane builder: what it refuses, in which order, and what a
// built lane keeps.

#include "client-core/dev-light/lane/lane_factory.h"

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client-core/dev-light/lane/push_status.h"
#include "client-core/session/gateway_session.h"
#include "client-core/transport/transport.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::lane::test {
namespace {

constexpr std::string_view kFailed = "dev-light OverlayPusher build failed (";
constexpr std::string_view kDropped = ") \u2014 doorbells will be dropped";

GatewayLinks links_to(std::string base) {
  auto transport = transport::new_gateway_transport("http://127.0.0.1:1", "1.8.18");
  EXPECT_TRUE(transport.ok());
  return GatewayLinks{
      std::move(base), std::make_shared<const transport::GatewayTransport>(std::move(transport).value()),
      session::make_gateway_session("dev-1"), std::make_shared<DevLightPushStatusTable>()};
}

TEST(LaneFactory, ABadBaseOrARelativeRootBuildsNoLaneAndSaysWhy) {
  struct Case {
    const char* base;
    const char* root;
    // Absent: a lane is built with this base.
    std::optional<std::string> built_base;
    std::string why;  // the start of the reason in the warning
  };
  const Case cases[] = {
      {"http://gw/", "/work/site", "http://gw", ""},
      {"http://gw///", "/work/site", "http://gw", ""},
      {"https://gw.example/api/", "/work/site", "https://gw.example/api", ""},
      {"http://gw.example:8080///", "/work/site", "http://gw.example:8080", ""},
      {"ftp://gw.example", "/work/site", std::nullopt, "gateway_base must use http or https"},
      {"no address at all", "/work/site", std::nullopt, "invalid gateway_base: "},
      {"https://gw.example", "work/site", std::nullopt, "workspace_root must be an absolute path"},
      {"", "/work/site", std::nullopt, "invalid gateway_base: "},
      // Both wrong: only the gateway is named.
      {"ftp://gw.example", "work/site", std::nullopt, "gateway_base must use http or https"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto lane = build_overlay_pusher(links_to(c.base), {}, c.root, "shop", std::nullopt);
    if (c.built_base) {
      ASSERT_NE(lane, nullptr) << c.base;
      EXPECT_EQ(lane->links().gateway_base, *c.built_base);
      EXPECT_EQ(log.count(kFailed), 0) << log.text();
      continue;
    }
    EXPECT_EQ(lane, nullptr) << c.base << " " << c.root;
    const std::string text = log.text();
    EXPECT_EQ(log.count(kFailed), 1) << text;
    EXPECT_NE(text.find("vesk_drovane_client_core::runtime"), std::string::npos) << text;
    const auto at = text.find(std::string(kFailed) + c.why);
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find(kDropped, at);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string reason = text.substr(at + kFailed.size(), end - at - kFailed.size());
    if (c.why.ends_with(": ")) {
      // The parser's own message follows.
      EXPECT_GT(reason.size(), c.why.size()) << text;
    } else {
      EXPECT_EQ(reason, c.why);
    }
  }
}

TEST(LaneFactory, TheFactoryBuildsLanesThatShareTheRuntimeHandlesAndKeepTheProfile) {
  const GatewayLinks links = links_to("https://gw.example/");
  std::shared_ptr<LaneFactory> factory = overlay_pusher_factory(links, {});
  ValidationProfile profile;
  profile.max_file_count = 5;

  auto first = factory->build("/work/a", "shop", profile);
  auto second = factory->build("/work/b", "cafe", std::nullopt);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->project_id(), "shop");
  EXPECT_EQ(first->workspace_root(), "/work/a");
  EXPECT_EQ(first->validation_profile(), profile);
  EXPECT_EQ(second->validation_profile(), std::nullopt);
  EXPECT_EQ(first->doorbell_generation(), 0u);
  for (const auto& lane : {first, second}) {
    EXPECT_EQ(lane->links().gateway_base, "https://gw.example");
    EXPECT_EQ(lane->links().transport, links.transport);
    EXPECT_EQ(lane->links().session, links.session);
    EXPECT_EQ(lane->links().push_status, links.push_status);
  }
  EXPECT_EQ(factory->build("relative", "shop", std::nullopt), nullptr);
}

// A lane the factory refuses shows why in its project's push status, in
// place of what its last push said, until a build for the project succeeds.
TEST(LaneFactory, ARefusalIsTheProjectsPushStatusUntilTheLaneIsBuilt) {
  const GatewayLinks links = links_to("https://gw.example/");
  links.push_status->set("shop", "[shop] no change");
  links.push_status->set("cafe", "[cafe] no change");
  EXPECT_EQ(build_overlay_pusher(links, {}, "relative/site", "shop", std::nullopt), nullptr);
  EXPECT_EQ(links.push_status->copy(),
            (std::map<std::string, std::string>{{"cafe", "[cafe] no change"},
                                                {"shop", "[shop] REJECTED: workspace_root must be an absolute path"}}));
  ASSERT_NE(build_overlay_pusher(links, {}, "/work/site", "shop", std::nullopt), nullptr);
  ASSERT_NE(build_overlay_pusher(links, {}, "/work/cafe", "cafe", std::nullopt), nullptr);
  // The refusal goes; a push's outcome stays.
  EXPECT_EQ(links.push_status->copy(), (std::map<std::string, std::string>{{"cafe", "[cafe] no change"}}));
}

// A workspace the workspace commands would refuse gets no lane either, so
// nothing of it is ever walked, pinned or uploaded.
TEST(LaneFactory, AWorkspaceOnAProtectedFolderGetsNoLaneAndTheWarningNamesTheOverlap) {
  testing::TempDir tmp;
  const std::filesystem::path base = std::filesystem::canonical(tmp.path());
  tmp.write("secure/ws/.env", "db_password=hunter2");
  tmp.write("secure/ws/app.ts", "code");
  tmp.write("home/.ssh/ws/id_ed25519", "key");
  std::filesystem::create_directories(base / "bin");
  std::filesystem::create_directories(base / "home" / "ws");
  const std::string secure = (base / "secure").string();
  const rules::ProtectedSources sources{secure, base / "bin" / "agent"};
  testing::FakeGateway gw;
  std::shared_ptr<LaneFactory> factory = overlay_pusher_factory(links_to(gw.base_url()), sources);
  struct Case {
    std::filesystem::path root;
    std::string entry;
  };
  const Case cases[] = {
      {base / "secure" / "ws", secure},               // inside a listed folder
      {base / "secure", secure},                      // the folder itself
      {base, secure},                                 // holding it
      {base / "bin", (base / "bin").string()},        // the program's folder
      {base / "home" / ".ssh" / "ws", (base / "home" / ".ssh").string()},  // a key folder
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(factory->build(c.root.string(), "shop", std::nullopt), nullptr) << c.root;
    EXPECT_EQ(log.count(std::string(kFailed) + "protected-overlap: " + c.root.string() + " vs " + c.entry +
                        std::string(kDropped)),
              1)
        << log.text();
  }
  EXPECT_NE(factory->build((base / "home" / "ws").string(), "shop", std::nullopt), nullptr);
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
}  // namespace vesk::dev_light::lane::test
