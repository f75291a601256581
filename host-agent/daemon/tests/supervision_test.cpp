// The stop's grace period on fake time, and the endpoint file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "client-core/project-drive/reconciler_task.h"
#include "host-agent/daemon/doctor_endpoint.h"
#include "host-agent/daemon/supervision.h"
#include "host-agent/doctor-server/server.h"
#include "tests/support/loop_harness.h"
#include "tests/support/temp_dir.h"

namespace vesk::daemon {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T10:00:00Z
constexpr std::int64_t kStartMs = 1772359200000;

struct GraceRun {
  testing::LoopHarness bench{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs))};
  // The steady cell, as the endpoint keeps it.
  std::atomic<std::int64_t> last_read{doctor_server::kNeverRead};
  std::int64_t stop_ms = 0;
  bool done = false;
  int sleeps = 0;

  void start() {
    stop_ms = doctor_server::steady_ms(bench.clock());
    bench.spawn([this]() -> boost::asio::awaitable<void> {
      co_await doctor_grace(bench.sleeper(), last_read, stop_ms);
      done = true;
    });
    ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  }
  // A request `ago` before now. The fake steady clock starts at 0, so a
  // read before the stop is a negative reading.
  void read(std::chrono::milliseconds ago = 0ms) { last_read = doctor_server::steady_ms(bench.clock()) - ago.count(); }
  // One 5 s step of fake time.
  void step() {
    bench.advance(5s);
    ++sleeps;
  }
  std::int64_t since_stop_ms() const { return doctor_server::steady_ms(bench.clock()) - stop_ms; }
};

TEST(DoctorGrace, NeverReadEndsAfterOneCheck) {
  GraceRun run;
  run.start();
  EXPECT_FALSE(run.done);
  run.step();
  EXPECT_TRUE(run.done);
}

TEST(DoctorGrace, ReadOnce119SecondsBeforeTheStopEndsAfterTheFirstCheck) {
  GraceRun run;
  run.read(119000ms);
  run.start();
  run.step();
  EXPECT_TRUE(run.done);
}

TEST(DoctorGrace, ReadEveryMinuteKeepsItUpToTheTenMinuteCap) {
  GraceRun run;
  run.read(10000ms);
  run.start();
  std::int64_t next_read = 50000;
  while (!run.done && run.sleeps < 1000) {
    if (run.since_stop_ms() >= next_read) {
      run.read();
      next_read += 60000;
    }
    run.step();
  }
  ASSERT_TRUE(run.done);
  // The first check past 600000 ms after the stop ends it: 605 s.
  EXPECT_EQ(run.since_stop_ms(), 605000);
}

// An operator corrects the wall clock while reading why the agent stops: the
// grace still ends when the reads stop or at the cap, as without the jump.
TEST(DoctorGrace, WallClockJumpsDuringTheGraceChangeNothing) {
  constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::chrono::hours jump;  // of the wall clock alone, 60 s after the stop
    std::int64_t reads_until_ms;  // a read at the stop, then every 50 s up to this
    std::int64_t ends_after_ms;
  };
  const Case cases[] = {
      // The first check more than 120 s after the last read.
      {"read only at the stop, no jump", 0h, 0, 125000},
      {"read only at the stop, wall set back an hour", -1h, 0, 125000},
      {"reading stops 50 s in, no jump", 0h, 50000, 175000},
      {"reading stops 50 s in, wall set back an hour", -1h, 50000, 175000},
      {"reading stops 50 s in, wall set forward an hour", 1h, 50000, 175000},
      // The first check past the 600 s cap.
      {"reading all along, no jump", 0h, kAlways, 605000},
      {"reading all along, wall set back an hour", -1h, kAlways, 605000},
      {"reading all along, wall set forward an hour", 1h, kAlways, 605000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraceRun run;
    run.start();
    while (!run.done && run.sleeps < 1000) {
      const std::int64_t at = run.since_stop_ms();
      if (at <= c.reads_until_ms && at % 50000 == 0) run.read();
      if (at == 60000) run.bench.clock().set(run.bench.clock().now() + c.jump);
      run.step();
    }
    ASSERT_TRUE(run.done);
    EXPECT_EQ(run.since_stop_ms(), c.ends_after_ms);
  }
}

TEST(DoctorGrace, ClockArithmeticSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub(5, 3), 2);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
}

TEST(SessionStopError, CarriesThePrefixAndTheCauses) {
  const Error core = Error::plain("connect failed").context("gateway connect: 500");
  const Error stop = session_stop_error(core);
  EXPECT_EQ(stop.message(), "drovane-client run: gateway connect: 500");
  EXPECT_EQ(stop.causes(), std::vector<std::string>{"connect failed"});
  EXPECT_TRUE(session_stop_error(Error::plain("x")).causes().empty());
}

// The daemon waits on the gateway session and the project-drive reconciler
// together; each side here ends after its own fake delay, or never.
struct StopRace {
  testing::LoopHarness bench;
  bool session_cancelled = false;
  bool reconciler_cancelled = false;
  std::optional<Error> stop;

  // Sets `cancelled` when its coroutine frame goes without having finished.
  struct Unfinished {
    bool& cancelled;
    bool finished = false;
    ~Unfinished() {
      if (!finished) cancelled = true;
    }
  };

  boost::asio::awaitable<Result<void>> session(std::chrono::seconds after) {
    Unfinished mark{session_cancelled};
    co_await bench.sleeper().sleep_for(after);
    mark.finished = true;
    co_return Error::plain("connect failed").context("gateway connect: 500");
  }
  boost::asio::awaitable<void> reconciler_body(std::chrono::seconds after) {
    Unfinished mark{reconciler_cancelled};
    co_await bench.sleeper().sleep_for(after);
    mark.finished = true;
  }

  void run(std::chrono::seconds session_after, std::chrono::seconds reconciler_after) {
    bench.spawn([this, session_after, reconciler_after]() -> boost::asio::awaitable<void> {
      auto racing = first_stop(session(session_after),
                               project_drive::watch_reconciler(reconciler_body(reconciler_after)));
      stop = co_await std::move(racing);
    });
    ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 2; }));
    bench.advance(std::min(session_after, reconciler_after));
    ASSERT_TRUE(bench.run_until([&] { return stop.has_value(); }));
  }
};

// A stop its time cuts says what it was waiting on: the report marked
// inside the command's run, and nothing once both ended.
TEST(CutStopText, SaysWhatTheStopWasWaitingOn) {
  testing::LoopHarness bench;
  const std::shared_ptr<runtime::StopRequest> stop = new_stop_request(bench.clock());
  const std::string nothing =
      "stopped on request: no command was in flight, but the stop did not end within 10 s and was cut short";
  EXPECT_EQ(cut_stop_text(*stop), nothing);
  {
    const runtime::InFlightMark command(stop.get(), runtime::StopRequest::InFlight::Command);
    EXPECT_EQ(cut_stop_text(*stop),
              "stopped on request: the command in flight did not finish within 10 s and was cut short");
    {
      const runtime::InFlightMark report(stop.get(), runtime::StopRequest::InFlight::Report);
      EXPECT_EQ(cut_stop_text(*stop),
                "stopped on request: the command in flight finished, but its report did not go through within 10 s "
                "and was cut short; its outcome is kept and reported at the next start");
    }
    EXPECT_NE(cut_stop_text(*stop).find("the command in flight did not finish"), std::string::npos);
  }
  EXPECT_EQ(cut_stop_text(*stop), nothing);
}

TEST(FirstStop, AReconcilerThatReturnsEndsTheDaemonAndTheSession) {
  StopRace race;
  race.run(std::chrono::hours(1), 1s);
  EXPECT_EQ(race.stop->message(), "project-drive reconciler exited unexpectedly");
  EXPECT_TRUE(race.session_cancelled);
  EXPECT_FALSE(race.reconciler_cancelled);
}

TEST(FirstStop, ASessionErrorEndsTheDaemonAndCancelsTheReconciler) {
  StopRace race;
  race.run(1s, std::chrono::hours(1));
  EXPECT_EQ(race.stop->message(), "drovane-client run: gateway connect: 500");
  EXPECT_EQ(race.stop->causes(), std::vector<std::string>{"connect failed"});
  EXPECT_TRUE(race.reconciler_cancelled);
  EXPECT_FALSE(race.session_cancelled);
}

TEST(DoctorEndpoint, EndpointFileIsCompactSortedAndPrivate) {
  EXPECT_EQ(doctor_server::endpoint_file_json(4242, 3011),
            R"({"pid":4242,"port":3011,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:3011"})");
  // The lock its writer holds, first in key order.
  EXPECT_EQ(doctor_server::endpoint_file_json(4242, 3011, doctor_server::EndpointLock{"/s/\"a\".lock", "fd:01:7"}),
            R"({"lock":{"file":"/s/\"a\".lock","id":"fd:01:7"},"pid":4242,"port":3011,)"
            R"("schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:3011"})");
  testing::TempDir dir;
  auto runtime = runtime::Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime.ok());
  DoctorStartInputs inputs;
  inputs.health_file = dir / "state/health.json";
  inputs.health_folder = *platform::fs::HeldFolder::open_by_name(dir / "state", true);
  inputs.preferred_port = 0;
  // A port held by someone else: the endpoint falls back to one the system picks.
  auto first = start_doctor_endpoint(inputs, **runtime, runtime::real_sleeper());
  ASSERT_TRUE(first.has_value());
  inputs.preferred_port = first->addr.port();
  auto second = start_doctor_endpoint(inputs, **runtime, runtime::real_sleeper());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->addr.port(), first->addr.port());
  const auto file = dir / "state/doctor-endpoint.json";
  EXPECT_EQ(testing::TempDir::read(file), doctor_server::endpoint_file_json(::getpid(), second->addr.port()));
  for (const auto& sidecar : {file, dir / "state/doctor-nonce.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(sidecar.c_str(), &st), 0) << sidecar;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << sidecar;
  }
  first->abort();
  second->abort();
}

TEST(DoctorEndpoint, DisabledStartsNothing) {
  testing::TempDir dir;
  auto runtime = runtime::Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime.ok());
  DoctorStartInputs inputs;
  inputs.health_file = dir / "health.json";
  inputs.health_folder = *platform::fs::HeldFolder::open_by_name(dir.path());
  inputs.preferred_port = 0;
  inputs.disabled = true;
  // An earlier run's address goes with it.
  dir.write("doctor-endpoint.json", R"({"port":3011})");
  dir.write("doctor-nonce.json", R"({"nonce":"n"})");
  EXPECT_FALSE(start_doctor_endpoint(inputs, **runtime, runtime::real_sleeper()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "doctor-endpoint.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "doctor-nonce.json"));
}

}  // namespace
}  // namespace vesk::daemon
