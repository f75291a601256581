/*
 * Turns the start's inputs into a running diagnosis endpoint, or into nothing when it is disabled
 * or fails to start. The start fills a context and the server's options, among them a readiness
 * run: a function that takes a context, probes the gateway and then the network, and diagnoses a
 * snapshot of both. The runtime's blocking pool and the sleeper are only borrowed, so they must
 * outlive the endpoint.
 */
#include "host-agent/daemon/doctor_endpoint.h"

#include <utility>

#include "base/log/log.h"
#include "host-agent/doctor-readiness/diagnose.h"
#include "host-agent/doctor-server/page.h"
#include "platform/identity/console_user.h"

#ifndef VESK_UPGRADE_HOST
#define VESK_UPGRADE_HOST ""
#endif

namespace vesk::daemon {
namespace {

constexpr const char* kTarget = "vesk_drovane_host_agent_nq";

}  // namespace

void remove_doctor_files(const platform::fs::HeldFolder& health_folder) {
  doctor_server::remove_endpoint_files(health_folder);
}

doctor_server::ReadinessRun readiness_run(doctor::ProbeSettings probes, runtime::BlockingPool& blocking,
                                          runtime::Sleeper& sleeper) {
  // The probes' settings are owned by the function object, the pool and sleeper are references. A
  // coroutine lambda reads its captures through that object, so the object must live until the
  // report is done; the context, taken by value, lives in the coroutine itself.
  return [probes = std::move(probes), &blocking,
          &sleeper](doctor::DoctorContext context) -> boost::asio::awaitable<doctor::ReadinessReport> {
    auto cloud_probe = doctor::probe_cloud_health(context.gateway_url, probes);
    const doctor::GatewayProbe cloud = co_await std::move(cloud_probe);
    doctor::ProbeEnvironment env{blocking, sleeper};
    // Needs the finished gateway probe as input, so the two cannot run side by side.
    auto network_probe = doctor::probe_network(context.gateway_url, cloud, probes, env);
    const doctor::NetworkProbeResult network = co_await std::move(network_probe);
    const doctor::DoctorSnapshot snapshot = doctor::collect_snapshot(context, cloud, network, sleeper.clock());
    co_return doctor::diagnose(snapshot);
  };
}

std::optional<DoctorHandle> start_doctor_endpoint(const DoctorStartInputs& inputs, runtime::Runtime& runtime,
                                                  runtime::Sleeper& sleeper) {
  if (inputs.disabled) {
    log::info(kTarget, "doctor: disabled via VESK_DOCTOR_DISABLED=1");
    // An earlier run's address must not outlive it: `doctor` would show it.
    remove_doctor_files(inputs.health_folder);
    return std::nullopt;
  }
  doctor::DoctorContext context;
  context.health_file = inputs.health_file;
  context.health_folder = inputs.health_folder;
  context.policy_cache = inputs.policy_cache;
  context.gateway_url = inputs.gateway_url;
  context.kernel_url = inputs.kernel_url;
  context.binary_version = inputs.version;
  context.preferred_port = inputs.preferred_port;
  context.allow_loopback = inputs.allow_loopback;

  doctor::ProbeSettings probes;
  probes.proxy_variables = inputs.proxy_variables;

  doctor_server::ServerOptions options;
  // The same clock that readiness_run hands to collect_snapshot, so page and report agree on the
  // time.
  options.clock = &sleeper.clock();
  options.sleeper = &sleeper;
  options.run = readiness_run(std::move(probes), runtime.blocking_pool(), sleeper);
  options.repair_help = std::string(doctor_server::kRepairHelp);
  options.upgrade_host = VESK_UPGRADE_HOST;
  options.lock = inputs.lock;
  options.console_user = [] { return platform::identity::console_user(); };
  options.blocking = &runtime.blocking_pool();

  std::string error;
  auto handle = doctor_server::start(context, std::move(options), runtime.executor(), error);
  if (!handle) {
    log::warn(kTarget, "doctor: could not bind — continuing without it", {{"error", error}});
    // A failed start leaves no new address, so an earlier run's files go here too.
    remove_doctor_files(inputs.health_folder);
    return std::nullopt;
  }
  log::info(kTarget, "doctor: local readiness surface up", {{"addr", handle->address}});
  return handle;
}

}  // namespace vesk::daemon
