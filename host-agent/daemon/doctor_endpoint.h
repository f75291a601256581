#pragma once
// The daemon's side of the local diagnosis endpoint: reads its switches from
// the environment, builds what the endpoint needs (the context, the probes'
// settings, the readiness run) and starts it on the runtime.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/runtime.h"
#include "base/runtime/sleep.h"
#include "host-agent/doctor-readiness/probes.h"
#include "host-agent/doctor-server/server.h"

namespace vesk::daemon {

using doctor_server::DoctorHandle;

struct DoctorStartInputs {
  std::filesystem::path health_file;
  // The health file's folder as the start judged and holds it.
  platform::fs::HeldFolder health_folder;
  std::filesystem::path policy_cache;
  std::string gateway_url;
  std::string kernel_url;
  std::string version;
  std::uint16_t preferred_port = 3011;
  // VESK_DOCTOR_DISABLED and VESK_DOCTOR_ALLOW_LOOPBACK were exactly "1".
  bool disabled = false;
  bool allow_loopback = false;
  // The proxy variables that were set, by name, for the probes' report.
  std::map<std::string, std::string, std::less<>> proxy_variables;
  // The state folder's lock, named in the endpoint file.
  std::optional<doctor_server::EndpointLock> lock;
};

// Probes, snapshot and diagnosis, the probes' lookups on `blocking`.
doctor_server::ReadinessRun readiness_run(doctor::ProbeSettings probes, runtime::BlockingPool& blocking,
                                          runtime::Sleeper& sleeper);

// Removes the endpoint and nonce files beside the health file, in its held
// folder: at a stop, and at a start without the page, so that no address
// outlives its page.
void remove_doctor_files(const platform::fs::HeldFolder& health_folder);

// Unless disabled: starts the endpoint. Nothing when disabled or when no
// port could be bound; both are logged, and an earlier run's files removed.
std::optional<DoctorHandle> start_doctor_endpoint(const DoctorStartInputs& inputs, runtime::Runtime& runtime,
                                                  runtime::Sleeper& sleeper);

}  // namespace vesk::daemon
