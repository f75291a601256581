#include "client-core/client-runtime/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/digest/digest.h"
#include "base/runtime/blocking.h"
#include "client-core/client-runtime/outcome.h"
#include "client-core/client-runtime/ran_commands.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/client-runtime/tests/journal_keys.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "client-core/command/logged_id.h"
#include "client-core/dev-light/lane/lanes.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/run-journal/run_journal.h"
#include "client-core/session/core_error.h"
#include "json/core/reader.h"
#include "tests/fake-gateway/session_routes.h"
#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"

namespace vesk::client_runtime {
namespace {

using namespace std::chrono_literals;
using command::DeviceCommand;
using command::DeviceCommandKind;
using Duration = std::chrono::steady_clock::duration;
using testing::keys_of;
using testing::RuntimeFixture;
using vesk::testing::FakeReply;
using vesk::testing::SessionRoutes;
using vesk::testing::wrapped_command;
namespace routes = vesk::testing::device_routes;

// 2026-03-01T10:00:00Z, as the runtime fixture.
const std::chrono::system_clock::time_point kStart{std::chrono::seconds(1772359200)};

// The keys the store files ids under.
// Every sleep asked of the runtime, in order, passed on to the fake sleeper.
class RecordingSleeper final : public runtime::Sleeper {
 public:
  explicit RecordingSleeper(runtime::FakeSleeper& inner) : inner_(inner) {}
  const Clock& clock() const override { return inner_.clock(); }
  boost::asio::awaitable<void> sleep_for(Duration duration) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(duration);
    }
    auto sleeping = inner_.sleep_for(duration);
    co_await std::move(sleeping);
  }
  // The sleeps of the session loop: every sleep but the inspection-policy
  // reload's 10 s tick (the tests that look at these run without an outbox).
  std::vector<Duration> loop_sleeps() const {
    std::lock_guard lock(mu_);
    std::vector<Duration> out;
    for (const Duration d : asked_) {
      if (d != Duration(10s)) out.push_back(d);
    }
    return out;
  }

 private:
  runtime::FakeSleeper& inner_;
  mutable std::mutex mu_;
  std::vector<Duration> asked_;
};

std::vector<Duration> secs(std::initializer_list<int> values) {
  std::vector<Duration> out;
  for (int v : values) out.push_back(std::chrono::seconds(v));
  return out;
}

std::string command_json(const char* id, const char* kind = "print.escpos", const char* payload = R"({"x":1})") {
  return std::string(R"({"id":")") + id + R"(","kind":")" + kind + R"(","payload":)" + payload + "}";
}

// Stand-ins for connect and command processing.
struct Doubles {
  std::mutex mu;
  // Answers of the next connects; with none left a connect succeeds with
  // "tok-<n>" (n counting every connect).
  std::deque<Result<std::string>> connect_answers;
  int connects = 0;
  std::vector<DeviceCommand> processed;
  std::vector<std::string> process_tokens;
  std::optional<Error> process_error;
  // Processing puts the command in the run journal and reports its outcome
  // to the gateway, as the real one does.
  bool reports = false;
  // The outcome of each run (counting every run); absent: completed with
  // {"run": n}.
  std::function<handlers::HandlerOutput(std::size_t run)> output;
  // Each run spends this much of the process's processor time (counted
  // here: the loop reads it through its calls).
  std::chrono::nanoseconds work{0};
  std::atomic<std::int64_t> spent_ns{0};

  LoopCalls calls() {
    LoopCalls c;
    c.connect = [this](const ClientRuntime& rt, std::string token) -> boost::asio::awaitable<Result<std::string>> {
      EXPECT_EQ(token, testing::kBootstrapToken);
      Result<std::string> answer = std::string();
      {
        std::lock_guard lock(mu);
        ++connects;
        if (connect_answers.empty()) {
          answer = "tok-" + std::to_string(connects);
        } else {
          answer = std::move(connect_answers.front());
          connect_answers.pop_front();
        }
      }
      if (answer.ok()) {
        // As the real connect: the token becomes the session's.
        auto installing = rt.session->update([&](GatewaySession& s) { s.capability_token = *answer; });
        co_await std::move(installing);
      }
      co_return answer;
    };
    c.process_one = [this](ClientRuntime& rt, DeviceCommand command, health::HealthSnapshot& health, TimeAnchor,
                           std::string token) -> boost::asio::awaitable<Result<void>> {
      std::size_t runs = 0;
      {
        std::lock_guard lock(mu);
        processed.push_back(command);
        process_tokens.push_back(token);
        spent_ns += work.count();
        if (process_error) co_return *process_error;
        runs = processed.size();
      }
      if (!reports) co_return ok();
      auto recording = record_run(rt, command);
      if (Result<void> recorded = co_await std::move(recording); !recorded.ok()) co_return recorded;
      const ReportContext ctx{command, health, token};
      handlers::HandlerOutput result =
          output ? output(runs) : handlers::HandlerOutput(handlers::Completed{json::Object{{"run", runs}}});
      auto reporting = report_builtin(rt, ctx, std::move(result));
      co_return co_await std::move(reporting);
    };
    c.make_secret_store = [] { return std::unique_ptr<secrets::SecretStore>(); };
    c.processor_time = [this] { return std::chrono::nanoseconds(spent_ns.load()); };
    return c;
  }
  int connect_count() {
    std::lock_guard lock(mu);
    return connects;
  }
  std::size_t processed_count() {
    std::lock_guard lock(mu);
    return processed.size();
  }
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : sleeper_(bench_.sleeper()), routes_(fx_.gateway) { fx_.settings.modules_dir.reset(); }

  std::shared_ptr<ClientRuntime> build() {
    auto built = new_client_runtime(fx_.settings, fx_.manifest, handlers::HandlerRegistry{},
                                    inspection_policy::new_inspection_policy_handle(), fx_.shared, fx_.lane_registry,
                                    RuntimeServices{sleeper_, fx_.pool});
    if (!built.ok()) throw std::runtime_error(built.error().message());
    return std::move(built).value();
  }

  void start() { start_with(doubles_.calls()); }
  void start_with(LoopCalls calls) {
    rt_ = build();
    spawn_loop(run(rt_, std::move(calls)));
  }
  // Runs the session on the bench, cancelled at the end of the test.
  void spawn_loop(boost::asio::awaitable<Result<void>> session) {
    boost::asio::co_spawn(
        bench_.io(),
        [this, session = std::move(session)]() mutable -> boost::asio::awaitable<void> {
          auto running = std::move(session);
          ended_ = co_await std::move(running);
        },
        boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { finished_ = true; }));
    started_ = true;
  }

  // The session is cancelled wherever it waits; the tasks it started end
  // with it, so nothing is left parked when the bench goes.
  void TearDown() override {
    if (!started_) return;
    cancel_.emit(boost::asio::cancellation_type::terminal);
    EXPECT_TRUE(bench_.run_until([&] { return finished_ && bench_.sleeper().sleeping() == 0; }))
        << "the session or a task it started is still waiting";
  }

  std::vector<Duration> loop_sleeps() const { return sleeper_.loop_sleeps(); }
  // Waits until the loop asked for its n-th sleep (false when it ended or
  // never did).
  bool wait_for_sleep(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return bench_.run_until([&] { return loop_sleeps().size() >= n || ended_.has_value(); }, limit) &&
           loop_sleeps().size() >= n;
  }
  // Lets the next sleep the loop asks for pass, as long as it asked.
  void pass_sleep() {
    ASSERT_TRUE(wait_for_sleep(passed_ + 1)) << "the loop stopped asking for sleeps after " << passed_;
    bench_.advance(loop_sleeps()[passed_++]);
  }
  // Runs the loop until it asked for `n` sleeps, each but the last passing
  // as asked; those n.
  std::vector<Duration> first_sleeps(std::size_t n) {
    while (passed_ + 1 < n) {
      pass_sleep();
      if (::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_TRUE(wait_for_sleep(n)) << "the loop asked for " << loop_sleeps().size() << " sleeps, not " << n;
    auto asked = loop_sleeps();
    asked.resize(std::min(asked.size(), n));
    return asked;
  }
  bool wait_for_end() { return bench_.run_until([&] { return ended_.has_value(); }); }
  // Runs the loop until `done` holds, letting each sleep it asks for pass.
  template <typename Pred>
  bool run_passing_sleeps(Pred done, std::chrono::milliseconds limit) {
    return bench_.run_until(
        [&] {
          if (done()) return true;
          if (loop_sleeps().size() > passed_) bench_.advance(loop_sleeps()[passed_++]);
          return false;
        },
        limit);
  }

  // Answers the state reports with `statuses` in turn, then 204 (a failure
  // with a body), and keeps the time on the loop's clock each arrived at.
  void time_the_reports(std::deque<unsigned> statuses = {}) {
    report_statuses_ = std::move(statuses);
    fx_.gateway.route("POST", routes::kState, vesk::testing::Responder([this](const vesk::testing::RecordedRequest&) {
                        std::lock_guard lock(reports_mu_);
                        report_times_.push_back(bench_.clock().steady_now());
                        const unsigned status = report_statuses_.empty() ? 204 : report_statuses_.front();
                        if (!report_statuses_.empty()) report_statuses_.pop_front();
                        return FakeReply::with_status(status, status == 204 ? "" : "no");
                      }));
  }
  std::vector<std::chrono::steady_clock::time_point> report_times() {
    std::lock_guard lock(reports_mu_);
    return report_times_;
  }

  std::vector<vesk::testing::RecordedRequest> pulls() const { return fx_.gateway.requests_to("GET", routes::kPull); }
  json::Value health() const {
    auto text = vesk::testing::TempDir::read(fx_.settings.health_file);
    if (!text) return {};
    auto parsed = json::parse(*text);
    return parsed.ok() ? *parsed : json::Value();
  }
  std::string health_text(const char* key) const {
    const json::Value h = health();
    const json::Value* v = h.find(key);
    if (v == nullptr) return "<absent>";
    if (v->is_string()) return v->as_string();
    return json::write_compact(*v);
  }

  vesk::testing::LoopHarness bench_{kStart};
  RecordingSleeper sleeper_;
  // Before the gateway: a report already on its way is still answered, with
  // these, until the gateway is gone.
  std::mutex reports_mu_;
  std::vector<std::chrono::steady_clock::time_point> report_times_;  // guarded by reports_mu_
  std::deque<unsigned> report_statuses_;                             // guarded by reports_mu_
  RuntimeFixture fx_;
  SessionRoutes routes_;
  vesk::testing::LogCapture logs_;
  Doubles doubles_;
  std::shared_ptr<ClientRuntime> rt_;
  std::optional<Result<void>> ended_;
  std::size_t passed_ = 0;  // loop sleeps let pass so far
  boost::asio::cancellation_signal cancel_;
  bool started_ = false;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The schedule, on the loop's own record.

TEST(RunState, BackOffDoublesToTheIdleCap) {
  ClientSettings config;
  RunState s = RunState::start(config, testing::daemon_manifest());
  std::vector<Duration> sleeps;
  for (int i = 0; i < 6; ++i) sleeps.push_back(*s.after_empty_pull(100ms));
  EXPECT_EQ(sleeps, secs({2, 4, 8, 16, 30, 30}));

  // A pull held 5 whole seconds sleeps nothing and starts over; 4.999 s is quick.
  EXPECT_EQ(s.after_empty_pull(5s), std::nullopt);
  EXPECT_EQ(s.interval, Duration(2s));
  EXPECT_EQ(s.after_empty_pull(4999ms), Duration(2s));
  EXPECT_EQ(s.back_off(), Duration(4s));
  s.reset_interval();
  EXPECT_EQ(s.back_off(), Duration(2s));

  // Doubling near the top of the range saturates instead of wrapping.
  config.poll_interval = std::chrono::milliseconds(86'400'000);
  config.max_idle_interval = std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  RunState huge = RunState::start(config, testing::daemon_manifest());
  for (int i = 0; i < 80; ++i) EXPECT_GT(huge.back_off(), Duration::zero()) << i;
  EXPECT_EQ(huge.interval, huge.idle_cap);
  EXPECT_GT(huge.idle_cap, Duration::zero());

  // A poll interval above the idle maximum is the cap itself.
  config.poll_interval = 40s;
  config.max_idle_interval = 30s;
  RunState slow = RunState::start(config, testing::daemon_manifest());
  EXPECT_EQ(slow.back_off(), Duration(40s));
  EXPECT_EQ(slow.back_off(), Duration(40s));
}

TEST(RunState, StateReportSchedule) {
  RunState s;
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_TRUE(s.state_report_due(t0));
  s.last_state_report = t0;
  const struct {
    Duration since;
    bool soon;
    bool due;
  } cases[] = {
      {29s, true, false}, {30s, true, true},   {30s, false, false},
      {299s, false, false}, {300s, false, true}, {0s, true, false},
  };
  for (const auto& c : cases) {
    s.report_soon = c.soon;
    EXPECT_EQ(s.state_report_due(t0 + c.since), c.due)
        << std::chrono::duration_cast<std::chrono::seconds>(c.since).count() << "s soon=" << c.soon;
  }
}

TEST(RunState, FailureCounterSaturatesOnEveryCountingPath) {
  const auto max = std::numeric_limits<std::uint32_t>::max();
  RunState s;
  for (int path = 0; path < 3; ++path) {
    s.health.consecutive_poll_failures = max;
    if (path == 0) s.health.record_pull_failure("t", "e");
    if (path == 1) s.health.record_reconnect_failure("t", "e");
    if (path == 2) s.health.record_rate_limited_reconnect();
    EXPECT_EQ(s.health.consecutive_poll_failures, max) << path;
  }
}

TEST(RunState, WhichKindsWaitForFreshTrustedTime) {
  const struct {
    bool enforce;
    DeviceCommandKind kind;
    bool needs;
  } cases[] = {
      {false, DeviceCommandKind::DataMutate, true},
      {false, DeviceCommandKind::ConfigReload, false},
      {false, DeviceCommandKind::AgentRestart, false},
      {true, DeviceCommandKind::ConfigReload, true},
      {true, DeviceCommandKind::PrintEscpos, false},
      {true, DeviceCommandKind::PrintZpl, false},
      {true, DeviceCommandKind::DataMutate, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_trusted_time(c.kind, c.enforce), c.needs) << c.enforce << " " << command::wire_name(c.kind);
  }
}

// ---------------------------------------------------------------------------
// The loop against the gateway double, with connect and processing stood in.

TEST_F(LoopTest, QuickEmptyPullsBackOffUpToTheIdleCap) {
  start();
  EXPECT_EQ(first_sleeps(6), secs({2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(pulls().size(), 6u);
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return pulls().size() == 7; }));
  EXPECT_EQ(pulls()[0].target, "/devices/dev-1/commands/next?wait=20");
  EXPECT_EQ(pulls()[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(doubles_.connect_count(), 1);
  EXPECT_EQ(health_text("connected"), "true");
  EXPECT_EQ(health_text("last_poll_ts"), "2026-03-01T10:01:30Z");
}

TEST_F(LoopTest, HeldPullIsFollowedAtOnceAndStartsTheBackOffOver) {
  routes_.queue_pull(FakeReply::with_status(204));
  routes_.queue_pull(FakeReply::with_status(204));
  std::atomic<int> holds{0};
  routes_.on_hold([&] {
    if (holds++ < 2) bench_.clock().advance(20s);  // the gateway held these two for 20 s
  });
  start();
  // Quick, quick, held, held, quick.
  EXPECT_EQ(first_sleeps(3), secs({2, 4, 2}));
  EXPECT_EQ(pulls().size(), 5u);
  EXPECT_EQ(holds.load(), 3);
}

TEST_F(LoopTest, CommandsInEveryFormAndTheBackOffResetAfterOne) {
  routes_.queue_pull(FakeReply::with_status(204));
  routes_.queue_pull(FakeReply::with_status(204));
  routes_.queue_command(wrapped_command(command_json("c1")));
  routes_.queue_command(command_json("c2", "config.reload"));
  routes_.queue_command("null");
  routes_.queue_command(R"({"command":null})");
  routes_.queue_command(command_json("c3", "print.zpl", "null"));
  start();
  // 204, 204, c1 and c2 at once, null, {"command":null}, c3 at once, 204.
  EXPECT_EQ(first_sleeps(5), secs({2, 4, 2, 4, 2}));
  ASSERT_EQ(doubles_.processed_count(), 3u);
  EXPECT_EQ(doubles_.processed[0].id, "c1");
  EXPECT_EQ(doubles_.processed[0].payload, json::Value(json::Object{{"x", 1}}));
  EXPECT_EQ(doubles_.processed[1].id, "c2");
  EXPECT_EQ(doubles_.processed[1].kind, DeviceCommandKind::ConfigReload);
  EXPECT_EQ(doubles_.processed[2].id, "c3");
  EXPECT_TRUE(doubles_.processed[2].payload.is_null());
  EXPECT_EQ(doubles_.process_tokens[0], "tok-1");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
}

// What a pulled command held is handed back once, when the cycle that
// pulled it has ended (its run done and its outcome reported), and never
// for a pull that brought no command.
TEST_F(LoopTest, MemoryIsHandedBackOnceEachCommandsCycleHasEnded) {
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json("c2", "print.zpl", "null"));
  routes_.queue_pull(FakeReply::with_status(204));
  doubles_.reports = true;
  // At each hand-back: the commands run so far, and whether the last one's
  // outcome was reported.
  std::vector<std::pair<std::size_t, bool>> handed_back;
  LoopCalls calls = doubles_.calls();
  calls.hand_back_memory = [&] {
    const std::size_t run = doubles_.processed_count();
    const std::string last = run == 0 ? "" : doubles_.processed[run - 1].id;
    handed_back.emplace_back(run,
                             !fx_.gateway.requests_to("POST", "/devices/*/commands/" + last + "/complete").empty());
  };
  start_with(std::move(calls));
  ASSERT_TRUE(wait_for_sleep(1));
  using Seen = std::vector<std::pair<std::size_t, bool>>;
  EXPECT_EQ(handed_back, (Seen{{1, true}, {2, true}}));
}

TEST_F(LoopTest, UnreadableCommandsArePullErrorsAndNeverReported) {
  routes_.queue_command(command_json("c1", "print.unknown"));
  routes_.queue_command(R"({"id":"c2","id":"c3","kind":"print.escpos","payload":{}})");
  routes_.queue_command(R"({"id":"c4","kind":"print.escpos"})");
  start();
  EXPECT_EQ(first_sleeps(3), secs({2, 4, 8}));
  EXPECT_EQ(doubles_.processed_count(), 0u);
  EXPECT_TRUE(fx_.gateway.requests_to("POST", "/devices/*/commands/*/fail").empty());
  EXPECT_TRUE(fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").empty());
  EXPECT_EQ(logs_.count("pull error: json error: unknown DeviceCommandKind: print.unknown"), 1) << logs_.text();
  EXPECT_EQ(logs_.count("pull error: json error: duplicate field `id`"), 1);
  EXPECT_EQ(logs_.count("pull error: json error: missing field `payload`"), 1);
  EXPECT_EQ(health_text("consecutive_poll_failures"), "3");
  EXPECT_EQ(health_text("degraded_reason"), "Gateway non raggiungibile (3 tentativi consecutivi falliti)");
}

TEST_F(LoopTest, PullErrorTextGoesIntoTheHealthFile) {
  routes_.queue_pull(FakeReply::with_status(503, "busy"));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(health_text("last_error_msg"), "pull: unknown error: pull 503 Service Unavailable: busy");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "1");
  EXPECT_EQ(health_text("degraded_reason"), "Gateway non raggiungibile (1 tentativi consecutivi falliti)");

  // The next pull without error clears what the failure said.
  pass_sleep();
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return health_text("consecutive_poll_failures") == "<absent>"; }));
  EXPECT_EQ(health_text("degraded_reason"), "<absent>");
  EXPECT_EQ(health_text("last_error_msg"), "pull: unknown error: pull 503 Service Unavailable: busy");
}

// A front end's error page is its own to size, and not always text: the
// health file, rewritten at every cycle, shows a cut of it.
TEST_F(LoopTest, ALargeErrorBodyLeavesASmallHealthFile) {
  std::string body;
  for (std::size_t i = 0; i < 64 * 1024; ++i) body += static_cast<char>(0x80 + i % 0x7F);
  routes_.queue_pull(FakeReply::with_status(502, body));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  const std::string message = health_text("last_error_msg");
  EXPECT_TRUE(message.starts_with("pull: unknown error: pull 502 Bad Gateway: ")) << message;
  const auto written = vesk::testing::TempDir::read(fx_.settings.health_file);
  ASSERT_TRUE(written.has_value());
  EXPECT_LT(written->size(), 4096u);
}

TEST_F(LoopTest, ExpiredSessionReconnectsAtOnceWithoutCountingAFailure) {
  routes_.queue_pull(FakeReply::with_status(401));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(loop_sleeps(), secs({2})) << "no sleep before the reconnect";
  EXPECT_EQ(doubles_.connect_count(), 2);
  EXPECT_EQ(logs_.count("capability session expired, reconnecting"), 1);
  const auto sent = pulls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
  EXPECT_EQ(health_text("last_error_msg"), "null");
}

TEST_F(LoopTest, InitialRateLimitWaitsWhatTheGatewayAskedUpToFiveMinutes) {
  const struct {
    std::optional<std::uint64_t> retry_after;
    int waits;
  } cases[] = {{1000, 300}, {std::nullopt, 30}, {7, 7}, {0, 3}, {0, 3}};
  for (const auto& c : cases) {
    doubles_.connect_answers.push_back(core_error::rate_limited(c.retry_after));
  }
  start();
  EXPECT_EQ(first_sleeps(6), secs({300, 30, 7, 3, 3, 2}));
  EXPECT_EQ(doubles_.connect_count(), 6);
  EXPECT_EQ(logs_.count("initial connect rate-limited (429) \u2014 backing off 300s"), 1);
  EXPECT_EQ(logs_.count("initial connect rate-limited (429) \u2014 backing off 30s"), 1);
  EXPECT_EQ(pulls().size(), 1u);
}

TEST_F(LoopTest, ReconnectRateLimitWithoutRetryAfterWaitsAtLeastFiveSeconds) {
  routes_.queue_pull(FakeReply::with_status(401));
  doubles_.connect_answers.push_back(std::string("tok-1"));
  doubles_.connect_answers.push_back(core_error::rate_limited(std::nullopt));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(loop_sleeps(), secs({5}));
  EXPECT_EQ(logs_.count("reconnect rate-limited (429) \u2014 backing off 5s"), 1);
  EXPECT_EQ(health_text("consecutive_poll_failures"), "1");
  EXPECT_EQ(health_text("last_error_msg"), "null");
  // The interval is unchanged: the next quick empty pull sleeps 2 s, with the
  // old token.
  pass_sleep();
  ASSERT_TRUE(wait_for_sleep(2));
  EXPECT_EQ(loop_sleeps()[1], Duration(2s));
  EXPECT_EQ(pulls().back().header("Authorization"), "Bearer tok-1");
}

TEST_F(LoopTest, ReconnectRateLimitWithRetryAfterZeroStillWaitsFiveSeconds) {
  for (int i = 0; i < 3; ++i) routes_.queue_pull(FakeReply::with_status(401));
  doubles_.connect_answers.push_back(std::string("tok-1"));
  for (int i = 0; i < 3; ++i) doubles_.connect_answers.push_back(core_error::rate_limited(0));
  start();
  EXPECT_EQ(first_sleeps(3), secs({5, 5, 5}));
  EXPECT_EQ(doubles_.connect_count(), 4);
}

TEST_F(LoopTest, TokenRefusedOnItsFirstPullBacksOffInsteadOfStorming) {
  // A gateway that accepts every connect and refuses every pull.
  for (int i = 0; i < 5; ++i) routes_.queue_pull(FakeReply::with_status(401));
  start();
  // The first 401 reconnects at once; each later one, on the first pull of
  // the token just given, counts as a failed reconnect and doubles the wait.
  EXPECT_EQ(first_sleeps(4), secs({2, 4, 8, 16}));
  EXPECT_EQ(doubles_.connect_count(), 5);
  EXPECT_EQ(pulls().size(), 5u);
  EXPECT_EQ(health_text("consecutive_poll_failures"), "4");
  EXPECT_EQ(logs_.count("capability token refused right after connect \u2014 reconnecting in 8s"), 1) << logs_.text();
  // A pull answered again: the failures clear and the back-off starts over.
  pass_sleep();
  ASSERT_TRUE(wait_for_sleep(5));
  EXPECT_EQ(loop_sleeps()[4], Duration(2s));
  EXPECT_EQ(doubles_.connect_count(), 6);
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return health_text("consecutive_poll_failures") == "<absent>"; }));
}

TEST_F(LoopTest, InitialNetworkErrorEndsTheSession) {
  doubles_.connect_answers.push_back(core_error::network("connection refused"));
  start();
  ASSERT_TRUE(wait_for_end());
  ASSERT_FALSE(ended_->ok());
  EXPECT_EQ(ended_->error().message(), "network error: connection refused");
  EXPECT_TRUE(pulls().empty());
  EXPECT_EQ(health_text("connected"), "false");
}

TEST_F(LoopTest, NetworkErrorOnReconnectIsRetriedAtTheBackOffPace) {
  routes_.queue_pull(FakeReply::with_status(401));
  routes_.queue_pull(FakeReply::with_status(401));
  doubles_.connect_answers.push_back(std::string("tok-1"));
  doubles_.connect_answers.push_back(core_error::network("down"));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(logs_.count("reconnect failed: network error: down"), 1);
  EXPECT_EQ(health_text("last_error_msg"), "reconnect: network error: down");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "1");
  // 2 s, then the second 401 reconnects (tok-3) and the back-off starts over.
  EXPECT_EQ(first_sleeps(2), secs({2, 2}));
  EXPECT_EQ(doubles_.connect_count(), 3);
  EXPECT_EQ(pulls()[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(pulls()[2].header("Authorization"), "Bearer tok-3");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
}

TEST_F(LoopTest, RevokedDeviceWaitsFiveMinutesAndSaysSo) {
  doubles_.connect_answers.push_back(core_error::device_revoked("device disabled"));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(loop_sleeps(), secs({300}));
  EXPECT_EQ(logs_.count("initial connect: device revoked \u2014 re-pair required: device disabled"), 1);
  EXPECT_EQ(health_text("degraded_reason"), "Dispositivo revocato \u2014 \u00E8 necessario ri-associarlo (re-pair)");
  EXPECT_EQ(health_text("last_error_msg"), "device revoked \u2014 re-pair required");
  EXPECT_EQ(health_text("connected"), "false");
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return pulls().size() == 1; }));
  EXPECT_EQ(doubles_.connect_count(), 2);
}

// With a stop request wired in, every wait and gateway call of the session
// is cut by the stop; they stay cut by the session's caller too (the
// daemon's race with the drive, a background task's failure): the revoked
// device's five minutes and a connect the gateway holds end at once either
// way.
struct HeldWait {
  const char* what;
  bool connect_held;  // else: the device is revoked, and the loop waits
  bool by_stop;       // else: the caller ends the session
};

class HeldWaitTest : public LoopTest, public ::testing::WithParamInterface<HeldWait> {};

TEST_P(HeldWaitTest, TheStopAndTheCallerEachEndTheSessionInAHeldWait) {
  const HeldWait c = GetParam();
  LoopCalls calls = doubles_.calls();
  auto connect_held = std::make_shared<std::atomic<bool>>(false);
  if (c.connect_held) {
    auto never = std::make_shared<runtime::AsyncEvent>();
    calls.connect = [never, connect_held](const ClientRuntime&,
                                          std::string) -> boost::asio::awaitable<Result<std::string>> {
      connect_held->store(true);
      auto holding = never->wait();
      co_await std::move(holding);
      co_return std::string("tok-never");
    };
  } else {
    doubles_.connect_answers.push_back(core_error::device_revoked("device disabled"));
  }
  rt_ = build();
  rt_->stop_requested = std::make_shared<runtime::StopRequest>(bench_.clock(), 10s, 2s);
  spawn_loop(run(rt_, std::move(calls)));
  if (c.connect_held) {
    ASSERT_TRUE(bench_.run_until([&] { return connect_held->load(); }));
  } else {
    ASSERT_TRUE(wait_for_sleep(1));
    EXPECT_EQ(loop_sleeps(), secs({300}));
  }
  ASSERT_FALSE(finished_);
  if (c.by_stop) {
    rt_->stop_requested->request();
    ASSERT_TRUE(wait_for_end()) << "the stop did not end the session";
    ASSERT_FALSE(ended_->ok());
    EXPECT_EQ(ended_->error().message(), std::string(kStopRequested));
  } else {
    cancel_.emit(boost::asio::cancellation_type::terminal);
    EXPECT_TRUE(bench_.run_until([&] { return finished_; })) << "the caller's end waits for the held wait";
  }
  EXPECT_EQ(pulls().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HeldWaitTest,
    ::testing::Values(HeldWait{"RevokedWaitEndedByTheStop", false, true},
                      HeldWait{"RevokedWaitEndedByTheCaller", false, false},
                      HeldWait{"HeldConnectEndedByTheStop", true, true},
                      HeldWait{"HeldConnectEndedByTheCaller", true, false}),
    [](const ::testing::TestParamInfo<HeldWait>& info) { return std::string(info.param.what); });

// The gateway's answers to complete, in order (200 once they run out).
void answer_completes(vesk::testing::FakeGateway& gateway, std::deque<unsigned> statuses) {
  auto queue = std::make_shared<std::pair<std::mutex, std::deque<unsigned>>>();
  queue->second = std::move(statuses);
  gateway.route("POST", "/devices/*/commands/*/complete",
                vesk::testing::Responder([queue](const vesk::testing::RecordedRequest&) {
                  std::lock_guard lock(queue->first);
                  unsigned status = 200;
                  if (!queue->second.empty()) {
                    status = queue->second.front();
                    queue->second.pop_front();
                  }
                  return FakeReply::with_status(status, status == 200 ? "" : "lost");
                }));
}

TEST_F(LoopTest, LostReportIsPostedAgainAndARedeliveryNeverRunsTwice) {
  answer_completes(fx_.gateway, {503});
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json("c1"));  // offered again: its report never arrived
  routes_.queue_command(command_json("c2"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(bench_.run_until([&] { return doubles_.processed_count() == 2; })) << logs_.text();
  ASSERT_TRUE(wait_for_sleep(1));
  ASSERT_EQ(doubles_.processed_count(), 2u);
  EXPECT_EQ(doubles_.processed[0].id, "c1");
  EXPECT_EQ(doubles_.processed[1].id, "c2");
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[1].target, "/devices/dev-1/commands/c1/complete");
  EXPECT_EQ(completes[1].body, completes[0].body) << "the same outcome, not a second run";
  EXPECT_EQ(completes[2].target, "/devices/dev-1/commands/c2/complete");
  EXPECT_TRUE(rt_->unreported->empty());
  EXPECT_EQ(logs_.count("command offered again \u2014 reporting its kept outcome instead of running it"), 1);
}

// A gateway that offers each command at every pull until it took an outcome
// for it (a post answered 2xx or 409), the oldest first, and answers each
// complete and fail with `answer` (the command id and how many posts it got
// before this one). The routes own what they count: the session goes on
// pulling after the test body has ended, until the fixture stops it.
struct OfferUntilTaken {
  std::function<unsigned(const std::string& id, int earlier_posts)> answer = [](const std::string&, int) {
    return 200u;
  };

  explicit OfferUntilTaken(std::vector<std::string> offered) : state_(std::make_shared<State>()) {
    state_->ids = std::move(offered);
  }

  void install(vesk::testing::FakeGateway& gateway) {
    {
      std::lock_guard lock(state_->mu);
      state_->answer = answer;
    }
    gateway.route("GET", routes::kPull,
                  vesk::testing::Responder([state = state_](const vesk::testing::RecordedRequest&) {
                    std::lock_guard lock(state->mu);
                    for (const auto& id : state->ids) {
                      if (!state->taken.contains(id)) return FakeReply::json(200, command_json(id.c_str()));
                    }
                    return FakeReply::with_status(204);
                  }));
    for (const char* route : {"/devices/*/commands/*/complete", "/devices/*/commands/*/fail"}) {
      gateway.route("POST", route,
                    vesk::testing::Responder([state = state_](const vesk::testing::RecordedRequest& r) {
                      // /devices/<device>/commands/<id>/<verb>
                      std::string id = r.path().substr(std::string("/devices/dev-1/commands/").size());
                      id.erase(id.rfind('/'));
                      std::lock_guard lock(state->mu);
                      const unsigned status = state->answer(id, state->posts[id]++);
                      if ((status >= 200 && status < 300) || status == 409) state->taken.insert(id);
                      return FakeReply::with_status(status, status == 200 ? "" : "lost");
                    }));
    }
  }
  int posts_for(const std::string& id) {
    std::lock_guard lock(state_->mu);
    return state_->posts[id];
  }
  bool all_taken() {
    std::lock_guard lock(state_->mu);
    return state_->taken.size() == state_->ids.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> ids;  // in the order they are offered
    std::set<std::string> taken;
    std::map<std::string, int> posts;
    std::function<unsigned(const std::string& id, int earlier_posts)> answer;
  };
  std::shared_ptr<State> state_;
};

std::vector<std::string> processed_ids(Doubles& doubles) {
  std::lock_guard lock(doubles.mu);
  std::vector<std::string> out;
  for (const auto& c : doubles.processed) out.push_back(c.id);
  return out;
}

// A gateway that offers the same command at every pull and answers every
// complete with an error: the command runs once, and each pull that offers
// it again backs off instead of following the last as fast as the gateway
// answers. The pull was answered, so the gateway counts as reachable; the
// health file names the report that failed (a 401 is an expired session and
// reconnects, as on a pull).
struct RefusedRepost {
  unsigned status;  // of every complete
  std::size_t pulls_by_third_sleep;
  const char* failures;    // consecutive_poll_failures in the health file
  const char* last_error;  // as the health file records it
};

class RedeliveryTest : public LoopTest, public ::testing::WithParamInterface<RefusedRepost> {};

TEST_P(RedeliveryTest, ARedeliveryWhoseKeptOutcomeIsNotTakenBacksOff) {
  const RefusedRepost c = GetParam();
  answer_completes(fx_.gateway, std::deque<unsigned>(40, c.status));
  for (int i = 0; i < 12; ++i) routes_.queue_command(command_json("c1"));
  doubles_.reports = true;
  start();
  EXPECT_EQ(first_sleeps(3), secs({2, 4, 8})) << logs_.text();
  EXPECT_EQ(pulls().size(), c.pulls_by_third_sleep);
  EXPECT_EQ(doubles_.processed_count(), 1u);
  EXPECT_EQ(rt_->unreported->ids(), std::vector<std::string>{"c1"});
  EXPECT_EQ(health_text("consecutive_poll_failures"), c.failures);
  EXPECT_EQ(health_text("last_error_msg"), c.last_error);
}

// 500: each offer backs off. 401: the first reconnects at once, then each
// token refused on its first use backs off.
INSTANTIATE_TEST_SUITE_P(Statuses, RedeliveryTest,
                         ::testing::Values(RefusedRepost{500, 4, "<absent>",
                                                         "report c1: unknown error: ack 500 Internal Server Error: lost"},
                                           RefusedRepost{401, 5, "3", "reconnect: gateway auth expired (401)"}),
                         [](const ::testing::TestParamInfo<RefusedRepost>& info) {
                           return "complete" + std::to_string(info.param.status);
                         });

// A gateway that offers print A at every pull until it takes an outcome for
// A, then print B, and refuses A's outcome for good (a 4xx of its own) a
// few times before it takes it: A runs once, its outcome is given up after
// the re-post is refused, and the given-up outcome answers each later offer,
// backing off while it is refused, until the gateway takes it; then B runs.
// All the while the gateway counts as reachable.
struct RefusedForAWhile {
  const char* name;
  int refusals;      // A's posts refused before one is taken
  unsigned status;   // of each refusal
  std::vector<Duration> sleeps_before_b;
  const char* refusal;  // the re-post's failure as the health file records it
};

class RefusedRedeliveryTest : public LoopTest, public ::testing::WithParamInterface<RefusedForAWhile> {};

TEST_P(RefusedRedeliveryTest, AGivenUpOutcomeAnswersTheOffersUntilTakenAndTheNextCommandRuns) {
  const RefusedForAWhile& c = GetParam();
  OfferUntilTaken gateway({"A", "B"});
  gateway.answer = [&c](const std::string& id, int earlier) {
    return id == "A" && earlier < c.refusals ? c.status : 200u;
  };
  gateway.install(fx_.gateway);
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  EXPECT_EQ(health_text("last_error_msg"), std::string("report A: ") + c.refusal);
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
  EXPECT_EQ(health_text("degraded_reason"), "<absent>");
  EXPECT_NE(health_text("last_successful_poll_ts"), "<absent>");
  for (std::size_t i = 0; i < c.sleeps_before_b.size(); ++i) pass_sleep();
  // B's outcome is kept while its report is on its way: until the answer
  // is back.
  ASSERT_TRUE(bench_.run_until([&] { return gateway.all_taken() && rt_->unreported->empty(); })) << logs_.text();
  EXPECT_EQ(processed_ids(doubles_), (std::vector<std::string>{"A", "B"})) << "A ran twice, or B never";
  EXPECT_EQ(gateway.posts_for("A"), c.refusals + 1);
  auto asked = loop_sleeps();
  asked.resize(std::min(asked.size(), c.sleeps_before_b.size()));
  EXPECT_EQ(asked, c.sleeps_before_b);
  // The outcome that answered at last is the given-up one, small enough to
  // be kept whole: the result itself.
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/A/complete");
  ASSERT_FALSE(completes.empty());
  EXPECT_EQ(completes.back().body, completes.front().body);
  EXPECT_NE(completes.back().body, R"({"response_payload":null})");
  EXPECT_TRUE(rt_->unreported->empty());
  EXPECT_TRUE(rt_->unreported->given_up_keys().empty());
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedRedeliveryTest,
    ::testing::Values(
        RefusedForAWhile{"complete403TwiceThen200", 2, 403, secs({2}), "unknown error: ack 403 Forbidden: lost"},
        RefusedForAWhile{"complete404FourTimesThen200", 4, 404, secs({2, 4, 8}),
                         "unknown error: ack 404 Not Found: lost"},
        RefusedForAWhile{"complete422FiveTimesThen200", 5, 422, secs({2, 4, 8, 16}),
                         "unknown error: ack 422 Unprocessable Entity: lost"}),
    [](const ::testing::TestParamInfo<RefusedForAWhile>& info) { return std::string(info.param.name); });

// A gateway that never takes the outcome: the command still runs once, and
// the offers back off while the other kept outcomes go on being posted.
TEST_F(LoopTest, AnOutcomeRefusedForEverRunsItsCommandOnceAndTheOthersAreStillPosted) {
  OfferUntilTaken gateway({"A"});
  // K's first re-post meets a busy gateway; A's are refused for good.
  gateway.answer = [](const std::string& id, int earlier) { return id == "A" ? 404u : earlier == 0 ? 503u : 200u; };
  gateway.install(fx_.gateway);
  // An outcome kept from earlier, whose command the gateway does not offer.
  rt_ = build();
  rt_->unreported->keep("K", OutcomeReport{true, json::Object{{"printed", true}}, {}, false, std::nullopt});
  doubles_.reports = true;
  spawn_loop(run(rt_, doubles_.calls()));
  EXPECT_EQ(first_sleeps(3), secs({2, 4, 8})) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 1u) << "the command ran again";
  EXPECT_EQ(rt_->unreported->given_up_keys(), keys_of({"A"}));
  EXPECT_EQ(gateway.posts_for("K"), 2);
  EXPECT_TRUE(rt_->unreported->empty());
  EXPECT_EQ(health_text("last_error_msg"), "report A: unknown error: ack 404 Not Found: lost");
  EXPECT_EQ(health_text("consecutive_poll_failures"), "<absent>");
}

// While the gateway takes no report, more outcomes are kept than the cap
// allows: the oldest are given up. Once it recovers it offers again every
// command whose outcome it lacks, the oldest first, and gets them all,
// those pushed out by the cap included; none runs twice.
TEST_F(LoopTest, OutcomesPushedOutByTheCapAreReportedOnceTheGatewayRecovers) {
  const std::size_t n = UnreportedOutcomes::kMaxKept + 2;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back((i < 10 ? "cp0" : "cp") + std::to_string(i));
  auto down = std::make_shared<std::atomic<bool>>(true);
  // Down: each command is offered once, every report answered 503.
  for (const auto& id : ids) routes_.queue_command(command_json(id.c_str()));
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(503, "down"));
  doubles_.reports = true;
  start();
  // The loop runs all n commands before its first sleep: a while for a
  // sanitized build beside a whole suite, so the wait gives up late.
  ASSERT_TRUE(wait_for_sleep(1, std::chrono::seconds(60))) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), n);
  EXPECT_EQ(rt_->unreported->given_up_keys(), keys_of({"cp00", "cp01"}));

  // Recovered: every command without an outcome is offered again until taken.
  OfferUntilTaken gateway(ids);
  gateway.install(fx_.gateway);
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return gateway.all_taken(); })) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), n) << "a command ran twice";
  for (const auto& id : ids) EXPECT_EQ(gateway.posts_for(id), 1) << id;
  ASSERT_TRUE(bench_.run_until([&] { return rt_->unreported->given_up_keys().empty(); }));
  EXPECT_TRUE(rt_->unreported->empty());
}

// A failure post as the gateway received it.
struct FailBody {
  std::string error;
  bool terminal = false;
};
std::optional<FailBody> fail_body(const vesk::testing::RecordedRequest& r) {
  if (!r.path().ends_with("/fail")) return std::nullopt;
  auto body = json::parse(r.body);
  if (!body.ok()) return std::nullopt;
  FailBody out;
  if (const json::Value* e = body->find("error"); e != nullptr && e->is_string()) out.error = e->as_string();
  if (const json::Value* t = body->find("terminal"); t != nullptr && t->is_bool()) out.terminal = t->as_bool();
  return out;
}
// The command ids the gateway was told "outcome lost" for, in order.
std::vector<std::string> lost_answers(const vesk::testing::FakeGateway& gateway) {
  std::vector<std::string> out;
  for (const auto& r : gateway.requests_to("POST", "/devices/*/commands/*/fail")) {
    std::optional<FailBody> body = fail_body(r);
    if (!body || body->error != kOutcomeLost || !body->terminal) continue;
    std::string id = r.path().substr(std::string("/devices/dev-1/commands/").size());
    out.push_back(id.erase(id.rfind('/')));
  }
  return out;
}

// Far more prints than the outcome store holds run while the gateway takes
// no report (it refuses them for good, or its report route is down): the
// oldest outcomes are pushed out of the store. Once healed, the gateway
// offers every print it has no outcome for: none runs twice, and each is
// answered, with its outcome where one is still kept, else as lost.
struct Churn {
  const char* name;
  unsigned status;     // of every report while the gateway is not healed
  std::size_t prints;
  std::size_t kept;    // outcomes the store still holds at the end
};

class ChurnTest : public LoopTest, public ::testing::WithParamInterface<Churn> {};

TEST_P(ChurnTest, PrintsWhoseOutcomesWerePushedOutAreAnsweredNeverRunTwice) {
  const Churn& c = GetParam();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.prints; ++i) ids.push_back("p" + std::to_string(1000 + i));
  for (const auto& id : ids) routes_.queue_command(command_json(id.c_str()));
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(c.status, "no"));
  doubles_.reports = true;
  start();
  // Should the commands back to back meet a pace, its waits are passed as
  // they come, until every print ran and the loop waits again.
  ASSERT_TRUE(run_passing_sleeps(
      [&] { return doubles_.processed_count() == c.prints && loop_sleeps().size() > passed_; }, 120s))
      << doubles_.processed_count();
  ASSERT_EQ(rt_->unreported->ids().size() + rt_->unreported->given_up_keys().size(), c.kept);

  OfferUntilTaken gateway(ids);
  gateway.install(fx_.gateway);
  ASSERT_TRUE(run_passing_sleeps([&] { return gateway.all_taken(); }, 120s)) << logs_.text().substr(0, 4000);
  EXPECT_EQ(doubles_.processed_count(), c.prints) << "a print ran twice";
  for (const auto& id : ids) EXPECT_GE(gateway.posts_for(id), 1) << id << " was never answered";
  const std::vector<std::string> lost = lost_answers(fx_.gateway);
  EXPECT_EQ(lost, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.prints - c.kept)));
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ChurnTest,
    ::testing::Values(Churn{"refusedForGood403", 403, 300, UnreportedOutcomes::kMaxGivenUp},
                      Churn{"routeDown503", 503, 330, UnreportedOutcomes::kMaxKept + UnreportedOutcomes::kMaxGivenUp}),
    [](const ::testing::TestParamInfo<Churn>& info) { return std::string(info.param.name); });

// Commands back to back, paced by what they cost the agent's processor:
// a backlog of cheap ones (a millisecond each, as a small command costs
// when built for use) goes through at once, with no wait at all, where a
// stream of dearer ones (15 ms each) gets a burst of about a second of work,
// never the quarter of a minute that let a stream run unpaced for most of a
// minute. Past the
// burst the commands go on at what they cost, a few percent of a core, and
// the loop waits once for a run of commands, not before each one.
struct CommandCost {
  const char* name;
  std::chrono::milliseconds work;  // of each command
  std::size_t commands;
  std::size_t at_once;  // at least this many before the first wait
};

class CommandPaceTest : public LoopTest, public ::testing::WithParamInterface<CommandCost> {};

TEST_P(CommandPaceTest, CommandsBackToBackArePacedByWhatTheyCostNotByTheirCount) {
  const CommandCost& c = GetParam();
  for (std::size_t i = 0; i < c.commands; ++i) {
    routes_.queue_command(command_json(("s" + std::to_string(i)).c_str()));
  }
  doubles_.work = c.work;
  start();
  ASSERT_TRUE(wait_for_sleep(1, 120s));
  const std::size_t before_first_wait = doubles_.processed_count();
  const auto started = bench_.clock().steady_now();
  ASSERT_TRUE(run_passing_sleeps([&] { return doubles_.processed_count() == c.commands; }, 300s))
      << doubles_.processed_count();
  const Duration took = bench_.clock().steady_now() - started;

  EXPECT_GE(before_first_wait, c.at_once) << "the burst of commands met a wait";
  const double each = std::chrono::duration<double>(c.work).count();
  EXPECT_LE(each * static_cast<double>(before_first_wait), 1.2) << "seconds of work before the first wait";
  EXPECT_LT(loop_sleeps().size(), 100u) << "a wait per command";
  // What was done past the burst, earned back at 3 % of a core.
  const double work_past_burst = each * static_cast<double>(c.commands - before_first_wait);
  EXPECT_GE(std::chrono::duration<double>(took).count(), work_past_burst / 0.06);
}

INSTANTIATE_TEST_SUITE_P(Work, CommandPaceTest,
                         ::testing::Values(CommandCost{"cheap", 1ms, 1500, 900}, CommandCost{"dear", 15ms, 300, 50}),
                         [](const ::testing::TestParamInfo<CommandCost>& info) { return std::string(info.param.name); });

// The gateway keeps offering print X, whose outcome it refuses, at every
// twentieth pull while it hands out 300 new prints and refuses their
// outcomes too: the offers push X's outcome out of the store like any other,
// and X is still never run again; every offer is answered.
TEST_F(LoopTest, APrintOfferedEveryTwentiethPullThroughTheChurnRunsOnce) {
  constexpr int kPrints = 300;
  struct Offers {
    std::mutex mu;
    int pulls = 0;
    int next = 0;
    int x_offers = 0;
    int x_posts = 0;
    int empty = 0;
  };
  auto offers = std::make_shared<Offers>();
  fx_.gateway.route("GET", routes::kPull, vesk::testing::Responder([offers](const vesk::testing::RecordedRequest&) {
                      std::lock_guard lock(offers->mu);
                      const int n = offers->pulls++;
                      if (n % 20 == 0 && offers->next < kPrints) {
                        ++offers->x_offers;
                        return FakeReply::json(200, command_json("X"));
                      }
                      if (offers->next < kPrints) {
                        return FakeReply::json(200, command_json(("p" + std::to_string(offers->next++)).c_str()));
                      }
                      ++offers->empty;
                      return FakeReply::with_status(204);
                    }));
  for (const char* route : {"/devices/*/commands/*/complete", "/devices/*/commands/*/fail"}) {
    fx_.gateway.route("POST", route, vesk::testing::Responder([offers](const vesk::testing::RecordedRequest& r) {
                        std::lock_guard lock(offers->mu);
                        if (r.path().find("/commands/X/") != std::string::npos) ++offers->x_posts;
                        return FakeReply::with_status(403, "refused");
                      }));
  }
  doubles_.reports = true;
  start();
  ASSERT_TRUE(run_passing_sleeps(
      [&] {
        std::lock_guard lock(offers->mu);
        return offers->empty > 0;
      },
      120s))
      << doubles_.processed_count();
  const std::vector<std::string> ran = processed_ids(doubles_);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "X"), 1) << "X ran again";
  EXPECT_EQ(ran.size(), static_cast<std::size_t>(kPrints) + 1);
  std::lock_guard lock(offers->mu);
  EXPECT_EQ(offers->x_offers, 16);
  // Its own report and the one re-post that gave it up, then one answer for
  // each later offer.
  EXPECT_EQ(offers->x_posts, offers->x_offers + 1);
  const std::vector<std::string> lost = lost_answers(fx_.gateway);
  EXPECT_FALSE(lost.empty()) << "X's outcome was never pushed out: the churn is too small to show anything";
  EXPECT_EQ(std::count(lost.begin(), lost.end(), "X"), static_cast<std::ptrdiff_t>(lost.size()));
}

// What the gateway takes decides whether an offer of the same command runs
// it again: a retryable failure it took asked for that; anything else is
// answered, not run again, though no outcome is kept any more.
struct AfterTaken {
  const char* name;
  std::function<handlers::HandlerOutput(std::size_t run)> output;
  std::size_t runs;     // after two offers
  bool answered_lost;   // the second offer
};

class AfterTakenTest : public LoopTest, public ::testing::WithParamInterface<AfterTaken> {};

TEST_P(AfterTakenTest, ASecondOfferRunsTheCommandOnlyAfterARetryableFailure) {
  const AfterTaken& c = GetParam();
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  fx_.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json("c1"));
  doubles_.reports = true;
  doubles_.output = c.output;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), c.runs);
  EXPECT_EQ(lost_answers(fx_.gateway).size(), c.answered_lost ? 1u : 0u);
  EXPECT_TRUE(rt_->unreported->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AfterTakenTest,
    ::testing::Values(
        AfterTaken{"completed",
                   [](std::size_t) { return handlers::HandlerOutput(handlers::Completed{json::Value(1)}); }, 1, true},
        AfterTaken{"invalid", [](std::size_t) { return handlers::HandlerOutput(handlers::Invalid{"bad payload"}); }, 1,
                   true},
        AfterTaken{"failedRetryable",
                   [](std::size_t) { return handlers::HandlerOutput(handlers::Failed{"printer offline"}); }, 2, false}),
    [](const ::testing::TestParamInfo<AfterTaken>& info) { return std::string(info.param.name); });

// A kept file of the earlier shape held given-up outcomes as bare ids: their
// commands ran before the upgrade, and neither run after it, nor after a
// later restart, once the file was rewritten in the new shape.
TEST_F(LoopTest, IdsOfAnEarlierShapeKeptFileAreNeverRun) {
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(fx_.dir / "unreported-outcomes.json");
  fx_.settings.run_journal_file = vesk::testing::held_file(fx_.dir / "run-journal.jsonl");
  ASSERT_TRUE(vesk::testing::TempDir::read(fx_.dir / "run-journal.jsonl") == std::nullopt);
  {
    std::ofstream out(fx_.dir / "unreported-outcomes.json");
    out << R"({"outcomes":[{"command_id":"k1","completed":true,"result":{"printed":true},"error":"",)"
        << R"("terminal":false,"with_payload":false,"response_payload":null}],"given_up":["g1","g2"]})";
  }
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  fx_.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
  for (const char* id : {"k1", "g1", "c3"}) routes_.queue_command(command_json(id));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(bench_.run_until([&] { return loop_sleeps().size() >= 1 && rt_->unreported->empty(); }))
      << logs_.text();
  EXPECT_EQ(processed_ids(doubles_), std::vector<std::string>{"c3"});
  EXPECT_EQ(lost_answers(fx_.gateway), std::vector<std::string>{"g1"});
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_FALSE(completes.empty());
  EXPECT_EQ(completes.front().target, "/devices/dev-1/commands/k1/complete") << "the kept outcome answers its offer";

  // The respawn: the kept file is of the new shape by now, the gateway offers
  // g2 (never offered before the restart) and k1 once more.
  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  for (const char* id : {"g2", "k1"}) routes_.queue_command(command_json(id));
  start();
  ASSERT_TRUE(bench_.run_until([&] { return lost_answers(fx_.gateway).size() == 3; })) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 1u) << "a command of the earlier file ran";
  EXPECT_EQ(lost_answers(fx_.gateway), (std::vector<std::string>{"g1", "g2", "k1"}));
}

// A journal that does not read back leaves unknown which commands ran: no
// command runs; each offer is answered with a retryable failure that says
// why, while an outcome still kept answers its own command as before.
TEST_F(LoopTest, ADamagedRunJournalRunsNoCommandAndSaysWhy) {
  const auto journal = fx_.dir / "run-journal.jsonl";
  fx_.settings.run_journal_file = vesk::testing::held_file(journal);
  const std::string damaged = std::string(run_journal::kHeaderLine) + "\nnot an entry\n";
  {
    std::ofstream out(journal);
    out << damaged;
  }
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  fx_.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
  // The gateway offers c1 again at once, as a retryable failure allows.
  for (const char* id : {"k1", "c1", "c1"}) routes_.queue_command(command_json(id));
  doubles_.reports = true;
  rt_ = build();
  rt_->unreported->keep("k1", OutcomeReport{true, json::Object{{"printed", true}}, {}, false, std::nullopt});
  spawn_loop(run(rt_, doubles_.calls()));
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  EXPECT_EQ(pulls().size(), 2u) << "the offers of c1 do not back off";
  EXPECT_EQ(health_text("last_error_msg"), "dispatch c1: " + std::string(kJournalDamaged));
  ASSERT_TRUE(run_passing_sleeps([&] { return pulls().size() >= 4; }, 20s)) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 0u) << "a command ran on a damaged journal";
  const auto fails = fx_.gateway.requests_to("POST", "/devices/*/commands/*/fail");
  ASSERT_EQ(fails.size(), 2u);
  for (const auto& fail : fails) {
    EXPECT_EQ(fail.target, "/devices/dev-1/commands/c1/fail");
    const std::optional<FailBody> body = fail_body(fail);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->error, kJournalDamaged);
    EXPECT_FALSE(body->terminal);
  }
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].target, "/devices/dev-1/commands/k1/complete");
  EXPECT_EQ(logs_.count("run journal damaged (line 2: "), 1) << logs_.text();
  EXPECT_EQ(logs_.count("command not run: the run journal is damaged"), 2) << logs_.text();
  EXPECT_EQ(vesk::testing::TempDir::read(journal), damaged) << "the damaged file is left for whoever repairs it";
}

// A journal that does not read back shows in the health file from the
// start, before any command is offered; moved aside, the next cycle finds it
// readable again and the next command runs, without a restart.
TEST_F(LoopTest, ADamagedRunJournalShowsFromTheStartAndClearsOnceItReadsBack) {
  const auto journal = fx_.dir / "run-journal.jsonl";
  fx_.settings.run_journal_file = vesk::testing::held_file(journal);
  {
    std::ofstream out(journal);
    out << run_journal::kHeaderLine << "\nnot an entry\n";
  }
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  EXPECT_EQ(health_text("run_journal_fault"), "damaged");
  EXPECT_EQ(health_text("run_journal_file"), journal.string());
  EXPECT_EQ(health_text("degraded_reason"),
            "Registro dei comandi eseguiti illeggibile (" + journal.string() +
                "): nessun comando viene eseguito finché non viene riparato o spostato altrove");
  EXPECT_TRUE(health_text("last_error_msg").starts_with("run journal damaged: line 2: "));

  std::filesystem::rename(journal, fx_.dir / "run-journal.jsonl.aside");
  routes_.queue_command(command_json("c1"));
  ASSERT_TRUE(run_passing_sleeps(
      [&] { return doubles_.processed_count() == 1 && health_text("run_journal_fault") == "<absent>"; }, 20s))
      << logs_.text();
  EXPECT_EQ(health_text("degraded_reason"), "<absent>");
  EXPECT_EQ(processed_ids(doubles_), std::vector<std::string>{"c1"});
}

// A journal that cannot be made (here its folder's name is taken by a file;
// a full disk goes the same way) is no damage: no command is put on record
// (processing refuses it retryably, unrun), the health file says why, and
// the first command offered once it can be made is recorded and runs.
TEST_F(LoopTest, ARunJournalThatCannotBeMadeIsTriedAgainUntilItCan) {
  const auto blocker = fx_.dir / "state";
  {
    std::ofstream out(blocker);
    out << "not a folder";
  }
  fx_.settings.run_journal_file = platform::fs::HeldFile{vesk::testing::held_below(blocker), "run-journal.jsonl"};
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  routes_.queue_command(command_json("c1"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(run_passing_sleeps([&] { return doubles_.processed_count() == 1 && loop_sleeps().size() >= 2; }, 20s))
      << logs_.text();
  EXPECT_TRUE(health_text("last_error_msg").starts_with("dispatch c1: run journal not written: "))
      << health_text("last_error_msg");
  EXPECT_EQ(health_text("run_journal_fault"), "unwritable");
  EXPECT_TRUE(health_text("degraded_reason").starts_with("Registro dei comandi eseguiti non scrivibile"));
  EXPECT_TRUE(fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").empty());
  EXPECT_EQ(logs_.count("run journal damaged"), 0) << logs_.text();

  std::filesystem::remove(blocker);
  routes_.queue_command(command_json("c1"));
  ASSERT_TRUE(run_passing_sleeps(
      [&] {
        return fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").size() == 1 &&
               health_text("run_journal_fault") == "<absent>";
      },
      20s))
      << logs_.text();
  EXPECT_EQ(health_text("degraded_reason"), "<absent>");
  EXPECT_EQ(rt_->journal->seen("c1"), run_journal::Seen::Ran);
}

// The given-up outcome outlives the process: the respawn does not run the
// command the gateway goes on offering, it answers it.
TEST_F(LoopTest, AGivenUpOutcomeAnswersItsCommandAfterARestart) {
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(fx_.dir / "unreported-outcomes.json");
  answer_completes(fx_.gateway, std::deque<unsigned>(2, 403));
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json("c1"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(rt_->unreported->given_up_keys(), keys_of({"c1"}));

  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  routes_.queue_command(command_json("c1"));
  start();
  ASSERT_TRUE(bench_.run_until([&] { return loop_sleeps().size() >= 2; })) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 1u) << "the command ran again after the restart";
  EXPECT_TRUE(rt_->unreported->given_up_keys().empty());
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes[2].body, completes[0].body) << "a small result is kept whole";
}

// A command whose id is empty: its report goes to a path the gateway does
// not know and is given up. The file that keeps it loads after a restart,
// so an earlier kept outcome still answers its redelivery instead of a
// second run.
TEST_F(LoopTest, AKeptFileHoldingAnEmptyIdLoadsAfterARestartAndNothingRunsTwice) {
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(fx_.dir / "unreported-outcomes.json");
  fx_.gateway.route("POST", "/devices/*/commands/*/complete",
                    vesk::testing::Responder([](const vesk::testing::RecordedRequest& r) {
                      return r.path().ends_with("//complete") ? FakeReply::with_status(404, "no route")
                                                              : FakeReply::with_status(503, "busy");
                    }));
  routes_.queue_command(command_json(""));
  routes_.queue_command(command_json("c1"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), 2u);
  ASSERT_EQ(rt_->unreported->ids(), std::vector<std::string>{"c1"});
  ASSERT_EQ(rt_->unreported->given_up_keys(), keys_of({""}));

  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  logs_.clear();
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json(""));
  start();
  ASSERT_TRUE(bench_.run_until([&] { return loop_sleeps().size() >= 2; })) << logs_.text();
  EXPECT_TRUE(rt_->unreported->empty());
  EXPECT_TRUE(rt_->unreported->given_up_keys().empty());
  EXPECT_EQ(logs_.count("kept outcomes file unreadable"), 0) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 2u) << "a command ran again after the restart";
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_GE(completes.size(), 2u);
  EXPECT_EQ(completes[completes.size() - 2].target, "/devices/dev-1/commands/c1/complete");
  EXPECT_EQ(completes.back().target, "/devices/dev-1/commands//complete");
}

// The gateway answers re-posts slowly and fails them, and brings a new print
// at each pull: each print runs as soon as it is pulled, and each cycle makes
// at most one re-post after it, so the posts grow with the prints, not with
// their square.
TEST_F(LoopTest, APulledCommandRunsAtOnceWhileRePostsAnswerSlowly) {
  fx_.gateway.route("POST", "/devices/*/commands/*/complete",
                    FakeReply::with_status(503, "busy").after(std::chrono::milliseconds(20)));
  const int prints = 6;
  for (int i = 0; i < prints; ++i) routes_.queue_command(command_json(("p" + std::to_string(i)).c_str()));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), static_cast<std::size_t>(prints));
  // Each pull that brought a print is followed by that print's own post,
  // then by one re-post of the oldest kept outcome at most.
  std::vector<std::string> order;
  for (const auto& r : fx_.gateway.requests()) {
    if (r.method == "GET" && r.path().ends_with("/next")) order.push_back("pull");
    if (r.method == "POST" && r.path().ends_with("/complete")) {
      std::string id = r.path().substr(std::string("/devices/dev-1/commands/").size());
      order.push_back(id.substr(0, id.find('/')));
    }
  }
  const std::vector<std::string> expected{"pull", "p0",   "pull", "p1", "p0",   "pull", "p2", "p0", "pull",
                                          "p3",   "p0",   "pull", "p4", "p0",   "pull", "p5", "p0", "pull", "p0"};
  EXPECT_EQ(order, expected);
}

// Outcomes too large for the budget together (two results of 8.5 MB) are
// all kept on disk, the older given up (without its result): after a
// restart the redelivery is answered and every outcome posted, none runs
// again.
TEST_F(LoopTest, KeptOutcomesBeyondTheFilesLimitNeverRunTwiceAfterARestart) {
  const auto file = fx_.dir / "unreported-outcomes.json";
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(file);
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(500, "busy"));
  const std::vector<std::string> ids{"i1", "i2"};
  for (const auto& id : ids) routes_.queue_command(command_json(id.c_str(), "llm.model.infer"));
  LoopCalls calls = doubles_.calls();
  calls.process_one = [this](ClientRuntime& rt, DeviceCommand command, health::HealthSnapshot& health, TimeAnchor,
                             std::string token) -> boost::asio::awaitable<Result<void>> {
    {
      std::lock_guard lock(doubles_.mu);
      doubles_.processed.push_back(command);
    }
    const ReportContext ctx{command, health, token};
    auto reporting =
        report_builtin(rt, ctx, handlers::Completed{json::Object{{"content", std::string(8'500'000, 'x')}}});
    co_return co_await std::move(reporting);
  };
  start_with(calls);
  // Megabytes to post again and to write: slow under the sanitizers.
  ASSERT_TRUE(bench_.run_until([&] { return !loop_sleeps().empty(); }, 120s)) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), 2u);
  ASSERT_EQ(rt_->unreported->ids(), std::vector<std::string>{"i2"});
  ASSERT_EQ(rt_->unreported->given_up_keys(), keys_of({"i1"}));
  EXPECT_LE(rt_->unreported->held_bytes(), rt_->unreported->limits().budget_bytes);
  EXPECT_LE(std::filesystem::file_size(file), rt_->unreported->max_file_bytes());

  // The respawn; the gateway offers the first again and takes every outcome.
  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  const std::size_t before = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").size();
  fx_.gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  routes_.queue_command(command_json("i1", "llm.model.infer"));
  start_with(calls);
  ASSERT_TRUE(bench_.run_until([&] { return rt_->unreported->empty() && loop_sleeps().size() >= 2; }, 120s))
      << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 2u) << "a command ran again after the restart";
  EXPECT_EQ(logs_.count("kept outcomes file unreadable"), 0) << logs_.text();
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  ASSERT_EQ(completes.size(), before + 1);
  // The one given up is answered as a failure saying its result was not
  // kept, never as a success without it; the other whole.
  const auto fails = fx_.gateway.requests_to("POST", "/devices/*/commands/i1/fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_NE(fails[0].body.find(std::string(kResultNotKept)), std::string::npos) << fails[0].body;
  EXPECT_NE(fails[0].body.find(R"("terminal":true)"), std::string::npos) << fails[0].body;
  for (std::size_t i = before; i < completes.size(); ++i) {
    EXPECT_EQ(completes[i].body.size(), completes[0].body.size()) << completes[i].target;
  }
}

TEST_F(LoopTest, AKeptOutcomeSurvivesARestartAndAnswersTheRedelivery) {
  const auto file = fx_.dir / "unreported-outcomes.json";
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(file);
  answer_completes(fx_.gateway, {503});
  routes_.queue_command(command_json("c1", "print.escpos"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), 1u);
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The process ends (a restart) and a new one starts over the same state
  // folder; the gateway offers the command again.
  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  routes_.queue_command(command_json("c1", "print.escpos"));
  start();
  ASSERT_TRUE(bench_.run_until([&] { return fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").size() == 2; }))
      << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 1u) << "the command ran again after the restart";
  const auto completes = fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete");
  EXPECT_EQ(completes[1].target, "/devices/dev-1/commands/c1/complete");
  EXPECT_EQ(completes[1].body, completes[0].body);
  ASSERT_TRUE(bench_.run_until([&] { return rt_->unreported->empty(); }));
  // Taken: the file no longer holds it.
  UnreportedOutcomes reread(vesk::testing::held_file(file));
  reread.load();
  EXPECT_TRUE(reread.empty());
}

// The forgets of reports the gateway took go to the file with the next
// command's record, or before the loop idles when no command follows: the
// file holds no outcome the gateway has, and a restart posts none again.
TEST_F(LoopTest, ReportsTakenAreForgottenInTheFileByTheTimeTheLoopIdles) {
  const auto file = fx_.dir / "unreported-outcomes.json";
  fx_.settings.unreported_outcomes_file = vesk::testing::held_file(file);
  answer_completes(fx_.gateway, {});
  routes_.queue_command(command_json("c1"));
  routes_.queue_command(command_json("c2"));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(doubles_.processed_count(), 2u);
  ASSERT_EQ(fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").size(), 2u);
  UnreportedOutcomes reread(vesk::testing::held_file(file));
  reread.load();
  EXPECT_TRUE(reread.ids().empty());
  EXPECT_TRUE(reread.given_up_keys().empty());

  cancel_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return finished_; }));
  finished_ = false;
  start();
  ASSERT_TRUE(wait_for_sleep(2)) << logs_.text();
  EXPECT_EQ(fx_.gateway.requests_to("POST", "/devices/*/commands/*/complete").size(), 2u)
      << "an outcome the gateway took was posted again after the restart";
}

TEST_F(LoopTest, ReportLostToAnExpiredSessionIsPostedAfterTheReconnectBeforeThePull) {
  answer_completes(fx_.gateway, {401});
  routes_.queue_command(command_json("c1"));
  routes_.queue_pull(FakeReply::with_status(401));
  doubles_.reports = true;
  start();
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  EXPECT_EQ(doubles_.processed_count(), 1u);
  EXPECT_EQ(doubles_.connect_count(), 2);
  std::vector<std::string> order;
  for (const auto& r : fx_.gateway.requests()) {
    if (r.method == "POST" && r.path().ends_with("/complete")) order.push_back("complete " + r.header("Authorization").value_or(""));
    if (r.method == "GET") order.push_back("pull " + r.header("Authorization").value_or(""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pull Bearer tok-1", "complete Bearer tok-1", "pull Bearer tok-1",
                                             "complete Bearer tok-2", "pull Bearer tok-2"}));
  EXPECT_TRUE(rt_->unreported->empty());
  EXPECT_EQ(health_text("commands_processed_total"), "1");
  EXPECT_EQ(health_text("last_command_status"), "ack");
}

TEST_F(LoopTest, DispatchErrorIsRecordedAndTheLoopGoesOn) {
  doubles_.process_error = core_error::unknown("boom");
  routes_.queue_command(command_json("c1"));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(logs_.count("process_one error for c1: unknown error: boom"), 1);
  EXPECT_EQ(health_text("last_error_msg"), "dispatch c1: unknown error: boom");
}

// The gateway chooses a command's id: its lines show a long one (the
// longest a command may have) as every line of the gateway's shows it, cut
// at 64 bytes with its digest beside.
TEST_F(LoopTest, ADispatchErrorShowsALongIdCutWithItsDigest) {
  doubles_.process_error = core_error::unknown("boom");
  const std::string id(json::kNameBytes, 'i');
  routes_.queue_command(command_json(id.c_str()));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(logs_.count("process_one error for " + command::logged_id(id) + ": unknown error: boom"), 1)
      << logs_.text();
  EXPECT_EQ(logs_.count("(sha256 " + sha256_hex(id) + "): unknown error"), 1);
}

TEST_F(LoopTest, StaleTrustedTimeIsReAnchoredBeforeDispatch) {
  routes_.queue_command(command_json("m1", "data.mutate"));
  routes_.queue_command(command_json("p1", "print.escpos"));
  routes_.queue_command(command_json("m2", "data.mutate"));
  doubles_.connect_answers.push_back(std::string("tok-1"));
  doubles_.connect_answers.push_back(std::string("tok-anchor"));
  doubles_.connect_answers.push_back(core_error::network("down"));
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  // No trust anchored (the stand-in connect anchors none): each data.mutate
  // connects first and is dispatched whatever that gives.
  EXPECT_EQ(doubles_.connect_count(), 3);
  ASSERT_EQ(doubles_.processed_count(), 3u);
  EXPECT_EQ(doubles_.process_tokens, (std::vector<std::string>{"tok-anchor", "tok-anchor", "tok-anchor"}));
  EXPECT_EQ(logs_.count("trusted time stale \u2014 re-anchored before dispatch"), 1);
  EXPECT_EQ(logs_.count("command_id=m1"), 1);
  EXPECT_EQ(logs_.count("re-anchor before dispatch failed: network error: down \u2014 admission will fail closed"), 1);
}

TEST_F(LoopTest, FreshTrustedTimeNeedsNoConnect) {
  routes_.queue_command(command_json("m1", "data.mutate"));
  start();
  rt_->admission->exclusive([&](decision_gate::AdmissionState& s) {
    s.trust = decision_gate::AdmissionTrust{{}, decision_gate::TrustedTimeAnchor{1772359200000, bench_.clock().boot_now()}};
  });
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_EQ(doubles_.connect_count(), 1);
  EXPECT_EQ(doubles_.processed_count(), 1u);
}

TEST_F(LoopTest, StateReportSchedule) {
  // Report times on the loop's clock, and the status each gets.
  time_the_reports({401, 204, 500});
  auto reports = [&] { return report_times(); };
  health::ModuleHealthEntry entry;
  entry.status = "running";
  entry.version = "1";
  entry.module_id = "m";
  entry.project = "p";
  start();
  vesk::testing::run_async(rt_->module_health->replace({{"m@1", entry}}));

  // Right after the connect; a 401 leaves it due for the next cycle, silently.
  ASSERT_TRUE(wait_for_sleep(1));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(fx_.gateway.requests_to("POST", routes::kState)[0].header("Authorization"), "Bearer tok-1");
  pass_sleep();
  ASSERT_TRUE(wait_for_sleep(2));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(logs_.count("device state report failed"), 0);

  // Sent: the next one 300 s later, which fails and waits 300 s again.
  while (reports().size() < 4 && !HasFatalFailure() && passed_ < 40) pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return loop_sleeps().size() > passed_; }));
  const auto at = reports();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[2] - at[1], Duration(300s));
  EXPECT_LT(at[2] - at[1], Duration(330s));
  EXPECT_GE(at[3] - at[2], Duration(300s));
  EXPECT_EQ(logs_.count("device state report failed: unknown error: state 500 Internal Server Error: no"), 1);
}

TEST_F(LoopTest, HealthWriteFailureEndsTheSession) {
  // A folder with something in it where the file goes: no rename replaces it.
  vesk::testing::TempDir blocker;
  blocker.write("health.json/inside", "x");
  fx_.settings.health_file = blocker.path() / "health.json";
  fx_.settings.health_folder = *platform::fs::HeldFolder::open_by_name(blocker.path());
  start();
  ASSERT_TRUE(wait_for_end());
  ASSERT_FALSE(ended_->ok());
  EXPECT_TRUE(ended_->error().is(CoreErrc::Io)) << ended_->error().message();
  EXPECT_EQ(doubles_.connect_count(), 0);
}

TEST_F(LoopTest, SelfAttestationOnlyWhenOptedIn) {
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  EXPECT_TRUE(fx_.gateway.requests_to("POST", "/devices/*/grid-attestation").empty());
}

TEST_F(LoopTest, OptedInDeviceAttestsAfterTheFirstConnectBeforeThePull) {
  fx_.settings.grid_identity = true;
  fx_.gateway.route("POST", "/devices/*/grid-attestation", FakeReply::with_status(204));
  routes_.queue_pull(FakeReply::with_status(401));  // a reconnect does not attest again
  vesk::testing::run_async(fx_.shared.policy_state->update([](DevicePolicyState& s) { s.home_project = "home"; }));
  LoopCalls calls = doubles_.calls();
  calls.make_secret_store = [this] {
    return std::make_unique<secrets::DpapiSecretStore>(
        platform::data_protection::StoreLocation{fx_.dir / "values", fx_.dir / "user.key"}, bench_.clock());
  };
  start_with(std::move(calls));
  ASSERT_TRUE(wait_for_sleep(1));
  const auto sent = fx_.gateway.requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].path(), "/devices/dev-1/grid-attestation");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].path(), "/devices/dev-1/commands/next");
  EXPECT_EQ(fx_.gateway.requests_to("POST", "/devices/*/grid-attestation").size(), 1u);
  EXPECT_EQ(doubles_.connect_count(), 2);
  EXPECT_EQ(logs_.count("grid G0: self-attested identity registered (fingerprint sha256:"), 1);
}

TEST_F(LoopTest, OptedInWithoutHomeProjectEndsBeforeThePull) {
  fx_.settings.grid_identity = true;
  start();
  ASSERT_TRUE(wait_for_end());
  ASSERT_FALSE(ended_->ok());
  EXPECT_EQ(ended_->error().message(),
            "unknown error: grid G0: home_project_id unknown after connect \u2014 cannot self-attest");
  EXPECT_TRUE(pulls().empty());
  EXPECT_TRUE(fx_.gateway.requests_to("POST", "/devices/*/grid-attestation").empty());
}

TEST_F(LoopTest, OutboxIsDeliveredOnceConnected) {
  fx_.settings.modules_dir = fx_.dir / "modules";
  start();
  ASSERT_TRUE(bench_.run_until([&] { return pulls().size() == 1; }));
  auto outbox = rt_->outbox->get();
  ASSERT_NE(outbox, nullptr);
  (void)outbox->push("idem-1", "order.created", json::Object{{"n", 1}}, 0);
  ASSERT_TRUE(bench_.run_until([&] { return bench_.sleeper().sleeping() >= 3; }));
  bench_.advance(2s);
  ASSERT_TRUE(bench_.run_until([&] { return !fx_.gateway.requests_to("POST", routes::kEvents).empty(); }));
  const auto posted = fx_.gateway.requests_to("POST", routes::kEvents);
  EXPECT_EQ(posted[0].target, "/devices/dev-1/events");
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer tok-1");
  // The health refresh after the connect already counted the (empty) outbox.
  EXPECT_EQ(health_text("outbox_pending_len"), "0");
}

// What the supervisor slot holds, read on the loop.
std::optional<std::shared_ptr<module_supervisor::ModuleSupervisor>> slot_of(vesk::testing::LoopHarness& bench,
                                                                            ClientRuntime& rt) {
  std::optional<std::shared_ptr<module_supervisor::ModuleSupervisor>> out;
  bench.spawn([&]() -> boost::asio::awaitable<void> {
    auto reading =
        rt.supervisor->read([](const std::shared_ptr<module_supervisor::ModuleSupervisor>& s) { return s; });
    out = co_await std::move(reading);
  });
  if (!bench.run_until([&] { return out.has_value(); })) return std::nullopt;
  return out;
}

TEST_F(LoopTest, ModuleSupervisorTakesTheSlotAndReconcilesOnlyWithAModulesFolder) {
  fx_.settings.modules_dir = fx_.dir / "modules";
  start();
  ASSERT_TRUE(bench_.run_until([&] { return pulls().size() == 1; }));
  auto supervisor = slot_of(bench_, *rt_);
  ASSERT_TRUE(supervisor.has_value());
  ASSERT_NE(*supervisor, nullptr);
  EXPECT_EQ((*supervisor)->modules_root, fx_.dir / "modules");
  // Wired from the outbox transport: the runtime's outbox, an installer on
  // the same transport and the runtime's session, and the lane factory.
  EXPECT_EQ((*supervisor)->outbox, rt_->outbox->get());
  ASSERT_NE((*supervisor)->outbox, nullptr);
  ASSERT_TRUE((*supervisor)->installer.has_value());
  EXPECT_EQ((*supervisor)->installer->transport->base_url, fx_.gateway.base_url());
  EXPECT_EQ((*supervisor)->installer->session, rt_->session);
  auto lanes = std::dynamic_pointer_cast<dev_light::lane::DevLightLanes>((*supervisor)->hooks);
  ASSERT_NE(lanes, nullptr);
  EXPECT_NE(lanes->lane_factory, nullptr);
  EXPECT_EQ(logs_.count("module supervisor started (tick 30s, outbox + signed installer + dev-light overlay push "
                        "wired)"),
            1)
      << logs_.text();
  // The first reconcile pass ends, and the state report reads this
  // supervisor's flag.
  ASSERT_TRUE(bench_.run_until([&] {
    auto flag = rt_->supervisor_first_pass->get();
    return flag && flag->load();
  })) << logs_.text();
  EXPECT_EQ(rt_->supervisor_first_pass->get().get(), (*supervisor)->reconciled_once.get());
}

TEST_F(LoopTest, NoModulesFolderNoSupervisor) {
  start();
  ASSERT_TRUE(bench_.run_until([&] { return pulls().size() == 1; }));
  auto supervisor = slot_of(bench_, *rt_);
  ASSERT_TRUE(supervisor.has_value());
  EXPECT_EQ(*supervisor, nullptr);
  EXPECT_EQ(rt_->supervisor_first_pass->get(), nullptr);
}

// ---------------------------------------------------------------------------
// The degraded-agent note, by its age on the loop's clock.

class DegradedNoteTest : public LoopTest, public ::testing::WithParamInterface<std::pair<Duration, bool>> {};

TEST_P(DegradedNoteTest, AppliesUntilFifteenMinutesOld) {
  const auto [age, applies] = GetParam();
  const auto note = fx_.dir.write("agent-degraded.json",
                                  R"({"degraded_reason":"Assistenza remota non disponibile","message":"sidecar"})");
  const auto modified = kStart - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  const timespec times[2] = {{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                             {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
  start();
  ASSERT_TRUE(wait_for_sleep(1));
  // The first cycle's file, written before its pull.
  EXPECT_EQ(health_text("degraded_reason"), applies ? "Assistenza remota non disponibile" : "<absent>");
  EXPECT_EQ(health_text("last_error_msg"), applies ? "sidecar" : "null");
  EXPECT_EQ(std::filesystem::exists(note), applies);
}

INSTANTIATE_TEST_SUITE_P(Ages, DegradedNoteTest,
                         ::testing::Values(std::pair<Duration, bool>{900s, true},
                                           std::pair<Duration, bool>{900s + 500ms, false},
                                           std::pair<Duration, bool>{-60s, true}));

// ---------------------------------------------------------------------------
// The real connect and command processing, wired.

TEST_F(LoopTest, RealConnectAndProcessingReportARefusedCommand) {
  fx_.gateway.serve_connect(FakeReply::json(200, R"({"capability_token":"cap-real"})"));
  fx_.gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
  routes_.queue_command(command_json("c1"));
  rt_ = build();
  spawn_loop(run(rt_));
  ASSERT_TRUE(wait_for_sleep(1)) << logs_.text();
  ASSERT_EQ(fx_.gateway.connects().size(), 1u);
  const auto failed = fx_.gateway.requests_to("POST", "/devices/*/commands/*/fail");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "/devices/dev-1/commands/c1/fail");
  EXPECT_EQ(failed[0].header("Authorization"), "Bearer cap-real");
  EXPECT_NE(failed[0].body.find("no device policy available"), std::string::npos) << failed[0].body;
  EXPECT_EQ(pulls()[0].header("Authorization"), "Bearer cap-real");
  EXPECT_EQ(health_text("last_command_id"), "c1");
}

}  // namespace
}  // namespace vesk::client_runtime

namespace vesk::client_runtime {
namespace {

// An inventory that answers at once.
class InstantLocalModels final : public LocalModelRuntime {
 public:
  boost::asio::awaitable<std::optional<session::ModelInventory>> inventory() override {
    co_return session::ModelInventory{};
  }
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override { co_return json::Value("host"); }
};

TEST_F(LoopTest, AModelCommandBringsTheNextReportForwardToThirtySeconds) {
  time_the_reports();
  auto reports = [&] { return report_times(); };
  // The first pull brings an llm.model.serve, handled after the first report.
  routes_.queue_command(command_json("s1", "llm.model.serve", R"({"runtime":"ollama","modelId":"m"})"));
  rt_ = build();
  rt_->local_models = std::make_shared<InstantLocalModels>();
  spawn_loop(run(rt_, doubles_.calls()));

  while (reports().size() < 2 && !HasFatalFailure() && passed_ < 40) pass_sleep();
  const auto at = reports();
  ASSERT_EQ(at.size(), 2u);
  ASSERT_EQ(doubles_.processed_count(), 1u);
  // 30 s after the first report instead of 300.
  EXPECT_GE(at[1] - at[0], Duration(30s));
  EXPECT_LT(at[1] - at[0], Duration(60s));
  const auto bodies = fx_.gateway.requests_to("POST", routes::kState);
  EXPECT_EQ(bodies[0].body, R"({"hardware":"host","localModels":[],"localModelsTotal":0})");
}

// A model server busy with an inference: the first gathering of the facts
// answers at once, every later one waits until the test lets it go.
class BusyLocalModels final : public LocalModelRuntime {
 public:
  boost::asio::awaitable<std::optional<session::ModelInventory>> inventory() override {
    if (asked_++ > 0) {
      auto waiting = busy_.wait();
      co_await std::move(waiting);
    }
    co_return session::ModelInventory{{json::Object{{"modelId", "m"}, {"gathering", asked_.load()}}}, 1};
  }
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override { co_return json::Value("host"); }
  int asked() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
  runtime::AsyncEvent busy_;  // never set: the server stays busy
};

TEST_F(LoopTest, ABusyModelServerHoldsUpNeitherTheReportsNorTheCommands) {
  time_the_reports();
  auto reports = [&] { return report_times().size(); };
  auto models = std::make_shared<BusyLocalModels>();
  rt_ = build();
  rt_->local_models = models;
  spawn_loop(run(rt_, doubles_.calls()));

  // The first report waited for the first gathering; the next gathering
  // started after it and hangs.
  ASSERT_TRUE(wait_for_sleep(1));
  ASSERT_EQ(reports(), 1u);
  ASSERT_TRUE(bench_.run_until([&] { return models->asked() == 2; }));

  // The next report is due (300 s later) while the server is still busy: it
  // goes out with the facts gathered before, and a command pulled after it
  // is handled.
  while (reports() < 2 && !HasFatalFailure() && passed_ < 40) pass_sleep();
  ASSERT_EQ(reports(), 2u) << "the report waited for the busy model server";
  routes_.queue_command(command_json("c1"));
  pass_sleep();
  ASSERT_TRUE(bench_.run_until([&] { return doubles_.processed_count() == 1; }))
      << "a command waited for the busy model server";
  const auto bodies = fx_.gateway.requests_to("POST", routes::kState);
  const std::string first_facts = R"({"hardware":"host","localModels":[{"gathering":1,"modelId":"m"}],"localModelsTotal":1})";
  EXPECT_EQ(bodies[0].body, first_facts);
  EXPECT_EQ(bodies[1].body, first_facts);
  EXPECT_EQ(models->asked(), 2);
}

// Host facts gathered on the blocking pool, held there until the test lets
// them go: no stop can cut that work short.
class BlockedHostFacts final : public LocalModelRuntime {
 public:
  explicit BlockedHostFacts(runtime::BlockingPool& pool) : pool_(pool) {}
  boost::asio::awaitable<std::optional<session::ModelInventory>> inventory() override {
    auto waiting = runtime::run_blocking(pool_, [this] {
      started_.set_value();
      release_.get_future().wait();
    });
    co_await std::move(waiting);
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override { co_return std::nullopt; }
  std::future<void> started() { return started_.get_future(); }
  void release() { release_.set_value(); }

 private:
  runtime::BlockingPool& pool_;
  std::promise<void> started_;
  std::promise<void> release_;
};

// The blocking work ends by posting to the session's executor, which in the
// daemon goes with the session: the session must not end before it.
TEST_F(LoopTest, TheSessionEndsOnlyAfterAGatheringInBlockingWork) {
  doubles_.connect_answers.push_back(core_error::network("connection refused"));
  auto facts = std::make_shared<BlockedHostFacts>(fx_.pool);
  auto started = facts->started();
  rt_ = build();
  rt_->local_models = facts;
  spawn_loop(run(rt_, doubles_.calls()));
  ASSERT_TRUE(bench_.run_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(bench_.run_until([&] { return ended_.has_value(); }, 200ms)) << "ended with the gathering under way";
  facts->release();
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(ended_->error().message(), "network error: connection refused");
}

}  // namespace
}  // namespace vesk::client_runtime
