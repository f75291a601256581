// A dev-light alignment of a large manifest on the agent program, run as a
// child against the gateway double, which answers both base manifests with
// the same manifest of about --mib MiB (56 by default, near the manifests'
// 64 MiB bound). Two runs, each on a fresh agent:
//   read: the target named is another base, so the agent refuses the
//     alignment once it has read both manifests: what the reads cost;
//   align: from the manifest's base to itself, through the reads, the
//     measure of the workspace and the plan, up to the checkpoint (the
//     project has no armed lane, so it ends there): what the alignment costs.
// Each prints the agent's resident memory before the command, its peak
// while the command ran (VmHWM, its mark started over before the command)
// and what it still holds once the command was reported, beside what the
// alignment keeps of the manifests (the texts of every file's path and
// digest and its size, both manifests) and the goal: a peak growth within
// a small multiple of that. A missed goal never fails the run.
//
//   vesk_bench_devlight_align [--mib 56] [--agent PATH]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"
#include "platform/process/process.h"
#include "tests/fake-gateway/alignment_routes.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/process_cost.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::testing::AlignmentRoutes;
using vesk::testing::FakeGateway;
using vesk::testing::FakeReply;

// A peak growth of at most this many times what the alignment keeps.
constexpr double kGoalTimesKept = 4;
// A manifest entry's length in the gateway double's answer, about.
constexpr std::uint64_t kEntryBytes = 128;
constexpr const char* kProject = "bench";
constexpr const char* kPull = "/devices/*/commands/next";

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string connect_reply(const fs::path& root) {
  const std::string open = R"({"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0})";
  return std::string(R"({"session_id":"s1","capability_token":"cap-1","project_id":")") + kProject +
         R"(","policy_status_by_project":{")" + kProject + R"(":"ok"},"policy_by_project":{")" + kProject +
         R"(":{"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1","capabilities":{"devlight_workspace":)" +
         open + R"(}}},"desired_modules":[)" + AlignmentRoutes::watch_assignment(kProject, root) +
         R"(],"module_set_revision":1})";
}

struct RunFigures {
  std::uint64_t before = 0;
  std::uint64_t peak = 0;
  std::uint64_t after = 0;
  double seconds = 0;
  std::string report;
};

// One agent, one alignment command (refused after the reads when
// `refused_after_reads`); empty when the agent could not be run.
std::optional<RunFigures> run(const std::string& agent_program, const fs::path& dir, FakeGateway& gateway,
                              const AlignmentRoutes& align, bool refused_after_reads) {
  std::error_code error;
  fs::remove_all(dir, error);
  const fs::path root = dir / "ws";
  fs::create_directories(root);
  std::ofstream(root / ".vesk-base-pin.json") << align.pin_file();
  gateway.route("POST", "/devices/connect", FakeReply::json(200, connect_reply(root)));
  gateway.route("GET", kPull, FakeReply::with_status(204));
  gateway.clear_requests();

  vesk::platform::process::SpawnOptions options(vesk::platform::process::StartKind::Attended);
  options.program = agent_program;
  options.args = {"daemon"};
  options.env = std::vector<std::string>{"ProgramData=" + (dir / "state").string(),
                                         "DEVICE_ID=dev-bench",
                                         "DEVICE_REGISTER_TOKEN=boot-bench",
                                         "DROVANE_GATEWAY_URL=" + gateway.base_url(),
                                         "POLL_INTERVAL_MS=100",
                                         "MAX_IDLE_INTERVAL_MS=200",
                                         "PRINTER_MODE=artifact",
                                         "PRINTER_DEVICE_PATH=" + (dir / "out").string(),
                                         "VESK_DOCTOR_DISABLED=1",
                                         "NO_COLOR=1",
                                         "PATH=/usr/bin:/bin"};
  options.stdout_mode = vesk::platform::process::Stdio::Null;
  options.stderr_mode = vesk::platform::process::Stdio::Null;
  auto agent = vesk::platform::process::spawn(options);
  if (!agent.ok()) {
    std::fprintf(stderr, "cannot start the agent: %s\n", agent.error().message().c_str());
    return std::nullopt;
  }
  const pid_t pid = agent->pid();
  const auto end = [&] {
    ::kill(pid, SIGKILL);
    (void)agent->wait();
  };
  // Settled: connected and pulling.
  if (!gateway.wait_for_requests_to("GET", kPull, 3, 60s) || !vesk::testing::restart_peak_resident_of(pid)) {
    std::fprintf(stderr, "the agent did not settle, or its peak cannot be started over\n");
    end();
    return std::nullopt;
  }
  RunFigures f;
  f.before = vesk::testing::resident_bytes_of(pid).value_or(0);
  const std::string id = refused_after_reads ? "align-read" : "align-plan";
  const auto asked = std::chrono::steady_clock::now();
  gateway.script("GET", kPull,
                 {FakeReply::json(200, align.pulled(id, kProject, refused_after_reads ? std::string(64, 'e') : "")),
                  FakeReply::with_status(204)});
  const std::string reported = "/devices/*/commands/" + id + "/*";
  if (!gateway.wait_for_requests_to("POST", reported, 1, 600s)) {
    std::fprintf(stderr, "the alignment was not reported within 10 minutes\n");
    end();
    return std::nullopt;
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  f.peak = vesk::testing::peak_resident_bytes_of(pid).value_or(0);
  f.after = vesk::testing::resident_bytes_of(pid).value_or(0);
  f.report = gateway.requests_to("POST", reported)[0].body.substr(0, 160);
  end();
  fs::remove_all(dir, error);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint64_t manifest_mib = 56;
  std::string agent_program = VESK_AGENT_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      agent_program = argv[i + 1];
      continue;
    }
    const auto value = vesk::bench::number(argv[i + 1]);
    if (!value || *value == 0 || flag != "--mib") {
      std::fprintf(stderr, "usage: vesk_bench_devlight_align [--mib N] [--agent PATH]\n");
      return 2;
    }
    manifest_mib = *value;
  }

  FakeGateway gateway;
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  gateway.route("POST", "/devices/*/commands/*/complete", FakeReply::with_status(200));
  gateway.route("POST", "/devices/*/commands/*/fail", FakeReply::with_status(200));
  const AlignmentRoutes align(gateway, manifest_mib * 1024 * 1024 / kEntryBytes);
  const std::uint64_t kept = 2 * align.kept_bytes();
  const fs::path dir = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       ("vesk-bench-align-" + std::to_string(::getpid()));

  std::printf("dev-light alignment: a manifest of %.1f MiB (%llu files) as both bases; kept of both: %.1f MiB\n",
              mib(align.manifest_bytes()), static_cast<unsigned long long>(manifest_mib * 1024 * 1024 / kEntryBytes),
              mib(kept));
  bool ran = true;
  for (const bool refused_after_reads : {true, false}) {
    const std::optional<RunFigures> f = run(agent_program, dir, gateway, align, refused_after_reads);
    if (!f) {
      ran = false;
      continue;
    }
    const std::uint64_t growth = f->peak > f->before ? f->peak - f->before : 0;
    const double times = static_cast<double>(growth) / static_cast<double>(kept);
    std::printf("  %s: %.1f s; resident %.1f MiB before, peak %.1f MiB (growth %.1f MiB = %.2fx kept, goal <= %.0fx: "
                "%s), %.1f MiB after\n",
                refused_after_reads ? "both manifests read (target refused)" : "aligned up to the checkpoint",
                f->seconds, mib(f->before), mib(f->peak), mib(growth), times, kGoalTimesKept,
                times <= kGoalTimesKept ? "met" : "MISSED", mib(f->after));
    std::printf("    reported: %s\n", f->report.c_str());
  }
  return ran ? 0 : 1;
}
