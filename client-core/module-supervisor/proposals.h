#pragma once
// Module event proposals. A module never talks to the gateway: it proposes
// device events, and the admission decides, fail-closed, what becomes of
// each one:
// - the supervisor's hooks, when it has any, may take a proposal first and
//   admit or refuse it themselves;
// - any other kind must be granted to the module by the module set and have
//   a wire mapping; it then goes into the event outbox under the wire kind;
// - everything else is refused, counted and reported to the session as a
//   protocol violation.
// A supervisor without an outbox loses admitted proposals (with a warning)
// without penalising the module.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/module-protocol/module_to_host.h"
#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;

// The session's proposal counters, published with each health report.
struct ProposalCounters {
  std::uint64_t admitted = 0;
  std::uint64_t dropped = 0;
};

enum class ProposalErrc { Refused };
constexpr std::string_view error_domain(ProposalErrc) { return "module_supervisor::proposal"; }

// The wire kind of `kind` (a reference text) for `module`, or a refusal:
// "event kind '<kind>' not granted" when its eventKinds lack it, "event kind
// '<kind>' has no wire mapping (fail-closed)" when its eventKindWireMap does.
Result<std::string> check_event_grant(std::string_view kind, const records::DesiredModule& module);

// Admits or refuses one proposal of the module `module`, counting it in
// `counters`. True when the proposal counts as a protocol violation.
boost::asio::awaitable<bool> admit_event_proposal(ModuleSupervisor& supervisor, const records::DesiredModule& module,
                                                  ProposalCounters& counters,
                                                  const module_protocol::ModuleEventProposal& proposal);

}  // namespace vesk::module_supervisor
