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
//
// A module chooses the size of every proposal, so before anything else an
// idempotency key over kMaxIdempotencyKeyBytes, or a payload whose compact
// JSON text is over outbox::kMaxPayloadBytes, is refused like an ungranted
// kind: counted as dropped, logged and reported as a protocol violation.
// A key the agent logs, hashes and holds while the event waits has a known
// size, and no single event takes more than a small part of the outbox.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/log/peer_log.h"
#include "base/time/clock.h"
#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/outbox/warning_window.h"
#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;

// The session's proposal counters, published with each health report.
struct ProposalCounters {
  std::uint64_t admitted = 0;
  std::uint64_t dropped = 0;
};

// What one session's admissions write to the log, kept to a share of it
// however fast the module proposes: the information line of each queued
// event is charged to the module's log budget (past it the line is counted
// as suppressed), its key shown by outbox::shown_key, and the warning that a push destroyed an older
// event is written in full once per window and otherwise counted, the count
// written as one line once the window has passed or by flush().
class ProposalLog {
 public:
  ProposalLog(std::string module_id, const Clock& clock, std::shared_ptr<LogBudget> budget);
  // Writes the count of full-outbox warnings not written yet.
  void flush();

 private:
  friend boost::asio::awaitable<bool> admit_event_proposal(ModuleSupervisor&, const records::DesiredModule&,
                                                           ProposalCounters&, ProposalLog&,
                                                           const module_protocol::ModuleEventProposal&);
  void write_unwritten(std::uint64_t unwritten) const;

  const std::string module_id_;
  const std::shared_ptr<LogBudget> budget_;
  // The module's lines (a proposal refused, one queued), through its share.
  const log::PeerLog lines_;
  outbox::WarningWindow outbox_full_;
};

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 1024;

enum class ProposalErrc { Refused };
constexpr std::string_view error_domain(ProposalErrc) { return "module_supervisor::proposal"; }

// The wire kind of `kind` (a reference text) for `module`, or a refusal:
// "event kind '<kind>' not granted" when its eventKinds lack it, "event kind
// '<kind>' has no wire mapping (fail-closed)" when its eventKindWireMap does.
Result<std::string> check_event_grant(std::string_view kind, const records::DesiredModule& module);

// Refuses a proposal whose idempotency key or payload text (`payload_json`,
// its compact JSON) is over its bound: "idempotency key of <n> bytes exceeds
// 1024 bytes", "payload of <n> bytes exceeds 65536 bytes".
Result<void> check_proposal_size(const module_protocol::ModuleEventProposal& proposal, std::string_view payload_json);

// Admits or refuses one proposal of the module `module`, counting it in
// `counters` and writing about it through `log`. An admitted event is
// queued as the module assignment's own (its ModuleKey text), so it counts
// in that assignment's share of the outbox. True when the proposal counts
// as a protocol violation.
boost::asio::awaitable<bool> admit_event_proposal(ModuleSupervisor& supervisor, const records::DesiredModule& module,
                                                  ProposalCounters& counters, ProposalLog& log,
                                                  const module_protocol::ModuleEventProposal& proposal);

}  // namespace vesk::module_supervisor
