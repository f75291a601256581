#include "host-agent/network-probe/probe_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <variant>

#include "base/runtime/blocking_pool.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/run_async.h"

namespace vesk::network_probe {
namespace {

// The handler passes the gate first and probes with the policy's targets.
TEST(InspectNetworkProbeHandler, GateThenThePolicysTargets) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  runtime::BlockingPool pool(1);
  FakeClock clock;
  auto policy = inspection_policy::new_inspection_policy_handle();
  const NetworkProbeContext context{inspect::build_inspect_state(policy, clock),
                                    ProbeDeps{&pool, &runtime::real_sleeper(), {}, {}}};
  command::DeviceCommand cmd;
  cmd.id = "cmd-7";
  cmd.kind = command::DeviceCommandKind::AgentInspectNetworkProbe;
  cmd.payload = *json::parse(R"({"target":"127.0.0.1:)" + port + R"(","method":"tcp-connect"})");
  auto outcome = [&] {
    const handlers::HandlerOutput out = testing::run_async(inspect_network_probe_run(context, cmd));
    if (const auto* c = std::get_if<handlers::Completed>(&out)) {
      return std::string("completed ") + (c->result.find("ok")->as_bool() ? "ok" : "not ok");
    }
    if (const auto* d = std::get_if<handlers::Denied>(&out)) return "denied: " + d->message;
    if (const auto* i = std::get_if<handlers::Invalid>(&out)) return "invalid: " + i->message;
    return std::string("other");
  };

  // The handle holds the disabled policy: the gate refuses.
  EXPECT_EQ(outcome(), "denied: inspection-disabled");

  inspection_policy::InspectionPolicy enabled;
  enabled.enabled = true;
  enabled.allowed_probe_targets = {"printer01"};
  testing::run_async(policy->replace(enabled));
  EXPECT_EQ(outcome(), "denied: probe-target-not-allowed: host=127.0.0.1 (full=127.0.0.1:" + port + ")");

  enabled.allowed_probe_targets = {"127.0.0.1"};
  testing::run_async(policy->replace(enabled));
  EXPECT_EQ(outcome(), "completed ok");
}

}  // namespace
}  // namespace vesk::network_probe
