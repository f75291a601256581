#pragma once
// A client runtime for tests: settings as the daemon fills them, pointing at
// a gateway double on loopback, state files in a temporary folder, fake time
// and a small blocking pool.
//
//   RuntimeFixture fx;
//   fx.gateway.route("POST", "/devices/connect", FakeReply::json(200, "{...}"));
//   auto rt = fx.build();
//   auto token = fx.run(connect(*rt, fx.settings.bootstrap_token));

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <utility>

#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/session/client_runtime.h"
#include "client-core/session/state.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::session::testing {

inline constexpr const char* kDeviceId = "dev-1";
inline constexpr const char* kBootstrapToken = "boot-tok";

// The manifest the daemon builds, advertising `supported`.
inline AgentManifest daemon_manifest(std::vector<command::DeviceCommandKind> supported = {
                                         command::DeviceCommandKind::PrintEscpos,
                                         command::DeviceCommandKind::AgentInspectSystemInfo,
                                         command::DeviceCommandKind::AgentInspectExec,
                                         command::DeviceCommandKind::AgentInspectFsRead,
                                         command::DeviceCommandKind::AgentInspectFsWrite,
                                         command::DeviceCommandKind::AgentInspectNetworkProbe,
                                         command::DeviceCommandKind::OperatorSessionSet,
                                         command::DeviceCommandKind::ModuleReconcile}) {
  using K = command::DeviceCommandKind;
  AgentManifest m;
  m.agent_kind = "host-agent";
  m.binary_version = "1.8.18";
  m.core_version = "0.1.0";
  m.contracts_version = "0.1.0";
  m.supported_kinds = std::move(supported);
  m.inspect_capabilities = {K::AgentInspectSystemInfo, K::AgentInspectExec, K::AgentInspectFsRead,
                            K::AgentInspectFsWrite, K::AgentInspectNetworkProbe};
  m.metadata = json::Object{{"dev_light_multi_lane_v1", true}};
  return m;
}

class RuntimeFixture {
 public:
  // Wall time starts at 2026-03-01T10:00:00Z.
  RuntimeFixture()
      : clock(std::chrono::system_clock::time_point(std::chrono::seconds(1772359200))),
        sleeper(clock),
        pool(2),
        shared(new_shared_client_state(kDeviceId)),
        manifest(daemon_manifest()) {
    settings.gateway_url = gateway.base_url() + "/";
    settings.device_id = kDeviceId;
    settings.bootstrap_token = kBootstrapToken;
    settings.config_file = dir / "config.json";
    settings.health_file = dir / "health.json";
    settings.audit_file = dir / "logs/inspection-audit.log";
    settings.policy_cache = state_paths::PolicyCache{dir / "drovane-policy-cache.json", 24};
    settings.modules_dir = dir / "modules";
  }
  ~RuntimeFixture() { pool.join(); }

  // Builds the runtime from the fixture's settings, manifest and shared
  // state; `root_key_hex` replaces the built-in keyset root key.
  std::shared_ptr<ClientRuntime> build(std::string root_key_hex = {}) {
    auto built = new_client_runtime(settings, manifest, handlers::HandlerRegistry{},
                                    inspection_policy::new_inspection_policy_handle(), shared,
                                    RuntimeServices{sleeper, pool});
    if (!built.ok()) throw std::runtime_error(built.error().message());
    std::shared_ptr<ClientRuntime> rt = std::move(built).value();
    if (!root_key_hex.empty()) rt->keyset_root_key = std::move(root_key_hex);
    return rt;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return vesk::testing::run_async(std::move(op));
  }

  vesk::testing::FakeGateway gateway;
  vesk::testing::TempDir dir;
  FakeClock clock;
  runtime::FakeSleeper sleeper;
  boost::asio::thread_pool pool;
  SharedClientState shared;
  ClientSettings settings;
  AgentManifest manifest;
};

}  // namespace vesk::session::testing
