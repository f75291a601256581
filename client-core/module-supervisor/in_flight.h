#pragma once
// A running module's in-flight table: the commands sent to it whose outcome
// someone waits for (Waiting, with the sending side of a one-shot channel),
// or has given up on (Abandoned, with the time the waiter gave up). Command
// routing inserts and ages entries; the module's session hands each result
// to its waiter and, when the module ends, answers every waiter with
// `unknown`: a command is never sent twice, so a waiter must never be left
// without an answer or be told something that did not happen.
//
// The table's lock is held for lookups, insertions, removals and the
// hand-over of one outcome, never across a wait on the module or its input.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/oneshot.h"
#include "base/runtime/sync.h"
#include "client-core/module-protocol/module_to_host.h"

namespace vesk::module_supervisor {

using module_protocol::ModuleCommandOutcome;
using module_protocol::ModuleCommandResult;

// At most this many Waiting entries per module; Abandoned ones do not count.
inline constexpr std::size_t MAX_IN_FLIGHT_PER_MODULE = 32;
// An Abandoned entry is kept this long, so that a late answer is recognised
// as late rather than as an answer to nothing.
inline constexpr std::int64_t ABANDONED_KEEP_MS = 300000;
// The table is trimmed to this many entries, oldest Abandoned first; a
// Waiting entry is never dropped to make room.
inline constexpr std::size_t IN_FLIGHT_TABLE_CAP = 96;

// A command sent and awaited.
struct InFlightWaiting {
  runtime::OneshotSender<ModuleCommandOutcome> outcome;
};
// A command whose waiter gave up at `since_ms` (Unix milliseconds).
struct InFlightAbandoned {
  std::int64_t since_ms = 0;
};
using InFlightEntry = std::variant<InFlightWaiting, InFlightAbandoned>;

// The key a command is filed under: its id when that has at most
// kPlainKeyBytes, else "sha256:" and the hex digest of the id, which is
// longer, so the two kinds never meet. The gateway sizes ids and an
// Abandoned entry stays five minutes: whole ids would let the table hold 96
// ids of any length.
inline constexpr std::size_t kPlainKeyBytes = 64;
std::string in_flight_key(std::string_view command_id);

struct InFlightTable {
  runtime::AsyncMutex lock;
  std::map<std::string, InFlightEntry> entries;  // by in_flight_key; guarded by lock
  // Set for good when the module's session has ended: nobody would answer a
  // command sent from then on. Guarded by lock.
  bool closed = false;
};

// Ages the entries as one routing call does before it adds its own, at
// `now_ms`: a Waiting entry whose receiver is gone becomes Abandoned; an
// Abandoned entry ABANDONED_KEEP_MS old or older goes; then, above
// IN_FLIGHT_TABLE_CAP entries, the oldest Abandoned ones go until the cap is
// met or none is left. Needs the table's lock.
void prune_in_flight_locked(std::map<std::string, InFlightEntry>& entries, std::int64_t now_ms);

// Waiting entries (those that count against MAX_IN_FLIGHT_PER_MODULE).
std::size_t count_waiting_locked(const std::map<std::string, InFlightEntry>& entries);

enum class Delivery {
  Delivered,     // the waiter has the outcome
  Abandoned,     // the waiter had given up; the outcome is dropped
  ReceiverGone,  // the waiter went without saying so; the outcome is dropped
  NoEntry,       // no command with that id is in flight
};

// Removes the result's entry (under the in_flight_key of its command id) and
// hands the outcome to its waiter.
boost::asio::awaitable<Delivery> deliver_command_result(InFlightTable& table, ModuleCommandResult result);

// The module has ended: the table is closed to new commands and every entry
// goes; each waiter still listening gets `unknown` naming `reason`, since the
// command may have taken effect. Logs a warning with the number of waiters
// when there was at least one.
boost::asio::awaitable<void> fail_in_flight_unknown(InFlightTable& table, std::string_view reason);

}  // namespace vesk::module_supervisor
