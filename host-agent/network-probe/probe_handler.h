#pragma once
// agent.inspect.network-probe: after the inspection gate, probes one target
// that the policy's allowed_probe_targets names (probe.h). Include only from
// async code.

#include <boost/asio/awaitable.hpp>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "host-agent/inspect/state.h"
#include "host-agent/network-probe/probe.h"

namespace vesk::network_probe {

struct NetworkProbeContext {
  inspect::SharedInspectState state;
  ProbeDeps deps;
};

// The gate's refusal unchanged, else the probe's outcome (run_probe).
boost::asio::awaitable<handlers::HandlerOutput> inspect_network_probe_run(const NetworkProbeContext& context,
                                                                          const command::DeviceCommand& command,
                                                                          log::PeerLog log = {});

class InspectNetworkProbeHandler final : public handlers::CommandHandler {
 public:
  explicit InspectNetworkProbeHandler(NetworkProbeContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return inspect_network_probe_run(context_, command, std::move(dispatch.log));
  }

 private:
  NetworkProbeContext context_;
};

}  // namespace vesk::network_probe
