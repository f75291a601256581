#include "host-agent/network-probe/probe_handler.h"

#include <utility>

namespace vesk::network_probe {

boost::asio::awaitable<handlers::HandlerOutput> inspect_network_probe_run(const NetworkProbeContext& context,
                                                                          const command::DeviceCommand& command,
                                                                          log::PeerLog log) {
  auto admitting = inspect::inspect_preamble(*context.state);
  inspect::PreambleOutcome gate = co_await std::move(admitting);
  if (gate.refusal) co_return std::move(*gate.refusal);
  auto probing = run_probe(command.id, command.payload, std::move(gate.policy->allowed_probe_targets), context.deps,
                           std::move(log));
  handlers::HandlerOutput out = co_await std::move(probing);
  co_return out;
}

}  // namespace vesk::network_probe
