#include "client-core/project-drive/reconciler_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/runtime/sleep.h"
#include "client-core/project-drive/tests/drive_fixture.h"
#include "json/core/reader.h"
#include "tests/support/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"

namespace vesk::project_drive {
namespace {

using vesk::testing::held_below;

using namespace std::chrono_literals;
using testing_support::DriveFixture;
using testing_support::kDash;
using testing_support::kMint;
using testing_support::set_mtime;
using vesk::testing::FakeReply;
using Duration = std::chrono::steady_clock::duration;

namespace fs = std::filesystem;

// Hands every wait to the harness's sleeper and remembers how long it was,
// so a test reads the task's schedule instead of inferring it.
class RecordingSleeper final : public runtime::Sleeper {
 public:
  explicit RecordingSleeper(runtime::FakeSleeper& inner) : inner_(inner) {}
  const Clock& clock() const override { return inner_.clock(); }
  boost::asio::awaitable<void> sleep_for(Duration duration) override {
    waits.push_back(duration);
    co_await inner_.sleep_for(duration);
  }
  std::vector<Duration> waits;

 private:
  runtime::FakeSleeper& inner_;
};

class ReconcilerTaskTest : public DriveFixture {
 protected:
  ReconcilerTaskTest() {
    session_ = session();
    auto client = new_uploader_http_client("7.1.0");
    EXPECT_TRUE(client.ok());
    uploader_ = new_uploader("dev-1", gateway_.base_url(), gateway_.base_url(), std::move(client).value(), session_,
                             bench_.clock());
  }

  // The live module set: one file-watch carrier of project p1 with `roots`.
  void declare(const std::string& roots, std::int64_t revision) {
    records::DesiredModule carrier;
    carrier.module_id = "vesk.file-watch";
    carrier.project_id = "p1";
    carrier.module_config = *json::parse("{\"roots\":" + roots + "}");
    session::DevicePolicyState state;
    state.admitted_modules = {std::move(carrier)};
    state.set_revision = revision;
    auto replacing = live_->replace(std::move(state));
    bench_.spawn(std::move(replacing));
    bench_.poll();
  }
  void declare_flat(std::int64_t revision = 1) {
    declare(R"([{"rootId":"front","path":")" + (dir_.path() / "flat").string() +
                R"(","permissions":["watch"],"allowedFileNames":["a.png"],"debounceMs":5000}])",
            revision);
  }

  // The task never ends by itself: each test cancels it on the way out, so
  // that nothing it holds outlives the test.
  ~ReconcilerTaskTest() override {
    if (!running_) return;
    stop_.emit(boost::asio::cancellation_type::terminal);
    EXPECT_TRUE(bench_.run_until([&] { return !running_; }));
  }

  void start() {
    ProjectDriveReconciler r = set_journal_dir(new_reconciler(), held_below(dir_.path() / "journal"));
    spawn_task(run_until_failure(std::move(r), ReconcilerTask{live_, uploader_, pool_, sleeper_}));
    wait_for_sleep();
  }
  void spawn_task(boost::asio::awaitable<Error> task) {
    running_ = true;
    auto body = [this, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
      end_.emplace(co_await std::move(task));
      running_ = false;
    };
    boost::asio::co_spawn(bench_.io(), std::move(body),
                          boost::asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr) {}));
  }
  // Runs until the task has finished a scan and sleeps again.
  void wait_for_sleep() {
    ASSERT_TRUE(bench_.run_until([&] { return bench_.sleeper().sleeping() == 1; }));
  }
  // Lets the task's current wait run out and its next scan finish.
  void next_scan() {
    ASSERT_FALSE(sleeper_.waits.empty());
    const std::size_t before = sleeper_.waits.size();
    bench_.advance(sleeper_.waits.back());
    ASSERT_TRUE(
        bench_.run_until([&] { return sleeper_.waits.size() == before + 1 && bench_.sleeper().sleeping() == 1; }));
  }

  vesk::testing::LoopHarness bench_;
  RecordingSleeper sleeper_{bench_.sleeper()};
  vesk::testing::TempDir dir_;
  session::GatewaySessionHandle session_;
  std::shared_ptr<ProjectDriveUploader> uploader_;
  std::shared_ptr<session::SharedDevicePolicyState> live_ = std::make_shared<session::SharedDevicePolicyState>();
  boost::asio::cancellation_signal stop_;
  bool running_ = false;
  std::optional<Error> end_;
};

TEST_F(ReconcilerTaskTest, WithoutWatchRootsEveryScanOnlySaysSoAndWaitsAMinute) {
  vesk::testing::LogCapture logs;
  start();
  next_scan();
  EXPECT_EQ(logs.count("project-drive reconciler started (scan-only) scan_interval_s=60"), 1) << logs.text();
  EXPECT_EQ(logs.count("project-drive: no authorized watch roots yet"), 2);
  EXPECT_EQ(sleeper_.waits, (std::vector<Duration>{60s, 60s}));
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ReconcilerTaskTest, AFlatRootSettlesUploadsAndSkipsAnIdenticalRewrite) {
  vesk::testing::LogCapture logs;
  fs::create_directories(dir_.path() / "flat");
  dir_.write("flat/a.png", "AAAA");
  declare_flat();
  start();  // first seen
  EXPECT_TRUE(gateway_.requests().empty());

  next_scan();  // 60 s later, past the 5 s debounce
  EXPECT_EQ(minted_files(), (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(logs.count("project-drive: uploaded watch_id=front file=a.png size_bytes=4"), 1) << logs.text();

  // The same bytes under a new time: settled, captured, matched by digest, not sent.
  gateway_.clear_requests();
  set_mtime(dir_.path() / "flat/a.png", 2000);
  next_scan();
  next_scan();
  next_scan();
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_EQ(logs.count("project-drive: uploaded"), 1);
  EXPECT_EQ(sleeper_.waits, (std::vector<Duration>(5, 60s)));
}

TEST_F(ReconcilerTaskTest, RejectionsBackOffUpToFifteenMinutesUntilTheModuleSetChanges) {
  vesk::testing::LogCapture logs;
  gateway_.route("POST", kMint, FakeReply::with_status(403, "quota"));
  fs::create_directories(dir_.path() / "flat");
  dir_.write("flat/a.png", "AAAA");
  declare_flat(1);
  start();

  const std::string rejected = "project-drive: upload rejected " + kDash + " backing off, will retry root_id=front";
  // Each retry waits out its back-off, then settles again for one scan.
  for (int scans = 0; scans < 80 && logs.count(rejected) < 5; ++scans) next_scan();
  const char* expected[] = {"attempt=1 retry_in_s=60", "attempt=2 retry_in_s=120", "attempt=3 retry_in_s=240",
                            "attempt=4 retry_in_s=480", "attempt=5 retry_in_s=900"};
  for (const char* fields : expected) {
    EXPECT_EQ(logs.count(rejected + " file=a.png error=mint rejected: HTTP 403 " + kDash + " quota " + fields), 1)
        << fields << "\n"
        << logs.text();
  }
  // No mint goes out while the file is backing off: one per rejection.
  EXPECT_EQ(minted_files().size(), 5u);

  // A new module set drops the back-off: the file settles again and goes out
  // one scan later.
  gateway_.route("POST", kMint, FakeReply::json(200, R"({"upload_session_token":"up","presigned_put_url":")" +
                                                         gateway_.base_url() +
                                                         R"(/store/o","expires_at":"2030-01-01T00:00:00Z"})"));
  declare_flat(2);
  next_scan();
  EXPECT_EQ(logs.count("project-drive: module set changed " + kDash + " clearing upload backoff from=1 to=2 cleared=1"),
            1)
      << logs.text();
  next_scan();
  EXPECT_EQ(logs.count("project-drive: uploaded watch_id=front file=a.png"), 1) << logs.text();
}

std::string three_digit_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d.png", i);
  return buf;
}

TEST_F(ReconcilerTaskTest, OnlyATruncatedWalkThatUploadedBringsTheNextScanWithinOneSecond) {
  // 120 files: batches of 50, 50 and 20, each first seen in one scan and
  // uploaded in a later one.
  fs::create_directories(dir_.path() / "tree");
  for (int i = 0; i < 120; ++i) dir_.write("tree/" + three_digit_name(i), "x" + std::to_string(i));
  declare(R"([{"rootId":"r1","path":")" + (dir_.path() / "tree").string() +
              R"(","permissions":["watch"],"recursive":true,"debounceMs":5000}])",
          1);
  start();            // 50 first seen, cut at the batch: truncated, nothing uploaded
  next_scan();        // 50 uploaded, still truncated: 1 s
  next_scan();        // the next 50 first seen: nothing uploaded
  next_scan();        // those 50 uploaded, 20 left over: 1 s
  next_scan();        // the last 20 first seen, the walk is complete
  next_scan();        // the last 20 uploaded, nothing left over
  EXPECT_EQ(sleeper_.waits, (std::vector<Duration>{60s, 1s, 60s, 1s, 60s, 60s}));
  EXPECT_EQ(minted_files().size(), 120u);
}

TEST_F(ReconcilerTaskTest, EveryEndOfTheTaskIsAnErrorForTheDaemon) {
  // The body returned.
  auto returns = []() -> boost::asio::awaitable<void> { co_return; };
  // An exception escaped it.
  auto throws = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  struct Case {
    boost::asio::awaitable<void> body;
    ReconcilerTaskErrc code;
    std::string text;
  };
  Case cases[] = {
      {returns(), ReconcilerTaskErrc::ExitedUnexpectedly, "project-drive reconciler exited unexpectedly"},
      {throws(), ReconcilerTaskErrc::Panicked, "project-drive reconciler panicked: boom"},
  };
  for (Case& c : cases) {
    std::optional<Error> end;
    auto watched = watch_reconciler(std::move(c.body));
    bench_.spawn([&]() -> boost::asio::awaitable<void> { end.emplace(co_await std::move(watched)); });
    ASSERT_TRUE(bench_.run_until([&] { return end.has_value(); }));
    EXPECT_TRUE(end->is(c.code)) << end->message();
    EXPECT_EQ(end->message(), c.text);
  }

  // The real task, cancelled while it waits between scans.
  start();
  EXPECT_FALSE(end_.has_value());
  stop_.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(bench_.run_until([&] { return end_.has_value(); }));
  EXPECT_TRUE(end_->is(ReconcilerTaskErrc::TaskFailed)) << end_->message();
  EXPECT_EQ(end_->message().rfind("project-drive reconciler task failed: ", 0), 0u) << end_->message();
}

}  // namespace
}  // namespace vesk::project_drive
