// The data operation handler over a real catalog table and supervisor, with
// a running-module record whose input the test reads and answers in place
// of the module session.

#include "base/runtime/blocking_pool.h"
#include "host-agent/data-operation-handler/data_operation_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "client-core/data-operation-catalog/data_operation_catalog.h"
#include "client-core/module-supervisor/spawn.h"
#include "client-core/module-supervisor/supervisor.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"

namespace vesk::data_operation_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using module_protocol::HostCommand;
using module_protocol::ModuleCommandOutcome;
using module_protocol::OutcomeFailed;
using module_protocol::OutcomeOk;
using module_protocol::OutcomeRefused;
using module_protocol::OutcomeUnknown;
namespace ms = module_supervisor;

// 2025-06-01T12:00:00Z.
constexpr std::int64_t kNowMs = 1748779200000;

// A text that does not parse is recorded as a test failure, but the test goes on with a default
// value, so the caller needs no check of its own.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Flattens the output variant to one string, so a table of cases can expect either kind of ending.
// The "invalid: " prefix keeps a terminal refusal apart from a completed command whose result is a
// refusal; an alternative no test expects shows up by its index.
std::string text_of(const handlers::HandlerOutput& out) {
  if (const auto* done = std::get_if<handlers::Completed>(&out)) return json::write_compact(done->result);
  if (const auto* invalid = std::get_if<handlers::Invalid>(&out)) return "invalid: " + invalid->message;
  return "other alternative " + std::to_string(out.index());
}

// One operation of each kind, so either can be sent on the wrong lane. The ids differ from the
// refs ("stock" and "db.stock"), which lets a test tell whether the module was sent the ref or the
// id.
constexpr std::string_view kCatalog = R"({
  "apiVersion": "vesk.data-operation-catalog/v2", "catalogId": "shop", "version": "7",
  "target": {"engine": "egress-codec", "moduleId": "vesk.db"},
  "operations": [
    {"id": "stock", "kind": "query", "operationRef": "db.stock"},
    {"id": "sell", "kind": "mutate", "operationRef": "db.sell"}
  ]})";

// Nothing here runs by itself: the coroutines move only when a test polls `io`, and time only when
// it advances `sleeper`. A test can therefore stop a command halfway, look at what the module was
// sent, and then answer it or let it time out.
class HandlerTest : public ::testing::Test {
 protected:
  // The wall time is fixed so that deadlines can be compared exactly.
  HandlerTest() : clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))) {}
  ~HandlerTest() override {
    // The order matters. The record is dropped from the supervisor, then an hour passes, well
    // beyond the 300 s wait cap, so waits still pending come due. Settling lets their coroutines
    // finish while the members they use still exist, and the pool is joined last.
    if (supervisor) supervisor->running.modules.clear();
    sleeper.advance(1h);
    settle();
    pool.join();
  }

  // The catalog above in the table, as a connect leaves it.
  void connect() {
    const std::vector<json::Value> entries = {parsed(kCatalog)};
    auto loaded = data_operation_catalog::load_catalogs(entries);
    // A failed assertion leaves only connect(), not the test that called it; that test would go on
    // with an empty table.
    ASSERT_EQ(loaded.accepted.size(), 1u);
    session::CatalogTable table;
    for (auto& [id, catalog] : loaded.accepted) {
      table.emplace(id, std::make_shared<const data_operation_catalog::DataOperationCatalogV2>(std::move(catalog)));
    }
    run_here(stores.catalogs->replace(std::move(table)));
  }

  // A supervisor in the slot, running "vesk.db" for one project with the
  // signed claims the catalog needs.
  void start_supervisor() {
    ms::SupervisorConfig config;
    config.modules_root = "/nonexistent/modules";
    supervisor = ms::new_supervisor(ms::SupervisorDeps{
        config, std::make_shared<session::SharedDevicePolicyState>(), std::make_shared<ms::SharedModuleHealth>(),
        std::make_shared<runtime::WakeSignal>(), std::nullopt, sleeper, pool});
    // The queue's two ends part here: the sending end goes into the module record, where routing
    // finds it, and the receiving end stays with the fixture, which plays the module.
    auto [input, queue] = ms::make_input_queue();
    // The fields are filled by position, so this list must follow the order of the record's
    // declaration. The ref and kind pairs have to agree with the catalog above: "db.stock" as a
    // query, "db.sell" as a mutate.
    module = std::make_shared<ms::RunningModule>(ms::RunningModule{
        "1.0.0",
        {"data.query", "data.mutate"},
        {{"db.stock", "query"}, {"db.sell", "mutate"}},
        "fp",
        std::nullopt,
        std::make_shared<ms::InFlightTable>(),
        std::move(input),
        ms::SessionTask(io.get_executor()),
        std::make_shared<runtime::WakeSignal>()});
    // The module id must equal the catalog's "moduleId". The fixture keeps its own pointer to the
    // record, because answer() needs its in-flight table.
    supervisor->running.modules.emplace(ms::ModuleKey{"vesk.db", "p1"}, module);
    module_input = std::move(queue);
    run_here(stores.supervisor->replace(supervisor));
  }

  // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing on
  // later polls, hence the restart. Polling never blocks: a handler waiting for its module stays
  // suspended and control returns to the test.
  void settle() {
    io.restart();
    io.poll();
  }

  // Suits operations that can finish without outside help. One that has to wait is left suspended
  // with no sign of it, and its result, or an exception it throws, is dropped.
  template <typename T>
  void run_here(asio::awaitable<T> op) {
    asio::co_spawn(io, std::move(op), asio::detached);
    settle();
  }

  // Starts the command; the result is there once the handler has ended.
  std::shared_ptr<std::optional<handlers::HandlerOutput>> start(command::DeviceCommandKind kind, std::string payload,
                                                                std::string id = "cmd-1") {
    // The handler takes the command by reference and may still be waiting when start() returns, so
    // the coroutine shares ownership of it. The same goes for `out`.
    auto command = std::make_shared<command::DeviceCommand>();
    command->id = std::move(id);
    command->kind = kind;
    command->payload = parsed(payload);
    auto out = std::make_shared<std::optional<handlers::HandlerOutput>>();
    auto body = [this, command, out]() -> asio::awaitable<void> { *out = co_await handler.handle(*command, {}); };
    // The lambda itself is passed, not the result of calling it: co_spawn then keeps a copy of it,
    // with its captures, until the coroutine ends. Calling it here would leave the coroutine
    // reading captures destroyed when start() returns.
    asio::co_spawn(io, body, asio::detached);
    settle();
    return out;
  }

  // For commands that must end without an answer from the module. If one is still waiting, the
  // empty string also fails the caller's comparison.
  std::string at_once(command::DeviceCommandKind kind, std::string payload) {
    auto out = start(kind, std::move(payload));
    EXPECT_TRUE(out->has_value()) << "still waiting";
    return out->has_value() ? text_of(**out) : "";
  }

  // The command the module was sent.
  std::optional<HostCommand> sent() {
    // Receiving from an empty queue would leave a coroutine waiting there, and it would take the
    // next command in place of the later call that asks for it.
    if (module_input.size() == 0) return std::nullopt;
    auto out = std::make_shared<std::optional<ms::HostToModule>>();
    auto receive = [out, this]() -> asio::awaitable<void> { *out = co_await module_input.receive(); };
    asio::co_spawn(io, receive, asio::detached);
    settle();
    if (!*out || !std::holds_alternative<HostCommand>(**out)) return std::nullopt;
    return std::get<HostCommand>(**out);
  }

  // Settles the wait through the in-flight table, matched by command id. The handler resumes
  // within the same run_here, so its output is ready when this returns.
  void answer(std::string id, ModuleCommandOutcome outcome) {
    run_here(ms::deliver_command_result(*module->in_flight, ms::ModuleCommandResult{std::move(id), std::move(outcome)}));
  }

  // The whole exchange: the command goes out, the module answers.
  std::string answered(command::DeviceCommandKind kind, std::string payload, ModuleCommandOutcome outcome) {
    // The id is start()'s default, the one answered below. Taking the command off the queue also
    // keeps it from being mistaken for the next one.
    auto out = start(kind, std::move(payload));
    EXPECT_TRUE(sent().has_value());
    answer("cmd-1", std::move(outcome));
    EXPECT_TRUE(out->has_value());
    return out->has_value() ? text_of(**out) : "";
  }

  FakeClock clock;
  runtime::FakeSleeper sleeper{clock};
  runtime::BlockingPool pool{1};
  asio::io_context io;
  // The handler copies this struct, but the copy points to the same table and slot. That is why
  // connect() and start_supervisor() take effect although the handler was built before them.
  DataOperationStores stores{std::make_shared<session::SharedCatalogTable>(), std::make_shared<session::SupervisorSlot>()};
  DataOperationHandler handler{stores, clock};
  // Null until start_supervisor(), which is why the destructor checks it.
  std::shared_ptr<ms::ModuleSupervisor> supervisor;
  std::shared_ptr<ms::RunningModule> module;
  ms::InputQueueReceiver module_input;
};

constexpr auto kQuery = command::DeviceCommandKind::DataQuery;
constexpr auto kMutate = command::DeviceCommandKind::DataMutate;

// No catalog is ever loaded here, so a command that got past the payload checks would end as
// data.catalog_unknown. Seeing "invalid" instead shows which check comes first.
TEST_F(HandlerTest, PayloadAndKeyFaultsAreTerminalBeforeAnyCatalogCheck) {
  struct Case {
    command::DeviceCommandKind kind;
    const char* payload;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {kMutate, R"({"catalogId":"x","catalogVersion":"1","operation":"o","idempotencyKey":null})",
       "invalid: data.mutate senza idempotencyKey: rifiutato"},
      {kMutate, R"({"catalogId":"x","catalogVersion":"1","operation":"o","idempotencyKey":""})",
       "invalid: data.mutate senza idempotencyKey: rifiutato"},
      {kMutate, R"({"catalogId":"x","catalogVersion":"1","operation":"o"})",
       "invalid: data.mutate senza idempotencyKey: rifiutato"},
      {kQuery, R"({"catalogId":"x","catalogVersion":"1","operation":"o","timeoutMs":-1})",
       "invalid: payload di data.query non conforme: invalid value: integer `-1`, expected u64"},
      {kQuery, R"({"catalogId":"x","catalogVersion":"1","operation":"o","timeoutMs":1.5})",
       "invalid: payload di data.query non conforme: invalid type: floating point `1.5`, expected u64"},
      {kMutate, R"({"catalogId":"x","catalogVersion":"1","operation":"o","params":[1]})",
       "invalid: payload di data.mutate non conforme: invalid type: sequence, expected a map"},
      {kQuery, R"({"catalogVersion":"1","operation":"o"})",
       "invalid: payload di data.query non conforme: missing field `catalogId`"},
      {kQuery, R"("text")",
       "invalid: payload di data.query non conforme: invalid type: string \"text\", expected struct PayloadOperazione"},
  };
  for (const Case& c : cases) EXPECT_EQ(at_once(c.kind, c.payload), c.expected) << c.payload;
}

TEST_F(HandlerTest, CatalogChecksRefuseWithACodedResult) {
  const std::string stock = R"({"catalogId":"shop","catalogVersion":"7","operation":"stock"})";
  // Before the first connect the table is empty.
  EXPECT_EQ(at_once(kQuery, stock),
            R"({"code":"data.catalog_unknown","detail":"nessun catalogo «shop» su questo device","outcome":"rejected",)"
            R"("result":{"outcome":"unknown_operation"},"retry":"after_fix"})");
  connect();
  struct Case {
    command::DeviceCommandKind kind;
    const char* payload;
    const char* expected;
  };
  // The refused commands carry whatever the earlier checks need, such as the key "k" on the
  // mutate, so the check under test is the one that answers. Note that "code" is finer than the
  // inner outcome: an unknown catalog and an unknown operation both give "unknown_operation".
  const std::vector<Case> cases = {
      {kQuery, R"({"catalogId":"shop","catalogVersion":"6","operation":"stock"})",
       R"({"code":"data.catalog_version_mismatch","detail":"il device ha la versione «7», il comando nomina «6»",)"
       R"("outcome":"rejected","result":{"outcome":"catalog_version_mismatch"},"retry":"after_fix"})"},
      {kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"drop"})",
       R"({"code":"data.operation_unknown","detail":"«drop» non e' nel catalogo «shop»","outcome":"rejected",)"
       R"("result":{"outcome":"unknown_operation"},"retry":"after_fix"})"},
      {kMutate, R"({"catalogId":"shop","catalogVersion":"7","operation":"stock","idempotencyKey":"k"})",
       R"({"code":"data.lane_mismatch","detail":"il catalogo classifica «stock» come «data.query», il comando e' )"
       R"(arrivato su «data.mutate»","outcome":"rejected","result":{"outcome":"denied"},"retry":"after_fix"})"},
      {kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"sell"})",
       R"({"code":"data.lane_mismatch","detail":"il catalogo classifica «sell» come «data.mutate», il comando e' )"
       R"(arrivato su «data.query»","outcome":"rejected","result":{"outcome":"denied"},"retry":"after_fix"})"},
      // Everything checks out, but no supervisor runs yet.
      {kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"stock"})",
       R"({"code":"data.module_supervisor_absent","detail":"il supervisore dei moduli non e' attivo su questo )"
       R"(device","outcome":"rejected","result":{"outcome":"denied"},"retry":"after_fix"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(at_once(c.kind, c.payload), c.expected) << c.payload;
}

TEST_F(HandlerTest, RoutesTheOperationAndMapsEachModuleOutcome) {
  connect();
  start_supervisor();
  // Must exist before the command starts, since the routing line is logged while the command goes
  // out.
  vesk::testing::LogCapture log;

  // A query without key: the module gets a null key, the catalog's ref and
  // the params unchanged, with the default 15 s to answer.
  auto out = start(kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"stock","params":{"sku":"A1"}})");
  std::optional<HostCommand> command = sent();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->id, "cmd-1");
  EXPECT_EQ(command->kind, "data.query");
  EXPECT_EQ(command->operation_ref, std::optional<std::string>("db.stock"));
  EXPECT_EQ(json::write_compact(command->payload),
            R"({"idempotencyKey":null,"operationRef":"db.stock","params":{"sku":"A1"}})");
  EXPECT_EQ(command->deadline_unix_ms, static_cast<std::uint64_t>(kNowMs + 15000));
  EXPECT_EQ(log.count("instrado l'operazione al modulo firmato command_id=cmd-1 corsia=data.query operation=stock "
                      "module=vesk.db"),
            1)
      << log.text();
  // The module's own "outcome" must not replace the handler's: {"rows":3,"outcome":"x"} becomes
  // {"outcome":"ok","rows":3}.
  answer("cmd-1", OutcomeOk{parsed(R"({"rows":3,"outcome":"x"})")});
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(text_of(**out),
            R"({"code":"data.query.applied","outcome":"confirmed","result":{"outcome":"ok","rows":3},"retry":"none"})");

  // A key of one space is accepted; only a null, absent or empty one is refused.
  const std::string sell =
      R"({"catalogId":"shop","catalogVersion":"7","operation":"sell","idempotencyKey":" ","timeoutMs":60000})";
  // An empty `logged` means the log is not checked for that case, not that it must be empty.
  struct Case {
    command::DeviceCommandKind kind;
    ModuleCommandOutcome outcome;
    const char* expected;
    const char* logged;
  };
  const std::string stock = R"({"catalogId":"shop","catalogVersion":"7","operation":"stock"})";
  const std::vector<Case> cases = {
      // A result that is no object adds nothing.
      {kMutate, OutcomeOk{parsed("[1,2]")},
       R"({"code":"data.mutate.applied","outcome":"confirmed","result":{"outcome":"applied"},"retry":"none"})", ""},
      {kMutate, OutcomeRefused{"STOCK_LOW", "solo 2"},
       R"({"code":"data.mutate.refused","detail":"STOCK_LOW: solo 2","outcome":"rejected","result":{"outcome":)"
       R"("denied"},"retry":"after_fix"})",
       "WARN host_agent::data_operation_handler: operazione RIFIUTATA prima dell'esecuzione code=STOCK_LOW"},
      {kQuery, OutcomeFailed{"DB_DOWN", "offline"},
       R"({"code":"data.query.rejected_by_target","detail":"DB_DOWN: offline","outcome":"rejected","result":)"
       R"({"outcome":"rejected_by_target"},"retry":"after_fix"})",
       ""},
      {kMutate, OutcomeUnknown{"perso"},
       R"({"code":"data.mutate.effect_unknown","detail":"perso","outcome":"uncertain","result":{"outcome":)"
       R"("unknown"},"retry":"danger_duplicate"})",
       "WARN host_agent::data_operation_handler: esito IGNOTO: l'effetto puo' essere avvenuto \u2014 nessun reinvio "
       "automatico"},
  };
  for (const Case& c : cases) {
    // Lines of earlier cases would otherwise add to the count of one expected below.
    log.clear();
    EXPECT_EQ(answered(c.kind, c.kind == kMutate ? sell : stock, c.outcome), c.expected);
    if (*c.logged != '\0') {
      EXPECT_EQ(log.count(c.logged), 1) << log.text();
    }
  }
}

TEST_F(HandlerTest, DeadlinesComeFromTimeoutMs) {
  connect();
  start_supervisor();
  // Zero: the deadline is now, and routing refuses it.
  EXPECT_EQ(at_once(kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"stock","timeoutMs":0})"),
            R"({"code":"data.query.refused","detail":"DEADLINE_PASSED: la scadenza del comando e' gia' trascorsa: )"
            R"(non si comincia","outcome":"rejected","result":{"outcome":"denied"},"retry":"after_fix"})");

  // A query that gets no answer within its timeout.
  auto query = start(kQuery, R"({"catalogId":"shop","catalogVersion":"7","operation":"stock","timeoutMs":2500})");
  ASSERT_TRUE(sent());
  // Advancing by exactly the timeout is enough to end the wait. A read leaves no effect in doubt,
  // so the result is "rejected", where the write below is "uncertain".
  sleeper.advance(2500ms);
  settle();
  ASSERT_TRUE(query->has_value());
  EXPECT_EQ(text_of(**query),
            R"({"code":"data.query.rejected_by_target","detail":"TIMEOUT: nessuna risposta entro 2500 ms",)"
            R"("outcome":"rejected","result":{"outcome":"rejected_by_target"},"retry":"after_fix"})");

  // A write without answer is uncertain. The largest timeout saturates,
  // and the wait stops at routing's cap.
  auto write = start(kMutate, R"({"catalogId":"shop","catalogVersion":"7","operation":"sell","idempotencyKey":"k2",)"
                              R"("timeoutMs":18446744073709551615})");
  std::optional<HostCommand> command = sent();
  ASSERT_TRUE(command);
  // Without saturation the sum would wrap: with the clock at kNowMs, the largest u64 plus
  // 1748779200000 gives 1748779199999, a deadline already past, and the write would be refused.
  EXPECT_EQ(command->deadline_unix_ms, std::numeric_limits<std::uint64_t>::max());
  // The cap shortens only the wait; the module was still sent the uncapped deadline.
  sleeper.advance(300000ms);
  settle();
  ASSERT_TRUE(write->has_value());
  EXPECT_EQ(text_of(**write),
            R"({"code":"data.mutate.effect_unknown","detail":"nessuna risposta entro 300000 ms su una corsia che )"
            R"(SCRIVE: l'effetto puo' essere avvenuto","outcome":"uncertain","result":{"outcome":"unknown"},)"
            R"("retry":"danger_duplicate"})");
}

// The module sizes its result (a line of up to 256 KiB holds some 25,000
// members): copying it costs in proportion to its members, each name once
// with its last value. Searching what was copied for every member took
// 30 s of a core for one answer of 20,000 members.
TEST(BuildOutcome, AResultOfManyMembersIsCopiedOnceEachNameItsLastValue) {
  json::Object members;
  constexpr int kMembers = 40'000;
  // Names arrive in descending order, k139999 down to k100000, so the copy cannot rely on sorted
  // input.
  for (int i = kMembers - 1; i >= 0; --i) members.push_back("k" + std::to_string(100'000 + i), i);
  // This name is already there with the value 7, so the later value has to win.
  members.push_back("k100007", "last");
  members.push_back("outcome", "the module's own");

  // CPU time of this thread alone, so a busy machine does not count against the limit.
  timespec cpu_before{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
  // Filled by position: "none" is the retry and "ok" the inner outcome.
  const json::Value built = build_outcome({"data.query.applied", std::nullopt, "confirmed", "none", "ok",
                                           json::Value(std::move(members))});
  timespec cpu_after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
  // The nanosecond difference may be negative and the sum is still right: from 1.9 s to 3.1 s
  // gives 2 - 0.8 = 1.2.
  const double cpu_seconds =
      static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) + (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
  // Linear work takes a small fraction of this even under the sanitizers;
  // the search per member took over a minute here.
  EXPECT_LT(cpu_seconds, 5.0);

  const json::Object& result = built.find("result")->as_object();
  // The 40,000 distinct names plus the handler's "outcome"; the repeated name and the module's own
  // "outcome" add nothing.
  EXPECT_EQ(result.size(), static_cast<std::size_t>(kMembers) + 1);
  EXPECT_EQ(json::write_compact(*result.find("outcome")), R"("ok")");
  EXPECT_EQ(json::write_compact(*result.find("k100007")), R"("last")");
  // The neighbour of the repeated name keeps its own value.
  EXPECT_EQ(json::write_compact(*result.find("k100008")), "8");
}

}  // namespace
}  // namespace vesk::data_operation_handler
