/*
 * Turns a ModuleBuild into the signed files a supervisor works with and builds that supervisor
 * around fakes. A build yields a manifest record, the record a blob signed with the harness key,
 * and the blob goes either to the fake gateway under its digest or to disk below the modules root.
 * Supervisors built from one harness share its live set, health store and wake signal, so a test
 * can read there what a supervisor did.
 */
#include "client-core/module-supervisor/tests/supervisor_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/digest/digest.h"
#include "platform/fs/fs.h"
#include "tests/fake-module/fake_module.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/transport/transport.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

namespace vesk::module_supervisor::test {

// The platform is the host's own and the digest is computed from the binary at the time of the
// call, so a binary changed afterwards no longer matches the manifest.
module_manifest::SignedDrovaneModuleManifest ModuleBuild::manifest() const {
  const auto host = module_manifest::host_platform(kNowMs);
  module_manifest::SignedDrovaneModuleManifest m;
  m.schema_version = std::string(module_manifest::kManifestSchema);
  m.module_id = module_id;
  m.version = version;
  m.origin = "platform";
  m.os = host.os;
  m.arch = host.arch;
  m.binary_sha256 = sha256_hex(binary);
  m.entrypoint = entrypoint;
  m.command_kinds = command_kinds;
  m.event_kinds = event_kinds;
  m.operation_claims = operation_claims;
  m.min_host_agent_version = "0.1.0";
  m.signer_kid = signer_kid;
  // Lies before the harness clock's start in June 2025, and the default end lies in 2099, so a
  // test makes an expired manifest by changing expires_at alone.
  m.not_before = "2025-01-01T00:00:00Z";
  m.expires_at = expires_at;
  m.crl_epoch = 0;
  return m;
}

ModuleBuild fake_module_build(std::string module_id, std::string version) {
  // Read once: the program is large under the sanitizers.
  static const std::string program = [] {
    std::ifstream in(testing::fake_module_program(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // A program that could not be opened reads as an empty string; this reports it in each test that
  // asks for a build.
  EXPECT_FALSE(program.empty());
  ModuleBuild build;
  build.module_id = std::move(module_id);
  build.version = std::move(version);
  build.entrypoint = "fake-module";
  build.binary = program;
  return build;
}

std::string signed_manifest_blob(module_manifest::SignedDrovaneModuleManifest m, const testing::Ed25519KeyPair& key) {
  // The signature is made over this text, and the document is parsed from the same text, so the
  // fields carried are the fields signed. The signature member is added only afterwards and is not
  // covered by itself.
  const std::string payload = module_manifest::canonical_signing_payload(m);
  auto document = json::parse(payload);
  EXPECT_TRUE(document.ok());
  document->as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"value", key.sign(payload)}});
  return json::write_compact(*document);
}

json::Value artifact_entry(std::string sha256, std::string os, std::string arch, std::string signer,
                           std::string min_version, std::string expires_at) {
  json::Object entry{{"os", std::move(os)}, {"arch", std::move(arch)}, {"signer", std::move(signer)},
                     {"sha256", std::move(sha256)}};
  if (!min_version.empty()) entry.set("minHostAgentVersion", std::move(min_version));
  if (!expires_at.empty()) entry.set("expiresAt", std::move(expires_at));
  return entry;
}

// The modules root is only named here; install_on_disk creates it.
Harness::Harness() : clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))) {
  modules_root = dir / "modules";
  root_key = key.public_hex();
}

// Waits for work on the pool while the other members still exist; the gateway and the temp folder
// would otherwise be destroyed before the pool.
Harness::~Harness() { pool.join(); }

std::shared_ptr<ModuleSupervisor> Harness::supervisor(bool wired) {
  SupervisorConfig config;
  config.modules_root = modules_root;
  config.module_root_key = root_key;
  std::optional<OutboxWiring> wiring;
  // Outbox and installer share one transport and one session. Without wiring neither is built and
  // the option stays empty.
  if (wired) {
    auto transport = transport::new_gateway_transport(gateway.base_url(), "1.8.18");
    EXPECT_TRUE(transport.ok());
    auto shared_transport = std::make_shared<const transport::GatewayTransport>(std::move(transport).value());
    auto session = std::make_shared<session::SharedGatewaySession>(session::GatewaySession{"dev-1", "tok", {}, {}});
    wiring = OutboxWiring{outbox::new_outbox(shared_transport, session, clock), Installer{shared_transport, session}};
  }
  return new_supervisor(SupervisorDeps{std::move(config), live_set, health, wake, std::move(wiring), sleeper, pool,
                                       hooks, gateway_log});
}

std::string Harness::publish(const ModuleBuild& build) {
  const std::string blob = signed_manifest_blob(build.manifest(), key);
  const std::string reference = sha256_hex(blob);
  gateway.serve_module_artifact(reference, blob);
  // Served under the digest that the manifest pins, so the returned reference leads to the
  // manifest and the manifest to the binary.
  gateway.serve_module_artifact(sha256_hex(build.binary), build.binary);
  return reference;
}

// The build's command and event kinds are not copied, so a test that needs them granted adds them
// itself.
records::DesiredModule Harness::desired(const ModuleBuild& build, std::vector<json::Value> artifacts) const {
  records::DesiredModule m;
  m.module_id = build.module_id;
  m.version = build.version;
  m.origin = "platform";
  m.project_id = "p1";
  m.artifacts = std::move(artifacts);
  return m;
}

std::filesystem::path Harness::install_on_disk(const ModuleBuild& build, std::string_view manifest_prefix) const {
  const std::filesystem::path folder = modules_root / build.module_id / build.version;
  EXPECT_TRUE(platform::fs::create_folders(folder, 0750).ok());
  // Goes from the version folder up to and including the modules root, for example
  // modules/acme.scale/1.0.0, modules/acme.scale and modules. A start refuses any of these three
  // if group or others can write to it.
  for (auto p = folder; p != modules_root.parent_path(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms(0750));
  }
  // The prefix goes before the finished blob and is not part of what was signed.
  const std::string manifest = std::string(manifest_prefix) + signed_manifest_blob(build.manifest(), key);
  // Not flushed to disk as an install does: nothing here outlives the test.
  const auto write = [](const std::filesystem::path &file,
                        std::string_view bytes, unsigned mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file created by a stream has no execute bit and depends on the umask, so the exact mode is
    // set after writing; the binary could not be started without it.
    std::filesystem::permissions(file, std::filesystem::perms(mode), std::filesystem::perm_options::replace);
  };
  write(folder / "module-manifest.json", manifest, 0640);
  write(folder / build.entrypoint, build.binary, 0750);
  return folder;
}

module_protocol::ModuleEventProposal proposal(module_manifest::ModuleRef kind, std::string idem) {
  module_protocol::ModuleEventProposal p;
  p.event_kind = std::move(kind);
  p.idempotency_key = std::move(idem);
  p.captured_at_unix_ms = 1748779200000;
  p.payload = json::Object{{"code", "A1"}};
  return p;
}

// The kinds cover granted and mapped, granted without a mapping (scan.unmapped) and mapped without
// a grant (scan.ungranted), so a test can tell a missing grant from a missing mapping.
records::DesiredModule scanner() {
  records::DesiredModule m;
  m.module_id = "acme.scanner";
  m.version = "1.0.0";
  m.project_id = "p1";
  m.event_kinds = {"vesk:scan.captured", "project:shop-1:scan.unmapped", "vesk:devlight.change.observed"};
  m.event_kind_wire_map = {{"vesk:scan.captured", "scan.event.captured"},
                           {"vesk:scan.ungranted", "scan.event.ungranted"},
                           {"vesk:devlight.change.observed", "devlight.changed"}};
  return m;
}

}  // namespace vesk::module_supervisor::test
