/*
 * Tracks commands sent to a module until their outcome is handed over, given up on or declared
 * unknown. Entries start as waiting, may be aged to abandoned by pruning, and leave through a
 * result, the age limit, the size cap or the end of the module. The functions named locked expect
 * the caller to hold the table's lock; the two coroutines take it themselves.
 */
#include "client-core/module-supervisor/in_flight.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "client-core/module-supervisor/line_protocol.h"

namespace vesk::module_supervisor {

namespace {

// The difference clamped to the int64 range. With b negative the true result is too large,
// otherwise too small: 10 minus the lowest int64 gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string in_flight_key(std::string_view command_id) {
  if (command_id.size() <= kPlainKeyBytes) return std::string(command_id);
  return "sha256:" + sha256_hex(command_id);
}

void prune_in_flight_locked(std::map<std::string, InFlightEntry>& entries, std::int64_t now_ms) {
  // Runs before the age check, so an entry abandoned just now has age 0 and survives it, though
  // the size cap below may still take it.
  for (auto& [id, entry] : entries) {
    if (auto* waiting = std::get_if<InFlightWaiting>(&entry); waiting != nullptr && waiting->outcome.is_closed()) {
      entry = InFlightAbandoned{now_ms};
    }
  }
  // After a clock step backwards the age is negative and the entry stays. At exactly 300000 ms it
  // goes.
  std::erase_if(entries, [now_ms](const auto& item) {
    const auto* abandoned = std::get_if<InFlightAbandoned>(&item.second);
    return abandoned != nullptr && saturating_sub(now_ms, abandoned->since_ms) >= ABANDONED_KEEP_MS;
  });
  if (entries.size() <= IN_FLIGHT_TABLE_CAP) return;
  // Keys are copied because erasing while walking the map would invalidate the current entry.
  std::vector<std::pair<std::int64_t, std::string>> oldest;
  for (const auto& [id, entry] : entries) {
    if (const auto* abandoned = std::get_if<InFlightAbandoned>(&entry)) oldest.emplace_back(abandoned->since_ms, id);
  }
  std::stable_sort(oldest.begin(), oldest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [since, id] : oldest) {
    if (entries.size() <= IN_FLIGHT_TABLE_CAP) break;
    entries.erase(id);
  }
}

std::size_t count_waiting_locked(const std::map<std::string, InFlightEntry>& entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& item) {
    return std::holds_alternative<InFlightWaiting>(item.second);
  }));
}

boost::asio::awaitable<Delivery> deliver_command_result(InFlightTable& table, ModuleCommandResult result) {
  auto guard = co_await table.lock.lock();
  const auto found = table.entries.find(in_flight_key(result.command_id));
  if (found == table.entries.end()) co_return Delivery::NoEntry;
  // Moved out before the erase, which would otherwise destroy the sender. A second result for the
  // same command then finds no entry.
  InFlightEntry entry = std::move(found->second);
  table.entries.erase(found);
  Delivery delivery = Delivery::Abandoned;
  if (auto* waiting = std::get_if<InFlightWaiting>(&entry)) {
    delivery = waiting->outcome.send(std::move(result.outcome)) ? Delivery::Delivered : Delivery::ReceiverGone;
  }
  guard.unlock();
  co_return delivery;
}

boost::asio::awaitable<void> fail_in_flight_unknown(InFlightTable& table, std::string_view reason) {
  auto guard = co_await table.lock.lock();
  // Set under the same hold of the lock that empties the table, so a command cannot be filed
  // between the two by code that checks the flag under the lock.
  table.closed = true;
  const std::size_t waiting = count_waiting_locked(table.entries);
  if (waiting > 0) {
    log::warn(kLogTarget, "modulo terminato con comandi in volo \u2014 esito UNKNOWN (nessun reinvio automatico)",
              {{"rimasti", std::to_string(waiting)}, {"motivo", reason}});
  }
  const std::string detail = "il modulo e' terminato mentre il comando era in volo (" + std::string(reason) +
                             "): l'effetto PUO' essere avvenuto e non e' accertabile da qui";
  std::map<std::string, InFlightEntry> entries;
  // Takes abandoned entries out too; they have nobody to answer and are just dropped.
  entries.swap(table.entries);
  for (auto& [id, entry] : entries) {
    // A waiter that already went is passed over.
    if (auto* waiting_entry = std::get_if<InFlightWaiting>(&entry)) {
      (void)waiting_entry->outcome.send(module_protocol::OutcomeUnknown{detail});
    }
  }
  guard.unlock();
}

}  // namespace vesk::module_supervisor
