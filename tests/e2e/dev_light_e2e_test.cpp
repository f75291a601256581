// Dev-light end to end: the real program, running as root, with the watch
// module signed and installed and assigned to two projects whose
// workspaces belong to two real unprivileged developers. The gateway double
// is also the upload service. One developer points their workspace at "/";
// the other's lane must push as before, with nothing of the first
// developer's way deciding it.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/base64.h"
#include "client-core/dev-light/snapshot/conflict_copies.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/module-manifest/verify.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/dev_light_lanes.h"
#include "tests/e2e/file_bytes.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/process_cost.h"
#include "tests/support/signing_key.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDoorbell = "vesk:devlight.change.observed";
// Developers of this test program alone, claimed machine-wide for its life.
const uid_t kDevA = own_test_uid(kOtherUserSlot);
const uid_t kDevB = own_test_uid(kSecondOtherUserSlot);
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

void write_file(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// The watch module signed by `key`, installed below `modules`.
void install_watch_module(const fs::path& modules, const Ed25519KeyPair& key) {
  ASSERT_EQ(install_signed_watch_module(modules, key), "");
}

// `more_config` (led by a ",") is added to the moduleConfig object.
std::string watch_assignment(const std::string& project, const fs::path& root, const std::string& more_config = "") {
  return R"({"moduleId":"vesk.dev_light_watch","version":"1.0.0","origin":"platform","projectId":")" + project +
         R"(","eventKinds":[")" + kDoorbell + R"("],"moduleConfig":{"workspaceRoot":")" + root.string() + "\"" +
         more_config + "}}";
}

// The watch module's script: `rings` change signals, `pause_ms` apart.
std::string ringing(int rings, int pause_ms) {
  std::string steps;
  for (int i = 0; i < rings; ++i) {
    steps += std::string(i == 0 ? "" : ",") + R"({"send":{"type":"event_proposal","event_kind":")" + kDoorbell +
             R"(","payload":{},"idempotency_key":"ring-)" + std::to_string(i) +
             R"(","captured_at_unix_ms":1}},{"sleep_ms":)" + std::to_string(pause_ms) + "}";
  }
  return R"(,"on_input_end":"wait","script":[)" + steps + "]";
}

// The "path" of every overlay file an announce of `project` sent.
std::set<std::string> announced_paths(const FakeGateway& gw, const std::string& project) {
  std::set<std::string> out;
  for (const RecordedRequest& r : gw.requests_to("POST", "/up/" + project + "/overlays/announce")) {
    auto body = json::parse(r.body);
    if (!body.ok()) continue;
    const json::Value* files = body->as_object().find("overlayFiles");
    if (files == nullptr || !files->is_array()) continue;
    for (const json::Value& f : files->as_array()) out.insert(f.as_object().find("path")->as_string());
  }
  return out;
}

// The health file's dev-light push statuses by project; empty while it
// holds none (or cannot be read yet).
std::map<std::string, std::string> push_statuses(const fs::path& health) {
  std::map<std::string, std::string> out;
  auto h = json::parse(read_file(health));
  if (!h.ok() || !h->is_object()) return out;
  const json::Value* by_project = h->as_object().find("dev_light_push_status_by_project");
  if (by_project == nullptr || !by_project->is_object()) return out;
  for (const json::Member& m : by_project->as_object()) {
    if (m.value.is_string()) out.emplace(m.name, m.value.as_string());
  }
  return out;
}

class DevLightE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Every test acts as developers, whose uids only root takes, and runs the
  // watch module signed by the test's key, installed in the agent's state.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as developers";
    if (!module_manifest::built_in_module_root_key().empty() || !VESK_MODULE_ROOT_KEY_FROM_ENV) {
      GTEST_SKIP() << "this build cannot run a module signed by the test's key";
    }
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(install_watch_module(base / "state/Vesk/HostAgent/modules", key));
  }

  std::vector<std::string> env() const {
    return agent_env(base / "state", gw.base_url(), base / "artifacts",
                     {"VESK_DOCTOR_DISABLED=1", "VESK_MODULE_ROOT_KEY=" + key.public_hex()});
  }

  // A developer's home holding `project`'s workspace, pinned to the empty
  // base, with `files`; everything from the home down is theirs.
  fs::path workspace_of(uid_t uid, const std::string& project, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path home = base / ("home-" + std::to_string(uid));
    const fs::path root = home / ".vesk/dev-light" / project / "workspace";
    fs::create_directories(root);
    write_file(root / ".vesk-base-pin.json",
               R"({"canonicalManifestHash":")" + empty_base + R"(","canonicalCommitSha":")" + kCommit + R"("})");
    for (const auto& [path, content] : files) write_file(root / path, content);
    for (const auto& e : fs::recursive_directory_iterator(home)) EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
    return root;
  }

  // `expires_at`: the sessions' expiry (a near one makes every push mint
  // again, and so call the discovery again); `discovery_b`: what the
  // discovery answers for proj-b.
  void serve(const std::string& assignments, const std::string& expires_at = "2099-01-01T00:00:00Z",
             unsigned discovery_b = 200) {
    gw.route("POST", kConnect,
             FakeReply::json(200, connect_reply_opening({"project_drive"}, R"(,"desired_modules":[)" + assignments +
                                                                              R"(],"module_set_revision":1)")));
    gw.route("GET", kPull, FakeReply::with_status(204));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", "/devices/*/events", FakeReply::with_status(204));
    serve_lane_pushes(gw, {"proj-a", "proj-b"}, expires_at, {200u, discovery_b});
  }

  // The workspace commands for proj-b, whose policy opens them beside the
  // watch's `assignments`: the pulls offer `deliveries`, then an alignment
  // to the empty base, then nothing; the alignment's session and manifest
  // answer.
  void serve_workspace_commands(const std::string& assignments, std::vector<FakeReply> deliveries) {
    open_workspace_commands(assignments, "proj-b");
    deliveries.push_back(FakeReply::json(200, R"({"command":{"id":"a1","kind":"devlight.workspace.align","payload":)"
                                              R"({"alignmentId":"align-0001","expectedBaseManifestHash":")" +
                                                  empty_base + R"(","targetBaseManifestHash":")" + empty_base +
                                                  R"("},"project_id":"proj-b","attempts":0}})"));
    deliveries.push_back(FakeReply::with_status(204));
    gw.script("GET", kPull, std::move(deliveries));
  }

  // The workspace commands opened for `project` by its policy beside the
  // watch's `assignments`: a command's outcome is taken, and an alignment's
  // session and any manifest answer (the empty base).
  void open_workspace_commands(const std::string& assignments, const std::string& project) {
    gw.route("POST", kConnect,
             FakeReply::json(200, connect_reply_opening({"project_drive", "devlight_workspace"},
                                                        R"(,"desired_modules":[)" + assignments +
                                                            R"(],"module_set_revision":1)",
                                                        {project})));
    gw.route("POST", kComplete, FakeReply::with_status(200));
    gw.route("POST", kFail, FakeReply::with_status(200));
    serve_alignment_sessions(gw);
  }

  // proj-a watched at `root` with its workspace commands open, and one
  // alignment from the empty base to a base holding `file` of `size`
  // generated bytes, whose blob the gateway answers with `blob`. The pulls
  // offer the alignment once, after the returned flag is set.
  std::shared_ptr<std::atomic<bool>> serve_alignment_of_proj_a(const fs::path& root, const std::string& file,
                                                               std::uint64_t size, FakeReply blob) {
    const std::string assignment = watch_assignment("proj-a", root);
    serve(assignment);
    open_workspace_commands(assignment, "proj-a");
    return serve_alignment_to_one_file(gw, "proj-a", file, size, std::move(blob));
  }

  // A module.reconcile doorbell at a pull while fewer were sent than the
  // returned count asks for: each makes a reconcile pass of the supervisor
  // at once. The module set fetched then holds `assignments`.
  std::shared_ptr<std::atomic<int>> serve_reconcile_doorbells(const std::string& assignments) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto sent = std::make_shared<std::atomic<int>>(0);
    const std::string digest(64, 'a');
    gw.route("GET", kPull, Responder([asked, sent, digest](const RecordedRequest&) {
               if (*sent >= *asked) return FakeReply::with_status(204);
               const int n = ++*sent;
               return FakeReply::json(200, pulled("bell-" + std::to_string(n), "module.reconcile",
                                                  R"({"setRevision":)" + std::to_string(n + 1) + R"(,"setDigest":")" +
                                                      digest + R"("})"));
             }));
    gw.route("GET", "/devices/*/module-set",
             FakeReply::json(200, R"({"revision":1,"set_digest":")" + digest + R"(","desired_modules":[)" +
                                      assignments + "]}"));
    gw.route("POST", kComplete, FakeReply::with_status(200));
    return asked;
  }

  // One text far past its field's bound in an answer a lane reads whole is
  // refused as it is read, the field named: the agent's peak from just before
  // the answer came (answered at `route` a few seconds after it is asked for)
  // stays within `answers` times the answer, what taking the answer in costs
  // (its transfer's buffer grows as it comes), where reading the text,
  // copying it and keeping it took more.
  void expect_refused_as_read(const fs::path& root, const std::string& route, const std::string& answer,
                              const std::string& status_text, double answers) {
    serve(watch_assignment("proj-a", root));
    const std::size_t space = route.find(' ');
    const std::string method = route.substr(0, space);
    const std::string path = route.substr(space + 1);
    gw.route(method, path, FakeReply::json(200, answer).after(4s));

    std::vector<std::string> e = env();
    e.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
    AgentProcess agent({"daemon"}, e);
    ASSERT_TRUE(gw.wait_for_requests_to(method, path, 1, 60s)) << agent.out() << agent.err();
    std::this_thread::sleep_for(1s);
    if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
    const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
    const fs::path health = base / "state/Vesk/HostAgent/health.json";
    const auto failed = [&] {
      const auto statuses = push_statuses(health);
      const auto found = statuses.find("proj-a");
      return found != statuses.end() && found->second.find("push failed") != std::string::npos;
    };
    ASSERT_TRUE(eventually(failed, 120s)) << agent.out().substr(0, 4000);
    const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);
    const std::string status = push_statuses(health)["proj-a"];
    std::printf("started at %llu KiB, peak %llu KiB, for an answer of %zu KiB\n",
                static_cast<unsigned long long>(start >> 10), static_cast<unsigned long long>(peak >> 10),
                answer.size() >> 10);
    EXPECT_NE(status.find(status_text), std::string::npos) << status.substr(0, 600);
    EXPECT_LT(peak, start + static_cast<std::uint64_t>(answers * static_cast<double>(answer.size())))
        << "started at " << start / 1024 << " KiB, rose to " << peak / 1024 << " KiB for an answer of "
        << answer.size() / 1024 << " KiB";
  }

  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  FakeGateway gw;
  Ed25519KeyPair key;
  std::string empty_base = dev_light::snapshot::manifest_hash({});
};

// Developer A replaces their workspace with a link to "/", as themselves,
// before the agent starts. Their lane is refused alone, with the walk's
// text in a warning; developer B's lane pushes: the handoff and the receipt
// are B's own files, and the announce lists B's sources, never a
// credential in any of the forms a workspace keeps one, nor a file left
// out by name.
TEST_F(DevLightE2e, ADevelopersLinkToTheRootStopsOnlyTheirLaneAndTheOtherPushesWithoutCredentials) {
  const std::string rsa_key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2bQ7yZpV0XkR8\n-----END RSA PRIVATE KEY-----\n";
  const std::string aws = "kT8vQ2mXo1/Lr5ZbN7yHc3+WdPf6JsE9gUaR0tVi";
  std::string dense_notes;
  while (dense_notes.size() < 2 * 1024 * 1024) dense_notes += "The PRIVATE KEY line of a PEM file names its kind.\n";
  const std::vector<std::pair<std::string, std::string>> b_files = {
      {"src/app.ts", "export const app = 1;\n"},
      {"src/secrets_manager.ts", "// reads AWS_SECRET_ACCESS_KEY from the environment\nexport {};\n"},
      {"keys/id_ed25519.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl b@shop\n"},
      {"tools/.envrc", "use nix\nexport AWS_PROFILE=dev\n"},
      {"deploy/cluster.yaml",
       "apiVersion: v1\nkind: Config\nusers:\n- name: ci\n  user:\n    token: eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n"},
      {"k8s/tls.yaml", "apiVersion: v1\nkind: Secret\ndata:\n  tls.key: " + text::encode_base64(rsa_key) + "\n"},
      {"nb/setup.ipynb", R"({"cells": [{"source": [
    "-----BEGIN OPENSSH PRIVATE KEY-----\n",
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n",
    "-----END OPENSSH PRIVATE KEY-----\n"]}]}
)"},
      {"ops/ci-creds.txt", "[ci]\naws_secret_access_key = " + aws + "\n"},
      {".envrc", "export AWS_SECRET_ACCESS_KEY=" + aws + "\n"},
      {"certs/site.pem", "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n"},
      {".env.example", "API_URL=http://localhost\n"},
      // A container tool's login copied under another name, a package
      // registry's token in a CI script's settings.
      {"deploy/docker-config.json", R"({"auths": {"registry.example.com": {"auth": "ZGV2OnMzY3IzdA=="}}})"},
      {"scripts/npmrc-ci", "registry=https://npm.example.com/\n//npm.example.com/:_authToken=npm_AbC123dEf456\n"},
      // Held back unjudged by the documented bound: named in a warning.
      {"docs/pem-notes.md", dense_notes},
  };
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"a.txt", "A"}});
  const fs::path root_b = workspace_of(kDevB, "proj-b", b_files);
  ASSERT_TRUE(run_as_user(kDevA, kDevA, [&] {
    return ::rename(root_a.c_str(), (root_a.string() + ".mine").c_str()) == 0 && ::symlink("/", root_a.c_str()) == 0;
  }));
  serve(watch_assignment("proj-a", root_a) + "," + watch_assignment("proj-b", root_b));

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-b/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  ASSERT_TRUE(gw.wait_for_requests_to("GET", "/up/proj-b/builder-jobs/*", 1, 20s)) << agent.out() << agent.err();

  EXPECT_NE(agent.out().find("dev-light lane refused alone: workspace root " + root_a.string() + " refused: link " +
                             root_a.string() + " is not owned by root"),
            std::string::npos)
      << agent.out();
  EXPECT_TRUE(gw.requests_to("POST", "/up/proj-a/overlays/announce").empty());
  EXPECT_EQ(announced_paths(gw, "proj-b"),
            (std::set<std::string>{"src/app.ts", "src/secrets_manager.ts", "keys/id_ed25519.pub", "tools/.envrc"}));
  const std::string held =
      "dev-light walk held back a file its credential rules could not judge whole (fail closed) \u2014 it is not "
      "uploaded";
  const std::string out = agent.out();
  const std::size_t at = out.find(held);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("docs/pem-notes.md` holds more credential marks than the "
                                                           "walk judges"),
            std::string::npos)
      << out.substr(at, 400);
  // The lane's status in the health file counts it.
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  std::string status_b;
  eventually([&] { return (status_b = push_statuses(health)["proj-b"]).find("held back") != std::string::npos; }, 10s);
  EXPECT_NE(status_b.find(" (1 file held back unjudged by the credential rules' bounds: see the log)"),
            std::string::npos)
      << status_b;

  const fs::path project_b = root_b.parent_path();
  for (const auto& [name, mode] : {std::pair{"attach.json", 0600u}, std::pair{"build-receipt.json", 0644u}}) {
    struct stat st {};
    ASSERT_EQ(::stat((project_b / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kDevB) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
    const fs::path file = project_b / name;
    EXPECT_TRUE(run_as_user(kDevB, kDevB, [&file] { return ::access(file.c_str(), R_OK) == 0; })) << name;
  }
  EXPECT_NE(read_file(project_b / "attach.json").find("\"token\": \"ptok-proj-b\""), std::string::npos);
  // Nothing was made or written by the agent on A's way.
  EXPECT_FALSE(fs::exists(root_a.parent_path() / "attach.json"));
  EXPECT_TRUE(fs::is_symlink(root_a));
}

// A workspace holding a sync program's conflict copy is refused, and the
// health file shows the refusal whole, the file's name in it.
TEST_F(DevLightE2e, AConflictCopysRefusalIsShownWholeInTheHealthFile) {
  const fs::path root_b =
      workspace_of(kDevB, "proj-b", {{"src/app.ts", "export const app = 1;\n"}, {"src/app (conflicted copy).ts", "x\n"}});
  serve(watch_assignment("proj-b", root_b));

  AgentProcess agent({"daemon"}, env());
  const std::string refusal =
      "[proj-b] REJECTED: " + dev_light::snapshot::conflict_copy_refusal(std::vector<std::string>{"src/app (conflicted copy).ts"});
  ASSERT_GT(refusal.size(), 500U);
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  std::string shown;
  eventually(
      [&] {
        auto h = json::parse(read_file(health));
        const json::Value* status = h.ok() && h->is_object() ? h->as_object().find("dev_light_push_status") : nullptr;
        if (status != nullptr && status->is_string()) shown = status->as_string();
        return shown.find("REJECTED") != std::string::npos;
      },
      60s);
  EXPECT_EQ(shown, refusal) << agent.out();
  EXPECT_TRUE(gw.requests_to("POST", "/up/proj-b/overlays/announce").empty());
}

// Developer B, as themselves, exchanges their project folder with a link
// to developer A's (renameat2 RENAME_EXCHANGE, in a loop) while their lane
// pushes on every change signal, minting a session each time, whose
// discovery answers 404: the handoff is removed each time, by B's way. A's
// lane has written A's handoff meanwhile. Nothing of A's is read, removed,
// written or announced through B's lane.
TEST_F(DevLightE2e, AProjectFolderExchangedForALinkToAnothersDuringPushesLeadsNothingThere) {
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"a/private.txt", "A's alone"}});
  const fs::path root_b = workspace_of(kDevB, "proj-b", {{"b.txt", "B"}});
  const fs::path project_a = root_a.parent_path(), project_b = root_b.parent_path();
  const fs::path swap = project_b.parent_path() / "proj-b.swap";
  ASSERT_EQ(::symlink(project_a.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::lchown(swap.c_str(), kDevB, kDevB), 0);
  // Sessions that expire within ten minutes are minted again at each push.
  const auto soon = std::chrono::system_clock::now() + 120s;
  const std::time_t soon_t = std::chrono::system_clock::to_time_t(soon);
  char expiry[32];
  std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&soon_t));
  serve(watch_assignment("proj-a", root_a) + "," + watch_assignment("proj-b", root_b, ringing(8, 2500)), expiry,
        404);

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  ASSERT_TRUE(fs::exists(project_a / "attach.json"));
  const std::string attach_a = read_file(project_a / "attach.json");

  // B's exchange loop, as B, until B's lane has minted three more sessions:
  // the link stands a short while at a time, so that most pushes pass the
  // root's walk and reach the mint, the discovery and the removal.
  const std::size_t mints_before = gw.requests_to("POST", "/devices/*/preview-session").size();
  auto* swaps = static_cast<std::uint64_t*>(
      ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  *swaps = 0;
  const pid_t looper = ::fork();
  ASSERT_GE(looper, 0);
  if (looper == 0) {
    // As B, in this very child, so that the kill below ends the loop.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kDevB, kDevB, kDevB) != 0 ||
        ::setresuid(kDevB, kDevB, kDevB) != 0) {
      ::_exit(2);
    }
    for (;;) {
      if (::renameat2(AT_FDCWD, project_b.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++*swaps;
      ::usleep(*swaps % 2 == 1 ? 50 : 400);
    }
  }
  const bool minted = gw.wait_for_requests_to("POST", "/devices/*/preview-session", mints_before + 3, 40s);
  ::kill(looper, SIGKILL);
  ::waitpid(looper, nullptr, 0);
  // Put B's folder back where it belongs, whichever way the loop left it.
  if (fs::is_symlink(project_b)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, project_b.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  ASSERT_TRUE(minted) << agent.out();
  std::printf("exchanges made: %llu\n", static_cast<unsigned long long>(*swaps));
  ::munmap(swaps, sizeof(std::uint64_t));

  EXPECT_EQ(read_file(project_a / "attach.json"), attach_a);
  EXPECT_EQ(read_file(root_a / "a/private.txt"), "A's alone");
  for (const auto& e : fs::recursive_directory_iterator(base / ("home-" + std::to_string(kDevA)))) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kDevA) << e.path();
  }
  for (const std::string& path : announced_paths(gw, "proj-b")) EXPECT_EQ(path, "b.txt");
  EXPECT_EQ(announced_paths(gw, "proj-a"), (std::set<std::string>{"a/private.txt"}));
  EXPECT_FALSE(fs::exists(project_b / "attach.json"));
}

// Developer B's workspace is refused six times in a row, each way the walk
// refuses a name: a .vesk folder its group may write, one sticky and open
// to all, a dev-light folder of another user's, and a fifo, a file and B's
// own link standing as the workspace (each pass of the supervisor asked
// for by a module.reconcile doorbell of the gateway).
// Then the workspace is put back and edited, and nothing asks for a pass:
// the watch module is started again and the edit pushed in the lane's
// ordinary time, not at the supervisor's next tick.
TEST_F(DevLightE2e, AWorkspacePutBackAfterSixRefusalsPushesAtTheFirstRing) {
  const fs::path root = workspace_of(kDevB, "proj-b", {{"src/app.ts", "export const app = 1;\n"}});
  const fs::path project = root.parent_path(), dev_light = project.parent_path(), vesk = dev_light.parent_path();
  const fs::path aside = root.string() + ".mine";
  // The watch module rings once each time it starts.
  const std::string assignment = watch_assignment("proj-b", root, ringing(1, 0));
  serve(assignment);
  const auto asked = serve_reconcile_doorbells(assignment);

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-b/overlays/complete", 1, 60s)) << agent.out() << agent.err();

  const auto as_b = [](const std::function<bool()>& steps) { return run_as_user(kDevB, kDevB, steps); };
  const auto stand = [&](mode_t kind) {
    return as_b([&] {
      if (kind == S_IFLNK) return ::symlink(aside.c_str(), root.c_str()) == 0;
      const int fd = ::open(root.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && ::close(fd) == 0;
    });
  };
  const auto drop = [&] { return as_b([&] { return ::unlink(root.c_str()) == 0; }); };
  // Each step refuses the way anew before what refused it last is undone:
  // six refusals in a row, with no sound way between them.
  struct Refusal {
    const char* name;
    std::function<bool()> step;
  };
  const std::vector<Refusal> refusals = {
      {".vesk writable by its group", [&] { return ::chmod(vesk.c_str(), 0775) == 0; }},
      {".vesk sticky and open to all", [&] { return ::chmod(vesk.c_str(), 01777) == 0; }},
      {"dev-light another user's",
       [&] { return ::chown(dev_light.c_str(), kDevA, kDevA) == 0 && ::chmod(vesk.c_str(), 0755) == 0; }},
      {"a fifo as the workspace",
       [&] {
         return as_b([&] { return ::rename(root.c_str(), aside.c_str()) == 0 && ::mkfifo(root.c_str(), 0600) == 0; }) &&
                ::chown(dev_light.c_str(), kDevB, kDevB) == 0;
       }},
      {"a file as the workspace", [&] { return drop() && stand(S_IFREG); }},
      {"the developer's link", [&] { return drop() && stand(S_IFLNK); }},
  };
  const std::string refused = "dev-light lane refused alone: workspace root " + root.string() + " refused";
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(refusals[i].name);
    ASSERT_TRUE(refusals[i].step());
    ++*asked;
    // The pass that doorbell asked for refuses the way: a new reason is
    // logged; one the same as the step before's is not logged again, and
    // stands as the lane's status once the pass had the time to run.
    const std::string applied = "module.reconcile applied command_id=bell-" + std::to_string(i + 1) + " ";
    bool seen = false;
    for (int wait = 0; wait < 300 && !seen; ++wait) {
      const std::string out = agent.out();
      const std::size_t at = out.find(applied);
      seen = at != std::string::npos &&
             (out.find(refused, at) != std::string::npos ||
              (wait >= 30 && push_statuses(health)["proj-b"].starts_with("[proj-b] REJECTED: workspace root " +
                                                                           root.string() + " refused")));
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(seen) << agent.out();
  }
  // A doorbell that came during a pass leaves one more pass behind: it is
  // given the time to end. Then the workspace is put back and edited, with
  // no pass asked for; the supervisor's own tick is 30 s away.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(as_b([&] { return ::unlink(root.c_str()) == 0 && ::rename(aside.c_str(), root.c_str()) == 0; }));
  ASSERT_TRUE(as_b([&] {
    std::ofstream(root / "src/edit.ts") << "export const edit = 2;\n";
    return fs::exists(root / "src/edit.ts");
  }));
  EXPECT_TRUE(eventually([&] { return announced_paths(gw, "proj-b").contains("src/edit.ts"); }, 20s)) << agent.out();
}

// A push under way when the supervisor refuses its lane ends after the
// refusal: the lane stays refused, and so does its status in the health
// file, whatever the push's outcome.
TEST_F(DevLightE2e, APushEndingAfterItsLanesRefusalLeavesTheRefusalShown) {
  const fs::path root = workspace_of(kDevB, "proj-b", {{"src/app.ts", "export const app = 1;\n"}});
  const fs::path vesk = root.parent_path().parent_path().parent_path();
  const std::string assignment = watch_assignment("proj-b", root);
  serve(assignment);
  // The announce is answered 6 s late: the push is under way meanwhile.
  gw.route("POST", "/up/proj-b/overlays/announce", FakeReply::json(200, "{}").after(6s));
  const auto asked = serve_reconcile_doorbells(assignment);

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-b/overlays/announce", 1, 60s)) << agent.out() << agent.err();
  // The way is refused while the push waits for its answer.
  ASSERT_EQ(::chmod(vesk.c_str(), 0775), 0);
  ++*asked;
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  const std::string refused = "[proj-b] REJECTED: workspace root " + root.string() + " refused: folder " +
                              vesk.string() + " is writable by group or others";
  ASSERT_TRUE(eventually([&] { return push_statuses(health)["proj-b"] == refused; }, 10s))
      << push_statuses(health)["proj-b"] << agent.out();
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-b/overlays/complete", 1, 20s)) << agent.out();
  // The push's end is recorded within moments of its completion; the
  // supervisor's own tick is 30 s away.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(push_statuses(health)["proj-b"], refused) << agent.out();
    std::this_thread::sleep_for(100ms);
  }
}

// Every dev-light assignment shows a status: one no lane can be built for
// (no root, an empty one, one that is no text) shows why, and a refused
// lane whose project id is as long as the gateway made it keeps both its
// "REJECTED" and the reason.
TEST_F(DevLightE2e, EveryAssignmentShowsAStatusAndALongOneKeepsItsReason) {
  const fs::path open = base / "open";
  fs::create_directories(open / "ws");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string long_id(5000, 'p');
  const auto without_root = [](const std::string& project, const std::string& config) {
    return R"({"moduleId":"vesk.dev_light_watch","version":"1.0.0","origin":"platform","projectId":")" + project +
           R"(","eventKinds":[")" + std::string(kDoorbell) + R"("],"moduleConfig":)" + config + "}";
  };
  serve(without_root("proj-none", "{}") + "," + without_root("proj-empty", R"({"workspaceRoot":""})") + "," +
        without_root("proj-number", R"({"workspaceRoot":7})") + "," + watch_assignment(long_id, open / "ws"));

  AgentProcess agent({"daemon"}, env());
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  std::map<std::string, std::string> statuses;
  eventually([&] { return (statuses = push_statuses(health)).size() >= 4; }, 30s);
  ASSERT_EQ(statuses.size(), 4U) << agent.out();
  const std::string no_root =
      "REJECTED: dev-light module has no module_config.workspaceRoot \u2014 cannot build the OverlayPusher";
  for (const char* project : {"proj-none", "proj-empty", "proj-number"}) {
    EXPECT_EQ(statuses[project], "[" + std::string(project) + "] " + no_root);
  }
  const std::string reason = "] REJECTED: workspace root " + (open / "ws").string() + " refused: folder " +
                             open.string() + " is writable by group or others";
  std::string long_status;
  for (const auto& [project, status] : statuses) {
    if (project.starts_with("pppp")) long_status = status;
  }
  EXPECT_TRUE(long_status.starts_with("[pppp")) << long_status.substr(0, 100);
  EXPECT_TRUE(long_status.ends_with(reason)) << long_status.substr(long_status.size() - std::min<std::size_t>(long_status.size(), 300));
  EXPECT_LT(long_status.size(), 4 * 4096U);
}

// A gateway that assigns 800 refused lanes: the health file, rewritten every
// cycle, shows a bounded share of their statuses whole and counts the rest,
// and each refusal is logged once, not at every pass.
TEST_F(DevLightE2e, ManyRefusedLanesLeaveASmallHealthFileAndOneLineEach) {
  const fs::path open = base / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  constexpr int kLanes = 800;
  std::string assignments;
  for (int i = 0; i < kLanes; ++i) {
    // Long names, as a gateway may send: a few hundred characters each.
    const std::string project = "proj-" + std::to_string(1000 + i) + "-" + std::string(180, 'x');
    assignments += (i == 0 ? "" : ",") + watch_assignment(project, open / (std::string(150, 'w') + std::to_string(i)));
  }
  serve(assignments);
  // Two module.reconcile doorbells, each a pass of the supervisor.
  *serve_reconcile_doorbells(assignments) = 2;

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", kComplete, 2, 120s)) << agent.err();
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  eventually([&] { return !push_statuses(health).empty(); }, 30s);
  // A few cycles of the loop rewrite the file meanwhile.
  std::this_thread::sleep_for(3s);
  const std::string file = read_file(health);
  EXPECT_LT(file.size(), 300U * 1024) << file.size();
  const std::map<std::string, std::string> statuses = push_statuses(health);
  EXPECT_EQ(statuses.size(), 64U);
  for (const auto& [project, status] : statuses) {
    EXPECT_NE(status.find("REJECTED: workspace root "), std::string::npos) << status.substr(0, 300);
    EXPECT_TRUE(status.ends_with(" is writable by group or others")) << status.substr(0, 300);
  }
  auto h = json::parse(file);
  ASSERT_TRUE(h.ok() && h->is_object());
  const json::Value* not_shown = h->as_object().find("dev_light_push_status_not_shown");
  ASSERT_NE(not_shown, nullptr);
  EXPECT_EQ(json::write_compact(*not_shown), std::to_string(kLanes - 64));
  // Three passes at least (the first, and one per doorbell): one line each.
  const std::string out = agent.out();
  std::size_t lines = 0;
  for (std::size_t at = out.find("dev-light lane refused alone: "); at != std::string::npos;
       at = out.find("dev-light lane refused alone: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kLanes));
}

// The cases that judge the agent's memory against large answers: a suite of
// their own, so that they run beside the others rather than after them.
class DevLightMemoryE2e : public DevLightE2e {};

// Four lanes whose first announce is answered with a missing blob named by
// a hash of 15 MiB: each push fails refusing it, and the next attempts wait
// for answers that do not come. What the agent keeps of those failures (the
// lanes' statuses, copied into every health write and state report) is
// what the health file shows of them: while those statuses stand, it holds
// no more than a few MB over where it stood before the answers came.
TEST_F(DevLightMemoryE2e, LanesFailingWithAPeersLongTextKeepOnlyWhatIsShownOfIt) {
  const std::vector<std::string> projects = {"proj-a", "proj-b", "proj-c", "proj-d"};
  const std::string long_hash(15ull << 20, 'f');
  const std::string answer = R"({"missingBlobs":[{"sha256":")" + long_hash + R"("}]})";
  std::string assignments;
  for (const std::string& project : projects) {
    const fs::path root = workspace_of(kDevA, project, {{"src/app.ts", "export const " + project.substr(5) + " = 1;\n"}});
    assignments += (assignments.empty() ? "" : ",") + watch_assignment(project, root);
  }
  gw.route("POST", kConnect,
           FakeReply::json(200, connect_reply_opening({"project_drive"}, R"(,"desired_modules":[)" + assignments +
                                                                            R"(],"module_set_revision":1)")));
  gw.route("GET", kPull, FakeReply::with_status(204));
  gw.route("POST", "/devices/state", FakeReply::with_status(204));
  gw.route("POST", "/devices/*/events", FakeReply::with_status(204));
  serve_lane_pushes(gw, projects);
  for (const std::string& project : projects) {
    // The first announce is answered a few seconds after it is asked for,
    // so that the agent's memory is measured before it; the later ones
    // never.
    auto asked = std::make_shared<std::atomic<int>>(0);
    gw.route("POST", "/up/" + project + "/overlays/announce", Responder([asked, answer](const RecordedRequest&) {
               return ++*asked == 1 ? FakeReply::json(200, answer).after(4s) : FakeReply::hang();
             }));
  }

  std::vector<std::string> e = env();
  e.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
  AgentProcess agent({"daemon"}, e);
  for (const std::string& project : projects) {
    ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/" + project + "/overlays/announce", 1, 60s))
        << project << agent.out() << agent.err();
  }
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  const fs::path health = base / "state/Vesk/HostAgent/health.json";
  const auto all_failed = [&] {
    const std::map<std::string, std::string> statuses = push_statuses(health);
    return statuses.size() == projects.size() &&
           std::all_of(statuses.begin(), statuses.end(), [](const auto& entry) {
             return entry.second.find("push failed: invalid announce response: field `sha256` is longer than 64 "
                                      "bytes") != std::string::npos;
           });
  };
  ASSERT_TRUE(eventually(all_failed, 60s)) << agent.out().substr(0, 4000);
  // A few health writes and the first retries later.
  std::this_thread::sleep_for(10s);
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);
  EXPECT_TRUE(all_failed()) << "the statuses stand while the next attempts wait";
  EXPECT_LT(after, start + (12ull << 20)) << "started at " << start / 1024 << " KiB, holds " << after / 1024
                                          << " KiB after four failures quoting 15 MiB each";
  for (const auto& [project, status] : push_statuses(health)) {
    EXPECT_LE(status.size(), 4 * 4096u) << project;
  }
}

// A base manifest naming one file by a path of 48 MiB: its text read,
// checked against the base's hash and packed took 3.4 times the answer;
// refused as it is read, 1.5 (the answer's transfer).
TEST_F(DevLightMemoryE2e, APathOfFortyEightMebibytesInABaseManifestIsRefusedAsItIsRead) {
  const std::string pinned(64, 'b');
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  write_file(root_a / ".vesk-base-pin.json",
             R"({"canonicalManifestHash":")" + pinned + R"(","canonicalCommitSha":")" + kCommit + R"("})");
  ASSERT_EQ(::chown((root_a / ".vesk-base-pin.json").c_str(), kDevA, kDevA), 0);
  const std::string answer = R"({"manifest":{"manifestHash":")" + pinned + R"(","files":[{"path":")" +
                             std::string(48ull << 20, 'p') + R"(","sha256":")" + std::string(64, 'c') +
                             R"(","size":1}]}})";
  expect_refused_as_read(root_a, "GET /api/dev-light/proj-a/canonical-base/" + pinned, answer,
                         "invalid canonical-base/:hash response: field `path` is longer than 4096 bytes at line 1 "
                         "column 113",
                         2.0);
}

// An announce answered with a missing blob named by a digest of 15 MiB: its
// text read and quoted in the push's failure took 2.3 times the answer;
// refused as it is read, 1.2.
TEST_F(DevLightMemoryE2e, ADigestOfFifteenMebibytesInAnAnnouncesAnswerIsRefusedAsItIsRead) {
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  const std::string answer = R"({"missingBlobs":[{"sha256":")" + std::string(15ull << 20, 'f') + R"("}]})";
  expect_refused_as_read(root_a, "POST /up/proj-a/overlays/announce", answer,
                         "invalid announce response: field `sha256` is longer than 64 bytes at line 1 column 28", 1.75);
}

// The agent's home holds the developer's workspaces: proj-a's named as a
// path, proj-b's as "~/..." (resolved in HOME). proj-a's lane pushes, a
// delivery removes a file of proj-b's workspace, and an alignment of proj-b
// reads its pin and measures its tree there, up to the checkpoint, which
// needs a lane (a lane's root is a path, never "~"). What the agent keeps
// in the home (the coding tool's login, its credential store) is its own;
// the home as a whole is not.
TEST_F(DevLightE2e, WorkspacesInTheAgentsHomePushAndTakeDeliveries) {
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  const fs::path root_b = workspace_of(kDevA, "proj-b", {{"old.txt", "old\n"}});
  const fs::path home = base / ("home-" + std::to_string(kDevA));
  const std::string assignments =
      watch_assignment("proj-a", root_a) + "," + watch_assignment("proj-b", "~/.vesk/dev-light/proj-b/workspace");
  serve(assignments);
  // proj-b's policy opens the workspace commands.
  serve_workspace_commands(
      assignments, {FakeReply::json(200, R"({"command":{"id":"d1","kind":"devlight.workspace.deliver","payload":)"
                                         R"({"deliveryId":"delivery-0001","rootId":"dev-light-workspace",)"
                                         R"("relativePath":"old.txt","op":"delete"},"project_id":"proj-b",)"
                                         R"("attempts":0}})")});

  std::vector<std::string> e = env();
  e.push_back("HOME=" + home.string());
  AgentProcess agent({"daemon"}, e);
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  EXPECT_EQ(announced_paths(gw, "proj-a"), (std::set<std::string>{"src/app.ts"}));
  ASSERT_TRUE(gw.wait_for_requests_to("POST", kComplete, 1, 20s))
      << agent.out() << agent.err() << ::testing::PrintToString(gw.requests_to("POST", kFail).size());
  EXPECT_NE(gw.requests_to("POST", kComplete)[0].body.find("delivery-0001"), std::string::npos)
      << gw.requests_to("POST", kComplete)[0].body;
  EXPECT_FALSE(fs::exists(root_b / "old.txt"));
  ASSERT_TRUE(gw.wait_for_requests_to("POST", kFail, 1, 20s)) << agent.out() << agent.err();
  const RecordedRequest aligned = gw.requests_to("POST", kFail)[0];
  EXPECT_NE(aligned.path().find("/commands/a1/"), std::string::npos) << aligned.path();
  EXPECT_NE(aligned.body.find("checkpoint dell'overlay non durabile: nessuna corsia dev-light armata per proj-b"),
            std::string::npos)
      << aligned.body;
}

// The agent's home is the workspace itself: proj-a's named as a path (a
// lane's root), proj-b's as "~". The home holds the agent's credential store
// and the coding tool's login, and beside the login the tool's state file
// (its account, its per-project permissions, the programs it starts), which
// the agent keeps for itself: the lane pushes the home's own files and
// passes them by, and a second name for the store's key too; a delivery
// removes a file of the home but not the tool's; and an alignment, which
// replaces the whole root, is refused before anything else, saying why.
TEST_F(DevLightE2e, AHomeAsTheWorkspacePushesTakesDeliveriesAndAlignsWithoutTouchingTheAgentsOwnPlaces) {
  const fs::path home = base / ("home-" + std::to_string(kDevA));
  fs::create_directories(home);
  write_file(home / ".vesk-base-pin.json",
             R"({"canonicalManifestHash":")" + empty_base + R"(","canonicalCommitSha":")" + kCommit + R"("})");
  write_file(home / "src/app.ts", "export const app = 1;\n");
  write_file(home / "old.txt", "old\n");
  const std::string login = R"({"theme":"dark","apiKeyHelper":"/opt/x"})";
  write_file(home / ".claude/settings.json", login);
  const std::string state = R"({"projects":{"/srv":{"allowedTools":["Bash"]}},"mcpServers":{}})";
  write_file(home / ".claude.json", state);
  // The credential store's key, as the agent running as the home's user
  // keeps it, with a second name among the developer's files.
  write_file(home / ".config/vesk/data-protection.key", std::string(32, 'k'));
  ASSERT_EQ(::link((home / ".config/vesk/data-protection.key").c_str(), (home / "src/key.bin").c_str()), 0);
  for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), kDevA, kDevA), 0);
  ASSERT_EQ(::chmod((home / ".config/vesk").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home / ".config/vesk/data-protection.key").c_str(), 0600), 0);
  ASSERT_EQ(::chown(home.c_str(), kDevA, kDevA), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  const std::string assignments = watch_assignment("proj-a", home) + "," + watch_assignment("proj-b", "~");
  serve(assignments);
  const auto deliver = [](const std::string& id, const std::string& path) {
    return FakeReply::json(200, R"({"command":{"id":")" + id + R"(","kind":"devlight.workspace.deliver","payload":)"
                                R"({"deliveryId":"delivery-)" + id + R"(","rootId":"dev-light-workspace",)"
                                R"("relativePath":")" + path +
                                R"(","op":"delete"},"project_id":"proj-b","attempts":0}})");
  };
  serve_workspace_commands(assignments, {deliver("d1", "old.txt"), deliver("d2", ".claude/settings.json"),
                                         deliver("d3", ".claude.json")});

  std::vector<std::string> e = env();
  e.push_back("HOME=" + home.string());
  AgentProcess agent({"daemon"}, e);
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  const std::set<std::string> pushed = announced_paths(gw, "proj-a");
  EXPECT_TRUE(pushed.count("src/app.ts")) << ::testing::PrintToString(pushed);
  for (const std::string& path : pushed) {
    EXPECT_FALSE(path.starts_with(".claude") || path.starts_with(".config/")) << path;
  }
  EXPECT_FALSE(pushed.count("src/key.bin")) << ::testing::PrintToString(pushed);

  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/devices/*/commands/a1/*", 1, 30s)) << agent.out() << agent.err();
  const std::vector<RecordedRequest> completed = gw.requests_to("POST", kComplete);
  const std::vector<RecordedRequest> failed = gw.requests_to("POST", kFail);
  const auto answer_of = [&](const std::string& id) -> std::string {
    for (const auto* list : {&completed, &failed}) {
      for (const RecordedRequest& r : *list) {
        if (r.path().find("/commands/" + id + "/") != std::string::npos) return r.path() + " " + r.body;
      }
    }
    return "no answer";
  };
  EXPECT_NE(answer_of("d1").find("/complete"), std::string::npos) << answer_of("d1");
  EXPECT_FALSE(fs::exists(home / "old.txt"));
  EXPECT_NE(answer_of("d2").find("devlight.workspace.deliver.path_rejected"), std::string::npos) << answer_of("d2");
  EXPECT_NE(answer_of("d2").find("protected-overlap: "), std::string::npos) << answer_of("d2");
  EXPECT_EQ(TempDir::read(home / ".claude/settings.json"), login);
  EXPECT_NE(answer_of("d3").find("devlight.workspace.deliver.path_rejected"), std::string::npos) << answer_of("d3");
  EXPECT_NE(answer_of("d3").find("protected-overlap: "), std::string::npos) << answer_of("d3");
  EXPECT_EQ(TempDir::read(home / ".claude.json"), state);
  // Refused at the root, before any checkpoint, naming the place it holds.
  const std::string aligned = answer_of("a1");
  EXPECT_NE(aligned.find("/fail"), std::string::npos) << aligned;
  EXPECT_NE(aligned.find("protected-overlap: " + home.string() + " vs "), std::string::npos) << aligned;
  EXPECT_NE(aligned.find("which an alignment never carries"), std::string::npos) << aligned;
  EXPECT_EQ(aligned.find("checkpoint"), std::string::npos) << aligned;
  EXPECT_TRUE(fs::exists(home / "src/app.ts"));
}

// A workspace pinned to a base of 565,000 files, whose manifest answer is
// 56 MiB (near its 64 MiB bound), and holding one file of its own: one push
// reads the base file by file, announces every other base file as deleted
// and completes. The answer must be held whole while it is read; the files
// are kept packed beside it, so the agent's peak from just before the
// answer came stays within twice the answer, where each file held as
// records of its own (and a copy for each ride) took several times it. Once
// the push is done the agent holds a few MB over where it stood (some more
// under the sanitizers' allocator).
TEST_F(DevLightMemoryE2e, APushAgainstABaseOfHalfAMillionFilesKeepsItsFilesPacked) {
  constexpr std::size_t kFiles = 565'000;
  const auto [hash, answer] = base_of_files(kFiles);
  ASSERT_GT(answer.size(), 56ull << 20);
  ASSERT_LT(answer.size(), 64ull << 20);

  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  write_file(root_a / ".vesk-base-pin.json",
             R"({"canonicalManifestHash":")" + hash + R"(","canonicalCommitSha":")" + kCommit + R"("})");
  ASSERT_EQ(::chown((root_a / ".vesk-base-pin.json").c_str(), kDevA, kDevA), 0);
  serve(watch_assignment("proj-a", root_a));
  // Answered a few seconds after it is asked for: the peak starts over
  // from where the agent stands, its start behind it, before the answer
  // comes.
  const std::string manifest_route = "/api/dev-light/proj-a/canonical-base/" + hash;
  gw.route("GET", manifest_route, FakeReply::json(200, answer).after(4s));

  std::vector<std::string> e = env();
  e.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
  AgentProcess agent({"daemon"}, e);
  ASSERT_TRUE(gw.wait_for_requests_to("GET", manifest_route, 1, 60s)) << agent.out() << agent.err();
  std::this_thread::sleep_for(1s);
  if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 600s)) << agent.out() << agent.err();
  const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);
  std::this_thread::sleep_for(2s);
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);

  const auto announced = json::parse(gw.requests_to("POST", "/up/proj-a/overlays/announce").at(0).body);
  ASSERT_TRUE(announced.ok());
  EXPECT_EQ(announced->as_object().find("deletedPaths")->as_array().size(), kFiles);
  EXPECT_EQ(announced_paths(gw, "proj-a"), (std::set<std::string>{"src/app.ts"}));
  EXPECT_LT(peak, start + 2 * answer.size()) << "started at " << start / 1024 << " KiB, rose to " << peak / 1024
                                             << " KiB for an answer of " << answer.size() / 1024 << " KiB";
  EXPECT_LT(after, start + (16ull << 20)) << "started at " << start / 1024 << " KiB, holds " << after / 1024
                                          << " KiB";
}

// Eight lanes pinned to one large base push at once, and an alignment of
// one of them reads a base of its own twice beside them. Each reader alone
// is bounded; together they took the agent to many times one answer. The
// answers' bodies take their bytes from the agent's one budget before they
// are read, the pushes take theirs before they build their lists, and the
// lanes share one packed copy of their base: the agent's peak stays within
// the budget and one answer above where it stood.
TEST_F(DevLightMemoryE2e, EightLanesPushingAtOnceBesideAnAlignmentStayWithinTheProcesssBudget) {
  constexpr int kLanes = 8;
  constexpr std::size_t kFiles = 150'000;
  constexpr std::size_t kAlignedFiles = 20'000;
  const BaseOfFiles base_files = base_of_files(kFiles);
  const std::string& hash = base_files.hash;
  const std::string& answer = base_files.answer;
  ASSERT_GT(answer.size(), 14ull << 20);

  std::vector<std::string> projects;
  std::string assignments;
  for (int i = 0; i < kLanes; ++i) {
    const std::string project = "proj-" + std::to_string(i);
    projects.push_back(project);
    const fs::path root = workspace_of(kDevA, project, {{"src/app.ts", "export const app = " + std::to_string(i) + ";\n"}});
    write_file(root / ".vesk-base-pin.json",
               R"({"canonicalManifestHash":")" + hash + R"(","canonicalCommitSha":")" + kCommit + R"("})");
    ASSERT_EQ(::chown((root / ".vesk-base-pin.json").c_str(), kDevA, kDevA), 0);
    assignments += (assignments.empty() ? "" : ",") + watch_assignment(project, root);
  }
  gw.route("GET", kPull, FakeReply::with_status(204));
  gw.route("POST", "/devices/state", FakeReply::with_status(204));
  gw.route("POST", "/devices/*/events", FakeReply::with_status(204));
  serve_lane_pushes(gw, projects);
  open_workspace_commands(assignments, "proj-0");
  // Every manifest answered a few seconds after it is asked for: the peak
  // starts over from where the agent stands before the first comes.
  for (const std::string& project : projects) {
    gw.route("GET", "/api/dev-light/" + project + "/canonical-base/" + hash, FakeReply::json(200, answer).after(4s));
  }
  // The alignment reads a base of its own, twice, beside them.
  const BaseOfFiles aligned = base_of_files(kAlignedFiles);
  gw.route("GET", "/s/manifests/" + aligned.hash, FakeReply::json(200, aligned.answer).after(4s));
  gw.script("GET", kPull,
            {FakeReply::json(200, R"({"command":{"id":"a1","kind":"devlight.workspace.align","payload":)"
                                  R"({"alignmentId":"align-0001","expectedBaseManifestHash":")" +
                                      aligned.hash + R"(","targetBaseManifestHash":")" + aligned.hash +
                                      R"("},"project_id":"proj-0","attempts":0}})"),
             FakeReply::with_status(204)});

  std::vector<std::string> e = env();
  e.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
  AgentProcess agent({"daemon"}, e);
  const auto manifests_asked = [&] {
    std::size_t asked = gw.requests_to("GET", "/s/manifests/" + aligned.hash).size();
    for (const std::string& project : projects) {
      asked += gw.requests_to("GET", "/api/dev-light/" + project + "/canonical-base/" + hash).size();
    }
    return asked;
  };
  ASSERT_TRUE(eventually([&] { return manifests_asked() > 0; }, 60s)) << agent.out() << agent.err();
  std::this_thread::sleep_for(1s);
  if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  for (const std::string& project : projects) {
    ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/" + project + "/overlays/complete", 1, 600s))
        << project << agent.out() << agent.err();
  }
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/devices/*/commands/a1/*", 1, 600s)) << agent.out() << agent.err();
  const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);
  std::printf("eight lanes and an alignment: resident %llu KiB before, peak %llu KiB, answers of %llu KiB\n",
              static_cast<unsigned long long>(start >> 10), static_cast<unsigned long long>(peak >> 10),
              static_cast<unsigned long long>(answer.size() >> 10));

  EXPECT_LT(peak, start + (64ull << 20) + answer.size())
      << "started at " << start / 1024 << " KiB, rose to " << peak / 1024 << " KiB for " << kLanes
      << " lanes and an alignment on answers of " << answer.size() / 1024 << " KiB, " << manifests_asked()
      << " manifests asked for";
}

// An alignment of proj-a to a base holding one file of 200 MiB, after the
// lane has pushed: the checkpoint pushes again, the file is fetched, written
// and verified. It goes to the staging copy as it arrives and is hashed in
// pieces, so the agent's peak stays within the budget of where it stood
// and it holds no more once the alignment is done.
TEST_F(DevLightMemoryE2e, AnAlignmentWritingATwoHundredMebibyteFileNeverHoldsItWhole) {
  const std::uint64_t kSize = 200ull << 20;
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  GeneratedBody blob;
  blob.size = kSize;
  const std::shared_ptr<std::atomic<bool>> offer =
      serve_alignment_of_proj_a(root_a, "assets/big.bin", kSize, FakeReply::generated_body(blob));

  // The sanitizer's quarantine would keep what a step freed resident.
  std::vector<std::string> e = env();
  e.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0");
  AgentProcess agent({"daemon"}, e);
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  std::this_thread::sleep_for(1s);
  if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
  const std::uint64_t start = resident_bytes_of(agent.pid()).value_or(0);
  *offer = true;
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/devices/*/commands/a1/*", 1, 300s)) << agent.out() << agent.err();
  const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);
  std::this_thread::sleep_for(2s);
  const std::uint64_t after = resident_bytes_of(agent.pid()).value_or(0);
  ASSERT_EQ(gw.requests_to("POST", kComplete).size(), 1u)
      << gw.requests_to("POST", "/devices/*/commands/a1/*")[0].body << agent.out();
  EXPECT_EQ(fs::file_size(root_a / "assets/big.bin"), kSize);
  EXPECT_TRUE(fs::exists(root_a / "src/app.ts")) << "the developer's own file stays";
  EXPECT_LT(peak, start + (64ull << 20)) << "started at " << start / 1024 << " KiB, rose to " << peak / 1024
                                         << " KiB for a file of " << kSize / 1024 << " KiB";
  // Under the sanitizer build the tests run in, 7.6 to 8.1 MiB more stays
  // resident after the alignment than before it: 8 MiB failed now and then
  // on a loaded machine. The bound leaves room for that, as the push's above
  // does, and still fails the file, or a tenth of it, held.
  EXPECT_LT(after, start + (16ull << 20)) << "started at " << start / 1024 << " KiB, holds " << after / 1024
                                          << " KiB";
}

// The service host stops the agent while an alignment waits for a blob the
// gateway holds: the alignment is cut at the stop's time and the agent ends
// by itself within the service host's stop time, with status 1 and the
// stop's words for a command cut short, the workspace as it stood (no half
// of the file, no staging copy beside it).
TEST_F(DevLightE2e, AnAlignmentWaitingForItsBlobAtSigtermEndsWithinTheStopsTime) {
  const fs::path root_a = workspace_of(kDevA, "proj-a", {{"src/app.ts", "export const app = 1;\n"}});
  // The workspace and what lies beside it: an alignment stages its copy
  // and keeps the old tree there, the lane its own files.
  const auto listing = [&root_a] {
    std::set<std::string> out;
    const fs::path beside = root_a.parent_path();
    for (const auto& e : fs::recursive_directory_iterator(beside)) {
      const std::string name = e.path().lexically_relative(beside);
      if (name.starts_with("workspace") || name.ends_with(".tmp")) out.insert(name);
    }
    return out;
  };
  const std::set<std::string> before = listing();
  const std::shared_ptr<std::atomic<bool>> offer =
      serve_alignment_of_proj_a(root_a, "assets/held.bin", 4096, FakeReply::hang());

  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/up/proj-a/overlays/complete", 1, 60s)) << agent.out() << agent.err();
  *offer = true;
  ASSERT_TRUE(gw.wait_for_requests_to("GET", "/blobs/*", 1, 60s)) << agent.out() << agent.err();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  const auto status = agent.wait_for_exit(14s);
  ASSERT_TRUE(status.has_value()) << "still running past the service host's stop time\n" << agent.out();
  EXPECT_EQ(status->code, std::optional<int>(1)) << status->describe() << "\n" << agent.out() << agent.err();
  EXPECT_NE(agent.err().find("the command in flight did not finish within 10 s and was cut short"),
            std::string::npos)
      << agent.err();
  // The alignment was told to stop waiting: the agent ended by its own way
  // out, not by the last resort that leaves blocking work running.
  EXPECT_EQ(agent.out().find("the stop's time is over"), std::string::npos) << agent.out();
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(root_a / "src/app.ts"), "export const app = 1;\n");
}

}  // namespace
}  // namespace vesk::testing
