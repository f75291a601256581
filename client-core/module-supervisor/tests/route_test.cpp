// Command routing against running-module records without a process behind
// them: the test holds each module's input queue and in-flight table, moves
// the fake clock, and answers in place of the module session.

#include "client-core/module-supervisor/route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client-core/module-supervisor/spawn.h"
#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "tests/support/log_capture.h"

namespace vesk::module_supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using module_manifest::OperationClaim;
using module_protocol::HostCommand;
using module_protocol::OutcomeFailed;
using module_protocol::OutcomeOk;
using module_protocol::OutcomeRefused;
using module_protocol::OutcomeUnknown;
using Outcome = std::shared_ptr<std::optional<ModuleCommandOutcome>>;

constexpr std::uint64_t kNow = static_cast<std::uint64_t>(test::kNowMs);
constexpr std::uint64_t kTenMinutes = 600000;

ModuleCommandOutcome refused(std::string code, std::string detail) { return OutcomeRefused{code, detail}; }

class RouteTest : public ::testing::Test {
 protected:
  ~RouteTest() override {
    // The records hold session handles on `io`, and calls still waiting
    // hold sleeps: both end before `io` goes.
    sup->running.modules.clear();
    advance(std::chrono::hours(1));
  }

  // A running instance of `module_id` for `project` with `claims`, serving
  // `served`. The test keeps the receiving side of its input queue.
  std::shared_ptr<RunningModule> add(const std::string& module_id, const std::string& project,
                                     std::vector<OperationClaim> claims,
                                     std::vector<std::string> served = {"data.query", "data.mutate"}) {
    auto [input, queue] = make_input_queue();
    auto record = std::make_shared<RunningModule>(RunningModule{
        "1.0.0", std::move(served), std::move(claims), "fp", std::nullopt, std::make_shared<InFlightTable>(),
        std::move(input), SessionTask(io.get_executor()), std::make_shared<runtime::WakeSignal>()});
    sup->running.modules.insert_or_assign(ModuleKey{module_id, project}, record);
    queues.push_back(std::move(queue));
    return record;
  }

  // Starts one routing call and runs it as far as it goes without time
  // passing.
  Outcome route(std::string id, std::string kind, std::uint64_t deadline, std::string module_id = "vesk.db",
                std::string ref = "vesk.db.read") {
    auto out = std::make_shared<std::optional<ModuleCommandOutcome>>();
    asio::co_spawn(io,
                   route_command(sup, std::move(id), std::move(kind), std::move(module_id), std::move(ref),
                                 json::Object{{"n", 1}}, deadline),
                   [out](std::exception_ptr error, ModuleCommandOutcome outcome) {
                     EXPECT_FALSE(error);
                     if (!error) *out = std::move(outcome);
                   });
    settle();
    return out;
  }

  // The outcome of a call that ends without waiting.
  ModuleCommandOutcome at_once(std::string id, std::string kind, std::uint64_t deadline,
                               std::string module_id = "vesk.db", std::string ref = "vesk.db.read") {
    Outcome out = route(std::move(id), std::move(kind), deadline, std::move(module_id), std::move(ref));
    EXPECT_TRUE(out->has_value());
    return out->value_or(OutcomeUnknown{"still waiting"});
  }

  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::milliseconds d) {
    h.sleeper.advance(d);
    settle();
  }

  // The next message queued for the module, if any.
  std::optional<HostToModule> take(std::size_t queue = 0) {
    if (queues[queue].size() == 0) return std::nullopt;
    auto out = std::make_shared<std::optional<HostToModule>>();
    auto receive = [out, &q = queues[queue]]() -> asio::awaitable<void> { *out = co_await q.receive(); };
    asio::co_spawn(io, receive, asio::detached);
    settle();
    return *out;
  }

  // Answers `id` as the module session would.
  Delivery answer(RunningModule& module, std::string id, ModuleCommandOutcome outcome) {
    auto out = std::make_shared<Delivery>(Delivery::NoEntry);
    asio::co_spawn(io, deliver_command_result(*module.in_flight, ModuleCommandResult{std::move(id), std::move(outcome)}),
                   [out](std::exception_ptr, Delivery d) { *out = d; });
    settle();
    return *out;
  }

  static std::string shape(const RunningModule& module) {
    std::string out;
    for (const auto& [id, entry] : module.in_flight->entries) {
      out += id + (std::holds_alternative<InFlightWaiting>(entry) ? ":w " : ":a ");
    }
    return out;
  }

  test::Harness h;
  std::shared_ptr<ModuleSupervisor> sup = h.supervisor(false);
  asio::io_context io;
  std::vector<InputQueueReceiver> queues;
};

TEST_F(RouteTest, ChoosesTheOneInstanceOrRefusesBeforeSendingAnything) {
  const std::string not_running =
      "il modulo \u00abvesk.db\u00bb nominato dal catalogo non e' in esecuzione: nessun altro modulo lo sostituisce";
  const std::string cannot = "il modulo \u00abvesk.db\u00bb non puo' servirla: ";
  struct Case {
    const char* name;
    std::vector<OperationClaim> claims;
    std::vector<std::string> served;
    const char* kind;
    ModuleCommandOutcome expected;
  };
  const std::vector<Case> cases = {
      {"NotClaimed", {{"vesk.db.other", "query"}}, {"data.query"}, "data.query",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "l'operazione non e' rivendicata dal manifest firmato: un catalogo puo' SELEZIONARE "
                        "un'operazione implementata da codice firmato, non inventarne una")},
      {"ReadSignedWrittenAsked", {{"vesk.db.read", "query"}}, {"data.query", "data.mutate"}, "data.mutate",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "la firma classifica l'operazione come \u00abdata.query\u00bb: una scrittura presentata come "
                        "lettura scavalcherebbe `external_data_write`")},
      {"WriteSignedReadAsked", {{"vesk.db.read", "mutate"}}, {"data.query", "data.mutate"}, "data.query",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "la firma classifica l'operazione come \u00abdata.mutate\u00bb: una scrittura presentata "
                        "come lettura scavalcherebbe `external_data_write`")},
      {"CapitalQuery", {{"vesk.db.read", "Query"}}, {"data.query"}, "data.query",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "rivendicazione con kind ignoto \u00abQuery\u00bb \u2014 si rifiuta, non si indovina")},
      {"LaneNotServed", {{"vesk.db.read", "query"}}, {"data.mutate"}, "data.query",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "il modulo non serve questa corsia (assente da commandKinds firmati \u2229 assegnati)")},
      // The first claim for the ref decides.
      {"FirstClaimDecides", {{"vesk.db.read", "mutate"}, {"vesk.db.read", "query"}}, {"data.query"}, "data.query",
       refused("OPERATION_NOT_ROUTABLE",
               cannot + "la firma classifica l'operazione come \u00abdata.mutate\u00bb: una scrittura presentata "
                        "come lettura scavalcherebbe `external_data_write`")},
  };
  EXPECT_EQ(at_once("c1", "data.query", kNow + 1000), refused("OPERATION_NOT_ROUTABLE", not_running));
  for (const Case& c : cases) {
    sup->running.modules.clear();
    queues.clear();
    add("vesk.other", "p1", {{"vesk.db.read", "query"}});
    auto db = add("vesk.db", "p1", c.claims, c.served);
    EXPECT_EQ(at_once("c1", c.kind, kNow + 1000), c.expected) << c.name;
    EXPECT_EQ(queues[1].size(), 0u) << c.name;
    EXPECT_TRUE(db->in_flight->entries.empty()) << c.name;
  }

  // One module for two projects that both serve it: none is picked.
  sup->running.modules.clear();
  queues.clear();
  add("vesk.db", "shop-1", {{"vesk.db.read", "query"}});
  add("vesk.db", "shop-2", {{"vesk.db.read", "query"}});
  EXPECT_EQ(at_once("c1", "data.query", kNow + 1000),
            refused("AMBIGUOUS_CLAIM",
                    "\u00abvesk.db.read\u00bb e' rivendicata da piu' moduli in esecuzione (vesk.db@shop-1, "
                    "vesk.db@shop-2) \u2014 si rifiuta invece di sceglierne uno"));
  EXPECT_EQ(queues[0].size() + queues[1].size(), 0u);

  // A deadline that is now has passed.
  sup->running.modules.clear();
  queues.clear();
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}});
  EXPECT_EQ(at_once("c1", "data.query", kNow),
            refused("DEADLINE_PASSED", "la scadenza del comando e' gia' trascorsa: non si comincia"));
  EXPECT_EQ(queues[0].size(), 0u);
  EXPECT_TRUE(db->in_flight->entries.empty());
}

TEST_F(RouteTest, SendsOneCommandAndHandsBackTheModulesOutcome) {
  // Of two instances only one can serve: that one gets it.
  add("vesk.db", "p1", {{"vesk.db.read", "mutate"}});
  auto db = add("vesk.db", "p2", {{"vesk.db.write", "mutate"}, {"vesk.db.read", "query"}});
  vesk::testing::LogCapture log;
  Outcome out = route("c1", "data.query", kNow + 5000);
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(queues[0].size(), 0u);
  std::optional<HostToModule> sent = take(1);
  ASSERT_TRUE(sent);
  HostCommand expected;
  expected.id = "c1";
  expected.kind = "data.query";
  expected.operation_ref = "vesk.db.read";
  expected.payload = json::Object{{"n", 1}};
  expected.deadline_unix_ms = kNow + 5000;
  EXPECT_EQ(*sent, HostToModule(expected));
  EXPECT_EQ(shape(*db), "c1:w ");

  const ModuleCommandOutcome ok = OutcomeOk{json::Object{{"rows", 3}}};
  EXPECT_EQ(answer(*db, "c1", ok), Delivery::Delivered);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, ok);
  EXPECT_TRUE(db->in_flight->entries.empty());
  EXPECT_EQ(log.count("esito del comando ricevuto module=vesk.db command_id=c1"), 1) << log.text();

  // Refusals and failures of the module come back unchanged too.
  out = route("c2", "data.query", kNow + 5000);
  ASSERT_TRUE(take(1));
  const ModuleCommandOutcome no = OutcomeRefused{"BAD_PARAM", "x"};
  EXPECT_EQ(answer(*db, "c2", no), Delivery::Delivered);
  EXPECT_EQ(out->value_or(OutcomeOk{}), no);
}

TEST_F(RouteTest, NoAnswerWithinTheWaitIsAFailureOnReadsAndUnknownOnWrites) {
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}, {"vesk.db.write", "mutate"}});
  struct Case {
    const char* kind;
    const char* ref;
    std::uint64_t ahead;
    std::chrono::milliseconds wait;
    ModuleCommandOutcome expected;
  };
  const std::vector<Case> cases = {
      // Ten minutes ahead: the wait stops at the cap.
      {"data.query", "vesk.db.read", kTenMinutes, 300000ms, OutcomeFailed{"TIMEOUT", "nessuna risposta entro 300000 ms"}},
      {"data.mutate", "vesk.db.write", kTenMinutes, 300000ms,
       OutcomeUnknown{"nessuna risposta entro 300000 ms su una corsia che SCRIVE: l'effetto puo' essere avvenuto"}},
      {"data.query", "vesk.db.read", 1234, 1234ms, OutcomeFailed{"TIMEOUT", "nessuna risposta entro 1234 ms"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    const std::uint64_t now = static_cast<std::uint64_t>(now_unix_ms(*sup));
    Outcome out = route(id, c.kind, now + c.ahead, "vesk.db", c.ref);
    ASSERT_TRUE(take()) << c.kind;
    advance(c.wait - 1ms);
    EXPECT_FALSE(out->has_value()) << c.kind;
    advance(1ms);
    ASSERT_TRUE(out->has_value()) << c.kind;
    EXPECT_EQ(**out, c.expected) << c.kind;
    // Kept as abandoned, so that a late answer is known to be late.
    EXPECT_TRUE(std::holds_alternative<InFlightAbandoned>(db->in_flight->entries.at(id))) << c.kind;
  }
  EXPECT_EQ(answer(*db, "t3", OutcomeOk{}), Delivery::Abandoned);

  // The id of a command that timed out can be used again.
  Outcome again = route("t2", "data.mutate", now_unix_ms(*sup) + 1000, "vesk.db", "vesk.db.write");
  EXPECT_TRUE(take());
  EXPECT_EQ(answer(*db, "t2", OutcomeOk{}), Delivery::Delivered);
  EXPECT_TRUE(again->has_value());

  // An entry that goes without an answer: the channel closed.
  Outcome lost = route("t4", "data.query", now_unix_ms(*sup) + 1000);
  EXPECT_TRUE(take());
  db->in_flight->entries.erase("t4");
  settle();
  EXPECT_EQ(lost->value_or(OutcomeOk{}),
            ModuleCommandOutcome(OutcomeUnknown{"il canale d'esito si e' chiuso senza risposta"}));
}

// The gateway sizes command ids, and an abandoned entry stays five minutes:
// the table holds each under a key of bounded size, so 96 ids of any length
// cost kilobytes, while every answer still finds its entry (a late one as
// late, an unknown id as unknown).
TEST_F(RouteTest, LongIdsAreHeldUnderKeysOfBoundedSize) {
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}});
  auto long_id = [](int i) { return std::to_string(100 + i) + std::string(100'000, 'x'); };
  for (int i = 0; i < 96; ++i) {
    Outcome out = route(long_id(i), "data.query", static_cast<std::uint64_t>(now_unix_ms(*sup)) + 1000);
    ASSERT_TRUE(take());
    advance(1000ms);
    ASSERT_TRUE(out->has_value());
  }
  ASSERT_EQ(db->in_flight->entries.size(), 96u);
  std::size_t key_bytes = 0;
  for (const auto& [key, entry] : db->in_flight->entries) key_bytes += key.size();
  EXPECT_LT(key_bytes, 96u * 128);

  EXPECT_EQ(answer(*db, long_id(95), OutcomeOk{}), Delivery::Abandoned);
  EXPECT_EQ(answer(*db, long_id(96), OutcomeOk{}), Delivery::NoEntry);
  Outcome live = route(long_id(97), "data.query", static_cast<std::uint64_t>(now_unix_ms(*sup)) + 1000);
  ASSERT_TRUE(take());
  EXPECT_EQ(at_once(long_id(97), "data.query", static_cast<std::uint64_t>(now_unix_ms(*sup)) + 1000),
            refused("DUPLICATE_COMMAND_ID", "\u00ab" + long_id(97) + "\u00bb e' gia' in volo verso questo modulo"));
  EXPECT_EQ(answer(*db, long_id(97), OutcomeOk{}), Delivery::Delivered);
  EXPECT_EQ(live->value_or(OutcomeUnknown{}), ModuleCommandOutcome(OutcomeOk{}));
}

TEST_F(RouteTest, AtMostThirtyTwoWaitingAndNoIdTwice) {
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}});
  // Abandoned entries do not count.
  for (int i = 0; i < 10; ++i) db->in_flight->entries.emplace("old" + std::to_string(i), InFlightAbandoned{test::kNowMs});
  std::vector<Outcome> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(route("c" + std::to_string(i), "data.query", kNow + 60000));
    EXPECT_TRUE(take());
  }
  EXPECT_EQ(at_once("c32", "data.query", kNow + 60000),
            refused("TOO_MANY_IN_FLIGHT",
                    "gia' 32 comandi in volo verso questo modulo: non se ne comincia un altro"));
  EXPECT_EQ(queues[0].size(), 0u);

  // One answered: room for one more, but not under an id still awaited.
  EXPECT_EQ(answer(*db, "c0", OutcomeOk{}), Delivery::Delivered);
  EXPECT_EQ(at_once("c5", "data.query", kNow + 60000),
            refused("DUPLICATE_COMMAND_ID", "\u00abc5\u00bb e' gia' in volo verso questo modulo"));
  Outcome fresh = route("c32", "data.query", kNow + 60000);
  EXPECT_TRUE(take());
  EXPECT_FALSE(fresh->has_value());
  EXPECT_EQ(db->in_flight->entries.size(), 42u);
}

TEST_F(RouteTest, AModuleThatDoesNotReadItsInputCannotHoldTheCaller) {
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}});
  // Its queue is full and nobody takes from it.
  for (int i = 0; i < static_cast<int>(kInputQueueCapacity); ++i) {
    HostToModule filler = module_protocol::HostHealthCheck{};
    ASSERT_EQ(db->input.try_send(filler), runtime::TrySend::Sent);
  }
  Outcome out = route("c1", "data.query", kNow + kTenMinutes);
  EXPECT_EQ(shape(*db), "c1:w ");
  advance(300000ms - 1ms);
  EXPECT_FALSE(out->has_value());
  advance(1ms);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, refused("MODULE_UNREACHABLE",
                           "la coda d'ingresso del modulo e' rimasta piena per 300000 ms (il modulo non legge "
                           "l'input): il comando non e' partito"));
  // Nothing was sent and nothing is left waiting.
  EXPECT_EQ(queues[0].size(), kInputQueueCapacity);
  EXPECT_TRUE(db->in_flight->entries.empty());

  // A queue that has room again takes the next command at once.
  ASSERT_TRUE(take());
  Outcome next = route("c2", "data.query", kNow + kTenMinutes);
  EXPECT_EQ(queues[0].size(), kInputQueueCapacity);
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(shape(*db), "c2:w ");
}

TEST_F(RouteTest, AClosedInputQueueIsRefusedAndTakenBack) {
  auto db = add("vesk.db", "p1", {{"vesk.db.read", "query"}});
  queues[0].close();
  EXPECT_EQ(at_once("c1", "data.query", kNow + 1000),
            refused("MODULE_UNREACHABLE", "il canale verso il modulo era chiuso: il comando non e' partito"));
  EXPECT_TRUE(db->in_flight->entries.empty());
}

// The module's session has ended (its process exited) while its record
// waits for the next pass: the command is refused at once and never queued,
// so a write is not left "effect unknown" after a whole wait.
TEST_F(RouteTest, ACommandToAModuleWhoseSessionEndedIsRefusedAtOnceWithNothingSent) {
  auto db = add("vesk.db", "p1", {{"vesk.db.write", "mutate"}});
  asio::co_spawn(io, fail_in_flight_unknown(*db->in_flight, "il processo del modulo e' uscito"), asio::detached);
  settle();
  EXPECT_EQ(at_once("c1", "data.mutate", kNow + kTenMinutes, "vesk.db", "vesk.db.write"),
            refused("MODULE_UNREACHABLE", "il canale verso il modulo era chiuso: il comando non e' partito"));
  EXPECT_EQ(queues[0].size(), 0u);
  EXPECT_TRUE(db->in_flight->entries.empty());
}

// Time spent waiting for room in the input queue comes off the wait for
// the answer: the whole call ends at the one expiry.
TEST_F(RouteTest, TheSendAndTheAnswerShareOneExpiry) {
  auto db = add("vesk.db", "p1", {{"vesk.db.write", "mutate"}});
  for (int i = 0; i < static_cast<int>(kInputQueueCapacity); ++i) {
    HostToModule filler = module_protocol::HostHealthCheck{};
    ASSERT_EQ(db->input.try_send(filler), runtime::TrySend::Sent);
  }
  Outcome out = route("c1", "data.mutate", kNow + kTenMinutes, "vesk.db", "vesk.db.write");
  advance(200000ms);
  ASSERT_TRUE(take());  // room: the command goes into the queue
  EXPECT_FALSE(out->has_value());
  advance(100000ms - 1ms);
  EXPECT_FALSE(out->has_value());
  advance(1ms);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, ModuleCommandOutcome(OutcomeUnknown{
                       "nessuna risposta entro 300000 ms su una corsia che SCRIVE: l'effetto puo' essere avvenuto"}));
}

}  // namespace
}  // namespace vesk::module_supervisor
