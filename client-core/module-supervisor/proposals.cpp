#include "client-core/module-supervisor/proposals.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "client-core/module-manifest/module_ref.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/event_outbox.h"

namespace vesk::module_supervisor {

Result<std::string> check_event_grant(std::string_view kind, const records::DesiredModule& module) {
  const auto& granted = module.event_kinds;
  if (std::find(granted.begin(), granted.end(), kind) == granted.end()) {
    return Error(ProposalErrc::Refused, "event kind '" + std::string(kind) + "' not granted");
  }
  const auto mapped = module.event_kind_wire_map.find(std::string(kind));
  if (mapped == module.event_kind_wire_map.end()) {
    return Error(ProposalErrc::Refused, "event kind '" + std::string(kind) + "' has no wire mapping (fail-closed)");
  }
  return mapped->second;
}

boost::asio::awaitable<bool> admit_event_proposal(ModuleSupervisor& supervisor, const records::DesiredModule& module,
                                                  ProposalCounters& counters,
                                                  const module_protocol::ModuleEventProposal& proposal) {
  const std::string kind = module_manifest::format_module_ref(proposal.event_kind);
  const std::string& id = module.module_id;

  if (supervisor.hooks) {
    auto asking = supervisor.hooks->event_proposal(module, kind, proposal);
    switch (co_await std::move(asking)) {
      case ProposalTaken::Admitted:
        ++counters.admitted;
        co_return false;
      case ProposalTaken::Refused:
        ++counters.dropped;
        co_return true;
      case ProposalTaken::NotTaken:
        break;
    }
  }

  auto grant = check_event_grant(kind, module);
  if (!grant.ok()) {
    ++counters.dropped;
    log::warn(kLogTarget, "proposal REJECTED: " + grant.error().message(), {{"module", id}, {"kind", kind}});
    co_return true;
  }
  const std::string& wire_kind = *grant;
  ++counters.admitted;

  if (!supervisor.outbox) {
    log::warn(kLogTarget, "proposal admitted but no outbox wired \u2014 DROPPED (inert)",
              {{"module", id}, {"kind", kind}, {"wire_kind", wire_kind}, {"idem", proposal.idempotency_key}});
    co_return false;
  }
  const auto evicted =
      supervisor.outbox->push(proposal.idempotency_key, wire_kind, proposal.payload, proposal.captured_at_unix_ms);
  if (evicted) {
    log::warn(kLogTarget,
              "proposal admitted \u2192 enqueued, but the outbox was FULL: an older admitted event was destroyed "
              "undelivered",
              {{"module", id},
               {"kind", kind},
               {"wire_kind", wire_kind},
               {"idem", proposal.idempotency_key},
               {"evicted_idem", evicted->idempotency_key},
               {"evicted_wire_kind", evicted->wire_kind},
               {"evicted_attempt", std::to_string(evicted->attempts)}});
  } else {
    log::info(kLogTarget, "proposal admitted \u2192 enqueued to outbox",
              {{"module", id}, {"kind", kind}, {"wire_kind", wire_kind}, {"idem", proposal.idempotency_key}});
  }
  co_return false;
}

}  // namespace vesk::module_supervisor
