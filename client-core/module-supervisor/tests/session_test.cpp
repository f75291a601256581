// The module session against the real fake module: protocol violations and
// quarantine, the four ways a session ends and what each leaves behind
// (status, in-flight commands, back-off), result delivery, health reports,
// proposals and log relay.

#include "client-core/module-supervisor/session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "base/log/subscriber.h"
#include "client-core/command/logged_id.h"
#include "client-core/module-supervisor/log_budget.h"
#include "client-core/module-supervisor/message_budget.h"
#include "client-core/module-supervisor/spawn.h"
#include "client-core/module-supervisor/tests/module_run_fixture.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/fake-gateway/session_routes.h"
#include "tests/support/log_capture.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using module_protocol::HostCommand;
using module_protocol::HostHealthCheck;
using module_protocol::HostStop;
using module_protocol::OutcomeOk;
using module_protocol::OutcomeUnknown;
using test::fake_module_build;
using test::ModuleBuild;
using Receiver = runtime::OneshotReceiver<ModuleCommandOutcome>;

using test::parsed;

// The config of a module that runs `end` (a JSON array of steps) once its
// first command came in, and otherwise answers nothing.
json::Value end_on_first_command(std::string_view end) {
  return parsed(R"({"on_command":"ignore","after_commands":{"count":1,"script":)" + std::string(end) + "}}");
}

std::string unknown_detail(std::string_view reason) {
  return "il modulo e' terminato mentre il comando era in volo (" + std::string(reason) +
         "): l'effetto PUO' essere avvenuto e non e' accertabile da qui";
}

class SessionTest : public test::ModuleRunTest {
 protected:
  // Starts `module` and returns its running record (null on failure).
  awaitable<std::shared_ptr<RunningModule>> run(const records::DesiredModule& module) {
    auto starting = start(module);
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started.ok()) << started.error().message();
    co_return running(ModuleKey::of(module));
  }

  static awaitable<bool> send(RunningModule& module, HostToModule message) {
    auto sending = module.input.send(std::move(message));
    co_return co_await std::move(sending);
  }

  static awaitable<bool> send_command(RunningModule& module, std::string id, json::Value payload = nullptr) {
    const HostToModule command = HostCommand{std::move(id), "data.query", std::nullopt, std::nullopt,
                                             std::move(payload), 4102444800000};
    auto sending = send(module, command);
    co_return co_await std::move(sending);
  }

  // Enters `id` in the table as a command someone waits for.
  static awaitable<Receiver> expect_answer(InFlightTable& table, std::string id) {
    auto channel = runtime::make_oneshot<ModuleCommandOutcome>();
    auto guard = co_await table.lock.lock();
    table.entries.insert_or_assign(std::move(id), InFlightWaiting{std::move(channel.first)});
    co_return std::move(channel.second);
  }

  static awaitable<void> abandoned(InFlightTable& table, std::string id, std::int64_t since_ms) {
    auto guard = co_await table.lock.lock();
    table.entries.insert_or_assign(std::move(id), InFlightAbandoned{since_ms});
  }

  static awaitable<std::optional<ModuleCommandOutcome>> outcome(Receiver& receiver) {
    auto receiving = receiver.receive();
    co_return co_await std::move(receiving);
  }

  static awaitable<void> join(RunningModule& module) {
    auto joining = module.io_task.join();
    co_await std::move(joining);
  }

  // Asks the module to stop, ends its session and waits for its task.
  static awaitable<void> stop_and_join(RunningModule& module) {
    const HostToModule stop = HostStop{"no_longer_desired"};
    EXPECT_TRUE(co_await send(module, stop));
    module.shutdown->notify();
    auto joining = join(module);
    co_await std::move(joining);
  }

  // Whether the health map holds `detail` for the module of `key`.
  bool detail_is(const ModuleKey& key, std::string_view detail) {
    const auto entry = status_of(key);
    return entry && entry->detail == detail;
  }

  awaitable<void> set_failures(const ModuleKey& key, std::uint32_t failures) {
    auto guard = co_await sup->failures.lock.lock();
    sup->failures.records[key] = ModuleFailureRecord{test::kNowMs + 600000, failures};
  }
};

TEST_F(SessionTest, FourViolationsAreForgivenAndTheFifthOfAnyKindQuarantines) {
  struct Case {
    std::string fifth;  // a step that commits the fifth violation
    std::string logged;
  };
  const Case cases[] = {
      {R"({"raw":"{\"type\":\"reboot\"}\n"})", "protocol violation: bad message: unknown variant `reboot`"},
      {R"({"send":{"type":"manifest","id":"v5.a","version":"1.0.0","origin":"platform","device_kind_refs":[],)"
       R"("capability_refs":[],"event_kinds":[]}})",
       "unexpected duplicate Manifest module=v5.a"},
      {R"({"send":{"type":"event_proposal","event_kind":"vesk:x","payload":null,"idempotency_key":"k1",)"
       R"("captured_at_unix_ms":1}})",
       "proposal REJECTED: event kind 'vesk:x' not granted module=v5.a kind=vesk:x"},
      {R"({"send":{"type":"command_result","command_id":"nobody","outcome":{"status":"ok","result":1}}})",
       "risposta a un comando che nessuno attende module=v5.a command_id=nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifth);
    vesk::testing::LogCapture log;
    json::Value config = end_on_first_command("[" + c.fifth + "]");
    config.as_object().set(
        "script", parsed(R"([{"raw":"not json\n","repeat":2},{"raw":"\n","repeat":65},)"
                         R"({"raw":"[1]\n"},{"send":{"type":"health","healthy":true,"detail":"still here"}}])"));
    records::DesiredModule module = install("v5.a", std::move(config));
    const ModuleKey key = ModuleKey::of(module);
    drive([&]() -> awaitable<void> {
      auto m = co_await run(module);
      CO_ASSERT(m != nullptr);
      // Four violations (two bad lines, a blank-line flood, a line that is
      // no message) leave it running.
      CO_ASSERT(co_await eventually([&] { return detail_is(key, "still here"); }));
      EXPECT_EQ(log.count("protocol violation: "), 4) << log.text();
      EXPECT_EQ(log.count("protocol violation: blank-line flooding"), 1);
      EXPECT_FALSE(m->io_task.finished());

      EXPECT_TRUE(co_await send_command(*m, "c1"));
      co_await join(*m);
    });
    EXPECT_EQ(log.count(c.logged), 1) << log.text();
    EXPECT_EQ(log.count("too many protocol violations \u2014 killing module module=v5.a"), 1);
    const auto entry = status_of(key);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->status, "quarantined");
    EXPECT_EQ(entry->detail, "protocol violations");
    EXPECT_TRUE(entry->is_signed);
    // A run under a minute: back-off.
    EXPECT_EQ(failure_of(key).value_or(ModuleFailureRecord{}).failures, 1u);
    next_case();
  }
}

TEST_F(SessionTest, EachEndAnswersTheCommandsInFlightWithUnknown) {
  struct Case {
    std::string end;  // steps the module runs on its first command
    std::string status;
    std::string detail;
    std::string reason;
  };
  const Case cases[] = {
      // The end of the output comes with the exit; the exit code is reported.
      {R"([{"exit":3}])", "exited", "exit code Some(3)", "il processo del modulo e' uscito"},
      // Killed by a signal, with a child of its own keeping the output open.
      {R"([{"spawn_sleeper":true},{"signal":9}])", "exited", "exit code None", "il processo del modulo e' uscito"},
      {R"([{"close_stdout":true}])", "exited", "stdout closed", "il modulo ha chiuso stdout"},
      {R"([{"raw":"x\n","repeat":5}])", "quarantined", "protocol violations", "modulo messo in quarantena"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    vesk::testing::LogCapture log;
    records::DesiredModule module = install("ends.a", end_on_first_command(c.end));
    const ModuleKey key = ModuleKey::of(module);
    drive([&]() -> awaitable<void> {
      auto m = co_await run(module);
      CO_ASSERT(m != nullptr);
      Receiver first = co_await expect_answer(*m->in_flight, "c1");
      Receiver second = co_await expect_answer(*m->in_flight, "c2");
      co_await abandoned(*m->in_flight, "c0", test::kNowMs);
      EXPECT_TRUE(co_await send_command(*m, "c1"));
      co_await join(*m);
      for (Receiver* r : {&first, &second}) {
        auto got = co_await outcome(*r);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, ModuleCommandOutcome(OutcomeUnknown{unknown_detail(c.reason)}));
      }
      EXPECT_TRUE(m->in_flight->entries.empty());
      // Closed to later commands, and the supervisor is woken to reap the
      // record and decide on a restart (a missing wake-up hangs here).
      EXPECT_TRUE(m->in_flight->closed);
      co_await h.wake->wait();
    }, /*threads=*/4);
    EXPECT_EQ(log.count("modulo terminato con comandi in volo \u2014 esito UNKNOWN (nessun reinvio automatico) "
                        "rimasti=2 motivo=" + c.reason),
              1)
        << log.text();
    if (c.status == "exited" && c.detail != "stdout closed") {
      EXPECT_EQ(log.count("module exited module=ends.a code=" + c.detail.substr(10)), 1);
    }
    // The end's entry comes through the status write: no counters, signed.
    EXPECT_EQ(status_of(key), (ModuleHealthEntry{c.status, "1.0.0", c.detail, "2025-06-01T12:00:00Z", true, 0, 0,
                                                 "ends.a", "p1"}));
    EXPECT_EQ(failure_of(key).value_or(ModuleFailureRecord{}).failures, 1u);
    next_case();
  }
}

TEST_F(SessionTest, AStoppedModuleThatIgnoresTheStopIsKilledThreeSecondsLater) {
  vesk::testing::LogCapture log;
  records::DesiredModule module = install("stops.a", parsed(R"({"on_stop":"ignore","on_input_end":"wait"})"));
  const ModuleKey key = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    co_await set_failures(key, 3);
    Receiver waiting = co_await expect_answer(*m->in_flight, "c1");
    const HostToModule stop = HostStop{"no_longer_desired"};
    EXPECT_TRUE(co_await send(*m, stop));
    m->shutdown->notify();
    CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() > 0; }));
    h.sleeper.advance(2999ms);
    co_await eventually([&] { return m->io_task.finished(); }, 100ms);
    EXPECT_FALSE(m->io_task.finished());
    EXPECT_EQ(::kill(*m->pid, 0), 0);
    h.sleeper.advance(1ms);
    co_await join(*m);
    auto got = co_await outcome(waiting);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, ModuleCommandOutcome(OutcomeUnknown{unknown_detail("stop richiesto dal supervisore")}));
  });
  // The stop clears the back-off and leaves the status to whoever stopped it.
  EXPECT_FALSE(failure_of(key).has_value());
  EXPECT_EQ(status_of(key)->status, "running");
  EXPECT_EQ(log.count("module exited"), 0);
}

TEST_F(SessionTest, AStoppedModuleThatObeysEndsWithinItsGrace) {
  records::DesiredModule module = install("stops.b");
  const ModuleKey key = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    co_await set_failures(key, 2);
    const HostToModule stop = HostStop{"version_change"};
    EXPECT_TRUE(co_await send(*m, stop));
    m->shutdown->notify();
    // No fake time passes: the module's own exit ends the wait.
    EXPECT_TRUE(co_await eventually([&] { return m->io_task.finished(); }));
  });
  EXPECT_FALSE(failure_of(key).has_value());
  EXPECT_EQ(status_of(key)->status, "running");
}

TEST_F(SessionTest, ResultsGoToTheirWaitersOnceAndLateOnesAreDroppedQuietly) {
  vesk::testing::LogCapture log;
  records::DesiredModule module = install("results.a");
  const ModuleKey key = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    Receiver waiting = co_await expect_answer(*m->in_flight, "c1");
    co_await abandoned(*m->in_flight, "c2", test::kNowMs);
    EXPECT_TRUE(co_await send_command(*m, "c1", parsed(R"({"n":1})")));
    auto got = co_await outcome(waiting);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, ModuleCommandOutcome(OutcomeOk{parsed(R"({"n":1})")}));
    // The waiter gave up on c2: its answer goes nowhere, and is no fault.
    EXPECT_TRUE(co_await send_command(*m, "c2"));
    CO_ASSERT(co_await eventually([&] { return m->in_flight->entries.empty(); }));
    // The same answer again finds no entry: a violation.
    EXPECT_TRUE(co_await send_command(*m, "c1"));
    CO_ASSERT(co_await eventually([&] { return log.count("risposta a un comando che nessuno attende") > 0; }));
    EXPECT_FALSE(m->io_task.finished());
  });
  EXPECT_EQ(log.count("risposta a un comando che nessuno attende module=results.a command_id=c1"), 1) << log.text();
  EXPECT_EQ(log.count("command_id=c2"), 0);
}

// An answer nobody awaits names an id the module chose: its line shows the
// id cut with its digest, and is charged to the module's share of the log
// (with the share spent, the same answer writes nothing).
TEST_F(SessionTest, AnAnswerNobodyAwaitsShowsItsIdCutAndIsChargedToTheModule) {
  vesk::testing::LogCapture log;
  records::DesiredModule module = install("results.a");
  const ModuleKey key = ModuleKey::of(module);
  const std::string id(200 * 1024, 'x');
  const std::string line =
      "risposta a un comando che nessuno attende module=results.a command_id=" + vesk::command::logged_id(id);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    EXPECT_TRUE(co_await send_command(*m, id));
    CO_ASSERT(co_await eventually([&] { return log.count("risposta a un comando che nessuno attende") > 0; }));
    EXPECT_EQ(log.count(line), 1) << log.text().substr(0, 2000);
    EXPECT_EQ(log.count(std::string(65, 'x')), 0);
    // The module's share spent (a line of the whole window's bytes takes
    // what is left, or ends the window's room): the next such answer is the
    // module's to pay.
    (void)sup->log_shares->budget_for(key.text())->take(kLogBudgetBytes);
    // An awaited answer sent after it: once that arrives, the one before
    // was handled.
    Receiver after = co_await expect_answer(*m->in_flight, "after");
    EXPECT_TRUE(co_await send_command(*m, id));
    EXPECT_TRUE(co_await send_command(*m, "after"));
    auto got = co_await outcome(after);
    EXPECT_TRUE(got.has_value());
  });
  EXPECT_EQ(log.count("risposta a un comando che nessuno attende"), 1) << log.text().substr(0, 4000);
}

TEST_F(SessionTest, HealthReportsCarryTheProposalCountersAndLogLinesAreRelayed) {
  vesk::testing::LogCapture log;
  ModuleBuild build = fake_module_build("health.a");
  build.event_kinds = {"vesk:scan.captured"};
  h.install_on_disk(build);
  records::DesiredModule module = h.desired(build, {});
  module.event_kinds = {"vesk:scan.captured"};
  module.event_kind_wire_map = {{"vesk:scan.captured", "scan.event.captured"}};
  const std::string long_message(5000, 'm');
  module.module_config = parsed(
      R"({"on_health_check":{"healthy":true,"detail":"paper ok"},"script":[)"
      R"({"send":{"type":"event_proposal","event_kind":"vesk:scan.captured","payload":{"code":"A1"},)"
      R"("idempotency_key":"k1","captured_at_unix_ms":1748779200000}},)"
      R"({"send":{"type":"event_proposal","event_kind":"vesk:other","payload":null,"idempotency_key":"k2",)"
      R"("captured_at_unix_ms":1}},)"
      R"({"send":{"type":"log","level":"warn","message":")" + long_message + R"("}},)"
      R"({"send":{"type":"health","healthy":false}}]})");
  const ModuleKey key = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually([&] {
      auto entry = status_of(key);
      return entry && entry->status == "unhealthy";
    }));
    EXPECT_EQ(status_of(key), (ModuleHealthEntry{"unhealthy", "1.0.0", std::nullopt, "2025-06-01T12:00:00Z", true, 1,
                                                 1, "health.a", "p1"}));
    h.clock.advance(5s);
    const HostToModule check = HostHealthCheck{};
    EXPECT_TRUE(co_await send(*m, check));
    CO_ASSERT(co_await eventually([&] {
      auto entry = status_of(key);
      return entry && entry->status == "running" && entry->detail;
    }));
    EXPECT_EQ(status_of(key), (ModuleHealthEntry{"running", "1.0.0", "paper ok", "2025-06-01T12:00:05Z", true, 1, 1,
                                                 "health.a", "p1"}));
  });
  auto queued = sup->outbox->take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().idempotency_key, "k1");
  EXPECT_EQ(queued.front().wire_kind, "scan.event.captured");
  EXPECT_EQ(queued.front().payload_json, R"({"code":"A1"})");
  EXPECT_EQ(queued.front().captured_at_unix_ms, 1748779200000u);
  EXPECT_EQ(log.count("[module] " + std::string(2000, 'm') + " module=health.a level=Warn"), 1) << log.text();
  EXPECT_EQ(log.count(std::string(2001, 'm')), 0);
}

// A module chooses how long its health detail is: the record that the
// health file and the diagnosis page show keeps its first 2,000 characters,
// like a relayed log line, however long the report's line was.
TEST_F(SessionTest, AHealthDetailIsKeptToItsFirstTwoThousandCharacters) {
  ModuleBuild build = fake_module_build("health.b");
  h.install_on_disk(build);
  records::DesiredModule module = h.desired(build, {});
  std::string long_detail;
  for (int i = 0; i < 100000; ++i) long_detail += "\u00e9";
  module.module_config =
      parsed(R"({"script":[{"send":{"type":"health","healthy":true,"detail":")" + long_detail + R"("}}]})");
  const ModuleKey key = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually([&] {
      auto entry = status_of(key);
      return entry && entry->status == "running" && entry->detail;
    }));
    std::string kept;
    for (int i = 0; i < 2000; ++i) kept += "\u00e9";
    const std::string stored = status_of(key).value_or(ModuleHealthEntry{}).detail.value_or("");
    EXPECT_TRUE(stored == kept) << stored.size() << " bytes kept";
  });
}

// Log messages of DEL characters: each is written to the log as a
// four-byte escape, so a relayed line of 2,000 of them is some 8 KB.

// The steps of a module that writes `count` log messages of `dels` DEL
// characters as fast as its output takes them (each DEL written raw in the
// line, as JSON allows).
std::string log_flood(std::size_t count, std::size_t dels = 2000) {
  std::string message;
  for (std::size_t i = 0; i < dels; ++i) message += R"(\u007f)";
  return R"({"raw":"{\"type\":\"log\",\"level\":\"info\",\"message\":\")" + message + R"(\"}\n","repeat":)" +
         std::to_string(count) + "}";
}

// How many of those messages of `module` one window of the log budget writes.
std::size_t relayed_per_window(const std::string& module, std::size_t dels = 2000) {
  const std::size_t line = log::written_length(kLogTarget, "[module] " + std::string(dels, '\x7f'),
                                               {{"module", module}, {"level", "Info"}});
  return kLogBudgetBytes / line;
}

// The steps of a module that writes `count` health reports with the
// details "h0", "h1", ... as fast as its output takes them: the module's
// status then shows how many the session has handled.
std::string health_flood(std::size_t count) {
  std::string steps;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) steps += ',';
    steps += R"({"send":{"type":"health","healthy":true,"detail":"h)" + std::to_string(i) + R"("}})";
  }
  return steps;
}

TEST_F(SessionTest, LogMessagesPastTheLogBudgetAreDroppedReadAtTheMessageRateAndReportedSuppressed) {
  vesk::testing::LogCapture log;
  constexpr std::size_t kBatches = 3;
  // With the report behind it, exactly kBatches batches past the burst.
  const std::size_t flood = kMessageBurst + kBatches * kMessagesPerResume - 1;
  records::DesiredModule module =
      install("floods.a", parsed(R"({"script":[)" + log_flood(flood) +
                                 R"(,{"send":{"type":"health","healthy":true,"detail":"after the flood"}}]})"));
  const ModuleKey key = ModuleKey::of(module);
  auto after_the_flood = [&] { return detail_is(key, "after the flood"); };
  auto pausing = [&] { return h.sleeper.sleeping() > 0; };
  const auto batch_time = kMessageInterval * static_cast<long>(kMessagesPerResume);
  const int relayed = static_cast<int>(relayed_per_window("floods.a"));
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    // The log budget's bytes are relayed and the rest of the burst dropped;
    // then the session pauses before it reads on.
    CO_ASSERT(co_await eventually(pausing));
    EXPECT_EQ(log.count(" module=floods.a level=Info"), relayed) << log.text();
    // While the clock stands still nothing more is read; each pause lets
    // one more batch through. The health report behind the flood comes
    // with the last batch.
    for (std::size_t batch = 1; batch < kBatches; ++batch) {
      EXPECT_FALSE(co_await eventually(after_the_flood, 50ms)) << batch;
      h.sleeper.advance(batch_time);
      CO_ASSERT(co_await eventually(pausing));
    }
    EXPECT_FALSE(co_await eventually(after_the_flood, 50ms));
    h.sleeper.advance(batch_time);
    EXPECT_TRUE(co_await eventually(after_the_flood));
    co_await stop_and_join(*m);
  });
  EXPECT_EQ(log.count("[module] \\x7f"), relayed);
  EXPECT_EQ(log.count("module log budget exceeded \u2014 " + std::to_string(flood - relayed) +
                      " lines suppressed module=floods.a"),
            1)
      << log.text();
}

// A module that writes a burst past its log share and then nothing, while
// it goes on running: its share's own timer tells what the window dropped
// once that window has passed, though no later line comes to open the next
// one; the session's end has nothing more to tell.
TEST_F(SessionTest, WhatTheLogShareDroppedIsToldWithinAWindowThoughNoLaterLineComes) {
  vesk::testing::LogCapture log;
  constexpr std::size_t kBurst = 60;
  records::DesiredModule module =
      install("bursts.a", parsed(R"({"script":[)" + log_flood(kBurst) +
                                 R"(,{"send":{"type":"health","healthy":true,"detail":"after the burst"}}]})"));
  const ModuleKey key = ModuleKey::of(module);
  const std::size_t relayed = relayed_per_window("bursts.a");
  ASSERT_LT(relayed, kBurst);
  const std::string told =
      "module log budget exceeded \u2014 " + std::to_string(kBurst - relayed) + " lines suppressed module=bursts.a";
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually([&] { return detail_is(key, "after the burst"); }));
    EXPECT_EQ(log.count("lines suppressed"), 0) << log.text();
    h.sleeper.advance(kLogBudgetWindow);
    EXPECT_TRUE(co_await eventually([&] { return log.count(told) == 1; })) << log.text();
    EXPECT_FALSE(m->io_task.finished());
    co_await stop_and_join(*m);
  });
  EXPECT_EQ(log.count(" module=bursts.a level=Info"), static_cast<int>(relayed)) << log.text();
  EXPECT_EQ(log.count("lines suppressed"), 1) << log.text();
}

// Health reports with a detail of 200 KB: far fewer lines than the message
// burst, but the bytes run out first, so the session pauses after some
// 4 MiB and reads on at the byte rate as the clock moves.
TEST_F(SessionTest, BigLinesArePacedByTheBytesTheSessionReads) {
  constexpr std::size_t kLines = 40;
  constexpr std::size_t kDetail = 200 * 1000;
  std::string line = R"({"type":"health","healthy":true,"detail":")" + std::string(kDetail, 'd') + "\"}\n";
  std::string raw;
  json::write_string(line, raw);
  records::DesiredModule module =
      install("floods.big", parsed(R"({"script":[{"raw":)" + raw + R"(,"repeat":)" + std::to_string(kLines) +
                                   R"(},{"send":{"type":"health","healthy":true,"detail":"after the flood"}}]})"));
  const ModuleKey key = ModuleKey::of(module);
  auto after_the_flood = [&] { return detail_is(key, "after the flood"); };
  auto pausing = [&] { return h.sleeper.sleeping() > 0; };
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually(pausing));
    EXPECT_FALSE(co_await eventually(after_the_flood, 50ms));
    // The rest is some 4 MB: about four seconds of the byte rate.
    for (int step = 0; step < 100 && !after_the_flood(); ++step) {
      h.sleeper.advance(100ms);
      co_await eventually(after_the_flood, 5ms);
    }
    EXPECT_TRUE(co_await eventually(after_the_flood));
    co_await stop_and_join(*m);
  });
}

// A session paused by a flood of any kind still ends at once on a stop or
// an exit: neither waits for the pause, and of a log flood only what was
// read past the log budget is reported suppressed (the rest was never read).
// Each flood fits the pipe beside what the session reads before it pauses,
// so the module has written it all and reads its input again.
TEST_F(SessionTest, AFloodingModuleIsStillStoppedOrSeenToExitAtOnce) {
  enum class End { Stop, Exit };
  struct Case {
    const char* flood;
    std::string steps;
  };
  const Case floods[] = {{"log", log_flood(450, 500)}, {"health", health_flood(1000)}};
  for (const Case& c : floods) {
    for (const End end : {End::Stop, End::Exit}) {
      SCOPED_TRACE(std::string(c.flood) + (end == End::Stop ? " stop" : " exit"));
      vesk::testing::LogCapture log;
      records::DesiredModule module = install("floods.b", parsed(R"({"script":[)" + c.steps + "]}"));
      const ModuleKey key = ModuleKey::of(module);
      drive([&]() -> awaitable<void> {
        auto m = co_await run(module);
        CO_ASSERT(m != nullptr);
        co_await set_failures(key, 2);
        CO_ASSERT(co_await eventually([&] { return h.sleeper.sleeping() > 0; }));
        if (end == End::Stop) {
          const HostToModule stop = HostStop{"no_longer_desired"};
          EXPECT_TRUE(co_await send(*m, stop));
          m->shutdown->notify();
        } else {
          CO_ASSERT(m->pid.has_value());
          ::kill(*m->pid, SIGKILL);
        }
        // No fake time passes: the pause is given up for the end.
        EXPECT_TRUE(co_await eventually([&] { return m->io_task.finished(); }));
      });
      if (std::string_view(c.flood) == "log") {
        const std::size_t relayed = relayed_per_window("floods.b", 500);
        EXPECT_EQ(log.count("[module] \\x7f"), static_cast<int>(relayed));
        EXPECT_EQ(log.count("module log budget exceeded \u2014 " + std::to_string(kMessageBurst - relayed) +
                            " lines suppressed module=floods.b"),
                  1)
            << log.text();
      }
      if (end == End::Stop) {
        EXPECT_FALSE(failure_of(key).has_value());
        EXPECT_EQ(status_of(key)->status, "running");
      } else {
        EXPECT_EQ(status_of(key)->detail, "exit code None");
        EXPECT_EQ(failure_of(key).value_or(ModuleFailureRecord{}).failures, 3u);
      }
      next_case();
    }
  }
}

// Every message spends the session's budget, whatever its type: with the
// clock standing still a flood is handled up to the burst and then waits in
// the pipe; the time that passes lets it on at the budget's rate, so what is
// handled by any time is at most burst + rate * time.
TEST_F(SessionTest, AFloodOfAnyTypeIsHandledNoFasterThanTheBudget) {
  records::DesiredModule module =
      install("floods.h", parsed(R"({"script":[)" + health_flood(kMessageBurst + 1000) + "]}"));
  const ModuleKey key = ModuleKey::of(module);
  auto handled = [&]() -> std::size_t {
    const auto entry = status_of(key);
    if (!entry || !entry->detail) return 0;
    return std::stoul(entry->detail->substr(1)) + 1;
  };
  auto pausing = [&] { return h.sleeper.sleeping() > 0; };
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually(pausing));
    EXPECT_FALSE(co_await eventually([&] { return handled() > kMessageBurst; }, 100ms));
    EXPECT_EQ(handled(), kMessageBurst);
    std::chrono::milliseconds elapsed{0};
    const std::chrono::milliseconds resume = kMessageInterval * static_cast<long>(kMessagesPerResume);
    for (const std::chrono::milliseconds step : {resume, 1000ms, 2000ms}) {
      h.sleeper.advance(step);
      elapsed += step;
      CO_ASSERT(co_await eventually(pausing));
      const std::size_t bound = kMessageBurst + static_cast<std::size_t>(elapsed / kMessageInterval);
      EXPECT_FALSE(co_await eventually([&] { return handled() > bound; }, 50ms));
      EXPECT_EQ(handled(), bound) << elapsed.count();
    }
    co_await stop_and_join(*m);
  });
}

// Lines of small numbers make the parser work far more per byte than lines
// of text: the session's budget charges the values a line holds, so `log`
// messages carrying 45,000 zeros in a member the protocol does not know are
// handled at the value rate (about one a second), not the byte rate (some
// eleven a second), and the burst holds a few of them, not the byte burst's
// forty-six.
TEST_F(SessionTest, DenseLinesArePacedByTheValuesTheyHold) {
  vesk::testing::LogCapture log;
  constexpr std::size_t kLines = 15;
  constexpr std::size_t kZeros = 45000;
  std::string line = R"({\"type\":\"log\",\"level\":\"info\",\"message\":\"dense\",\"zeros\":[0)";
  for (std::size_t i = 1; i < kZeros; ++i) line += ",0";
  line += R"(]}\n)";
  // The object, four names, three values, the array and its zeros.
  constexpr std::int64_t kValues = kZeros + 9;
  records::DesiredModule module = install(
      "floods.z", parsed(R"({"script":[{"raw":")" + line + R"(","repeat":)" + std::to_string(kLines) + "}]}"));
  auto handled = [&]() -> std::int64_t { return log.count("[module] dense module=floods.z"); };
  auto pausing = [&] { return h.sleeper.sleeping() > 0; };
  // Lines are read while values are left; the last one read takes the
  // bucket into debt.
  std::int64_t in_burst = 0;
  for (std::int64_t left = kValueBurst; left > 0; left -= kValues) ++in_burst;
  ASSERT_LT(in_burst, 10);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually(pausing));
    EXPECT_FALSE(co_await eventually([&] { return handled() > in_burst; }, 100ms));
    EXPECT_EQ(handled(), in_burst);
    std::chrono::milliseconds elapsed{0};
    for (const std::chrono::milliseconds step : {1000ms, 2000ms, 3000ms}) {
      h.sleeper.advance(step);
      elapsed += step;
      const std::int64_t earned = kValueBurst + elapsed / kValueInterval * kValuesPerInterval;
      // Read on until the values earned are spent (a resume's worth may be
      // left), and no further.
      CO_ASSERT(co_await eventually([&] { return handled() * kValues >= earned - kValuesPerResume; }));
      CO_ASSERT(co_await eventually(pausing));
      EXPECT_FALSE(co_await eventually([&] { return (handled() - 1) * kValues >= earned; }, 50ms))
          << elapsed.count();
    }
    // The module is still writing (its pipe is full): it is killed.
    CO_ASSERT(m->pid.has_value());
    ::kill(*m->pid, SIGKILL);
    co_await join(*m);
  });
}

// A module flooding proposals of a kind it is granted takes its own share
// of the outbox and no more: another module's queued events stay queued for
// delivery, and the flood writes a bounded number of lines.
TEST_F(SessionTest, AProposalFloodEvictsOnlyItsOwnEventsAndWritesFewLines) {
  vesk::testing::LogCapture log;
  auto granted = [&](const std::string& id, std::string script) {
    ModuleBuild build = fake_module_build(id);
    build.event_kinds = {"vesk:scan.captured"};
    h.install_on_disk(build);
    records::DesiredModule module = h.desired(build, {});
    module.event_kinds = {"vesk:scan.captured"};
    module.event_kind_wire_map = {{"vesk:scan.captured", "scan.event.captured"}};
    module.module_config = parsed(R"({"script":[)" + script + "]}");
    return module;
  };
  std::string quiet_steps;
  for (const char* idem : {"q0", "q1", "q2"}) {
    if (!quiet_steps.empty()) quiet_steps += ',';
    quiet_steps += R"({"send":{"type":"event_proposal","event_kind":"vesk:scan.captured","payload":null,)"
                   R"("idempotency_key":")" +
                   std::string(idem) + R"(","captured_at_unix_ms":1}})";
  }
  const records::DesiredModule quiet = granted("quiet.a", quiet_steps);
  const records::DesiredModule flood = granted(
      "floods.p", R"({"raw":"{\"type\":\"event_proposal\",\"event_kind\":\"vesk:scan.captured\",\"payload\":null,)"
                  R"(\"idempotency_key\":\"f\",\"captured_at_unix_ms\":1}\n","repeat":4000})");
  auto pausing = [&] { return h.sleeper.sleeping() > 0; };
  drive([&]() -> awaitable<void> {
    auto q = co_await run(quiet);
    CO_ASSERT(q != nullptr);
    CO_ASSERT(co_await eventually([&] { return sup->outbox->pending_len() == 3; }));
    auto f = co_await run(flood);
    CO_ASSERT(f != nullptr);
    // Ten seconds of flood, one at a time; no delivery pass meanwhile.
    for (int second = 0; second < 10; ++second) {
      CO_ASSERT(co_await eventually(pausing));
      h.sleeper.advance(1s);
    }
    CO_ASSERT(co_await eventually(pausing));
    // The flood is still writing (its pipe is full): it is killed, and its
    // session sees the exit; the quiet one is stopped.
    CO_ASSERT(f->pid.has_value());
    ::kill(*f->pid, SIGKILL);
    co_await join(*f);
    co_await stop_and_join(*q);
  });
  // The flood did fill the outbox and lose events of its own.
  EXPECT_GT(sup->outbox->evicted_total(), 1000u);
  std::size_t quiet_events = 0;
  for (const auto& event : sup->outbox->take_all()) {
    if (event.idempotency_key != "f") ++quiet_events;
  }
  EXPECT_EQ(quiet_events, 3u);
  EXPECT_LE(log.count("outbox FULL \u2014 oldest admitted event DESTROYED undelivered"), 2) << log.text();
  EXPECT_LE(log.count("proposal admitted \u2192 enqueued, but the outbox was FULL"), 2);
  // Ten seconds: two windows of the module's log budget at most.
  const std::size_t queued_line =
      log::written_length(kLogTarget, "proposal admitted \u2192 enqueued to outbox",
                          {{"module", "floods.p"}, {"kind", "vesk:scan.captured"},
                           {"wire_kind", "scan.event.captured"}, {"idem", "f"}});
  EXPECT_LE(log.count("proposal admitted \u2192 enqueued to outbox"),
            static_cast<int>(2 * kLogBudgetBytes / queued_line));
  EXPECT_EQ(log.count("protocol violation"), 0);
}

// Every line a module causes is charged to its one log budget, in the
// bytes the line writes, whoever writes it and however long after: its
// error stream (8,000-byte lines), its `log` messages (2,000 DEL characters,
// four bytes each once escaped), the lines of its admitted proposals and the
// lines the outbox's delivery writes about its events once the gateway
// settles them. Keys of 1,012 bytes are shown by their first bytes and
// their wire key. The window's bytes are the module's whole share of the
// log; the rest is counted and told once.
TEST_F(SessionTest, EveryLineAModuleCausesIsChargedToItsOneLogBudgetInBytes) {
  vesk::testing::LogCapture log;
  vesk::testing::SessionRoutes gateway_routes(h.gateway);  // accepts every event
  constexpr int kEvents = 300;
  const auto key = [](int i) {
    const std::string number = "key-" + std::to_string(i) + "-";
    return number + std::string(1012 - number.size(), 'k');
  };
  std::string steps = R"({"stderr":")" + std::string(8000, 'e') + R"(\n","repeat":5},)" + log_flood(5);
  for (int i = 0; i < kEvents; ++i) {
    steps += R"(,{"send":{"type":"event_proposal","event_kind":"vesk:scan.captured","payload":{"n":1},)"
             R"("idempotency_key":")" + key(i) + R"(","captured_at_unix_ms":1}})";
  }
  steps += R"(,{"send":{"type":"health","healthy":true,"detail":"after the flood"}})";
  ModuleBuild build = fake_module_build("floods.k");
  build.event_kinds = {"vesk:scan.captured"};
  h.install_on_disk(build);
  records::DesiredModule module = h.desired(build, {});
  module.event_kinds = {"vesk:scan.captured"};
  module.event_kind_wire_map = {{"vesk:scan.captured", "scan.event.counted"}};
  module.module_config = parsed(R"({"script":[)" + steps + "]}");
  const ModuleKey key_of_module = ModuleKey::of(module);
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually([&] { return detail_is(key_of_module, "after the flood"); }));
    CO_ASSERT(co_await eventually([&] { return log.count("[module stderr] ") == 5; }));
    auto draining = outbox::drain(*sup->outbox);
    co_await std::move(draining);
    EXPECT_EQ(sup->outbox->pending_len(), 0u);
    co_await stop_and_join(*m);
  });
  EXPECT_EQ(h.gateway.requests_to("POST", vesk::testing::device_routes::kEvents).size(),
            static_cast<std::size_t>(kEvents));

  // The module's lines: its own, and the delivery's about its events.
  std::size_t written = 0;
  int settled = 0;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    const bool summary = line.find("module log budget exceeded") != std::string::npos;
    const bool own = line.find("module=floods.k") != std::string::npos &&
                     line.find("module spawned") == std::string::npos && !summary;
    const bool settled_line = line.find("device event settled") != std::string::npos;
    if (own || settled_line) written += line.size() + 1;
    if (settled_line) {
      ++settled;
      EXPECT_NE(line.find("idem=key-"), std::string::npos) << line;
      EXPECT_NE(line.find("\u2026[948 bytes cut] (wire "), std::string::npos) << line;
      EXPECT_LT(line.size(), 400u) << line;
    }
  }
  EXPECT_LE(written, kLogBudgetBytes) << log.text().size() << " bytes logged";
  EXPECT_EQ(log.count("[module] \\x7f"), 5);
  EXPECT_EQ(log.count("proposal admitted \u2192 enqueued to outbox"), kEvents);
  // The budget ran out during the delivery: the settled lines it kept out
  // are told once.
  EXPECT_GT(settled, 0);
  EXPECT_LT(settled, kEvents);
  EXPECT_EQ(log.count("module log budget exceeded \u2014 " + std::to_string(kEvents - settled) +
                      " lines suppressed module=floods.k"),
            1)
      << log.text();
}

// Hooks that hold every proposal until the test lets it go, and say
// whether its wait ran out or was cancelled under it.
class HeldProposals final : public SupervisorHooks {
 public:
  bool serves_many_projects(std::string_view) const override { return false; }
  std::map<ModuleKey, std::string> refused_assignments(const std::vector<records::DesiredModule>&) override {
    return {};
  }
  awaitable<void> module_started(const records::DesiredModule&) override { co_return; }
  awaitable<void> module_stopping(const ModuleKey&) override { co_return; }
  awaitable<ProposalTaken> event_proposal(const records::DesiredModule&, std::string_view,
                                          const module_protocol::ModuleEventProposal&, log::LineBudget&) override {
    held = true;
    try {
      auto waiting = release.wait();
      co_await std::move(waiting);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
    admitted = true;
    co_return ProposalTaken::Admitted;
  }

  runtime::AsyncEvent release;
  bool held = false;
  bool cancelled = false;
  bool admitted = false;
};

// A stop that comes while the session handles a message is seen once that
// message is handled, not in the middle of it.
TEST_F(SessionTest, AStopWhileAMessageIsHandledWaitsForItsEnd) {
  auto hooks = std::make_shared<HeldProposals>();
  h.hooks = hooks;
  sup = h.supervisor();
  records::DesiredModule module = install(
      "holds.a", parsed(R"({"script":[{"send":{"type":"event_proposal","event_kind":"vesk:x","payload":null,)"
                        R"("idempotency_key":"k1","captured_at_unix_ms":1}}]})"));
  drive([&]() -> awaitable<void> {
    auto m = co_await run(module);
    CO_ASSERT(m != nullptr);
    CO_ASSERT(co_await eventually([&] { return hooks->held; }));
    const HostToModule stop = HostStop{"no_longer_desired"};
    EXPECT_TRUE(co_await send(*m, stop));
    m->shutdown->notify();
    // The module exits on the stop meanwhile; neither end cuts the proposal off.
    co_await eventually([&] { return m->io_task.finished(); }, 200ms);
    EXPECT_FALSE(m->io_task.finished());
    hooks->release.set();
    co_await join(*m);
  });
  EXPECT_FALSE(hooks->cancelled);
  EXPECT_TRUE(hooks->admitted);
}

TEST_F(SessionTest, ARunOfAMinuteOrMoreClearsTheBackOffAShorterOneAddsToIt) {
  struct Case {
    std::chrono::milliseconds run;
    std::optional<std::uint32_t> failures_after;  // none: the record is gone
  };
  const Case cases[] = {
      {0ms, 4u},
      {59999ms, 4u},
      {60000ms, std::nullopt},
      {120000ms, std::nullopt},
      // The wall clock set back during the run: a negative run is a short one.
      {-3600000ms, 4u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run.count());
    h.clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(test::kNowMs)));
    records::DesiredModule module = install("runs.a");
    const ModuleKey key = ModuleKey::of(module);
    drive([&]() -> awaitable<void> {
      auto m = co_await run(module);
      CO_ASSERT(m != nullptr);
      co_await set_failures(key, 3);
      h.clock.advance(c.run);
      // Asked to stop without the shutdown signal: to the session the
      // module just exits.
      const HostToModule stop = HostStop{"no_longer_desired"};
      EXPECT_TRUE(co_await send(*m, stop));
      co_await join(*m);
    });
    const auto record = failure_of(key);
    EXPECT_EQ(record.has_value(), c.failures_after.has_value());
    if (record && c.failures_after) {
      EXPECT_EQ(record->failures, *c.failures_after);
    }
    EXPECT_EQ(status_of(key)->status, "exited");
    next_case();
  }
}

}  // namespace
}  // namespace vesk::module_supervisor
