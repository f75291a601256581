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
#include "client-core/module-manifest/module_ref.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-supervisor/supervisor.h"
#include "json/core/value.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::module_supervisor::test {

// 2025-06-01T12:00:00Z.
inline constexpr std::int64_t kNowMs = 1748779200000;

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
  // loopback gateway unless `wired` is false, with `hooks`.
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

  // Where hooks start their detached tasks; nothing runs there unless a
  // test runs it. Declared before the sleeper, which may hold a sleeping
  // task of it.
  boost::asio::io_context background_tasks;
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
  std::shared_ptr<session::SharedDevicePolicyState> live_set = std::make_shared<session::SharedDevicePolicyState>();
  std::shared_ptr<SharedModuleHealth> health = std::make_shared<SharedModuleHealth>();
  std::shared_ptr<runtime::WakeSignal> wake = std::make_shared<runtime::WakeSignal>();
  // Handed to each supervisor built; null: none.
  std::shared_ptr<SupervisorHooks> hooks;
  // The gateway's share of the log each supervisor built charges.
  log::PeerLog gateway_log;
};

// An event proposal of `kind` as a module sends it (payload {"code": "A1"}).
module_protocol::ModuleEventProposal proposal(module_manifest::ModuleRef kind, std::string idem = "k1");

// A scanner module of project p1: two kinds granted (one mapped), the
// doorbell granted and mapped.
records::DesiredModule scanner();

}  // namespace vesk::module_supervisor::test
