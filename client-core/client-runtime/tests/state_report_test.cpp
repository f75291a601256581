/*
 * Covers the state report from its parts up to the posted body: ordering of module lines, cutting
 * of long details, the push status added to the watch module, and the choice between sending and
 * having nothing to report. Some tests call the pure helpers directly; the others fill the
 * runtime's module health, call send() and read what the gateway double recorded. Several
 * expectations compare raw body text, because member order matters there and parsing would hide
 * it.
 */
#include "client-core/client-runtime/state_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "client-core/dev-light/watch/watch_assignment.h"
#include "client-core/session/core_error.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "json/core/reader.h"
#include "tests/fake-gateway/session_routes.h"

namespace vesk::client_runtime {
namespace {

using testing::RuntimeFixture;
using vesk::testing::FakeReply;
using vesk::testing::SessionRoutes;
namespace routes = vesk::testing::device_routes;

// An empty `detail` leaves the field unset, but an empty `project` is stored as an empty string.
// Tests that need an entry without a project must reset the field themselves.
health::ModuleHealthEntry health_entry(std::string id, std::string project, std::string detail = {}) {
  health::ModuleHealthEntry e;
  e.status = "running";
  e.version = "1.0.0";
  e.module_id = std::move(id);
  e.project = std::move(project);
  if (!detail.empty()) e.detail = std::move(detail);
  return e;
}

std::string line_key(const json::Value& line) {
  auto [id, project] = module_sort_key(line);
  return id + "|" + project;
}

// Answers with one model, a total of 1 and a fixed status, so the report's hardware and model
// members can be compared as literal text.
class LocalModels final : public LocalModelRuntime {
 public:
  boost::asio::awaitable<std::optional<session::ModelInventory>> inventory() override {
    co_return session::ModelInventory{{json::Object{{"name", "m1"}}}, 1};
  }
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override {
    co_return json::Value(json::Object{{"gpu", false}});
  }
};

class StateReportTest : public ::testing::Test {
 protected:
  StateReportTest() : routes_(fx_.gateway), rt_(fx_.build()) {}

  void set_modules(ModuleHealthMap modules) { fx_.run(rt_->module_health->replace(std::move(modules))); }
  Result<StateReportOutcome> send() { return fx_.run(send_state_report(*rt_, "cap-tok")); }
  // Gives a null value when nothing was posted; a body that does not parse also fails the test.
  json::Value last_body() {
    const auto sent = fx_.gateway.requests_to("POST", routes::kState);
    if (sent.empty()) return {};
    auto body = json::parse(sent.back().body);
    EXPECT_TRUE(body.ok());
    return body.ok() ? *body : json::Value();
  }

  // Must stay first: routes_ is set up on its gateway and rt_ is built from it.
  RuntimeFixture fx_;
  SessionRoutes routes_;
  std::shared_ptr<ClientRuntime> rt_;
};

TEST_F(StateReportTest, SeventyModulesSendTheFirstSixtyFourSortedWithTheTotal) {
  ModuleHealthMap modules;
  for (int i = 0; i < 70; ++i) {
    char id[16];
    // i = 0 gives mod69 and i = 69 gives mod00. Detail lengths run from 501 to 570, so every one
    // is over the limit and gets cut.
    std::snprintf(id, sizeof id, "mod%02d", 69 - i);  // map order is the reverse of the sort order
    modules.emplace("k" + std::to_string(i), health_entry(id, "p", std::string(501 + i, 'x')));
  }
  // Lines without a module id or a project id are not reported, nor counted.
  auto no_project = health_entry("zz", "");
  no_project.project.reset();
  modules.emplace("no-project", no_project);
  set_modules(std::move(modules));

  auto sent = send();
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(*sent, StateReportOutcome::Sent);
  const auto requests = fx_.gateway.requests_to("POST", routes::kState);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cap-tok");

  const json::Value body = last_body();
  // The total is taken before the cap: 70 modules qualify, 64 are listed, and mod64 to mod69 show
  // up only in this number.
  EXPECT_EQ(*body.find("moduleHealthTotal"), json::Value(70));
  const auto& lines = body.find("moduleHealth")->as_array();
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(line_key(lines.front()), "mod00|p");
  EXPECT_EQ(line_key(lines.back()), "mod63|p");
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(), module_sort_less));
  // A detail of 501+ characters keeps 499 and gains the ellipsis.
  EXPECT_EQ(lines.front().find("detail")->as_string(), std::string(499, 'x') + "\u2026");
  // With no local model runtime set, both members are absent rather than null.
  EXPECT_EQ(body.find("hardware"), nullptr);
  EXPECT_EQ(body.find("localModels"), nullptr);
  // Members of a line in ascending key order, the proposal counters left out.
  EXPECT_EQ(requests[0].body.rfind(R"({"moduleHealth":[{"detail":"xxx)", 0), 0u);
  EXPECT_NE(requests[0].body.find(R"("moduleId":"mod00","projectId":"p","signed":false,"status":"running",)"
                                  R"("version":"1.0.0"})"),
            std::string::npos);
}

TEST_F(StateReportTest, SortIsByModuleIdThenProjectInByteOrderAndStable) {
  auto line = [](const char* id, const char* project) {
    return json::Value(json::Object{{"moduleId", id}, {"projectId", project}});
  };
  EXPECT_TRUE(module_sort_less(line("a", "p1"), line("a", "p2")));
  EXPECT_FALSE(module_sort_less(line("a", "p2"), line("a", "p1")));
  // The module id decides first: "a" sorts before "ab" although its project "z" is the later one.
  EXPECT_TRUE(module_sort_less(line("a", "z"), line("ab", "a")));
  // Byte order puts upper case first: 'B' is 0x42 and 'a' is 0x61.
  EXPECT_TRUE(module_sort_less(line("B", "p"), line("a", "p")));
  // Equal lines must not be less than each other, or the comparison could not be used for sorting.
  EXPECT_FALSE(module_sort_less(line("a", "p"), line("a", "p")));
  // An id that is not a string ranks no higher than an empty one, and the missing project then
  // sorts ahead of "p".
  EXPECT_TRUE(module_sort_less(json::Value(json::Object{{"moduleId", 5}}), line("", "p")));

  // Both lines for a|p are kept and counted, "first" still ahead of "second"; B moves to the
  // front.
  auto body = state_report_body(std::nullopt, std::nullopt,
                                {json::Object{{"moduleId", "a"}, {"projectId", "p"}, {"status", "first"}},
                                 line("B", "p"),
                                 json::Object{{"moduleId", "a"}, {"projectId", "p"}, {"status", "second"}}},
                                false);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"moduleHealth":[{"moduleId":"B","projectId":"p"},)"
                   R"({"moduleId":"a","projectId":"p","status":"first"},)"
                   R"({"moduleId":"a","projectId":"p","status":"second"}],"moduleHealthTotal":3})");
}

TEST_F(StateReportTest, DetailIsCutAtFiveHundredCharacters) {
  EXPECT_EQ(cut_detail(std::string(500, 'a')), std::string(500, 'a'));
  // 499 characters plus the ellipsis make exactly 500, so a cut detail is itself within the limit.
  EXPECT_EQ(cut_detail(std::string(501, 'a')), std::string(499, 'a') + "\u2026");
  // Characters, not bytes: 500 two-byte characters stay whole.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "\u00E8";
  EXPECT_EQ(cut_detail(accented), accented);
  // 501 characters in 1001 bytes: the 499 that are kept take two bytes each, hence 998.
  EXPECT_EQ(cut_detail(accented + "x"), accented.substr(0, 998) + "\u2026");
}

TEST_F(StateReportTest, DevLightWatchDetailCarriesThePushStatus) {
  // A real detail is joined to the status with a separator; a blank or missing one is replaced by
  // the status alone, with no separator in front.
  const struct {
    const char* project;
    std::optional<std::string> detail;
    std::optional<std::string> expected;
  } cases[] = {
      {"P", "watching", "watching \u00B7 ultimo push: ok"},
      {"P", " \t", "ultimo push: ok"},
      {"P", std::nullopt, "ultimo push: ok"},
      {"Q", "watching", "watching"},  // no push status for Q: left alone
  };
  rt_->push_status->set("P", "ok");
  for (const auto& c : cases) {
    auto entry = health_entry(std::string(dev_light::watch::kModuleId), c.project);
    // Assigned directly because health_entry cannot tell an empty detail from a missing one.
    entry.detail = c.detail;
    const auto lines = module_lines({{"w", entry}}, rt_->push_status->copy());
    ASSERT_EQ(lines.size(), 1u);
    const json::Value* detail = lines[0].find("detail");
    ASSERT_NE(detail, nullptr) << c.detail.value_or("<none>");
    EXPECT_EQ(detail->as_string(), *c.expected);
  }
  // Only that module: another module of P keeps its detail.
  const auto other = module_lines({{"o", health_entry("other", "P", "watching")}}, rt_->push_status->copy());
  EXPECT_EQ(other[0].find("detail")->as_string(), "watching");

  // Two projects whose ids differ only past their first thousand
  // characters each find their own status.
  const std::string alike(1000, 'p');
  rt_->push_status->set(alike + "-one", "one's");
  rt_->push_status->set(alike + "-two", "two's");
  for (const char* which : {"one", "two"}) {
    auto entry = health_entry(std::string(dev_light::watch::kModuleId), alike + "-" + which);
    entry.detail.reset();
    const auto lines = module_lines({{"w", entry}}, rt_->push_status->copy());
    EXPECT_EQ(lines.at(0).find("detail")->as_string(), "ultimo push: " + std::string(which) + "'s");
  }
}

TEST_F(StateReportTest, NothingToReportUntilTheSupervisorHasPassed) {
  auto nothing = send();
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, StateReportOutcome::NothingToReport);
  EXPECT_TRUE(fx_.gateway.requests().empty());

  // Modules, but none with a project: still nothing before the first pass...
  auto unowned = health_entry("m", "");
  unowned.project.reset();
  set_modules({{"m@1", unowned}});
  EXPECT_EQ(*send(), StateReportOutcome::NothingToReport);

  // ...and an empty list with its total once the supervisor finished a pass.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The runtime shares this flag, so storing true later is seen by the next send() without filling
  // the slot again.
  ASSERT_TRUE(rt_->supervisor_first_pass->fill(flag));
  EXPECT_EQ(*send(), StateReportOutcome::NothingToReport);
  flag->store(true);
  // The module without a project is still in the map; it is left out of both the list and the
  // total, which gives the empty report below.
  EXPECT_EQ(*send(), StateReportOutcome::Sent);
  EXPECT_EQ(fx_.gateway.requests_to("POST", routes::kState).back().body,
            R"({"moduleHealth":[],"moduleHealthTotal":0})");
}

TEST_F(StateReportTest, LocalModelsAndHardwareComeFirst) {
  // Set after the runtime was built: the report looks the model runtime up when it is sent.
  rt_->local_models = std::make_shared<LocalModels>();
  set_modules({{"m@1", health_entry("m", "p")}});
  ASSERT_EQ(*send(), StateReportOutcome::Sent);
  const std::string body = fx_.gateway.requests_to("POST", routes::kState).back().body;
  EXPECT_EQ(body.rfind(R"({"hardware":{"gpu":false},"localModels":[{"name":"m1"}],"localModelsTotal":1,"moduleHealth":[)", 0), 0u)
      << body;
  EXPECT_NE(body.find(R"(],"moduleHealthTotal":1})"), std::string::npos) << body;
}

TEST_F(StateReportTest, GatewayRefusals) {
  // One reportable module is needed here, otherwise send() would return NothingToReport without
  // reaching the gateway.
  set_modules({{"m@1", health_entry("m", "p")}});
  routes_.answer_state(FakeReply::with_status(401));
  auto expired = send();
  // A 401 has its own error code, so callers can tell an expired token from other refusals; the
  // 502 below becomes a general error carrying status and body.
  EXPECT_TRUE(!expired.ok() && expired.error().is(CoreErrc::AuthExpired));
  routes_.answer_state(FakeReply::with_status(502, "down"));
  auto down = send();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "unknown error: state 502 Bad Gateway: down");
}

}  // namespace
}  // namespace vesk::client_runtime
