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

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/session/state.h"
#include "json/core/writer.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/keyset/keyset.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/run_async.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::client_runtime::testing {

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

// One key of a policy-decision keyset, as the gateway sends it.
struct KeysetKey {
  std::string kid = "k1";
  std::string algorithm = "ed25519";
  std::string public_key;  // 64 lower-case hex characters
  std::string not_before = "2026-01-01T00:00:00Z";
  std::string not_after = "2026-12-31T23:59:59Z";
};

// A keyset of `keys` at `version`, its root signature made by `root` over
// the canonical JSON of {schemaVersion, version, keys} plus `signed_extra`
// (members the agent does not know, to show they are not part of what it
// checks); `signed_extra` is sent too.
inline json::Value signed_keyset(const vesk::testing::Ed25519KeyPair& root, std::int64_t version,
                                 const std::vector<KeysetKey>& keys, json::Object signed_extra = {}) {
  json::Array key_values;
  for (const KeysetKey& k : keys) {
    key_values.push_back(json::Object{{"kid", k.kid},
                                      {"algorithm", k.algorithm},
                                      {"publicKey", k.public_key},
                                      {"notBefore", k.not_before},
                                      {"notAfter", k.not_after}});
  }
  json::Object body{{"schemaVersion", std::string(pdp_verify::kKeysetSchema)},
                    {"version", version},
                    {"keys", std::move(key_values)}};
  for (auto& member : signed_extra) body.set(member.name, member.value);
  const std::string signature = root.sign(pdp_verify::canonical_json(json::Value(body)));
  body.set("signedByRoot", json::Object{{"algorithm", "ed25519"}, {"value", signature}});
  return json::Value(std::move(body));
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
    settings.health_folder = *platform::fs::HeldFolder::open_by_name(dir.path(), true);
    settings.audit_file = dir / "logs/inspection-audit.log";
    settings.policy_cache = state_paths::PolicyCache{dir / "drovane-policy-cache.json", 24};
    settings.modules_dir = dir / "modules";
  }
  ~RuntimeFixture() { pool.join(); }

  // Builds the runtime from the fixture's settings, manifest and shared
  // state; `root_key_hex` replaces the built-in keyset root key.
  std::shared_ptr<ClientRuntime> build(std::string root_key_hex = {}) {
    auto built = new_client_runtime(settings, manifest, handlers::HandlerRegistry{},
                                    inspection_policy::new_inspection_policy_handle(), shared, lane_registry,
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

  // Requests go to the gateway double directly, whatever the environment says.
  vesk::testing::ScopedEnv no_http_proxy{"http_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  vesk::testing::ScopedEnv no_all_proxy_upper{"ALL_PROXY", std::nullopt};
  vesk::testing::FakeGateway gateway;
  vesk::testing::TempDir dir;
  FakeClock clock;
  runtime::FakeSleeper sleeper;
  runtime::BlockingPool pool;
  SharedClientState shared;
  std::shared_ptr<dev_light::lane::SharedLaneRegistry> lane_registry =
      std::make_shared<dev_light::lane::SharedLaneRegistry>();
  ClientSettings settings;
  AgentManifest manifest;
};

}  // namespace vesk::client_runtime::testing
