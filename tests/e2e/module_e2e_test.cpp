// A data operation end to end: the real program, a signed sidecar module
// installed in its state folder, and the gateway double handing out the
// module set, the operation catalog and then the command.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-manifest/verify.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/agent_process.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-module/fake_module.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kConnect = "/devices/connect";
constexpr const char* kPull = "/devices/*/commands/next";
constexpr const char* kComplete = "/devices/*/commands/*/complete";
constexpr const char* kFail = "/devices/*/commands/*/fail";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& bytes, fs::perms mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(file, mode, fs::perm_options::replace);
}

// The fake module program as module "vesk.db" 1.0.0, claiming the reading
// operation "db.stock" and the event kind "vesk:stock.changed", installed
// below `modules` as an install leaves it, its manifest signed with `key`.
void install_module(const fs::path& modules, const Ed25519KeyPair& key) {
  const std::string program = read_file(fake_module_program());
  ASSERT_FALSE(program.empty());
  const auto host = module_manifest::host_platform(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  module_manifest::SignedDrovaneModuleManifest m;
  m.schema_version = std::string(module_manifest::kManifestSchema);
  m.module_id = "vesk.db";
  m.version = "1.0.0";
  m.origin = "platform";
  m.os = host.os;
  m.arch = host.arch;
  m.binary_sha256 = sha256_hex(program);
  m.entrypoint = "fake-module";
  m.command_kinds = {"data.query"};
  m.operation_claims = {{"db.stock", "query"}};
  m.event_kinds = {"vesk:stock.changed"};
  m.min_host_agent_version = "0.1.0";
  m.signer_kid = "kid-1";
  m.not_before = "2025-01-01T00:00:00Z";
  m.expires_at = "2099-01-01T00:00:00Z";
  m.crl_epoch = 0;
  const std::string payload = module_manifest::canonical_signing_payload(m);
  auto document = json::parse(payload);
  ASSERT_TRUE(document.ok());
  document->as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"value", key.sign(payload)}});

  const fs::path folder = modules / "vesk.db" / "1.0.0";
  fs::create_directories(folder);
  for (const fs::path& f : {modules, modules / "vesk.db", folder}) fs::permissions(f, fs::perms(0750));
  write_file(folder / "module-manifest.json", json::write_compact(*document), fs::perms(0640));
  write_file(folder / "fake-module", program, fs::perms(0750));
}

// The home project "demo" lets data commands run without a prompt; the
// module set assigns "vesk.db" to it with `config` as its configuration and
// the catalog "shop" routes its operation "stock" there.
std::string connect_reply(const std::string& config = R"({"on_command":"echo"})") {
  const std::string open = R"({"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0})";
  return R"({"session_id":"s1","capability_token":"cap-1","project_id":"demo",)"
         R"("policy_status_by_project":{"demo":"ok"},)"
         R"("policy_by_project":{"demo":{"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1",)"
         R"("capabilities":{"project_drive":)" +
         open +
         R"(}}},)"
         R"("desired_modules":[{"moduleId":"vesk.db","version":"1.0.0","origin":"platform","projectId":"demo",)"
         R"("commandKinds":["data.query"],"eventKinds":["vesk:stock.changed"],)"
         R"("eventKindWireMap":{"vesk:stock.changed":"stock.changed"},"moduleConfig":)" +
         config +
         R"(}],"module_set_revision":1,)"
         R"("data_operation_catalogs":[{"apiVersion":"vesk.data-operation-catalog/v2","catalogId":"shop",)"
         R"("version":"7","target":{"engine":"egress-codec","moduleId":"vesk.db"},)"
         R"("operations":[{"id":"stock","kind":"query","operationRef":"db.stock"}]}]})";
}

class ModuleE2e : public ::testing::Test {
 protected:
  // The agent's module outlives the agent only as an orphan; as the
  // subreaper this process gets it, and so can tell that it is gone.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Reaps what the stopped agent left behind; false when something still
  // runs after a few seconds.
  static bool no_orphan_left() {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid > 0) continue;
      if (pid < 0 && errno == ECHILD) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::string> env() const {
    return {"ProgramData=" + dir.path().string(),
            "DEVICE_ID=dev-e2e",
            "DEVICE_REGISTER_TOKEN=boot-e2e",
            "DROVANE_GATEWAY_URL=" + gateway.base_url(),
            "POLL_INTERVAL_MS=100",
            "MAX_IDLE_INTERVAL_MS=200",
            "PRINTER_MODE=artifact",
            "PRINTER_DEVICE_PATH=" + (dir.path() / "artifacts").string(),
            "VESK_DOCTOR_DISABLED=1",
            "VESK_MODULE_ROOT_KEY=" + key.public_hex(),
            "NO_COLOR=1"};
  }

  bool wait_for(const char* method, const char* pattern, std::size_t count, std::chrono::milliseconds limit) {
    return gateway.wait_for_requests_to(method, pattern, count, limit);
  }

  TempDir dir;
  FakeGateway gateway;
  Ed25519KeyPair key;
};

TEST_F(ModuleE2e, ADataQueryReachesTheInstalledModuleAndCompletesWithItsAnswer) {
  if (!module_manifest::built_in_module_root_key().empty()) {
    GTEST_SKIP() << "this build pins its module root key; the test cannot sign for it";
  }
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  // The connect's module set wakes the supervisor, whose pass starts the
  // module; only then is the command handed out.
  ASSERT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("module supervisor started (tick 30s, outbox + signed installer + dev-light overlay "
                             "push wired)"),
            std::string::npos)
      << agent.out();
  gateway.script("GET", kPull,
                 {FakeReply::json(200, R"({"command":{"id":"q1","kind":"data.query","project_id":"demo",)"
                                       R"("attempts":0,"payload":{"catalogId":"shop","catalogVersion":"7",)"
                                       R"("operation":"stock","params":{"sku":"A1"},"timeoutMs":5000}}})"),
                  FakeReply::with_status(204)});
  ASSERT_TRUE(wait_for("POST", kComplete, 1, 5s)) << agent.out() << agent.err();

  // Installed and claiming data.query: the kind is advertised.
  const auto connects = gateway.requests_to("POST", kConnect);
  ASSERT_FALSE(connects.empty());
  auto body = json::parse(connects[0].body);
  ASSERT_TRUE(body.ok());
  const std::string kinds = json::write_compact(*body->find("manifest")->find("supported_kinds"));
  EXPECT_NE(kinds.find(R"("data.query")"), std::string::npos) << kinds;

  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_EQ(completes[0].path(), "/devices/dev-e2e/commands/q1/complete");
  // The module echoed what it was sent: the operation's reference and the
  // command's parameters.
  EXPECT_EQ(completes[0].body,
            R"({"response_payload":{"code":"data.query.applied","outcome":"confirmed","result":{"idempotencyKey":null,)"
            R"("operationRef":"db.stock","outcome":"ok","params":{"sku":"A1"}},"retry":"none"}})");
  EXPECT_TRUE(gateway.requests_to("POST", kFail).empty());
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

TEST_F(ModuleE2e, AnEventTheModuleProposesIsDeliveredUnderItsWireKind) {
  if (!module_manifest::built_in_module_root_key().empty()) {
    GTEST_SKIP() << "this build pins its module root key; the test cannot sign for it";
  }
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  const std::string proposes =
      R"({"script":[{"send":{"type":"event_proposal","event_kind":"vesk:stock.changed",)"
      R"("idempotency_key":"stock-1","captured_at_unix_ms":1750000000000,"payload":{"sku":"A1"}}}]})";
  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply(proposes)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/events", FakeReply::json(200, R"({"idempotencyKey":"K","status":"accepted"})"));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(wait_for("POST", "/devices/*/events", 1, 15s)) << agent.out() << agent.err();
  const auto events = gateway.requests_to("POST", "/devices/*/events");
  EXPECT_EQ(events[0].path(), "/devices/dev-e2e/events");
  auto envelope = json::parse(events[0].body);
  ASSERT_TRUE(envelope.ok()) << events[0].body;
  EXPECT_EQ(json::write_compact(*envelope->find("kind")), R"("stock.changed")") << events[0].body;
  const json::Value* payload = envelope->find("payload");
  ASSERT_NE(payload, nullptr) << events[0].body;
  EXPECT_EQ(json::write_compact(*payload->find("sku")), R"("A1")") << events[0].body;
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

}  // namespace
}  // namespace vesk::testing
