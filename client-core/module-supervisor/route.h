#pragma once
// Command routing to modules: the only way a command reaches a module's own
// code. A data command goes to the one running module instance that claims
// the named operation on the command's lane, and the caller waits, bounded,
// for that module's outcome. Every way the routing can end is an outcome:
// `refused` when nothing left the agent, `failed` when a reading lane got no
// answer, `unknown` when a writing lane got none (the write may have
// happened). Nothing is ever retried or sent twice.
//
// Neither the running map's lock nor a module's in-flight lock is held while
// the command is sent or its answer awaited, and the two are never held
// together.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/log/peer_log.h"
#include "client-core/module-protocol/module_to_host.h"
#include "json/core/value.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;

using module_protocol::ModuleCommandOutcome;

// No wait for an outcome lasts longer than this.
inline constexpr std::chrono::milliseconds ROUTE_WAIT_CAP{300000};

inline constexpr std::string_view kLaneQuery = "data.query";
inline constexpr std::string_view kLaneMutate = "data.mutate";

// The lane of an operation claim's kind: "query" reads, "mutate" writes;
// anything else (letter case included) is no lane.
std::optional<std::string_view> claim_lane(std::string_view claim_kind);

// Why one running instance of the named module cannot serve a command.
namespace claim_error {
struct NotClaimed {
  bool operator==(const NotClaimed&) const = default;
};
struct KindMismatch {
  std::string lane;  // the lane the signed claim gives the operation
  bool operator==(const KindMismatch&) const = default;
};
struct UnknownKind {
  std::string kind;  // the claim's kind as signed
  bool operator==(const UnknownKind&) const = default;
};
struct LaneNotServed {
  bool operator==(const LaneNotServed&) const = default;
};
}  // namespace claim_error

using ClaimError =
    std::variant<claim_error::NotClaimed, claim_error::KindMismatch, claim_error::UnknownKind, claim_error::LaneNotServed>;

std::string format_claim_error(const ClaimError& error);

// Sends one `command` message (id, kind, operation_ref, payload, deadline;
// no capability) to the one running instance of `module_id` that can serve
// it, and waits for its outcome at most until the deadline, and never more
// than ROUTE_WAIT_CAP after the send. Refusal codes: OPERATION_NOT_ROUTABLE,
// AMBIGUOUS_CLAIM, DEADLINE_PASSED, TOO_MANY_IN_FLIGHT, DUPLICATE_COMMAND_ID,
// MODULE_UNREACHABLE. A module whose input queue stays full for the whole
// wait does not hold the caller: the command is taken back unsent and
// refused MODULE_UNREACHABLE. The lines the command causes here are written
// through `log`, its sender's (none: the agent's own).
boost::asio::awaitable<ModuleCommandOutcome> route_command(std::shared_ptr<ModuleSupervisor> supervisor,
                                                           std::string command_id, std::string kind,
                                                           std::string module_id, std::string operation_ref,
                                                           json::Value payload, std::uint64_t deadline_unix_ms,
                                                           log::PeerLog log = {});

}  // namespace vesk::module_supervisor
