// The reconcile loop against the real fake module: the staging sweep, the
// refusals of a pass, the stop phase and its reasons, and the task's timing
// on the fake clock.

#include "client-core/module-supervisor/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <string>
#include <utility>

#include "base/runtime/unless_stopped.h"
#include "client-core/module-supervisor/route.h"
#include "client-core/module-supervisor/tests/module_run_fixture.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/unwinds.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

using test::parsed;

// The supervisor's passes until `stop`, as the session runs them.
awaitable<void> supervised_until(std::shared_ptr<runtime::StopRequest> stop, std::shared_ptr<ModuleSupervisor> sup) {
  // `stop.get()` stays valid because `stop` is a by-value parameter, so the coroutine frame owns
  // it until the supervising has ended. Spawning this with a raw pointer from the caller's scope
  // would not give that.
  auto supervising = runtime::unless_stopped(stop.get(), supervisor_task(std::move(sup)));
  co_await std::move(supervising);
}

// Sets the last-write time of `path` itself (a link is not followed).
void set_written(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // Flooring, unlike a plain cast, rounds towards the past, so the nanosecond part stays within 0
  // to 999999999 as `utimensat` requires, even before the epoch: -0.5 s becomes -1 s plus
  // 500000000 ns.
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {{secs.count(), 0},
                             {secs.count(), static_cast<long>(std::chrono::nanoseconds(since - secs).count())}};
  // A failed assertion here returns only from this helper; the calling test goes on with the
  // entry's time unset.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each entry is created with a chosen age, one sweep runs at a fixed `now`, and then both the disk
// and the log are checked, so a removal without its log line fails as much as a wrong removal.
TEST(StagingSweep, RemovesStagingEntriesAnHourOldAndNothingElse) {
  vesk::testing::TempDir dir;
  const auto root = dir / "modules";
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(test::kNowMs));
  const auto outside = dir / "outside";
  std::filesystem::create_directories(outside);
  dir.write("outside/keep.txt", "x");
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  // The hour is inclusive: 3599 s is kept and 3600 s goes. A write time 60 s in the future gives a
  // negative age and is kept. The prefix must include the dash, so `.staging` stays however old it
  // is, while a bare `.staging-` goes. Files and links count as well as directories.
  const Case cases[] = {
      {".staging-young", 3599s, true},     {".staging-old", 3600s, false},  {".staging-older", 90000s, false},
      {".staging-future", -60s, true},     {".staging", 90000s, true},      {".staging-", 90000s, false},
      {"vesk.printer", 90000s, true},      {".staging-file", 7200s, false}, {".staging-link", 7200s, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (name == ".staging-file") {
      dir.write("modules/" + name, "partial");
    } else if (name == ".staging-link") {
      // The link needs `root` to exist already; the directory cases earlier in the table have
      // created it.
      std::filesystem::create_directory_symlink(outside, root / name);
    } else {
      std::filesystem::create_directories(root / name / "inner");
    }
    // The time is set last, since creating `inner` updates the write time of the directory that
    // holds it.
    set_written(root / name, now - c.age);
  }
  vesk::testing::LogCapture log;
  sweep_staging(root, now);
  for (const Case& c : cases) {
    // `symlink_status` looks at the link itself. Following it would report a link left dangling as
    // gone, and so hide a sweep that deleted the target instead.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(root / c.name)), c.kept) << c.name;
    const std::string line = "removing orphaned module staging dir (older than 1h) dir=" + (root / c.name).string();
    // The newline makes the match exact. Without it the kept `.staging` would be found as the
    // start of the line for `.staging-old`, and `.staging-old` as the start of the one for
    // `.staging-older`.
    EXPECT_EQ(log.text().find(line + "\n") != std::string::npos, !c.kept) << c.name << log.text();
  }
  // The link went, not what it pointed to.
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
  // A missing root is no fault.
  sweep_staging(dir / "none", now);
}

// Tests here set the policy state with `desire` and then run one pass by hand with `pass`, so each
// step of the loop can be looked at on its own. Tests of the timing spawn the whole task instead.
class ReconcileTest : public test::ModuleRunTest {
 protected:
  // `desire` keeps only a reference to its argument, and a coroutine may be awaited after the
  // expression that made it. A static default outlives any such delay, where a temporary might
  // not.
  static inline const std::vector<session::ConsentExcludedModule> no_one;

  ReconcileTest() { sup = h.supervisor(false); }

  // Both vectors are held by reference, so the caller must keep them alive until the awaitable has
  // finished.
  awaitable<void> desire(const std::vector<records::DesiredModule>& modules,
                         const std::vector<session::ConsentExcludedModule>& held_back = no_one) {
    auto put = [&modules, &held_back](session::DevicePolicyState& state) {
      state.admitted_modules = modules;
      state.consent_excluded.clear();
      for (const auto& held : held_back) state.consent_excluded[held.module_id + "@" + held.version] = held;
    };
    auto putting = h.live_set->update(put);
    co_await std::move(putting);
  }

  awaitable<void> pass() {
    auto passing = reconcile_pass(sup);
    co_await std::move(passing);
  }

  // A pass in the background; the flag is set at its end.
  awaitable<std::shared_ptr<std::atomic<bool>>> pass_in_background() {
    // The flag is shared with the completion handler, so it outlives a test body that returns
    // early on a failed assertion. The handler sets it whether the pass returned or threw: it
    // tells that the pass ended, not how.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto on_end = [done](std::exception_ptr) { *done = true; };
    asio::co_spawn(executor, reconcile_pass(sup), std::move(on_end));
    co_return done;
  }

  // The fake module under `id` for `project`, installed, copying every input
  // line to its error stream (and so to the log).
  records::DesiredModule echoing(const std::string& id, const std::string& project = "p1",
                                 std::string_view extra = "") {
    // `extra` is spliced in before the closing brace, so it must be empty or start with a comma:
    // `,"n":1` gives `{"echo_input":true,"n":1}`.
    records::DesiredModule m = install(id, parsed(R"({"echo_input":true)" + std::string(extra) + "}"));
    m.project_id = project;
    return m;
  }

  // The text runs to the closing brace of the message, so a count of it matches the whole reason
  // and not merely its beginning.
  static std::string stop_line(std::string_view reason) {
    return R"([module stderr] input: {"type":"stop","reason":")" + std::string(reason) + R"("})";
  }
};

// Three passes are needed: the first starts the module, the second stops it because of the
// conflict, and the third replaces the `stopped` status with the refusal, which is what the checks
// after `drive` read.
TEST_F(ReconcileTest, RefusesConflictsAndNeverRunsCarriers) {
  const records::DesiredModule db = echoing("vesk.db");
  // Only the project differs, so the two assignments have distinct keys but share a module id,
  // which is what makes them conflict.
  records::DesiredModule db2 = db;
  db2.project_id = "p2";
  records::DesiredModule watch;
  watch.module_id = "vesk.file-watch";
  watch.version = "1.0.0";
  watch.project_id = "p1";
  // Built out here: GCC 12 cannot build braced lists inside a coroutine.
  const std::vector<records::DesiredModule> only_db = {db};
  // The carrier is listed twice with the same key, to show that a repeated carrier is passed over
  // each time and gets no status.
  const std::vector<records::DesiredModule> all = {db, db2, watch, watch};
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    // vesk.db runs for p1; then p2 assigns it too.
    co_await desire(only_db);
    co_await pass();
    CO_ASSERT(running(ModuleKey::of(db)) != nullptr);
    co_await desire(all);
    co_await pass();
    EXPECT_EQ(running(ModuleKey::of(db)), nullptr);
    // The assignment is still in the policy state, but a refused one counts as not desired in the
    // stop phase, hence this reason and not one about conflicts.
    EXPECT_EQ(log.count(stop_line("no_longer_desired")), 1) << log.text();
    // The running one shows its stop until the next pass.
    EXPECT_EQ(status_of(ModuleKey::of(db))->status, "stopped");
    co_await pass();
  });
  const std::string duplicate = "same module assigned by multiple project bindings \u2014 refusing to pick one";
  for (const auto& [key, detail] : std::vector<std::pair<ModuleKey, std::string>>{
           {{"vesk.db", "p1"}, duplicate},
           {{"vesk.db", "p2"}, duplicate}}) {
    auto entry = status_of(key);
    ASSERT_TRUE(entry) << key.text();
    EXPECT_EQ(entry->status, "conflicting_assignments") << key.text();
    EXPECT_EQ(entry->detail, detail) << key.text();
    EXPECT_FALSE(entry->is_signed);
  }
  EXPECT_FALSE(status_of({"vesk.file-watch", "p1"}));
  // Two carrier entries in each of the last two passes make 4; the first pass had only `vesk.db`.
  EXPECT_EQ(log.count("portatore di configurazione: roots letti dal core, nessun processo da generare "
                      "module=vesk.file-watch"),
            4);
  // The conflict is shown through the status entries and leaves no such word in the log.
  EXPECT_EQ(log.count("conflicting"), 0);
}

// Hooks that record what they are told and refuse what a test names.
class RecordingHooks final : public SupervisorHooks {
 public:
  // Only this id is exempt from the rule that one module may not be assigned by several projects.
  bool serves_many_projects(std::string_view module_id) const override { return module_id == "vesk.many"; }
  // `events` gets the number of assignments handed in, before any refusal is applied. The same
  // `refused` map is returned on each call, so a test must fill it before the pass it is meant
  // for.
  std::map<ModuleKey, std::string> refused_assignments(const std::vector<DesiredModule>& desired) override {
    events.push_back("read " + std::to_string(desired.size()));
    return refused;
  }
  awaitable<void> module_started(const DesiredModule& module) override {
    events.push_back("started " + ModuleKey::of(module).text());
    co_return;
  }
  awaitable<void> module_stopping(const ModuleKey& key) override {
    events.push_back("stopping " + key.text());
    co_return;
  }
  awaitable<ProposalTaken> event_proposal(const DesiredModule&, std::string_view,
                                          const module_protocol::ModuleEventProposal&, log::LineBudget&) override {
    co_return ProposalTaken::NotTaken;
  }

  std::map<ModuleKey, std::string> refused;
  std::vector<std::string> events;
};

// The expected list fixes the order too: the hooks are asked for refusals before anything starts
// or stops, and are asked even when nothing is desired (`read 0`). The refused module is counted
// in `read 3` but has no start or stop of its own.
TEST_F(ReconcileTest, HooksHearOfEachPassStartAndStopAndMayRefuseAssignments) {
  auto hooks = std::make_shared<RecordingHooks>();
  h.hooks = hooks;
  // The supervisor made by the fixture's constructor predates these hooks, so a new one is made
  // after they are set.
  sup = h.supervisor(false);
  const records::DesiredModule many_a = echoing("vesk.many", "pa");
  const records::DesiredModule many_b = echoing("vesk.many", "pb");
  const records::DesiredModule held = echoing("vesk.held");
  hooks->refused[ModuleKey::of(held)] = "held by the hook";
  // Built out here: GCC 12 cannot build braced lists inside a coroutine.
  const std::vector<records::DesiredModule> all = {many_a, many_b, held};
  const std::vector<records::DesiredModule> none;
  drive([&]() -> awaitable<void> {
    co_await desire(all);
    co_await pass();
    // One id for two projects runs twice when the hooks allow it.
    CO_ASSERT(running(ModuleKey::of(many_a)) != nullptr);
    CO_ASSERT(running(ModuleKey::of(many_b)) != nullptr);
    EXPECT_EQ(running(ModuleKey::of(held)), nullptr);
    co_await desire(none);
    co_await pass();
  });
  EXPECT_EQ(hooks->events, (std::vector<std::string>{"read 3", "started vesk.many@pa", "started vesk.many@pb",
                                                     "read 0", "stopping vesk.many@pa", "stopping vesk.many@pb"}));
}

// A refusal by the hooks uses the same status as a duplicate assignment, but with the hooks' own
// text as detail. The single event shows that the module was neither started nor stopped.
TEST_F(ReconcileTest, AnAssignmentTheHooksRefuseShowsTheirDetail) {
  auto hooks = std::make_shared<RecordingHooks>();
  h.hooks = hooks;
  sup = h.supervisor(false);
  const records::DesiredModule held = echoing("vesk.held");
  hooks->refused[ModuleKey::of(held)] = "held by the hook";
  const std::vector<records::DesiredModule> all = {held};
  drive([&]() -> awaitable<void> {
    co_await desire(all);
    co_await pass();
    EXPECT_EQ(running(ModuleKey::of(held)), nullptr);
  });
  auto entry = status_of(ModuleKey::of(held));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "conflicting_assignments");
  EXPECT_EQ(entry->detail, "held by the hook");
  EXPECT_EQ(hooks->events, (std::vector<std::string>{"read 1"}));
}

TEST_F(ReconcileTest, AChangedAssignmentRestartsTheModuleInTheSamePass) {
  const records::DesiredModule base = echoing("vesk.db", "p1", R"(,"n":1)");
  // The second version is put on disk beforehand, so the version case can stop the old one and
  // start the new one within a single pass.
  h.install_on_disk(test::fake_module_build("vesk.db", "2.0.0"));
  struct Case {
    const char* name;
    std::function<void(records::DesiredModule&)> change;
    const char* reason;  // empty: left running
  };
  // Configuration and version each cause a restart, with different reasons. A new `updated_at`
  // alone does not count as a change.
  const std::vector<Case> cases = {
      {"config", [](records::DesiredModule& m) { m.module_config.as_object().set("n", 2); }, "assignment_changed"},
      {"version", [](records::DesiredModule& m) { m.version = "2.0.0"; }, "version_change"},
      {"updatedAt", [](records::DesiredModule& m) { m.updated_at = "2026-01-01T00:00:00Z"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new supervisor and a new log for each case keep a module or a stop line of the case before
    // out of these counts.
    sup = h.supervisor(false);
    vesk::testing::LogCapture log;
    records::DesiredModule changed = base;
    c.change(changed);
    // None of the changes touches the id or the project, so this key finds the module both before
    // and after.
    const ModuleKey key = ModuleKey::of(base);
    const std::vector<records::DesiredModule> before = {base};
    const std::vector<records::DesiredModule> after = {changed};
    drive([&]() -> awaitable<void> {
      co_await desire(before);
      co_await pass();
      // Kept across the second pass, to tell a restarted instance from one left alone and to check
      // that the old one's task has ended.
      auto first = running(key);
      CO_ASSERT(first != nullptr);
      co_await desire(after);
      co_await pass();
      auto now_running = running(key);
      CO_ASSERT(now_running != nullptr);
      if (*c.reason == '\0') {
        EXPECT_EQ(now_running, first);
        // The line is cut off before the reason, so this rules out a stop for any reason.
        EXPECT_EQ(log.count("[module stderr] input: {\"type\":\"stop\""), 0) << log.text();
        EXPECT_EQ(log.count("module stopped (reconcile)"), 0);
      } else {
        EXPECT_NE(now_running, first);
        EXPECT_TRUE(first->io_task.finished());
        EXPECT_EQ(now_running->version, changed.version);
        // The module echoes the message through its error stream, so the line is polled for
        // instead of being expected the moment the pass returns.
        CO_ASSERT(co_await eventually([&] { return log.count(stop_line(c.reason)) == 1; }));
        EXPECT_EQ(log.count("module stopped (reconcile) module=vesk.db@p1"), 1);
        EXPECT_EQ(status_of(key)->status, "running");
        EXPECT_EQ(status_of(key)->version, changed.version);
      }
    });
  }
}

// The module's own grace of 3 s ends before the stop phase's limit of 6 s, so the session ends by
// itself after the kill and the abort warning must not appear.
TEST_F(ReconcileTest, AModuleIgnoringStopIsKilledThreeSecondsAfterTheSignal) {
  const records::DesiredModule m = echoing("vesk.db", "p1", R"(,"on_stop":"ignore")");
  records::DesiredModule other = m;
  other.project_id = "p2";
  const ModuleKey key = ModuleKey::of(m);
  const std::vector<records::DesiredModule> alone = {m};
  const std::vector<records::DesiredModule> both = {m, other};
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    co_await desire(alone);
    co_await pass();
    auto module = running(key);
    CO_ASSERT(module != nullptr);
    // A second project refuses both; the running one must stop.
    co_await desire(both);
    auto backgrounding = pass_in_background();
    auto done = co_await std::move(backgrounding);
    // The session's grace and the stop phase's own limit are both running.
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 2; }));
    CO_ASSERT(co_await eventually([&] { return log.count(stop_line("no_longer_desired")) == 1; }));
    h.sleeper.advance(2999ms);
    // Checks an absence: at 2999 ms the session must still be running after 200 ms of polling. The
    // next 1 ms brings it to 3000.
    CO_ASSERT(!co_await eventually([&] { return module->io_task.finished(); }, 200ms));
    h.sleeper.advance(1ms);
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    EXPECT_TRUE(module->io_task.finished());
    EXPECT_EQ(status_of(key)->status, "stopped");
    EXPECT_EQ(log.count("io loop did not stop in time"), 0);
  });
}

TEST_F(ReconcileTest, ASessionThatDoesNotEndIsAbortedAfterSixSecondsEvenWithAFullQueue) {
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    auto [input, queue] = make_input_queue();
    // The receiver `queue` stays open in this scope and nobody reads from it, so the queue remains
    // full and the stop message can never be placed.
    for (std::size_t i = 0; i < kInputQueueCapacity; ++i) {
      HostToModule filler = module_protocol::HostHealthCheck{};
      CO_ASSERT(input.try_send(filler) == runtime::TrySend::Sent);
    }
    auto forever = std::make_shared<runtime::AsyncEvent>();
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    SessionTask task(here);
    // The event is passed as a parameter, which the coroutine frame owns; the task therefore keeps
    // it alive. Nothing sets it, so only an abort ends this session.
    auto never = [](std::shared_ptr<runtime::AsyncEvent> e) -> awaitable<void> { co_await e->wait(); };
    task.launch(never(forever));
    auto shutdown = std::make_shared<runtime::WakeSignal>();
    // The entry is put straight into the map, with no process behind it. `input` is moved in,
    // while `task` and `shutdown` are copies that refer to the same session and signal, so the
    // test can still ask them after the entry is gone.
    sup->running.modules.emplace(
        ModuleKey{"vesk.stuck", "p1"},
        std::make_shared<RunningModule>(RunningModule{"1.0.0", {}, {}, "fp", std::nullopt,
                                                      std::make_shared<InFlightTable>(), std::move(input), task,
                                                      shutdown}));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto stop = [this, done]() -> awaitable<void> {
      // `stop_modules_locked` expects its caller to hold this lock, and the empty desired map
      // makes it stop everything that runs.
      auto guard = co_await sup->running.lock.lock();
      const std::map<ModuleKey, DesiredModule> none;
      co_await stop_modules_locked(*sup, none);
      *done = true;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // `stop` is handed over as a function object, not called here, so asio keeps the lambda and
    // its captures alive for as long as the coroutine runs.
    asio::co_spawn(executor, stop, asio::detached);
    // One sleep covers the whole stop. The blocked queue does not add to it: at 5999 ms it is
    // still waiting, and 1 ms more ends it.
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
    h.sleeper.advance(5999ms);
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
    EXPECT_FALSE(done->load());
    h.sleeper.advance(1ms);
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    CO_ASSERT(co_await eventually([&] { return task.finished(); }));
    // The signal is given even though the message could not be queued, and it stays pending
    // because this session does not consume it.
    EXPECT_TRUE(shutdown->pending());
    EXPECT_EQ(queue.size(), kInputQueueCapacity);  // the stop message never went
    EXPECT_EQ(log.count("io loop did not stop in time \u2014 aborting (kill_on_drop) module=vesk.stuck@p1"), 1);
    EXPECT_EQ(status_of({"vesk.stuck", "p1"})->status, "stopped");
    EXPECT_TRUE(sup->running.modules.empty());
  });
}

// The agent's stop ends its modules together: however many do not end,
// the stop takes the wait it is given once (its own, or what a stop
// request has left), not once per module; each one's input is closed and
// its shutdown signalled, and none is left running.
TEST_F(ReconcileTest, TheAgentsStopEndsEveryModuleWithinOneStopWait) {
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    // With 1500 ms the stop must still wait at 1499 and be done at 1500. Stopping the three
    // modules one after another would take 4500.
    for (const std::chrono::milliseconds wait : {std::chrono::milliseconds(kAgentStopWait), 1500ms}) {
      SCOPED_TRACE(wait.count());
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      auto forever = std::make_shared<runtime::AsyncEvent>();
      auto never = [](std::shared_ptr<runtime::AsyncEvent> e) -> awaitable<void> { co_await e->wait(); };
      // The stop empties the map of running modules, so the test keeps its own handles to check
      // each session afterwards.
      struct Stuck {
        SessionTask task;
        std::shared_ptr<runtime::WakeSignal> shutdown;
        InputQueueReceiver queue;
      };
      std::vector<Stuck> stuck;
      for (const char* id : {"vesk.a", "vesk.b", "vesk.c"}) {
        auto [input, queue] = make_input_queue();
        SessionTask task(here);
        task.launch(never(forever));
        auto shutdown = std::make_shared<runtime::WakeSignal>();
        sup->running.modules.emplace(
            ModuleKey{id, "p1"},
            std::make_shared<RunningModule>(RunningModule{"1.0.0", {}, {}, "fp", std::nullopt,
                                                          std::make_shared<InFlightTable>(), std::move(input), task,
                                                          shutdown}));
        stuck.push_back(Stuck{task, shutdown, std::move(queue)});
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto stop = [this, done, wait]() -> awaitable<void> {
        co_await stop_all_modules(*sup, wait);
        *done = true;
      };
      asio::co_spawn(here, stop, asio::detached);
      // Three modules but one sleep: this is the direct sign that the wait is shared.
      CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
      // The modules leave the map before the wait is over, so none can be found there while its
      // session is still ending.
      EXPECT_TRUE(sup->running.modules.empty());
      for (Stuck& s : stuck) {
        EXPECT_TRUE(s.shutdown->pending());
        // The receiver is held open here, so getting no value means that the sending side was
        // closed. Unlike a stop in a pass, this one queues no stop message.
        auto received = co_await s.queue.receive();
        EXPECT_FALSE(received.has_value());  // closed, nothing queued
      }
      h.sleeper.advance(wait - 1ms);
      CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
      EXPECT_FALSE(done->load());
      h.sleeper.advance(1ms);
      CO_ASSERT(co_await eventually([&] { return done->load(); }));
      for (Stuck& s : stuck) CO_ASSERT(co_await eventually([&] { return s.task.finished(); }));
      // Without the module's name the text matches all three warnings. Clearing the log lets the
      // second round expect 3 again.
      EXPECT_EQ(log.count("io loop did not stop in time \u2014 aborting (kill_on_drop)"), 3);
      log.clear();
    }
  });
}

TEST_F(ReconcileTest, AStartedModuleAnswersTheCommandsItsSignedManifestClaims) {
  test::ModuleBuild build = test::fake_module_build("vesk.db");
  // `data.query` is listed by both the build and the assignment below, which is what a served
  // command needs. `db.sell` is claimed as an operation, but no list here has `data.mutate`.
  build.command_kinds = {"data.query"};
  build.operation_claims = {{"db.stock", "query"}, {"db.sell", "mutate"}};
  h.install_on_disk(build);
  // No artifacts are listed, since the build is already on disk and nothing has to be downloaded.
  records::DesiredModule m = h.desired(build, {});
  m.command_kinds = {"data.query"};
  const std::vector<records::DesiredModule> desired = {m};
  const json::Value payload = parsed(R"({"idempotencyKey":null,"operationRef":"db.stock","params":{"sku":"A1"}})");
  const ModuleCommandOutcome echoed = module_protocol::OutcomeOk{payload};
  const ModuleCommandOutcome not_served = module_protocol::OutcomeRefused{
      "OPERATION_NOT_ROUTABLE",
      "il modulo \u00abvesk.db\u00bb non puo' servirla: il modulo non serve questa corsia (assente da commandKinds "
      "firmati \u2229 assegnati)"};
  drive([&]() -> awaitable<void> {
    co_await desire(desired);
    co_await pass();
    CO_ASSERT(running(ModuleKey::of(m)) != nullptr);
    // The deadline is a point in time in milliseconds, not a duration: 5 s after the fixture's
    // fixed now.
    const std::uint64_t deadline = static_cast<std::uint64_t>(test::kNowMs) + 5000;
    auto routing = route_command(sup, "c1", "data.query", "vesk.db", "db.stock", payload, deadline);
    const ModuleCommandOutcome outcome = co_await std::move(routing);
    EXPECT_EQ(outcome, echoed);
    // The write is claimed, but the assignment does not grant its lane.
    auto writing = route_command(sup, "c2", "data.mutate", "vesk.db", "db.sell", payload, deadline);
    const ModuleCommandOutcome refused = co_await std::move(writing);
    EXPECT_EQ(refused, not_served);
  });
}

// Before the first connect the session has no token: a missing module is
// not installed yet, and that is no failure (no status, no back-off), so
// the pass right after the connect installs and starts it.
TEST_F(ReconcileTest, AnInstallBeforeTheFirstConnectIsPutOffNotFailed) {
  sup = h.supervisor(true);
  const test::ModuleBuild build = test::fake_module_build("vesk.db");
  // The build is published and not put on disk, so the module can run only if the pass downloads
  // it. The artifact entry names the host's own platform so that it fits.
  const std::string ref = h.publish(build);
  const auto host = module_manifest::host_platform(test::kNowMs);
  const records::DesiredModule m = h.desired(build, {test::artifact_entry(ref, host.os, host.arch)});
  const ModuleKey key = ModuleKey::of(m);
  const std::vector<records::DesiredModule> desired = {m};
  vesk::testing::LogCapture log;
  drive([&]() -> awaitable<void> {
    auto no_token = [](session::GatewaySession& s) { s.capability_token.reset(); };
    auto clearing = sup->installer->session->update(no_token);
    co_await std::move(clearing);
    co_await desire(desired);
    co_await pass();
    EXPECT_EQ(running(key), nullptr);
    EXPECT_FALSE(status_of(key).has_value());
    EXPECT_FALSE(failure_of(key).has_value());
    // No request went out at all: the missing token is noticed before the gateway is asked.
    EXPECT_TRUE(h.gateway.requests().empty());

    auto connected = [](session::GatewaySession& s) { s.capability_token = "tok"; };
    auto connecting = sup->installer->session->update(connected);
    co_await std::move(connecting);
    // Only the token has changed since the last pass and no time was advanced, so a back-off left
    // by the first pass would show here as a module that does not start.
    co_await pass();
    EXPECT_NE(running(key), nullptr);
    EXPECT_EQ(status_of(key).value_or(ModuleHealthEntry{}).status, "running");
  });
  EXPECT_EQ(log.count("install_failed"), 0) << log.text();
}

TEST_F(ReconcileTest, TheTaskRestsThirtySecondsAfterEachPassAndFoldsWakeUps) {
  records::DesiredModule watch;
  watch.module_id = "vesk.file-watch";
  watch.version = "1.0.0";
  watch.project_id = "p1";
  const session::ConsentExcludedModule held{"vesk.new", "p1", "3.0.0"};
  vesk::testing::LogCapture log;
  // One carrier is desired throughout, and each pass logs it once, so its line serves as the pass
  // counter. It is written before the pass takes the running lock, so a pass held up there is
  // already counted.
  const auto passes = [&log] { return log.count("portatore di configurazione"); };
  const std::vector<records::DesiredModule> carrier = {watch};
  const std::vector<session::ConsentExcludedModule> held_back = {held};
  drive([&]() -> awaitable<void> {
    co_await desire(carrier, held_back);
    auto stop = std::make_shared<runtime::StopRequest>();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, supervised_until(stop, sup), asio::detached);
    // Waiting for the sleep as well as the pass makes sure that the rest has begun before the fake
    // time is moved.
    CO_ASSERT(co_await eventually([&] { return passes() == 1 && h.sleeper.sleeping() == 1; }));
    EXPECT_TRUE(sup->reconciled_once->load());
    auto entry = status_of({"vesk.new", "p1"});
    CO_ASSERT(entry.has_value());
    EXPECT_EQ(entry->status, "consent_required");
    EXPECT_EQ(entry->detail, "nuovo modulo prompt-gated escluso fail-closed \u2014 grant lato server richiesto");
    EXPECT_EQ(entry->version, "3.0.0");
    EXPECT_EQ(entry->since, "2025-06-01T12:00:00Z");

    h.sleeper.advance(29999ms);
    CO_ASSERT(!co_await eventually([&] { return passes() == 2; }, 100ms));
    h.sleeper.advance(1ms);
    CO_ASSERT(co_await eventually([&] { return passes() == 2 && h.sleeper.sleeping() == 1; }));
    // Each pass writes the consent entry anew.
    EXPECT_EQ(status_of({"vesk.new", "p1"})->since, "2025-06-01T12:00:30Z");

    // A pass held up for 10 s: the rest is counted from its end.
    auto guard = co_await sup->running.lock.lock();
    h.sleeper.advance(30000ms);
    CO_ASSERT(co_await eventually([&] { return passes() == 3; }));
    h.clock.advance(10s);
    guard.unlock();
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
    // Counted from its start, 10 s of the rest would already be used up and pass 4 would come
    // after 20 s more. That it has not come after 29999 ms shows the count began at the end.
    h.sleeper.advance(29999ms);
    CO_ASSERT(!co_await eventually([&] { return passes() == 4; }, 100ms));
    // Three wake-ups during a pass make one more pass.
    guard = co_await sup->running.lock.lock();
    h.sleeper.advance(1ms);
    CO_ASSERT(co_await eventually([&] { return passes() == 4; }));
    sup->wake->notify();
    sup->wake->notify();
    sup->wake->notify();
    guard.unlock();
    // No time is advanced here, so pass 5 comes from the wake-ups alone, and the check after it
    // shows that the other two were folded into it.
    CO_ASSERT(co_await eventually([&] { return passes() == 5 && h.sleeper.sleeping() == 1; }));
    CO_ASSERT(!co_await eventually([&] { return passes() == 6; }, 100ms));
    // A wake-up while it rests starts a pass at once.
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() == 1; }));
    sup->wake->notify();
    CO_ASSERT(co_await eventually([&] { return passes() == 6; }));
    // Held back no longer and not desired: the entry goes.
    co_await desire(carrier);
    sup->wake->notify();
    CO_ASSERT(co_await eventually([&] { return passes() == 7 && h.sleeper.sleeping() == 1; }));
    EXPECT_FALSE(status_of({"vesk.new", "p1"}));
    // Ends the spawned task, which would otherwise go on resting and running passes.
    stop->request();
  });
}

// The waits the supervisor races against a deadline or a wake-up end
// quietly when the other side ends first: a module that takes its stop and
// ends in time (its stop message queued, its session's end, each before its
// limit), and the task's rest ended by a wake-up or by its time, raise no
// exception, where each cut wait threw one (unwound again at every frame
// it passed).
TEST_F(ReconcileTest, WaitsEndedByTheOtherSideOfTheirRaceRaiseNoException) {
  records::DesiredModule watch;
  watch.module_id = "vesk.file-watch";
  watch.version = "1.0.0";
  watch.project_id = "p1";
  const std::vector<records::DesiredModule> carrier = {watch};
  vesk::testing::LogCapture log;
  const auto passes = [&log] { return log.count("portatore di configurazione"); };
  drive([&]() -> awaitable<void> {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    // A session that ends as soon as it is told to.
    auto [input, queue] = make_input_queue();
    auto shutdown = std::make_shared<runtime::WakeSignal>();
    SessionTask task(here);
    // The signal comes in as a parameter for the frame to own. This session never reads its queue,
    // which is why the stop message can still be counted there afterwards.
    auto until_told = [](std::shared_ptr<runtime::WakeSignal> told) -> awaitable<void> {
      co_await runtime::until_set(*told);
    };
    task.launch(until_told(shutdown));
    sup->running.modules.emplace(
        ModuleKey{"vesk.prompt", "p1"},
        std::make_shared<RunningModule>(RunningModule{"1.0.0", {}, {}, "fp", std::nullopt,
                                                      std::make_shared<InFlightTable>(), std::move(input), task,
                                                      shutdown}));
    // The count is taken after the setup, so the difference covers the stop alone.
    int before = vesk::testing::unwinds_raised();
    {
      // The inner block releases the lock at its end; the passes started further down need it.
      auto guard = co_await sup->running.lock.lock();
      const std::map<ModuleKey, DesiredModule> none;
      co_await stop_modules_locked(*sup, none);
    }
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(queue.size(), 1u);  // the stop message
    EXPECT_EQ(log.count("io loop did not stop in time"), 0);
    EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0) << "exceptions raised by a module's stop in time";

    co_await desire(carrier);
    auto stop = std::make_shared<runtime::StopRequest>();
    asio::co_spawn(here, supervised_until(stop, sup), asio::detached);
    CO_ASSERT(co_await eventually([&] { return passes() == 1 && h.sleeper.sleeping() == 1; }));
    before = vesk::testing::unwinds_raised();
    // Each round ends one rest by a wake-up and one by time: passes 2 and 3, then 4 and 5, then 6
    // and 7, six rests in all.
    for (int i = 0; i < 3; ++i) {
      sup->wake->notify();
      CO_ASSERT(co_await eventually([&] { return passes() == 2 + 2 * i && h.sleeper.sleeping() == 1; }));
      h.sleeper.advance(30s);
      CO_ASSERT(co_await eventually([&] { return passes() == 3 + 2 * i && h.sleeper.sleeping() == 1; }));
    }
    EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0) << "exceptions raised by six rests";
    // The stop comes after the count has been read, so whatever ending the task raises is not part
    // of it.
    stop->request();
  });
}

}  // namespace
}  // namespace vesk::module_supervisor
