/*
 * Checks what becomes of an event that a module proposes: it is counted as admitted and queued in
 * the outbox under its wire kind, or counted as dropped and reported as a violation. Each test
 * builds a Harness and a supervisor, runs the admission coroutine to its end, and compares the
 * returned flag, the counters, the outbox and the captured log. The hooks may settle a proposal
 * themselves; otherwise the module's grants and its wire mapping decide. The last tests fill the
 * outbox to its capacity, where an admission pushes out the oldest event, and follow how repeated
 * log lines are limited per window.
 */
#include "client-core/module-supervisor/proposals.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client-core/module-supervisor/tests/supervisor_fixture.h"
#include "base/log/subscriber.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "json/core/reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::module_supervisor {
namespace {

using module_manifest::ModuleRef;
using module_protocol::ModuleEventProposal;
using test::Harness;
using testing::run_async;
using test::proposal;
using test::scanner;

// Returns true when the proposal was a violation, not when it was admitted. The coroutine has
// finished before this returns, so the references handed to it outlive their use.
bool admit(ModuleSupervisor& sup, const records::DesiredModule& module, ProposalCounters& counters,
           const ModuleEventProposal& p) {
  // Log and budget are new on each call, so no line here is held back on account of an earlier
  // call. A test of limits that build up over many proposals must keep its own pair, as the flood
  // test does.
  ProposalLog log(module.module_id, sup.clock(), std::make_shared<LogBudget>(module.module_id, sup.clock()));
  return run_async(admit_event_proposal(sup, module, counters, log, p));
}

// The two refusals are distinct: a kind missing from the grants is "not granted", while one that
// is granted but has no wire kind is refused for its mapping. Kinds are compared with case, so
// "VESK:" does not match a grant for "vesk:".
TEST(EventGrant, AKindMustBeGrantedAndMapped) {
  const auto m = scanner();
  EXPECT_EQ(check_event_grant("vesk:scan.captured", m).value(), "scan.event.captured");
  EXPECT_EQ(check_event_grant("vesk:scan.ungranted", m).error().message(),
            "event kind 'vesk:scan.ungranted' not granted");
  EXPECT_EQ(check_event_grant("project:shop-1:scan.unmapped", m).error().message(),
            "event kind 'project:shop-1:scan.unmapped' has no wire mapping (fail-closed)");
  EXPECT_EQ(check_event_grant("VESK:scan.captured", m).error().message(),
            "event kind 'VESK:scan.captured' not granted");
}

TEST(EventProposals, AdmissionDecidesFailClosed) {
  struct Case {
    records::DesiredModule module;
    ModuleRef kind;
    bool violation;
    ProposalCounters counters;
    // Text that must occur exactly once in the log; it may be just a part of the line, as in the
    // last case, which leaves out the level and the fields.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {scanner(), ModuleRef::platform("scan.captured"), false, {1, 0},
       "INFO client_core::module_supervisor: proposal admitted \u2192 enqueued to outbox module=acme.scanner "
       "kind=vesk:scan.captured wire_kind=scan.event.captured idem=k1"},
      {scanner(), ModuleRef::platform("scan.ungranted"), true, {0, 1},
       "WARN client_core::module_supervisor: proposal REJECTED: event kind 'vesk:scan.ungranted' not granted "
       "module=acme.scanner kind=vesk:scan.ungranted"},
      {scanner(), ModuleRef::project("shop-1", "scan.unmapped"), true, {0, 1},
       "proposal REJECTED: event kind 'project:shop-1:scan.unmapped' has no wire mapping (fail-closed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new harness and supervisor for each case, so that neither a queued event nor a log line
    // carries over into the next one's counts.
    Harness h;
    auto sup = h.supervisor();
    vesk::testing::LogCapture log;
    ProposalCounters counters;
    EXPECT_EQ(admit(*sup, c.module, counters, proposal(c.kind)), c.violation);
    EXPECT_EQ(counters.admitted, c.counters.admitted);
    EXPECT_EQ(counters.dropped, c.counters.dropped);
    EXPECT_EQ(log.count(c.logged), 1) << log.text();
    // Only a granted, mapped kind reaches the outbox.
    auto queued = sup->outbox->take_all();
    const bool event = c.module.module_id == "acme.scanner" && !c.violation;
    ASSERT_EQ(queued.size(), event ? 1u : 0u);
    if (event) {
      EXPECT_EQ(queued.front().idempotency_key, "k1");
      EXPECT_EQ(queued.front().wire_kind, "scan.event.captured");
      EXPECT_EQ(queued.front().payload_json, R"({"code":"A1"})");
      EXPECT_EQ(queued.front().captured_at_unix_ms, 1748779200000u);
    }
  }
}

// Hooks that take every proposal with one answer.
class AnsweringHooks final : public SupervisorHooks {
 public:
  // Admitted and Refused settle the proposal in the hooks; NotTaken hands it on to the module's
  // own grants. The kind, the payload and the line budget are ignored, so these hooks write
  // nothing to the log themselves.
  explicit AnsweringHooks(ProposalTaken answer) : answer_(answer) {}
  bool serves_many_projects(std::string_view) const override { return false; }
  std::map<ModuleKey, std::string> refused_assignments(const std::vector<records::DesiredModule>&) override {
    return {};
  }
  boost::asio::awaitable<void> module_started(const records::DesiredModule&) override { co_return; }
  boost::asio::awaitable<void> module_stopping(const ModuleKey&) override { co_return; }
  boost::asio::awaitable<ProposalTaken> event_proposal(const records::DesiredModule&, std::string_view,
                                                       const ModuleEventProposal&, log::LineBudget&) override {
    co_return answer_;
  }

 private:
  ProposalTaken answer_;
};

// A module chooses the size of its keys and payloads: past their bounds a
// proposal is refused as a violation before anything else looks at it, and
// what its refusal writes to the log has a size that does not follow them.
TEST(EventProposals, OversizedKeysAndPayloadsAreRefusedAsViolations) {
  // The letter p needs no escaping in JSON, so the written size is exact: 65536 bytes are 65534
  // letters and two quotes. `bytes` must be at least 2, or the subtraction wraps round.
  const auto text_payload = [](std::size_t bytes) {  // a JSON string of `bytes` bytes, quotes included
    return json::Value(std::string(bytes - 2, 'p'));
  };
  // Each bound is tried at its last allowed size and one byte past it. The array's size is that of
  // its JSON text: 25000 numbers of 9 digits, 24999 commas and 2 brackets make 250001 bytes.
  const struct {
    std::string label;
    std::string key;
    json::Value payload;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {"key at its bound", std::string(kMaxIdempotencyKeyBytes, 'k'), text_payload(10), ""},
      {"key one byte over", std::string(kMaxIdempotencyKeyBytes + 1, 'k'), text_payload(10),
       "proposal REJECTED: idempotency key of 1025 bytes exceeds 1024 bytes"},
      {"200,000 DEL characters", std::string(200000, '\x7f'), text_payload(10),
       "proposal REJECTED: idempotency key of 200000 bytes exceeds 1024 bytes"},
      {"payload at its bound", "k", text_payload(outbox::kMaxPayloadBytes), ""},
      {"payload one byte over", "k", text_payload(outbox::kMaxPayloadBytes + 1),
       "proposal REJECTED: payload of 65537 bytes exceeds 65536 bytes"},
      {"a 250 KB array", "k", json::Value(json::Array(25000, json::Value(123456789))),
       "proposal REJECTED: payload of 250001 bytes exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    // NotTaken lets the proposals within their bounds go on through the grants to the outbox,
    // where the test counts them.
    h.hooks = std::make_shared<AnsweringHooks>(ProposalTaken::NotTaken);
    auto sup = h.supervisor();
    vesk::testing::LogCapture log;
    ProposalCounters counters;
    auto p = proposal(ModuleRef::platform("scan.captured"), c.key);
    p.payload = c.payload;
    const bool refused = !c.refusal.empty();
    EXPECT_EQ(admit(*sup, scanner(), counters, p), refused);
    EXPECT_EQ(counters.dropped, refused ? 1u : 0u);
    EXPECT_EQ(counters.admitted, refused ? 0u : 1u);
    EXPECT_EQ(sup->outbox->take_all().size(), refused ? 0u : 1u);
    if (refused) {
      EXPECT_EQ(log.count(" WARN client_core::module_supervisor: " + c.refusal +
                          " module=acme.scanner kind=vesk:scan.captured"),
                1)
          << log.text().substr(0, 500);
    }
    // Whatever the key, one proposal writes one line of bounded size.
    EXPECT_LT(log.text().size(), 4096u);
  }
}

// The proposed kind is granted and mapped, so a Refused that still counts as dropped shows that
// the hooks' answer wins. Admitted counts as admitted but queues nothing in the supervisor's
// outbox; only NotTaken leads to an event there.
TEST(EventProposals, HooksMayTakeAProposalBeforeTheGrantsAreLookedAt) {
  const struct {
    ProposalTaken answer;
    bool violation;
    ProposalCounters counters;
    std::size_t queued;
  } cases[] = {
      {ProposalTaken::Admitted, false, {1, 0}, 0},
      {ProposalTaken::Refused, true, {0, 1}, 0},
      {ProposalTaken::NotTaken, false, {1, 0}, 1},  // the module's grants decide
  };
  for (const auto& c : cases) {
    Harness h;
    h.hooks = std::make_shared<AnsweringHooks>(c.answer);
    auto sup = h.supervisor();
    ProposalCounters counters;
    EXPECT_EQ(admit(*sup, scanner(), counters, proposal(ModuleRef::platform("scan.captured"))), c.violation);
    EXPECT_EQ(counters.admitted, c.counters.admitted);
    EXPECT_EQ(counters.dropped, c.counters.dropped);
    EXPECT_EQ(sup->outbox->take_all().size(), c.queued);
  }
}

TEST(EventProposals, AFullOutboxLosesItsOldestEventWithAWarning) {
  Harness h;
  auto sup = h.supervisor();
  // Fills the outbox exactly, with old-0 as its oldest entry, so the next push must evict that
  // one. The log capture starts afterwards and sees only the admission under test.
  for (std::size_t i = 0; i < outbox::kCapacity; ++i) {
    (void)sup->outbox->push("old-" + std::to_string(i), "scan.event.old", json::Value(), 1);
  }
  vesk::testing::LogCapture log;
  ProposalCounters counters;
  // Losing an older event is not the proposing module's violation: the new proposal is still
  // admitted and counted.
  EXPECT_FALSE(admit(*sup, scanner(), counters, proposal(ModuleRef::platform("scan.captured"), "new")));
  EXPECT_EQ(counters.admitted, 1u);
  EXPECT_EQ(log.count("WARN client_core::module_supervisor: proposal admitted \u2192 enqueued, but the outbox was "
                      "FULL: an older admitted event was destroyed undelivered module=acme.scanner "
                      "kind=vesk:scan.captured wire_kind=scan.event.captured idem=new evicted_idem=old-0 "
                      "evicted_wire_kind=scan.event.old evicted_attempt=1"),
            1)
      << log.text();
  // One event in and one out: the length stays at capacity.
  EXPECT_EQ(sup->outbox->pending_len(), outbox::kCapacity);
}

// A module that proposes without end writes a few lines per window: the
// full-outbox warning in full once, then one count; the information line of
// each queued event within the module's log budget in bytes, the rest
// suppressed. Keys of 1,012 bytes are shown by their first bytes and their
// wire key.
TEST(EventProposals, AFloodOfProposalsWritesAFewLinesPerWindow) {
  using namespace std::chrono_literals;
  Harness h;
  auto sup = h.supervisor();
  const records::DesiredModule module = scanner();
  // Budget and proposal log are shared by all the proposals below, since the limits only show when
  // one window's state is kept between calls. The fake clock stands still until it is advanced, so
  // everything before that falls into one window.
  auto budget = std::make_shared<LogBudget>(module.module_id, sup->clock());
  ProposalLog proposal_log(module.module_id, sup->clock(), budget);
  ProposalCounters counters;
  vesk::testing::LogCapture log;
  // The number at the front keeps the keys distinct even when cut, and the padding brings each to
  // 1012 bytes, within the bound of 1024. The log shows 64 of them, hence the 948 bytes cut.
  const auto key = [](int i) {
    const std::string number = "k" + std::to_string(i) + "-";
    return number + std::string(1012 - number.size(), 'x');
  };
  auto propose = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto p = proposal(ModuleRef::platform("scan.captured"), key(i));
      EXPECT_FALSE(run_async(admit_event_proposal(*sup, module, counters, proposal_log, p)));
    }
  };
  constexpr std::string_view kQueued = "proposal admitted \u2192 enqueued to outbox";
  constexpr std::string_view kFull = "proposal admitted \u2192 enqueued, but the outbox was FULL";
  // Measured with the log's own length function, so the expected number of lines follows a change
  // of format instead of being fixed here.
  const int capacity = static_cast<int>(outbox::kCapacity);
  // Every queued line is as long as the first: the keys are shown by as many bytes.
  const std::size_t line_bytes = log::written_length(
      kLogTarget, kQueued,
      {{"module", module.module_id}, {"kind", "vesk:scan.captured"}, {"wire_kind", "scan.event.captured"},
       {"idem", outbox::shown_key(key(0))}});
  const int fitting = static_cast<int>(kLogBudgetBytes / line_bytes);
  // Without this the budget would hold a line for every event, and the suppression checked below
  // would never happen.
  ASSERT_LT(fitting, capacity);

  // Fills the outbox without evicting anything, so only information lines are written here, until
  // the budget has no room for another.
  propose(0, capacity);
  EXPECT_EQ(log.count(kQueued), fitting);
  EXPECT_EQ(log.count(" idem=" + outbox::shown_key(key(0))), 1) << log.text();
  EXPECT_EQ(log.count("xxxx\u2026[948 bytes cut] (wire "), fitting);
  // Fifty evictions in one window: the first is written in full and the other 49 are only counted.
  // That first warning appears although the byte budget is already spent.
  propose(capacity, capacity + 50);
  EXPECT_EQ(log.count(kFull), 1);
  // The first event past capacity evicts the very first one. Writing it as key(1024) ties this
  // check to a capacity of 1024.
  EXPECT_EQ(log.count("idem=" + outbox::shown_key(key(1024)) + " evicted_idem=" + outbox::shown_key(key(0)) + " "),
            1)
      << log.text();

  // The window has passed: its count, then the next one in full.
  h.clock.advance(10s);
  propose(capacity + 50, capacity + 51);
  // One more proposal adds two matches, because the line with the count of 49 carries the same
  // text as the full warning that follows it.
  EXPECT_EQ(log.count(kFull), 3);
  EXPECT_EQ(log.count("module=acme.scanner evicted=49 window=10s"), 1) << log.text();
  // The session's end tells what is left.
  propose(capacity + 51, capacity + 54);
  // The second window has had its full warning, so these three evictions are only counted; flush
  // writes that count without waiting for the window to end.
  proposal_log.flush();
  EXPECT_EQ(log.count("module=acme.scanner evicted=3 window=10s"), 1) << log.text();
  budget->flush();
  // Only the information lines of the first filling are missing here: the 54 later proposals, each
  // of which evicted an event, add nothing to the budget's count.
  EXPECT_EQ(log.count("module log budget exceeded \u2014 " + std::to_string(capacity - fitting) +
                      " lines suppressed module=acme.scanner"),
            1)
      << log.text();
  // An evicted event stays counted as admitted, so this counter ends 54 above the number of events
  // still in the outbox.
  EXPECT_EQ(counters.admitted, static_cast<std::uint64_t>(capacity + 54));
  EXPECT_EQ(sup->outbox->pending_len(), outbox::kCapacity);
}

}  // namespace
}  // namespace vesk::module_supervisor
