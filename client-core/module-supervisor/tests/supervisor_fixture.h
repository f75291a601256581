#pragma once
// Test helpers for the module supervisor: a supervisor on a fake clock with
// a loopback gateway behind its installer, and signed module blobs made at
// run time with a key of the test's own.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/dev-light/lane/overlay_pusher.h"
#include "json/core/value.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::module_supervisor::test {

// 2025-06-01T12:00:00Z.
inline constexpr std::int64_t kNowMs = 1748779200000;

// Counts its calls and builds a plain lane for each.
class CountingLaneFactory final : public dev_light::lane::LaneFactory {
 public:
   std::shared_ptr<dev_light::lane::OverlayPusher>
   build(std::string_view workspace_root, std::string_view project_id,
         std::optional<dev_light::lane::ValidationProfile> profile) override;

   int calls = 0;
   // Absent: the profile of the last call (for tests that look at it).
   std::optional<std::optional<dev_light::lane::ValidationProfile>>
       last_profile;
   // Roots this factory refuses, as the runtime's refuses a relative root.
   bool refuse_relative = true;
   // What the lanes reach the gateway through; absent: nothing (their pushes
   // fail before any request).
   std::optional<dev_light::lane::GatewayLinks> links;
};

// One module build: its binary and the fields of its signed manifest.
struct ModuleBuild {
  std::string module_id = "vesk.printer";
  std::string version = "1.0.0";
  std::string entrypoint = "module-bin";
  std::string binary = "#!/bin/sh\nexit 0\n";
  std::string signer_kid = "kid-1";
  std::string expires_at = "2099-01-01T00:00:00Z";
  std::vector<std::string> command_kinds;
  std::vector<std::string> event_kinds;
  std::vector<module_manifest::OperationClaim> operation_claims;

  module_manifest::SignedDrovaneModuleManifest manifest() const;
};

// A build of the fake module program (tests/fake-module) under `module_id`,
// whose first part picks its handshake behaviour.
ModuleBuild fake_module_build(std::string module_id, std::string version = "1.0.0");

// The JSON text of `m` with its signature by `key`.
std::string signed_manifest_blob(module_manifest::SignedDrovaneModuleManifest m, const testing::Ed25519KeyPair& key);

// An artifact entry object; optional members are left out when empty.
json::Value artifact_entry(std::string sha256, std::string os, std::string arch, std::string signer = "kid-1",
                           std::string min_version = "", std::string expires_at = "");

class Harness {
 public:
  Harness();
  ~Harness();

  // A supervisor over `modules_root` (default: a fresh folder), wired to the
  // loopback gateway unless `wired` is false.
  std::shared_ptr<ModuleSupervisor> supervisor(bool wired = true);

  // Serves `build`'s signed manifest and binary and returns the artifact
  // entry's sha256 (of the manifest blob).
  std::string publish(const ModuleBuild& build);

  records::DesiredModule desired(const ModuleBuild& build, std::vector<json::Value> artifacts) const;

  // Puts `build` into its install folder below modules_root with the modes
  // an install gives (manifest 0640, binary 0750, folders 0750), signed with `key`,
  // and returns the install folder. `manifest_prefix` goes before the
  // manifest's text (a byte order mark, say).
  std::filesystem::path install_on_disk(const ModuleBuild& build, std::string_view manifest_prefix = "") const;

  // Where doorbells start their push tasks; nothing runs there unless a
  // test runs it. Declared before the sleeper, which may hold a sleeping
  // task of it.
  boost::asio::io_context dev_light_tasks;
  FakeClock clock;
  runtime::FakeSleeper sleeper{clock};
  runtime::BlockingPool pool{2};
  testing::TempDir dir;
  std::filesystem::path modules_root;
  testing::Ed25519KeyPair key;
  std::string root_key;  // the key's public half; cleared to show an unprovisioned build
  testing::ScopedEnv no_http_proxy{"http_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
  testing::ScopedEnv no_all_proxy_upper{"ALL_PROXY", std::nullopt};
  testing::FakeGateway gateway;
  std::shared_ptr<CountingLaneFactory> lane_factory = std::make_shared<CountingLaneFactory>();
  // The push entry handed to the supervisor; empty: none.
  dev_light::lane::ReconcilePush reconcile_push;
  std::shared_ptr<session::SharedDevicePolicyState> live_set = std::make_shared<session::SharedDevicePolicyState>();
  std::shared_ptr<SharedModuleHealth> health = std::make_shared<SharedModuleHealth>();
  std::shared_ptr<runtime::WakeSignal> wake = std::make_shared<runtime::WakeSignal>();
  std::shared_ptr<session::SharedLaneRegistry> lane_registry = std::make_shared<session::SharedLaneRegistry>();
};

}  // namespace vesk::module_supervisor::test
