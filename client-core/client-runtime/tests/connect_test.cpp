#include "client-core/client-runtime/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>

#include "base/rfc3339/rfc3339.h"
#include "client-core/data-operation-catalog/data_operation_catalog.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/session/core_error.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "client-core/transport/connect.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"

namespace vesk::client_runtime {
namespace {

using namespace std::chrono_literals;
using testing::KeysetKey;
using testing::RuntimeFixture;
using testing::signed_keyset;
using vesk::testing::Ed25519KeyPair;
using vesk::testing::FakeReply;
using vesk::testing::LogCapture;

// 2026-03-01T10:00:00Z, the fixture's wall clock.
constexpr std::int64_t kNowMs = 1772359200000;

json::Value policy_json(std::string revision) {
  return json::Object{{"schemaVersion", "vesk.device-policy/v1"},
                      {"deviceType", "pos"},
                      {"capabilities", json::Object{}},
                      {"killSwitch", false},
                      {"policyRevision", std::move(revision)}};
}

// A 200 reply with `members`, carrying a capability token unless they set one.
FakeReply ok_reply(json::Object members = {}) {
  if (!members.contains("capability_token")) members.set("capability_token", "cap-tok");
  return FakeReply::json(200, json::write_compact(json::Value(std::move(members))));
}

class ConnectTest : public ::testing::Test {
 public:
  ConnectTest() : rt_(fx_.build(root_.public_hex())) {}

  Result<std::string> connect_once() { return fx_.run(connect(*rt_, testing::kBootstrapToken)); }

  // Connects with `reply` and expects success.
  void connect_ok(FakeReply reply) {
    fx_.gateway.serve_connect(std::move(reply));
    auto token = connect_once();
    ASSERT_TRUE(token.ok()) << token.error().message();
  }

  DevicePolicyState policy_state() { return fx_.run(rt_->policy_state->snapshot()); }
  GatewaySession session() { return fx_.run(rt_->session->snapshot()); }
  decision_gate::AdmissionState admission() {
    return rt_->admission->shared([](const decision_gate::AdmissionState& s) { return s; });
  }
  std::filesystem::path cache_file() const { return fx_.settings.policy_cache.path; }
  std::filesystem::path floor_file() const { return fx_.dir / "admission-floor.json"; }

  std::string iso(std::int64_t unix_ms) const { return format_rfc3339_ms(unix_ms); }

  RuntimeFixture fx_;
  Ed25519KeyPair root_;
  Ed25519KeyPair signer_;
  std::shared_ptr<ClientRuntime> rt_;
};

// ---- the request ----

TEST_F(ConnectTest, SendsTheBootstrapTokenAndTheManifestByteForByte) {
  connect_ok(ok_reply());
  const auto sent = fx_.gateway.connects();
  ASSERT_EQ(sent.size(), 1u);
  // The configured address ends in "/": exactly one slash before "devices".
  EXPECT_EQ(sent[0].target, "/devices/connect");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer boot-tok");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("x-client-version"), "1.8.18");
  EXPECT_EQ(sent[0].body,
            R"({"client_version":"1.8.18","manifest":{"agent_kind":"host-agent","binary_version":"1.8.18",)"
            R"("core_version":"0.1.0","contracts_version":"0.1.0","build_hash":null,"supported_kinds":)"
            R"(["print.escpos","agent.inspect.system-info","agent.inspect.exec","agent.inspect.fs-read",)"
            R"("agent.inspect.fs-write","agent.inspect.network-probe","operator.session.set","module.reconcile"],)"
            R"("inspect_capabilities":["agent.inspect.system-info","agent.inspect.exec","agent.inspect.fs-read",)"
            R"("agent.inspect.fs-write","agent.inspect.network-probe"],"metadata":{"dev_light_multi_lane_v1":true}}})");
}

TEST(ConnectRequestBody, BuildHashAndInstalledModulesWhenGiven) {
  AgentManifest m;
  m.agent_kind = "host-agent";
  m.binary_version = "2.0 \"beta\"";
  m.core_version = "0.1.0";
  m.contracts_version = "0.1.0";
  m.build_hash = "abc";
  m.metadata = json::Array{1, "x"};
  m.installed_modules = {{"vesk.a", "1.0.0", "ff", true, false, "ok"}, {"vesk.b", "2.0.0", {}, false, {}, {}}};
  EXPECT_EQ(connect_request_body(m),
            R"({"client_version":"2.0 \"beta\"","manifest":{"agent_kind":"host-agent","binary_version":"2.0 \"beta\"",)"
            R"("core_version":"0.1.0","contracts_version":"0.1.0","build_hash":"abc","supported_kinds":[],)"
            R"("inspect_capabilities":[],"metadata":[1,"x"],"installed_modules":[)"
            R"({"module_id":"vesk.a","version":"1.0.0","sha256":"ff","running":true,"healthy":false,"detail":"ok"},)"
            R"({"module_id":"vesk.b","version":"2.0.0","running":false}]}})");
}

// ---- the status ----

TEST_F(ConnectTest, StatusTable) {
  struct Case {
    const char* name;
    FakeReply reply;
    CoreErrc kind;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, FakeReply reply, CoreErrc kind, std::string message) {
    cases.push_back({name, std::move(reply), kind, std::move(message)});
  };
  add("401 terminal with one blank", FakeReply::with_status(401, R"({"terminal": true})"), CoreErrc::DeviceRevoked,
      "device revoked \u2014 re-pair required: {\"terminal\": true}");
  add("401 terminal without blanks", FakeReply::with_status(401, R"({"terminal":true,"x":1})"),
      CoreErrc::DeviceRevoked, "device revoked \u2014 re-pair required: {\"terminal\":true,\"x\":1}");
  add("401 token_revoked", FakeReply::with_status(401, R"({"code":"token_revoked"})"), CoreErrc::DeviceRevoked,
      "device revoked \u2014 re-pair required: {\"code\":\"token_revoked\"}");
  add("401 terminal false", FakeReply::with_status(401, R"({"terminal":false})"), CoreErrc::AuthExpired,
      "gateway auth expired (401)");
  add("401 terminal with two blanks", FakeReply::with_status(401, R"({"terminal":  true})"), CoreErrc::AuthExpired,
      "gateway auth expired (401)");
  add("403 empty body", FakeReply::with_status(403), CoreErrc::DeviceRevoked,
      "device revoked \u2014 re-pair required: ");
  add("409", FakeReply::with_status(409, "duplicate"), CoreErrc::ManifestRejected, "manifest rejected: duplicate");
  add("422", FakeReply::with_status(422, "bad kinds"), CoreErrc::ManifestRejected, "manifest rejected: bad kinds");
  add("429 +30", FakeReply::with_status(429).header("Retry-After", "+30"), CoreErrc::RateLimited,
      "rate limited by gateway (429), retry_after=Some(30)s");
  add("429 30 and a blank", FakeReply::with_status(429).header("Retry-After", "30 "), CoreErrc::RateLimited,
      "rate limited by gateway (429), retry_after=Some(30)s");
  add("429 1.5", FakeReply::with_status(429).header("Retry-After", "1.5"), CoreErrc::RateLimited,
      "rate limited by gateway (429), retry_after=Nones");
  add("429 -1", FakeReply::with_status(429).header("Retry-After", "-1"), CoreErrc::RateLimited,
      "rate limited by gateway (429), retry_after=Nones");
  add("429 HTTP date", FakeReply::with_status(429).header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"),
      CoreErrc::RateLimited, "rate limited by gateway (429), retry_after=Nones");
  add("429 no header", FakeReply::with_status(429), CoreErrc::RateLimited,
      "rate limited by gateway (429), retry_after=Nones");
  add("418", FakeReply::with_status(418, "short and stout"), CoreErrc::Unknown,
      "unknown error: connect 418 I'm a teapot: short and stout");
  add("500", FakeReply::with_status(500, "oops"), CoreErrc::Unknown,
      "unknown error: connect 500 Internal Server Error: oops");
  add("599", FakeReply::with_status(599, "?"), CoreErrc::Unknown, "unknown error: connect 599 <unknown status code>: ?");
  add("204", FakeReply::with_status(204), CoreErrc::Network, "");
  add("200 with trailing text", FakeReply::json(200, R"({"capability_token":"t"} x)"), CoreErrc::Network, "");
  add("200 not JSON", FakeReply::json(200, "<html>"), CoreErrc::Network, "");
  add("200 without a capability token", FakeReply::json(200, R"({"session_id":"s"})"), CoreErrc::Json,
      "json error: connect reply carries no capability_token");
  add("200 with an empty capability token", FakeReply::json(200, R"({"capability_token":""})"), CoreErrc::Json,
      "json error: connect reply carries no capability_token");

  for (Case& c : cases) {
    RuntimeFixture fx;
    fx.gateway.serve_connect(std::move(c.reply));
    auto rt = fx.build();
    auto r = fx.run(connect(*rt, testing::kBootstrapToken));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else {
      EXPECT_TRUE(r.error().message().starts_with("network error: ")) << c.name << ": " << r.error().message();
    }
    // A failed connect installs nothing.
    EXPECT_EQ(fx.run(rt->session->snapshot()).capability_token, std::nullopt) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fx.settings.policy_cache.path)) << c.name;
  }
}

TEST(ParseRetryAfter, Forms) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"\t 30 \t", 30},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"", std::nullopt},
      {"3 0", std::nullopt},
      {"30\x01", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(transport::parse_retry_after(text ? &*text : nullptr), seconds) << text.value_or("<none>");
  }
}

// ---- what a reply installs ----

TEST_F(ConnectTest, ReturnsAndInstallsTheTokenLastWithTheKernelAddress) {
  fx_.shared.session = make_gateway_session("");
  rt_ = fx_.build(root_.public_hex());
  fx_.gateway.serve_connect(
      ok_reply({{"capability_token", "cap-1"}, {"config", json::Object{{"kernel_base_url", "https://kernel.example//"}}}}));
  auto token = connect_once();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "cap-1");
  const GatewaySession s = session();
  EXPECT_EQ(s.capability_token, "cap-1");
  EXPECT_EQ(s.device_id, testing::kDeviceId);  // filled in because it was empty
  EXPECT_EQ(s.kernel_base_url, "https://kernel.example");
}

// The supervisor installs missing modules with the session's token: woken
// before the new token is in place, it would fetch with none (first
// connect) or with the one the gateway just refused (reconnect after a 401).
TEST_F(ConnectTest, WakesTheModuleSupervisorOnlyOnceTheNewTokenIsInPlace) {
  auto stale = [](GatewaySession& s) { s.capability_token = "refused-tok"; };
  fx_.run(rt_->session->update(stale));
  // A home policy: its cache write leaves the runtime before the token is set.
  fx_.gateway.serve_connect(ok_reply({{"capability_token", "cap-new"},
                                      {"project_id", "p1"},
                                      {"policy_by_project", json::Object{{"p1", policy_json("r1")}}}}));
  std::shared_ptr<ClientRuntime> rt = rt_;
  auto body = [rt]() -> boost::asio::awaitable<std::optional<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto woken_with = [rt]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_await rt->supervisor_wake->wait();
      auto reading = rt->session->read([](const GatewaySession& s) { return s.capability_token; });
      co_return co_await std::move(reading);
    };
    // Both awaitables built first (GCC 12 and coroutine arguments).
    auto connecting = connect(*rt, testing::kBootstrapToken);
    auto waking = woken_with();
    auto both = co_await (std::move(connecting) && std::move(waking));
    EXPECT_TRUE(std::get<0>(both).ok());
    co_return std::get<1>(both);
  };
  EXPECT_EQ(fx_.run(body()), "cap-new");
}

TEST_F(ConnectTest, KernelAddressForms) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
    bool warned;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3002/", "http://127.0.0.1:3002", false},
      {"///", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"https://user:secret@kernel.example", std::nullopt, true},
      {"file:///etc/passwd", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // An earlier connect left an address: a reply without a usable one clears it.
    auto set_old = [](GatewaySession& s) { s.kernel_base_url = "https://old.example"; };
    fx_.run(rt_->session->update(set_old));
    json::Object config;
    if (c.given) config.set("kernel_base_url", *c.given);
    LogCapture log;
    connect_ok(ok_reply({{"config", std::move(config)}}));
    EXPECT_EQ(session().kernel_base_url, c.stored) << c.given.value_or("<none>");
    EXPECT_EQ(log.count("kernel_base_url of the connect reply ignored"), c.warned ? 1 : 0);
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
  }
}

TEST_F(ConnectTest, HomeProjectAndPolicies) {
  const json::Value deployment =
      json::Object{{"kiosk_id", "k"}, {"device_profile", json::Object{{"policy", policy_json("dep-rev")}}}};
  struct Case {
    const char* name;
    json::Object reply;
    std::optional<std::string> home;
    std::vector<std::string> projects;
    std::optional<std::string> cached_revision;  // of the policy cache file written, if any
  };
  const std::vector<Case> cases = {
      {"project_id with a deployment policy and no map",
       {{"project_id", "p-home"}, {"config", json::Object{{"owner_project", "p-own"}, {"deployment", deployment}}}},
       "p-home",
       {"p-home"},
       "dep-rev"},
      {"an empty project_id still names the home",
       {{"project_id", ""}, {"config", json::Object{{"deployment", deployment}}}},
       "",
       {""},
       "dep-rev"},
      {"customer_project before owner_project",
       {{"config", json::Object{{"customer_project", "p-cust"}, {"owner_project", "p-own"}}},
        {"policy_by_project", json::Object{{"p-cust", policy_json("c1")}, {"p-own", policy_json("o1")}}}},
       "p-cust",
       {"p-cust", "p-own"},
       "c1"},
      {"owner_project when not empty",
       {{"config", json::Object{{"owner_project", "p-own"}}},
        {"policy_by_project", json::Object{{"p-own", policy_json("o1")}}}},
       "p-own",
       {"p-own"},
       "o1"},
      {"no home: no policy from the deployment, no cache file",
       {{"config", json::Object{{"owner_project", ""}, {"deployment", deployment}}}},
       std::nullopt,
       {},
       std::nullopt},
      {"a map without the home's entry writes no cache file",
       {{"project_id", "p-home"}, {"policy_by_project", json::Object{{"p-other", policy_json("x")}}}},
       "p-home",
       {"p-other"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    RuntimeFixture fx;
    fx.gateway.serve_connect(ok_reply(c.reply));
    auto rt = fx.build();
    // The warm-up's fallback is dropped by every successful connect.
    auto warm = [](DevicePolicyState& s) { s.cached_policy = records::DevicePolicy{}; };
    fx.run(rt->policy_state->update(warm));
    ASSERT_TRUE(fx.run(connect(*rt, testing::kBootstrapToken)).ok()) << c.name;

    const DevicePolicyState state = fx.run(rt->policy_state->snapshot());
    EXPECT_EQ(state.home_project, c.home) << c.name;
    std::vector<std::string> projects;
    for (const auto& [project, p] : state.policy_by_project) projects.push_back(project);
    EXPECT_EQ(projects, c.projects) << c.name;
    EXPECT_FALSE(state.cached_policy.has_value()) << c.name;
    const auto cached = vesk::testing::TempDir::read(fx.settings.policy_cache.path);
    if (c.cached_revision) {
      ASSERT_TRUE(cached.has_value()) << c.name;
      EXPECT_NE(cached->find("\"policyRevision\": \"" + *c.cached_revision + "\""), std::string::npos) << *cached;
    } else {
      EXPECT_FALSE(cached.has_value()) << c.name;
    }
  }
}

TEST_F(ConnectTest, EachConnectReplacesPoliciesAndMissingProjects) {
  connect_ok(ok_reply({{"policy_by_project", json::Object{{"p1", policy_json("1")}, {"p2", policy_json("1")}}},
                       {"policy_status_by_project", json::Object{{"p1", "ok"}, {"p2", "pending"}, {"p3", "OK"}}}}));
  DevicePolicyState state = policy_state();
  EXPECT_EQ(state.missing_projects, (std::set<std::string>{"p2", "p3"}));

  LogCapture log;
  connect_ok(ok_reply({{"policy_by_project", json::Object{{"p3", policy_json("2")}}},
                       {"policy_status_by_project", json::Object{{"p3", "ok"}}}}));
  state = policy_state();
  ASSERT_EQ(state.policy_by_project.size(), 1u);
  EXPECT_EQ(state.policy_by_project.begin()->first, "p3");
  EXPECT_TRUE(state.missing_projects.empty());
  EXPECT_EQ(log.count("connected \u2014 device policy refreshed"), 1);
  EXPECT_NE(log.text().find("missing_count=0"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("project_count=1"), std::string::npos) << log.text();
}

json::Value catalog(std::string id, std::string version, std::string api = "vesk.data-operation-catalog/v2") {
  return json::Object{{"apiVersion", std::move(api)},
                      {"catalogId", std::move(id)},
                      {"version", std::move(version)},
                      {"target", json::Object{{"engine", "egress-codec"}, {"moduleId", "vesk.orders"}}},
                      {"operations", json::Array{json::Object{
                                         {"id", "list"}, {"kind", "query"}, {"operationRef", "orders.list"}}}}};
}

TEST_F(ConnectTest, CatalogsReplaceTheTableAsAWhole) {
  LogCapture log;
  connect_ok(ok_reply({{"data_operation_catalogs",
                        json::Array{catalog("c1", "1"),
                                    json::Object{{"catalog", catalog("c2", "1")}},  // read from the inner object
                                    catalog("c0", "1", "vesk.data-operation-catalog/v1"),  // skipped silently
                                    catalog("c1", "2"),                                    // the later one stays
                                    json::Object{{"catalogId", "x"}},                      // no apiVersion
                                    "not a catalog"}}}));
  CatalogTable table = fx_.run(rt_->operation_catalogs->snapshot());
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.at("c1"));
  EXPECT_EQ(table.at("c1")->version, "2");
  EXPECT_EQ(table.count("c2"), 1u);
  EXPECT_EQ(log.count("cataloghi operazioni SCARTATI: apiVersion assente o ignota | apiVersion assente o ignota"), 1)
      << log.text();

  connect_ok(ok_reply());
  EXPECT_TRUE(fx_.run(rt_->operation_catalogs->snapshot()).empty());
}

TEST_F(ConnectTest, AFailedConnectLeavesTheEarlierOneInPlace) {
  connect_ok(ok_reply({{"capability_token", "cap-1"}, {"policy_by_project", json::Object{{"p1", policy_json("1")}}}}));
  fx_.gateway.serve_connect(FakeReply::with_status(500, "down"));
  ASSERT_FALSE(connect_once().ok());
  EXPECT_EQ(session().capability_token, "cap-1");
  EXPECT_EQ(policy_state().policy_by_project.size(), 1u);
}

// ---- admission trust ----

class ConnectTrustTest : public ConnectTest {
 public:
  KeysetKey valid_key(std::string algorithm = "ed25519") {
    KeysetKey k;
    k.public_key = signer_.public_hex();
    k.algorithm = std::move(algorithm);
    return k;
  }
  FakeReply ok_reply_time_only() { return ok_reply({{"server_time_iso", iso(kNowMs)}}); }
  FakeReply reply_with(json::Value keyset, std::optional<std::string> server_time) {
    json::Object members{{"policy_decision_keyset", std::move(keyset)}};
    if (server_time) members.set("server_time_iso", *server_time);
    return ok_reply(std::move(members));
  }
};

TEST_F(ConnectTrustTest, AVerifiedKeysetAnchorsTrustedTimeAndWritesTheFloor) {
  LogCapture log;
  connect_ok(reply_with(signed_keyset(root_, 3, {valid_key()}), iso(kNowMs)));
  const decision_gate::AdmissionState s = admission();
  ASSERT_TRUE(s.trust.has_value()) << log.text();
  EXPECT_EQ(s.trust->keyset.version, 3);
  EXPECT_EQ(s.trust->anchor.server_time_ms, kNowMs);
  EXPECT_EQ(s.max_keyset_version, 3);
  EXPECT_EQ(s.max_trusted_ms, kNowMs);
  EXPECT_EQ(vesk::testing::TempDir::read(floor_file()),
            "{\"max_keyset_version\":3,\"max_trusted_ms\":" + std::to_string(kNowMs) + ",\"seen_nonces\":{}}");

  // The anchor ages on the boot clock: a machine that slept eleven minutes
  // needs a fresh connect before a gated command.
  fx_.clock.suspend(11min);
  EXPECT_TRUE(decision_gate::needs_fresh_connect(admission(), fx_.clock.boot_now()));
}

TEST_F(ConnectTrustTest, RefusalsClearTheTrustWithTheirWarning) {
  struct Case {
    const char* name;
    std::function<FakeReply(ConnectTrustTest&)> reply;
    std::string warning;  // empty: none at all
  };
  const std::vector<Case> cases = {
      {"no server time", [](ConnectTrustTest& t) { return t.reply_with(signed_keyset(t.root_, 4, {t.valid_key()}), {}); },
       ""},
      {"no keyset", [](ConnectTrustTest& t) { return t.ok_reply_time_only(); }, ""},
      {"server time without an offset",
       [](ConnectTrustTest& t) { return t.reply_with(signed_keyset(t.root_, 4, {t.valid_key()}), "2026-03-01T10:00:00"); },
       "connect server_time_iso unparseable \u2014 clearing admission trust"},
      {"an unknown member under the root signature",
       [](ConnectTrustTest& t) {
         return t.reply_with(signed_keyset(t.root_, 4, {t.valid_key()}, json::Object{{"note", "x"}}), t.iso(kNowMs));
       },
       "policy-decision keyset failed root verify on connect: keyset root signature mismatch"},
      {"a key whose algorithm is Ed25519",
       [](ConnectTrustTest& t) { return t.reply_with(signed_keyset(t.root_, 4, {t.valid_key("Ed25519")}), t.iso(kNowMs)); },
       "policy-decision keyset failed root verify on connect: no currently-valid key in keyset"},
      {"signed by another root",
       [](ConnectTrustTest& t) { return t.reply_with(signed_keyset(t.signer_, 4, {t.valid_key()}), t.iso(kNowMs)); },
       "policy-decision keyset failed root verify on connect: keyset root signature mismatch"},
      {"a version below the highest seen",
       [](ConnectTrustTest& t) { return t.reply_with(signed_keyset(t.root_, 2, {t.valid_key()}), t.iso(kNowMs)); },
       "rejected policy keyset on connect (rollback?): keyset version 2 < highest-seen 3 (rollback)"},
  };
  for (const Case& c : cases) {
    // Trust from an earlier connect, to be cleared.
    fx_.gateway.serve_connect(reply_with(signed_keyset(root_, 3, {valid_key()}), iso(kNowMs)));
    ASSERT_TRUE(connect_once().ok());
    ASSERT_TRUE(admission().trust.has_value()) << c.name;

    LogCapture log;
    fx_.gateway.serve_connect(c.reply(*this));
    ASSERT_TRUE(connect_once().ok()) << c.name;
    const decision_gate::AdmissionState s = admission();
    EXPECT_FALSE(s.trust.has_value()) << c.name;
    // Clearing keeps the floors.
    EXPECT_EQ(s.max_keyset_version, 3) << c.name;
    EXPECT_EQ(s.max_trusted_ms, kNowMs) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(log.text().find("WARN"), std::string::npos) << c.name << "\n" << log.text();
    } else {
      EXPECT_EQ(log.count(c.warning), 1) << c.name << "\n" << log.text();
    }
  }
}

TEST_F(ConnectTrustTest, ServerTimeMayLieUpToFiveSecondsBehindTheFloor) {
  const std::int64_t floor = kNowMs + 60000;
  struct Case {
    std::int64_t behind_ms;
    bool accepted;
  };
  for (const Case c : {Case{4999, true}, Case{5000, true}, Case{5001, false}}) {
    rt_ = fx_.build(root_.public_hex());
    rt_->admission->exclusive([&](decision_gate::AdmissionState& s) { s.max_trusted_ms = floor; });
    LogCapture log;
    connect_ok(reply_with(signed_keyset(root_, 1, {valid_key()}), iso(floor - c.behind_ms)));
    EXPECT_EQ(admission().trust.has_value(), c.accepted) << c.behind_ms;
    if (!c.accepted) {
      EXPECT_EQ(log.count("rejected policy keyset on connect (rollback?): server time " +
                          std::to_string(floor - c.behind_ms) + " < floor " + std::to_string(floor) +
                          " (rollback / slow clock)"),
                1)
          << log.text();
    }
  }
}

TEST_F(ConnectTrustTest, AFailedFloorWriteOnlyWarns) {
  // A folder where the floor file should go.
  std::filesystem::create_directories(floor_file());
  LogCapture log;
  connect_ok(reply_with(signed_keyset(root_, 1, {valid_key()}), iso(kNowMs)));
  EXPECT_TRUE(admission().trust.has_value());
  EXPECT_EQ(log.count("admission-floor persist on connect failed (in-memory floor holds): "), 1) << log.text();
}

}  // namespace
}  // namespace vesk::client_runtime
