#pragma once
// The start-up work that comes before the handlers and beside them: the
// states the session and the handlers hold together, the address checks
// that must stop a start rather than fail at the first connect, and the
// background listeners the registered handlers rely on.

#include <memory>
#include <string>

#include "base/error/result.h"
#include "client-core/handlers/outcome_posted.h"
#include "client-core/inspection-policy/policy_handle.h"
#include "client-core/session/state.h"
#include "host-agent/daemon/registration.h"
#include "host-agent/inspect/state.h"

namespace boost::asio {
class io_context;
}
namespace vesk::console_interrupt {
class InterruptSender;
}
namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::daemon {

// What the handlers are built over.
struct SharedStart {
  session::SharedClientState shared;
  // The dev-light lane registry: the lanes the supervisor's hooks arm, read
  // by the align handler's checkpoint.
  std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry;
  // The kernel address as checked, without its trailing "/".
  std::string kernel_base_url;
  // Told by the session after each handler outcome's post.
  handlers::SharedOutcomePosted outcome_posted;
  // The inspection policy, which the session loop loads and reloads, and the
  // one rate window and policy view of the inspection handlers over it.
  inspection_policy::SharedInspectionPolicy inspection_policy;
  inspect::SharedInspectState inspect_state;
  // Only with a kept coding-agent configuration: the interrupt channel that
  // the llm.agentic_turn handler and the SIGINT listener share. Null
  // otherwise: no SIGINT is caught then.
  std::shared_ptr<console_interrupt::InterruptSender> interrupt;
};

// The shared states and the checked addresses. Fails when the kernel
// address, then the gateway address, does not pass checked_base_url.
Result<SharedStart> make_shared_start(const RegistrationInputs& inputs);

// The one-shot allowed-paths probe over the policy handle; nobody waits
// for it, and an exception that ends it is logged, not lost.
void start_allowed_paths_probe(boost::asio::io_context& io, const inspection_policy::SharedInspectionPolicy& policy,
                               runtime::BlockingPool& blocking, runtime::Sleeper& sleeper);

// The SIGINT listener on a second reference to the interrupt sender, when
// there is one. Without it Ctrl-C keeps its default effect.
void start_interrupt_listener(boost::asio::io_context& io, const SharedStart& start);

}  // namespace vesk::daemon
