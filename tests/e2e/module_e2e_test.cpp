// A data operation end to end: the real program, a signed sidecar module
// installed in its state folder, and the gateway double handing out the
// module set, the operation catalog and then the command.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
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
#include "tests/e2e/file_bytes.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-module/fake_module.h"
#include "tests/support/process_cost.h"
#include "tests/support/signing_key.h"
#include "tests/support/held_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/proc_stat.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file_with_perms(const fs::path& file, const std::string& bytes, fs::perms mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(file, mode, fs::perm_options::replace);
}

// A module that is a shell script speaking the line protocol: its
// manifest, then an answer {"from":"script"} to every command; it ends at
// "stop" or at the end of its input. Plain sh: a module gets no PATH.
constexpr const char* kScriptModule = R"(#!/bin/sh
printf '%s\n' '{"type":"manifest","id":"'"$VESK_MODULE_ID"'","version":"'"$VESK_MODULE_VERSION"'","origin":"platform","device_kind_refs":[],"capability_refs":[],"event_kinds":[],"command_kinds":[]}'
while IFS= read -r line; do
  case "$line" in
    *'"type":"command"'*)
      rest=${line#*\"id\":\"}
      id=${rest%%\"*}
      printf '%s\n' '{"type":"command_result","command_id":"'"$id"'","outcome":{"status":"ok","result":{"from":"script"}}}'
      ;;
    *'"type":"stop"'*) exit 0 ;;
  esac
done
)";

// The signed manifest (as its JSON text) of `program` as module "vesk.db"
// 1.0.0 with the entry point `entrypoint`, claiming the reading operation
// "db.stock" and the event kind "vesk:stock.changed", signed with `key`.
std::string signed_manifest(const Ed25519KeyPair& key, const std::string& program, const std::string& entrypoint) {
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
  m.entrypoint = entrypoint;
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
  EXPECT_TRUE(document.ok());
  if (!document.ok()) return {};
  document->as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"value", key.sign(payload)}});
  return json::write_compact(*document);
}

// `program` (by default the fake module program) installed below `modules`
// as an install leaves it, with its signed manifest (see signed_manifest).
void install_module(const fs::path& modules, const Ed25519KeyPair& key, std::string program = {},
                    const std::string& entrypoint = "fake-module") {
  if (program.empty()) program = read_file(fake_module_program());
  ASSERT_FALSE(program.empty());
  const fs::path folder = modules / "vesk.db" / "1.0.0";
  fs::create_directories(folder);
  for (const fs::path& f : {modules, modules / "vesk.db", folder}) fs::permissions(f, fs::perms(0750));
  write_file_with_perms(folder / "module-manifest.json", signed_manifest(key, program, entrypoint), fs::perms(0640));
  write_file_with_perms(folder / entrypoint, program, fs::perms(0750));
}

// The home project "demo" lets data commands run without a prompt; the
// module set assigns "vesk.db" to it with `config` as its configuration and
// the catalog "shop" routes its operation "stock" there.
std::string module_connect_reply(const std::string& config = R"({"on_command":"echo"})",
                          const std::string& more_module_members = "") {
  return connect_reply_opening(
      {"project_drive"},
      R"(,"desired_modules":[{"moduleId":"vesk.db","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("commandKinds":["data.query"],"eventKinds":["vesk:stock.changed"],)"
      R"("eventKindWireMap":{"vesk:stock.changed":"stock.changed"},"moduleConfig":)" +
          config + more_module_members +
          R"(}],"module_set_revision":1,)"
          R"("data_operation_catalogs":[{"apiVersion":"vesk.data-operation-catalog/v2","catalogId":"shop",)"
          R"("version":"7","target":{"engine":"egress-codec","moduleId":"vesk.db"},)"
          R"("operations":[{"id":"stock","kind":"query","operationRef":"db.stock"}]}])");
}

// The pulls that hand out one query of the catalog's "stock" operation
// (id "q1", the module's answer awaited at most `timeout_ms`), then none.
std::vector<FakeReply> a_stock_query(int timeout_ms = 5000) {
  return {FakeReply::json(200, R"({"command":{"id":"q1","kind":"data.query","project_id":"demo",)"
                               R"("attempts":0,"payload":{"catalogId":"shop","catalogVersion":"7",)"
                               R"("operation":"stock","params":{"sku":"A1"},"timeoutMs":)" +
                                   std::to_string(timeout_ms) + "}}}"),
          FakeReply::with_status(204)};
}

// Why this build cannot run a module signed by the test's own key, if so.
std::optional<std::string> cannot_sign() {
  if (!module_manifest::built_in_module_root_key().empty()) {
    return "this build pins its module root key; the test cannot sign for it";
  }
  if (!VESK_MODULE_ROOT_KEY_FROM_ENV) {
    return "this build does not read VESK_MODULE_ROOT_KEY (configure with -DVESK_MODULE_ROOT_KEY_FROM_ENV=ON)";
  }
  return std::nullopt;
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
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts",
                     {"VESK_DOCTOR_DISABLED=1", "VESK_MODULE_ROOT_KEY=" + key.public_hex()});
  }

  bool wait_for(const char* method, const char* pattern, std::size_t count, std::chrono::milliseconds limit) {
    return gateway.wait_for_requests_to(method, pattern, count, limit);
  }

  TempDir dir;
  FakeGateway gateway;
  Ed25519KeyPair key;
};

TEST_F(ModuleE2e, ADataQueryReachesTheInstalledModuleAndCompletesWithItsAnswer) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply()));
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
                 a_stock_query());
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
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  const std::string proposes =
      R"({"script":[{"send":{"type":"event_proposal","event_kind":"vesk:stock.changed",)"
      R"("idempotency_key":"stock-1","captured_at_unix_ms":1750000000000,"payload":{"sku":"A1"}}}]})";
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply(proposes)));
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

// A gateway outage whose every event post is answered with a 64 KiB error
// page costs the agent what one with a one-line page does: of each page it
// reads only what its warning shows, and drops the rest unread, while the
// held events are posted again at the outbox's pace.
TEST_F(ModuleE2e, AnOutageWithLargeErrorPagesCostsWhatOneWithSmallPagesDoes) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  std::string proposes = R"({"script":[)";
  for (int i = 0; i < 300; ++i) {
    proposes += std::string(i == 0 ? "" : ",") +
                R"({"send":{"type":"event_proposal","event_kind":"vesk:stock.changed","idempotency_key":"stock-)" +
                std::to_string(i) + R"(","captured_at_unix_ms":1750000000000,"payload":{"sku":"A1"}}})";
  }
  proposes += "]}";
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply(proposes)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  // The agent's processor time over ten seconds of the outage.
  auto outage_cost = [&](std::string page) {
    gateway.clear_requests();
    gateway.route("POST", "/devices/*/events", FakeReply::with_status(503, std::move(page)));
    AgentProcess agent({"daemon"}, env());
    EXPECT_TRUE(wait_for("POST", "/devices/*/events", 300, 30s)) << agent.out().substr(0, 4000);
    const auto before = processor_time_of(agent.pid());
    std::this_thread::sleep_for(10s);
    const auto spent = processor_time_of(agent.pid()) - before;
    agent.stop();
    EXPECT_TRUE(no_orphan_left());
    return spent;
  };
  const auto small = outage_cost("service unavailable");
  std::string large;
  while (large.size() < 64 * 1024) large += "<p>service unavailable, please try again later</p>\n";
  large.resize(64 * 1024);
  const auto big = outage_cost(large);
  EXPECT_LT(big, small * 2 + 400ms) << "64 KiB pages: " << big.count() << " ms, small pages: " << small.count()
                                    << " ms of processor time over 10 s";
}

// A module that writes its output (health reports) and its error stream (a
// line of text) one byte per write, both at once: as fast as the pipes take
// them, and slower than the agent reads, so that each read brings a byte
// (20 us apart, which often still fills the pipes faster than the message
// budget drains them, and 200 us apart, fewer messages a second than that
// budget lets through: only the byte budgets then hold the reads back).
// Past the budgets' bursts the agent reads each stream at their pace, not
// once per write, and leaves the pipes unread meanwhile: the module costs
// the agent at most some hundreds of read calls a second beside what the
// same module writing a line per write does (a call a second when the
// message and log budgets hold the reads back first: what they let
// through comes in whole buffers), where it cost a read call per byte,
// thousands a second. Judged by the read calls the kernel counted: a load
// on the machine does not stretch them (a starved agent only reads less),
// where it stretches a share of a core, which is printed for information
// only.
TEST_F(ModuleE2e, AModuleWritingAByteAtATimeCostsAboutWhatOneWritingLinesDoes) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  struct Cost {
    std::uint64_t reads = 0;
    std::uint64_t wake_ups = 0;
    double seconds = 0;
    double share = 0;
  };
  // The agent's read calls, wake-ups and share of a core over eight
  // seconds, past the bursts, while the module writes its texts with
  // `pause_us` after each byte (each line, with `whole`).
  const auto cost_while = [&](int pause_us, bool whole) {
    const std::string trickles =
        R"({"script":[{"trickle":)" + std::to_string(pause_us) + R"(,"whole":)" + (whole ? "true" : "false") +
        R"(,"out":"{\"type\":\"health\",\"healthy\":true}\n","err":"error text\n"}]})";
    gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply(trickles)));
    AgentProcess agent({"daemon"}, env());
    EXPECT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
    std::this_thread::sleep_for(5s);
    Cost cost;
    const auto reads_before = read_calls_of(agent.pid());
    const auto wake_ups_before = wake_ups_of(agent.pid());
    const auto start = std::chrono::steady_clock::now();
    cost.share = core_share(agent.pid(), 8s);
    cost.reads = read_calls_of(agent.pid()) - reads_before;
    cost.wake_ups = wake_ups_of(agent.pid()) - wake_ups_before;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Still read, at the pace: the module's errors reach the log.
    EXPECT_NE(agent.out().find("[module stderr] error text"), std::string::npos) << agent.out().substr(0, 4000);
    agent.stop();
    EXPECT_TRUE(no_orphan_left());
    return cost;
  };
  // The read calls the budgets let through a writer of a byte per write
  // over `seconds`, whatever else holds the agent back: each read is
  // charged a whole floor, so the output's budget (4 MiB of burst, then
  // 1 MiB a second, in 4 KiB floors) lets 1,024 reads through and then 256
  // a second, the error stream's (256 KiB, then 64 KiB a second, in 1 KiB
  // floors) 256 and then 64 a second. A burst counts whole: here the
  // message and log budgets hold the reads back first, and the byte budgets
  // fill meanwhile, which a module slowed by the machine's load may then
  // spend. A paced read is at most two calls (one that finds the pipe
  // drained, one once it is readable). Stated here, not taken from the
  // budgets, so that a budget that lets every read through fails instead
  // of raising the bound with it.
  const auto paced_read_calls = [](double seconds) { return 2 * (1024 + 256 + (256 + 64) * seconds); };
  const Cost lines = cost_while(0, true);
  for (const int pause_us : {0, 20, 200}) {
    const Cost bytes = cost_while(pause_us, false);
    std::printf("the agent reading the module a byte per write (%d us after each): %llu read calls, %llu wake-ups "
                "in %.1f s, %.1f%% of a core; a line per write: %llu read calls, %llu wake-ups in %.1f s, %.1f%% of "
                "a core\n",
                pause_us, static_cast<unsigned long long>(bytes.reads),
                static_cast<unsigned long long>(bytes.wake_ups), bytes.seconds, bytes.share * 100,
                static_cast<unsigned long long>(lines.reads), static_cast<unsigned long long>(lines.wake_ups),
                lines.seconds, lines.share * 100);
    // Beside them, everything else the agent reads (its timers' and
    // files' reads, the lines the budgets let through) as much as it read
    // beside the line writer: about a call a second.
    const double bound = static_cast<double>(lines.reads) + paced_read_calls(bytes.seconds);
    EXPECT_LT(static_cast<double>(bytes.reads), bound) << "a pause of " << pause_us << " us after each byte";
  }
}

// The interpreter of a script entry point reads the very file the agent
// verified, through the descriptor the agent opened and hashed.
TEST_F(ModuleE2e, AScriptModuleStartsAndAnswersACommand) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key, kScriptModule, "module.sh");
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
  gateway.script("GET", kPull,
                 a_stock_query());
  ASSERT_TRUE(wait_for("POST", kComplete, 1, 5s)) << agent.out() << agent.err();
  const auto completes = gateway.requests_to("POST", kComplete);
  EXPECT_NE(completes[0].body.find(R"("result":{"from":"script",)"), std::string::npos) << completes[0].body;
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

// Under every drop-in the module the agent starts holds no capability: the
// rights the drop-in grants stay with the starts that need them.
TEST_F(ModuleE2e, UnderEachDropInAModuleHoldsNoCapability) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  if (auto why = cannot_start_as_service()) GTEST_SKIP() << *why;
  for (const DropIn& drop_in : kDropIns) {
    SCOPED_TRACE(drop_in.name);
    TempDir state;
    ::chmod(state.path().c_str(), 0755);
    const fs::path record = state.path() / "module-status";
    // Shell built-ins only: a module gets no PATH.
    install_module(state.path() / "Vesk/HostAgent/modules", key,
                   "#!/bin/sh\nwhile IFS= read -r l; do printf '%s\\n' \"$l\"; done < /proc/self/status > " +
                       record.string() + "\n" + std::string(kScriptModule).substr(std::strlen("#!/bin/sh\n")),
                   "module.sh");
    // The state folder is the service user's.
    const std::string own = "chown -R " + std::to_string(kServiceUser) + ":" + std::to_string(kServiceUser) + " " +
                            (state.path() / "Vesk").string() + " && chown " + std::to_string(kServiceUser) + " " +
                            state.path().string();
    ASSERT_EQ(std::system(own.c_str()), 0);
    gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply()));
    gateway.route("GET", kPull, FakeReply::with_status(204));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
    std::vector<std::string> environment = env();
    environment[0] = "ProgramData=" + state.path().string();
    AgentProcess agent(kSetpriv, as_service(drop_in, {"daemon"}), environment);
    ASSERT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
    EXPECT_EQ(capability_lines(TempDir::read(record)), kNoCapability);
    agent.stop();
  }
}

// Nothing on disk: the first connect's module set is installed from the
// gateway and started at once. The pass that ran before the connect had no
// token to fetch with, which is no failure and sets no back-off.
TEST_F(ModuleE2e, AModuleIsInstalledByDownloadRightAfterTheFirstConnect) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  const std::string program = read_file(fake_module_program());
  ASSERT_FALSE(program.empty());
  const std::string manifest = signed_manifest(key, program, "fake-module");
  const std::string reference = sha256_hex(manifest);
  gateway.serve_module_artifact(reference, manifest);
  gateway.serve_module_artifact(sha256_hex(program), program);
  const auto host = module_manifest::host_platform(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string artifacts = R"(,"artifacts":[{"os":")" + host.os + R"(","arch":")" + host.arch +
                                R"(","signer":"kid-1","sha256":")" + reference + R"("}])";
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply(R"({"on_command":"echo"})", artifacts)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  // Well within the 60 s a recorded failure would hold it back.
  ASSERT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("module installed (manifest + binary pins verified)"), std::string::npos);
  EXPECT_EQ(agent.out().find("install_failed"), std::string::npos) << agent.out();
  EXPECT_EQ(agent.out().find("module install failed"), std::string::npos) << agent.out();
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

// The process id the module's "sleeper <pid>" line names; 0 when none.
// The pid the module's worker logged, as this process knows it (the module
// numbers its processes in a namespace of its own), found below `agent`.
pid_t sleeper_pid(const std::string& out, pid_t agent) {
  const std::size_t at = out.find("[module] sleeper ");
  if (at == std::string::npos) return 0;
  return seen_here(static_cast<pid_t>(std::atoi(out.c_str() + at + std::strlen("[module] sleeper "))), agent);
}

// The module runs in a process group of its own, which the service host's
// stop does not reach, and its worker in a session of its own: at a stop
// request the agent ends both by the group it made for the module, by the
// time it has exited: within the stop's time and with success, idle or
// answering the command in flight, however long that command took of the
// stop's time (the module then gets what is left, not its own wait after
// it); with an error, after the stop's time, when the command in flight
// outlasts it.
TEST_F(ModuleE2e, NoModuleProcessIsLeftAfterTheAgentStops) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool query_in_flight;
    int answer_after_ms;
    int code;
    const char* more_config = "";
  };
  for (const Case& c :
       {Case{"an idle module", false, 0, 0}, Case{"a module answering the command in flight", true, 1500, 0},
        Case{"a command in flight for 7.5 s, its module ending only when killed", true, 7500, 0,
             R"(,"on_stop":"ignore","on_input_end":"wait")"},
        Case{"a command in flight outlasting the stop's time", true, 60000, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir state;
    FakeGateway peer;
    install_module(state.path() / "Vesk/HostAgent/modules", key);
    peer.route("POST", kConnect,
               FakeReply::json(200, module_connect_reply(R"({"script":[{"spawn_sleeper":true,"setsid":true}],)"
                                                  R"("echo_input":true,"answer_after_ms":)" +
                                                  std::to_string(c.answer_after_ms) + c.more_config + "}")));
    peer.route("GET", kPull, FakeReply::with_status(204));
    peer.route("POST", kComplete, FakeReply::with_status(200));
    peer.route("POST", kFail, FakeReply::with_status(200));
    peer.route("POST", "/devices/state", FakeReply::with_status(204));

    AgentProcess agent({"daemon"}, agent_env(state.path(), peer.base_url(), state.path() / "artifacts",
                                             {"VESK_DOCTOR_DISABLED=1", "VESK_MODULE_ROOT_KEY=" + key.public_hex()}));
    ASSERT_TRUE(agent.wait_for_output("[module] sleeper ", 15s)) << agent.out() << agent.err();
    const HeldProcess worker(sleeper_pid(agent.out(), agent.pid()));
    ASSERT_GT(worker.pid(), 0) << agent.out();
    if (c.query_in_flight) {
      ASSERT_TRUE(agent.wait_for_output("module spawned + handshaked", 15s)) << agent.out() << agent.err();
      peer.script("GET", kPull,
                  a_stock_query(120000));
      // The module has the command (it copies its input to its errors).
      ASSERT_TRUE(agent.wait_for_output("db.stock", 15s)) << agent.out() << agent.err();
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const auto stopped = agent.wait_for_exit(30s);
    ASSERT_TRUE(stopped.has_value()) << agent.out();
    EXPECT_FALSE(worker.running()) << "the module's worker outlived the agent";
    EXPECT_EQ(stopped->code, std::optional<int>(c.code)) << stopped->describe() << agent.out() << agent.err();
    if (c.code == 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    } else {
      EXPECT_NE(agent.err().find("the command in flight did not finish within 10 s and was cut short"),
                std::string::npos)
          << agent.err();
    }
    if (c.query_in_flight && c.code == 0) {
      const auto completes = peer.requests_to("POST", kComplete);
      ASSERT_EQ(completes.size(), 1U) << agent.out();
      EXPECT_NE(completes[0].body.find(R"("outcome":"confirmed")"), std::string::npos) << completes[0].body;
    }
    EXPECT_TRUE(no_orphan_left());
    // A worker still running, the test's own orphan, is killed with its holder
    // here, so no test after it meets it.
  }
}

// A module's worker in a session of its own is in the group the agent made
// for the module: it ends when the module is stopped (here no longer
// desired, and ignoring the stop message, so aborted at the end of its
// stop wait), and, after kill -9 of the agent, at the agent's next start.
TEST_F(ModuleE2e, AModulesWorkerEndsWithTheModulesGroup) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  const std::string config = R"({"script":[{"spawn_sleeper":true,"setsid":true}],"on_stop":"ignore"})";
  const std::string digest(64, 'a');
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9 of the agent, then its next start" : "the module stopped as no longer desired");
    TempDir state;
    FakeGateway peer;
    install_module(state.path() / "Vesk/HostAgent/modules", key);
    peer.route("POST", kConnect, FakeReply::json(200, module_connect_reply(config)));
    peer.route("GET", kPull, FakeReply::with_status(204));
    peer.route("POST", kComplete, FakeReply::with_status(200));
    peer.route("POST", "/devices/state", FakeReply::with_status(204));
    peer.route("GET", "/devices/*/module-set",
               FakeReply::json(200, R"({"revision":2,"set_digest":")" + digest + R"(","desired_modules":[]})"));
    const std::vector<std::string> settings =
        agent_env(state.path(), peer.base_url(), state.path() / "artifacts",
                  {"VESK_DOCTOR_DISABLED=1", "VESK_MODULE_ROOT_KEY=" + key.public_hex()});

    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, settings);
    ASSERT_TRUE(agent->wait_for_output("module spawned + handshaked", 15s)) << agent->out() << agent->err();
    ASSERT_TRUE(agent->wait_for_output("[module] sleeper ", 15s)) << agent->out() << agent->err();
    const HeldProcess worker(sleeper_pid(agent->out(), agent->pid()));
    ASSERT_GT(worker.pid(), 0) << agent->out();
    if (killed) {
      ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
      ASSERT_TRUE(agent->wait_for_exit(10s).has_value());
      agent = std::make_unique<AgentProcess>(std::vector<std::string>{"daemon"}, settings);
    } else {
      peer.script("GET", kPull,
                  {FakeReply::json(200, R"({"command":{"id":"bell-1","kind":"module.reconcile","attempts":0,)"
                                        R"("payload":{"setRevision":2,"setDigest":")" +
                                            digest + R"("}}})"),
                   FakeReply::with_status(204)});
      ASSERT_TRUE(agent->wait_for_output("module stopped (reconcile)", 20s)) << agent->out() << agent->err();
    }
    const bool ended = worker.ends_within(20s);
    if (!ended) worker.kill();
    EXPECT_TRUE(ended) << "the module's worker " << worker.pid() << " outlived the module" << agent->out();
    agent->stop();
    EXPECT_TRUE(no_orphan_left());
  }
}

// A module that waits only for what it starts itself, as most runtimes do,
// holds no zombie for the jobs its helpers leave behind, however many: it
// is not the subreaper of its tree (its start's keeper is, and reaps them),
// so none counts against the processes its unit may hold.
TEST_F(ModuleE2e, AModuleWhoseHelpersLeaveJobsBehindHoldsNoZombie) {
  if (auto why = cannot_sign()) GTEST_SKIP() << *why;
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply(R"({"script":[{"leave_jobs":150}]})")));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("[module] left 150 jobs, pid ", 120s)) << agent.out() << agent.err();
  const std::string out = agent.out();
  const std::size_t at = out.find("[module] left 150 jobs, pid ") + std::strlen("[module] left 150 jobs, pid ");
  const pid_t module = static_cast<pid_t>(std::atoi(out.c_str() + at));
  ASSERT_GT(module, 0) << out;
  // The last job has ended well before then.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(zombies_of(module), 0);
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

// A build not configured for tests never takes the module root key from
// its environment: the module is refused as in a release without a key.
TEST_F(ModuleE2e, ABuildNotConfiguredForTestsIgnoresTheRootKeyInItsEnvironment) {
  if (VESK_MODULE_ROOT_KEY_FROM_ENV || !module_manifest::built_in_module_root_key().empty()) {
    GTEST_SKIP() << "only a build without a module root key and without the test option shows this";
  }
  install_module(dir.path() / "Vesk/HostAgent/modules", key);
  gateway.route("POST", kConnect, FakeReply::json(200, module_connect_reply()));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(agent.wait_for_output("module root not provisioned", 15s)) << agent.out() << agent.err();
  EXPECT_EQ(agent.out().find("VESK_MODULE_ROOT_KEY"), std::string::npos) << agent.out();
  EXPECT_EQ(agent.out().find("module spawned + handshaked"), std::string::npos);
  agent.stop();
  EXPECT_TRUE(no_orphan_left());
}

}  // namespace
}  // namespace vesk::testing
