/*
 * Builds the supervisor's shared state from its dependencies and checks the tokens that name
 * module folders. Construction runs in two steps: the outbox wiring is first reduced to complete
 * or absent, then a private constructor fills the members from that result, so outbox and
 * installer agree. The last step hands the outbox a lookup into the log shares.
 */
#include "client-core/module-supervisor/supervisor.h"

#include <cassert>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/outbox/event_outbox.h"

namespace vesk::module_supervisor {
namespace {

// The outbox-built members, all of them or none.
std::optional<OutboxWiring> complete_or_none(std::optional<OutboxWiring> wiring) {
  if (!wiring) return std::nullopt;
  // With assertions compiled out, a partial wiring, say an outbox without a transport, is treated
  // like an absent one.
  const bool complete = wiring->outbox && wiring->installer.transport && wiring->installer.session;
  assert(complete && "OutboxWiring needs every member");
  if (!complete) return std::nullopt;
  return wiring;
}

}  // namespace

// Without separators or a leading dot, an accepted token stays a single folder name: "cam-1.0"
// passes, while "..", "a/b" and "Cam" fail.
bool is_safe_module_token(std::string_view token) {
  if (token.empty() || token.size() > 128 || token.front() == '.') return false;
  for (char c : token) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The first std::move only binds a reference, so moving outbox_wiring out in the second argument
// leaves the other fields intact for the delegated constructor.
ModuleSupervisor::ModuleSupervisor(SupervisorDeps deps)
    : ModuleSupervisor(std::move(deps), complete_or_none(std::move(deps.outbox_wiring))) {}

ModuleSupervisor::ModuleSupervisor(SupervisorDeps&& deps, std::optional<OutboxWiring> wiring)
    : modules_root(std::move(deps.config.modules_root)),
      interval(deps.config.interval),
      module_root_key(std::move(deps.config.module_root_key)),
      live_set(std::move(deps.live_set)),
      health(std::move(deps.health)),
      reconciled_once(std::make_shared<std::atomic<bool>>(false)),
      wake(std::move(deps.wake)),
      outbox(wiring ? wiring->outbox : nullptr),
      installer(wiring ? std::optional<Installer>(wiring->installer) : std::nullopt),
      hooks(std::move(deps.hooks)),
      sleeper(deps.sleeper),
      blocking(deps.blocking),
      log_shares(std::make_shared<LogShares>(deps.sleeper.clock())),
      gateway_log(std::move(deps.gateway_log)) {
  // The lines the delivery writes about a module's events are that
  // module's, like the lines it writes itself.
  if (outbox) {
    // The callback holds the shares themselves, not the supervisor, so it stays valid if the
    // shared outbox outlives this object.
    outbox->charge_lines_to([shares = log_shares](const std::string& source) -> std::shared_ptr<log::LineBudget> {
      return shares->budget_for(source);
    });
  }
}

ModuleSupervisor::~ModuleSupervisor() = default;

const Clock& ModuleSupervisor::clock() const { return sleeper.clock(); }

std::shared_ptr<ModuleSupervisor> new_supervisor(SupervisorDeps deps) {
  return std::make_shared<ModuleSupervisor>(std::move(deps));
}

std::int64_t now_unix_ms(const ModuleSupervisor& supervisor) {
  // The cast drops fractions of a millisecond: 1999.9 ms gives 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(supervisor.clock().now().time_since_epoch()).count();
}

}  // namespace vesk::module_supervisor
