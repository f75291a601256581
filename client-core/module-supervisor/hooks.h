#pragma once
// What a feature that rides on the supervisor's modules is told, and what
// it may decide. The supervisor holds at most one hooks object and calls it
// from the reconcile task and the module sessions; it knows nothing of what
// the hooks do. Without one, every assignment is judged by the supervisor's
// own rules, and every proposal by the module's grants.

#include <boost/asio/awaitable.hpp>

#include "base/log/log.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-supervisor/module_key.h"
#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

// What the hooks made of one module event proposal.
enum class ProposalTaken {
  NotTaken,  // the supervisor admits or refuses it by the module's grants
  Admitted,  // counted as admitted
  Refused,   // counted as dropped and reported as a protocol violation
};

class SupervisorHooks {
 public:
  virtual ~SupervisorHooks() = default;

  // Whether one module id may be assigned by several projects at once (the
  // supervisor refuses any other id assigned more than once).
  virtual bool serves_many_projects(std::string_view module_id) const = 0;

  // A pass read `desired` (in the gateway's order): the assignments that
  // must not run, each with the detail its "conflicting_assignments" status
  // shows. Runs on the reconcile task and may make short file-system calls.
  virtual std::map<ModuleKey, std::string> refused_assignments(const std::vector<records::DesiredModule>& desired) = 0;

  // A pass started `module`; called before the pass goes on to the next one.
  virtual boost::asio::awaitable<void> module_started(const records::DesiredModule& module) = 0;

  // The stop phase is about to stop (or reap) the module of `key`; called
  // with the running map's lock held.
  virtual boost::asio::awaitable<void> module_stopping(const ModuleKey& key) = 0;

  // A proposal of `kind` (its reference text) from `module`, before the
  // supervisor looks at the module's grants. The lines the hook writes about
  // it are charged to `log`, the module's share of the log.
  virtual boost::asio::awaitable<ProposalTaken> event_proposal(
      const records::DesiredModule& module, std::string_view kind,
      const module_protocol::ModuleEventProposal& proposal, log::LineBudget& log) = 0;
};

}  // namespace vesk::module_supervisor
