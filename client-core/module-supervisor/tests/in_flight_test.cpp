/*
 * Checks how a table of commands in flight, keyed by command id, settles its entries. An entry is
 * either a waiter, holding the sending end of a oneshot, or an abandoned mark with the time it was
 * given up. The tests put entries straight into the table, call delivery, failure or pruning, then
 * look at what the receivers got and what is left. Delivery takes an entry out by id, failure
 * empties the table, and pruning drops abandoned entries by age and then by count. Times are
 * offsets from one fixed instant, which keeps ages exact to the millisecond.
 */
#include "client-core/module-supervisor/in_flight.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/run_async.h"

namespace vesk::module_supervisor {
namespace {

using module_protocol::OutcomeOk;
using module_protocol::OutcomeUnknown;
using testing::run_async;
using Receiver = runtime::OneshotReceiver<ModuleCommandOutcome>;

constexpr std::int64_t kInFlightNowMs = 1748779200000;

// The table keeps the sending end and the caller gets the receiving end, so a test can read the
// outcome or close the receiver to play a caller that went away.
Receiver wait_for(InFlightTable& table, const std::string& id) {
  auto [sender, receiver] = runtime::make_oneshot<ModuleCommandOutcome>();
  table.entries.insert_or_assign(id, InFlightWaiting{std::move(sender)});
  return std::move(receiver);
}

// Entries come out in key order because the map is sorted. A waiter shows as its id alone, an
// abandoned one with its offset from the fixed instant: one given up 299999 ms earlier reads
// "a-young@-299999".
std::string shape(const std::map<std::string, InFlightEntry>& entries) {
  std::string out;
  for (const auto& [id, entry] : entries) {
    out += id;
    if (const auto* a = std::get_if<InFlightAbandoned>(&entry)) out += "@" + std::to_string(a->since_ms - kInFlightNowMs);
    out += " ";
  }
  return out;
}

TEST(InFlight, ResultsFindTheirWaiterOnce) {
  InFlightTable table;
  Receiver waiting = wait_for(table, "c1");
  Receiver gone = wait_for(table, "c2");
  gone.close();
  table.entries.insert_or_assign("c3", InFlightAbandoned{kInFlightNowMs});

  const ModuleCommandOutcome ok = OutcomeOk{json::Value(7)};
  const auto deliver = [&](const std::string& id) {
    return run_async(deliver_command_result(table, ModuleCommandResult{id, ok}));
  };
  EXPECT_EQ(deliver("c1"), Delivery::Delivered);
  // The first delivery took the entry out, so a repeated result for the same id looks just like
  // one for an id that was never sent.
  EXPECT_EQ(deliver("c1"), Delivery::NoEntry);
  EXPECT_EQ(deliver("c2"), Delivery::ReceiverGone);
  EXPECT_EQ(deliver("c3"), Delivery::Abandoned);
  EXPECT_EQ(deliver("never-sent"), Delivery::NoEntry);
  EXPECT_TRUE(table.entries.empty());
  // Read only after all deliveries: the oneshot holds the outcome until its receiver asks for it.
  EXPECT_EQ(run_async(waiting.receive()), std::optional<ModuleCommandOutcome>(ok));
}

TEST(InFlight, AnEndAnswersEveryWaiterWithUnknownAndDropsTheRest) {
  InFlightTable table;
  Receiver a = wait_for(table, "a");
  Receiver b = wait_for(table, "b");
  Receiver closed = wait_for(table, "c");
  closed.close();
  table.entries.insert_or_assign("d", InFlightAbandoned{kInFlightNowMs});
  vesk::testing::LogCapture log;
  run_async(fail_in_flight_unknown(table, "il modulo ha chiuso stdout"));
  EXPECT_TRUE(table.entries.empty());
  const ModuleCommandOutcome unknown = OutcomeUnknown{
      "il modulo e' terminato mentre il comando era in volo (il modulo ha chiuso stdout): l'effetto PUO' essere "
      "avvenuto e non e' accertabile da qui"};
  EXPECT_EQ(run_async(a.receive()), std::optional<ModuleCommandOutcome>(unknown));
  EXPECT_EQ(run_async(b.receive()), std::optional<ModuleCommandOutcome>(unknown));
  // The closed one counts as waiting: it had not been noticed yet.
  EXPECT_EQ(log.count("WARN client_core::module_supervisor: modulo terminato con comandi in volo \u2014 esito UNKNOWN "
                      "(nessun reinvio automatico) rimasti=3 motivo=il modulo ha chiuso stdout"),
            1)
      << log.text();

  // Nothing waiting: nothing to say.
  table.entries.insert_or_assign("e", InFlightAbandoned{kInFlightNowMs});
  // Without this the warning from the first call would still be counted below.
  log.clear();
  run_async(fail_in_flight_unknown(table, "stop richiesto dal supervisore"));
  EXPECT_EQ(log.count("modulo terminato"), 0);
  EXPECT_TRUE(table.entries.empty());
}

TEST(InFlight, PruningAgesAbandonedEntriesAndNeverDropsAWaiter) {
  InFlightTable table;
  std::vector<Receiver> keep;
  keep.push_back(wait_for(table, "w-live"));
  Receiver closed = wait_for(table, "w-closed");
  closed.close();
  // The age limit is inclusive: an entry exactly ABANDONED_KEEP_MS old is dropped, while the next
  // one, a millisecond younger at 299999 ms, stays.
  table.entries.insert_or_assign("a-old", InFlightAbandoned{kInFlightNowMs - ABANDONED_KEEP_MS});
  table.entries.insert_or_assign("a-young", InFlightAbandoned{kInFlightNowMs - ABANDONED_KEEP_MS + 1});
  prune_in_flight_locked(table.entries, kInFlightNowMs);
  // The closed waiter is abandoned now; 300000 ms old is too old.
  EXPECT_EQ(shape(table.entries), "a-young@-299999 w-closed@0 w-live ");
  EXPECT_EQ(count_waiting_locked(table.entries), 1u);

  // Above 96 entries the oldest abandoned ones go first, waiters stay.
  table.entries.clear();
  // 32 waiters and 70 abandoned entries make 102, six above the cap of 96. A higher i means an
  // older entry, so a164 to a169 go and a163 is the oldest one kept. All are far below the age
  // limit, so the count alone decides here.
  for (int i = 0; i < 32; ++i) keep.push_back(wait_for(table, "w" + std::to_string(100 + i)));
  for (int i = 0; i < 70; ++i) table.entries.insert_or_assign("a" + std::to_string(100 + i), InFlightAbandoned{kInFlightNowMs - i});
  ASSERT_EQ(table.entries.size(), 102u);
  prune_in_flight_locked(table.entries, kInFlightNowMs);
  EXPECT_EQ(table.entries.size(), IN_FLIGHT_TABLE_CAP);
  EXPECT_EQ(count_waiting_locked(table.entries), 32u);
  for (int i = 64; i < 70; ++i) EXPECT_EQ(table.entries.count("a" + std::to_string(100 + i)), 0u) << i;
  EXPECT_EQ(table.entries.count("a163"), 1u);

  // Waiters alone are never trimmed, even above the cap.
  table.entries.clear();
  for (int i = 0; i < 100; ++i) keep.push_back(wait_for(table, "x" + std::to_string(i)));
  prune_in_flight_locked(table.entries, kInFlightNowMs);
  EXPECT_EQ(table.entries.size(), 100u);
}

}  // namespace
}  // namespace vesk::module_supervisor
