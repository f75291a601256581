#pragma once
// What every flood runs its modules beside: a supervisor as the agent has
// one, with its outbox and, when asked, the outbox's delivery; and the
// module record each flooding module is started under.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/runtime/wake.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/transport/transport.h"

namespace vesk::bench {

// The event kind the flooding modules are granted, and its wire name.
inline constexpr std::string_view kEventKind = "vesk:bench.tick";

struct Supervised {
  std::shared_ptr<outbox::EventOutbox> outbox;
  std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor;
};

// The supervisor and its outbox on `io`. With `deliver`, the outbox's
// delivery runs against `gateway_url` (empty: an event route that refuses
// every connection) until `stop_delivery` is requested, which must outlive it;
// without, proposals fill the outbox. Absent (told on stderr) when the
// transport cannot be built.
inline std::optional<Supervised> supervised(boost::asio::io_context& io, runtime::BlockingPool& pool, bool deliver,
                                            runtime::StopRequest& stop_delivery,
                                            const std::string& gateway_url = "") {
  module_supervisor::SupervisorConfig config;
  config.modules_root = std::filesystem::temp_directory_path() / "vesk-bench-module-log-flood";
  auto transport =
      transport::new_gateway_transport(gateway_url.empty() ? "http://127.0.0.1:9" : gateway_url, "bench");
  if (!transport.ok()) {
    std::fprintf(stderr, "cannot build the outbox's transport: %s\n", transport.error().message().c_str());
    return std::nullopt;
  }
  auto shared_transport = std::make_shared<const transport::GatewayTransport>(std::move(transport).value());
  auto gateway_session =
      std::make_shared<session::SharedGatewaySession>(session::GatewaySession{"dev-1", "tok", {}, {}});
  Supervised out;
  out.outbox = outbox::new_outbox(shared_transport, gateway_session);
  if (deliver) {
    boost::asio::co_spawn(io, outbox::flusher_task(out.outbox, runtime::real_sleeper(), stop_delivery),
                          boost::asio::detached);
  }
  out.supervisor = module_supervisor::new_supervisor(module_supervisor::SupervisorDeps{
      std::move(config), std::make_shared<session::SharedDevicePolicyState>(),
      std::make_shared<module_supervisor::SharedModuleHealth>(), std::make_shared<runtime::WakeSignal>(),
      module_supervisor::OutboxWiring{out.outbox, module_supervisor::Installer{shared_transport, gateway_session}},
      runtime::real_sleeper(), pool, nullptr});
  return out;
}

// The record of a flooding module named `id`, granted kEventKind.
inline records::DesiredModule flood_module(std::string id) {
  records::DesiredModule module;
  module.module_id = std::move(id);
  module.version = "1.0.0";
  module.origin = "platform";
  module.project_id = "p1";
  module.event_kinds = {std::string(kEventKind)};
  module.event_kind_wire_map = {{std::string(kEventKind), "bench.tick"}};
  return module;
}

}  // namespace vesk::bench
