#include "host-agent/daemon/start_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/exceptions.h"
#include "host-agent/allowed-paths/allowed_paths_probe.h"
#include "host-agent/console-interrupt/interrupt_channel.h"
#include "host-agent/console-interrupt/sigint_listener.h"

namespace vesk::daemon {

Result<SharedStart> make_shared_start(const RegistrationInputs& in) {
  SharedStart out;
  out.shared = session::new_shared_client_state(in.device_id);
  out.lane_registry = std::make_shared<dev_light::lane::SharedLaneRegistry>();
  auto kernel = checked_base_url(in.kernel_base_url, AddressRole::Kernel);
  if (!kernel.ok()) return std::move(kernel).error();
  out.kernel_base_url = std::move(kernel).value();
  // The gateway address of the workspace handlers: an address no request
  // can use must stop the start, not fail at the first connect.
  if (auto gateway = checked_base_url(in.gateway_url, AddressRole::Gateway); !gateway.ok()) {
    return std::move(gateway).error();
  }
  out.outcome_posted = std::make_shared<handlers::OutcomePostedSignals>();
  out.inspection_policy = inspection_policy::new_inspection_policy_handle();
  out.inspect_state = inspect::build_inspect_state(out.inspection_policy, *in.clock);
  if (in.agentic) out.interrupt = console_interrupt::interrupt_channel_new();
  return out;
}

void start_allowed_paths_probe(boost::asio::io_context& io, const inspection_policy::SharedInspectionPolicy& policy,
                               runtime::BlockingPool& blocking, runtime::Sleeper& sleeper) {
  // An exception that ends the probe is logged, not lost.
  auto on_probe_end = [](std::exception_ptr error) {
    if (!error) return;
    const std::optional<std::string> what = runtime::exception_text(error);
    log::error("vesk_drovane_host_agent_nq",
               what ? "allowed-paths probe failed: " + *what : "allowed-paths probe failed");
  };
  // A strand of its own: the probe races each folder's check against a time
  // limit, and on workers run by several threads both could otherwise
  // complete at once and cancel each other from two threads.
  boost::asio::co_spawn(boost::asio::make_strand(io), allowed_paths::allowed_paths_probe(policy, blocking, sleeper),
                        std::move(on_probe_end));
}

void start_interrupt_listener(boost::asio::io_context& io, const SharedStart& start) {
  if (start.interrupt) console_interrupt::sigint_listener(io, start.interrupt);
}

}  // namespace vesk::daemon
