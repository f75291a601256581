// Delivery speed: one file downloaded by file.deliver (redeemed, streamed,
// hashed, written, flushed, published, recorded) against the same file
// downloaded by `curl -o`, both from the same local server, into the same
// folder (tmpfs by default). Prints throughput and peak resident memory
// beside their goals; a slow figure never fails the run.
//
//   vesk_bench_deliver [--dir /dev/shm] [--sizes 64,256,1024] [--runs 3] [--curl curl]
//
// Sizes are in MiB. Each size is run `--runs` times alternately with curl;
// the best time of each counts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/subscriber.h"
#include "base/runtime/runtime.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "bench/args.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/records/desired_module.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "host-agent/file-deliver/handler.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "platform/fs/held_folder.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/fake-gateway/resident_peak.h"

// Times the same generated bodies through two downloaders, a spawned curl process and an
// in-process delivery handler, and prints a table row per size. The command line becomes an
// Options, which run() uses to make a temporary work folder, set up a local server with one route
// per size, and build a Deliverer that holds the handler and its runtime. For each size the two
// sides take turns, and their files are removed between turns. The server's routes and the
// Deliverer must exist before the first measurement, and the work folder is deleted after both are
// gone.
extern char** environ;

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kThroughputGoal = 0.9;  // file.deliver against curl -o
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Options {
  fs::path dir = "/dev/shm";
  std::vector<std::uint64_t> sizes_mib = {64, 256, 1024};
  int runs = 3;
  std::string curl = "curl";
};

// Also ends the run when the setup fails, for instance when the work folder can't be made. It
// doesn't return, so callers need no error path after it.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_deliver: %s\n", why);
  std::fprintf(stderr, "usage: vesk_bench_deliver [--dir DIR] [--sizes MiB,MiB,...] [--runs N] [--curl PATH]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options come in pairs, so a last argument without a value is refused before its name is
    // looked at.
    if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--curl") {
      o.curl = value;
    } else if (arg == "--runs") {
      const auto n = number(value);
      if (!n || *n == 0 || *n > 100) usage("--runs takes 1 to 100");
      o.runs = static_cast<int>(*n);
    } else if (arg == "--sizes") {
      // A given list replaces the default sizes instead of adding to them.
      o.sizes_mib.clear();
      std::size_t start = 0;
      // The <= lets an empty last piece through to number(), which refuses it: "64," fails rather
      // than passing as 64 alone. For "64,256" the comma is at 2, so the next piece starts at 3
      // and, with no further comma, ends the loop.
      while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const auto n = number(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!n || *n == 0 || *n > 5120) usage("--sizes takes MiB counts from 1 to 5120, separated by commas");
        o.sizes_mib.push_back(*n);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  return o;
}

// A folder that can't be queried counts as not tmpfs, which makes run() include the flush in
// curl's time.
bool on_tmpfs(const fs::path& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `curl -s -o file url`; on a disk the time includes flushing the file, as
// the delivery always does. Nothing on failure.
std::optional<double> run_curl(const Options& o, const std::string& url, const fs::path& file, bool flush) {
  // -f makes curl exit with an error on an HTTP failure; without it a saved error page would count
  // as a fast download.
  std::vector<std::string> args = {o.curl, "-s", "-f", "-o", file.string(), url};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay alive and unchanged until the
  // spawn. The list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so curl's figure includes starting its process.
  const auto start = Clock::now();
  pid_t pid = 0;
  // curl gets nothing of the bench but its streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int spawned = ::posix_spawnp(&pid, o.curl.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number rather than setting errno, so the result itself is
  // tested.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait while curl is still running; only then is the wait tried
  // again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (flush) {
    // A fresh descriptor will do: fsync flushes the file's data whichever process wrote it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) return std::nullopt;
    ::close(fd);
  }
  return seconds_since(start);
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The delivery side: the handler with everything the daemon would give it.
class Deliverer {
 public:
  Deliverer(const fs::path& root, const std::string& kernel_url) : root_(root) {
    runtime_ = std::move(runtime::Runtime::create({.workers = 2, .blocking_threads = 4})).value();
    records::DesiredModule assignment;
    assignment.module_id = "vesk.file-deliver";
    assignment.project_id = "bench";
    json::Writer w;
    w.begin_object();
    w.key("roots");
    w.begin_array();
    w.begin_object();
    // The id "bench" is what each delivery's payload names as its rootId, and "deliver" is the
    // permission granted on it. Changing the id here means changing it in deliver() too.
    w.key("rootId");
    w.string("bench");
    w.key("path");
    w.string(root.string());
    w.key("permissions");
    w.begin_array();
    w.string("deliver");
    w.end_array();
    w.end_object();
    w.end_array();
    w.end_object();
    assignment.module_config = *json::parse(w.text());
    session::DevicePolicyState set;
    set.admitted_modules.push_back(std::move(assignment));
    session_ = session::make_gateway_session("bench-device");
    auto with_token = [](session::GatewaySession& s) { s.capability_token = "bench-capability"; };
    // The token is set and the update finished before the handler is made, so the first delivery
    // already finds it in the session.
    runtime_->block_on(session_->update(with_token));

    file_deliver::DeliverContext context;
    context.kernel_base_url = kernel_url;
    // Provenance goes under the root's parent, beside the delivered files and inside the work
    // folder that is removed at the end.
    auto held = platform::fs::HeldFolder::open_by_name(root.parent_path());
    if (!held.ok()) usage("cannot open the folder of the root");
    context.provenance_dir = held->below("provenance");
    context.policy_state = std::make_shared<session::SharedDevicePolicyState>(std::move(set));
    context.session = session_;
    // The handler is given a pointer into runtime_, so the runtime must outlive it.
    context.blocking = &runtime_->blocking_pool();
    context.sleeper = &runtime::real_sleeper();
    handler_ = std::move(file_deliver::FileDeliverHandler::create(std::move(context))).value();
  }

  // One delivery of `size` bytes whose digest is `sha256`; the time, or the
  // failure's text.
  std::pair<std::optional<double>, std::string> deliver(std::uint64_t size, const std::string& sha256, int run) {
    // Clears the target so that the delivery starts without a file of that name; an absent file is
    // no error here.
    fs::remove(root_ / name(size));
    const std::int64_t now = unix_ms();
    command::DeviceCommand c;
    // The id carries the size and the run, as in "bench-67108864-0", so no two commands of one
    // sweep over distinct sizes share it.
    c.id = "bench-" + std::to_string(size) + "-" + std::to_string(run);
    c.kind = command::DeviceCommandKind::FileDeliver;
    c.project_id = "bench";
    c.payload = *json::parse(R"({"deliveryId":"bench-delivery-)" + std::to_string(run) +
                             R"(","downloadSessionToken":"bench-download-session-token-0123456789",)"
                             R"("rootId":"bench","relativePath":")" + name(size) + R"(","sha256":")" + sha256 +
                             R"(","sizeBytes":)" + std::to_string(size) + "}");
    // Project, device, generation and epoch agree with the session and with the current authority
    // set below. The lease ends 900000 ms, or 15 minutes, after it was issued.
    c.authority_lease = *json::parse(
        R"({"leaseKind":"deliver-command","projectId":"bench","drovaneRef":"bench-ref","deviceId":"bench-device",)"
        R"("generation":1,"authorityEpoch":0,"materializationId":null,"issuedAtMs":)" + std::to_string(now) +
        R"(,"notAfterMs":)" + std::to_string(now + 900000) + "}");
    c.current_authority = *json::parse(R"({"currentEpoch":0,"currentGeneration":1,"servedAtMs":)" +
                                       std::to_string(now) + "}");
    const handlers::Dispatch dispatch{handlers::TimeAnchor{unix_ms(), std::chrono::steady_clock::now()}, {}};
    // Building the command is left out of the time; only the handler's work is measured.
    const auto start = Clock::now();
    handlers::HandlerOutput out = runtime_->block_on(handler_->handle(c, dispatch));
    const double took = seconds_since(start);
    if (std::holds_alternative<handlers::Completed>(out)) return {took, {}};
    if (const auto* r = std::get_if<handlers::Rejected>(&out)) return {std::nullopt, r->message};
    return {std::nullopt, "refused"};
  }

  static std::string name(std::uint64_t size) { return "deliver-" + std::to_string(size) + ".bin"; }

 private:
  fs::path root_;
  // Members are destroyed in reverse order, so handler_ goes before the runtime whose blocking
  // pool it was given. Keep runtime_ declared ahead of it.
  std::unique_ptr<runtime::Runtime> runtime_;
  session::GatewaySessionHandle session_;
  std::unique_ptr<file_deliver::FileDeliverHandler> handler_;
};

// 64 MiB in 0.05 s prints as "1280 MiB/s". A missing or non-positive time prints as "failed",
// which also avoids a division by zero.
std::string mib_per_s(std::uint64_t bytes, std::optional<double> seconds) {
  if (!seconds || *seconds <= 0) return "failed";
  char out[32];
  std::snprintf(out, sizeof out, "%.0f MiB/s", static_cast<double>(bytes) / kMiB / *seconds);
  return out;
}

int run(const Options& o) {
  // The delivery's own info lines would interleave with the table; its
  // warnings (a refused delivery) still show.
  log::SubscriberOptions quiet;
  quiet.filter = *log::Filter::parse("warn");
  quiet.color = false;
  (void)log::install(quiet);
  if (!fs::is_directory(o.dir)) usage(("not a folder: " + o.dir.string()).c_str());
  const bool tmpfs = on_tmpfs(o.dir);
  char tmpl[] = "vesk-bench-XXXXXX";
  const fs::path work = o.dir / tmpl;
  std::string work_text = work.string();
  // mkdtemp replaces the X's inside work_text, so the real folder name is known only afterwards
  // and base is built from that string, not from work.
  if (::mkdtemp(work_text.data()) == nullptr) usage(("cannot make a folder in " + o.dir.string()).c_str());
  const fs::path base(work_text);
  fs::create_directory(base / "root");
  // Declared ahead of the server and the Deliverer, so it is destroyed after them and the folder
  // goes last. The error code keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{base};

  testing::FakeGateway server;
  server.route("POST", testing::redeem_path("bench"),
               testing::Responder([&server](const testing::RecordedRequest& r) {
                 testing::RedeemReply reply = testing::RedeemReply::answering(r, "");
                 // Points the handler at the GET route registered below for that many bytes; the
                 // two paths must be built alike.
                 reply.presigned_get_url = server.base_url() + "/bench/" + std::to_string(reply.size_bytes);
                 return testing::FakeReply::json(200, reply.json());
               }));
  for (std::uint64_t mib : o.sizes_mib) {
    testing::GeneratedBody body;
    body.size = mib * kMiB;
    body.piece_bytes = 1 << 20;
    server.route("GET", "/bench/" + std::to_string(body.size), testing::FakeReply::generated_body(body));
  }
  Deliverer deliverer(base / "root", server.base_url());
  const bool memory = testing::ResidentPeak::supported();

  std::printf("== delivery: file.deliver against curl -o, same local server, files in %s (%s)\n",
              o.dir.c_str(), tmpfs ? "tmpfs" : "not tmpfs: curl's time includes flushing its file");
  std::printf("   best of %d runs; goals: throughput >= %.2fx curl's, peak resident memory flat across sizes\n",
              o.runs, kThroughputGoal);
  std::printf("   %-9s %-12s %-14s %-8s %-6s %s\n", "size", "curl -o", "file.deliver", "ratio", "goal", "peak RSS growth");

  std::vector<double> growths;
  for (std::uint64_t mib : o.sizes_mib) {
    const std::uint64_t size = mib * kMiB;
    // Hashed once per size, outside the timed part.
    const std::string sha = testing::generated_sha256(size);
    const std::string url = server.base_url() + "/bench/" + std::to_string(size);
    std::optional<double> best_curl;
    std::optional<double> best_deliver;
    std::string failure;
    std::uint64_t growth = 0;
    for (int i = 0; i < o.runs; ++i) {
      const fs::path curl_file = base / ("curl-" + std::to_string(size) + ".bin");
      // value_or makes the first successful time the best so far; a failed run changes nothing.
      if (auto t = run_curl(o, url, curl_file, !tmpfs)) best_curl = std::min(best_curl.value_or(*t), *t);
      // Each file is deleted before the other side's turn: on tmpfs they occupy memory, and the
      // largest default size is 1 GiB.
      fs::remove(curl_file);
      std::optional<testing::ResidentPeak> peak;
      if (memory) peak.emplace();
      auto [t, why] = deliverer.deliver(size, sha, i);
      // Unlike the times, where the fastest run counts, the largest growth of the runs is kept.
      if (peak) growth = std::max(growth, peak->growth());
      if (t) best_deliver = std::min(best_deliver.value_or(*t), *t);
      if (!why.empty()) failure = why;
      fs::remove(base / "root" / Deliverer::name(size));
    }
    std::string ratio = "-";
    std::string verdict = "-";
    if (best_curl && best_deliver) {
      // Both sides move the same bytes, so curl's time over the delivery's is the ratio of
      // throughputs: 0.050 s against 0.0625 s gives 0.80x, below the goal.
      const double r = *best_curl / *best_deliver;
      char text[16];
      std::snprintf(text, sizeof text, "%.2fx", r);
      ratio = text;
      verdict = r >= kThroughputGoal ? "met" : "missed";
    }
    char rss[32] = "n/a";
    if (memory) {
      std::snprintf(rss, sizeof rss, "+%.1f MiB", static_cast<double>(growth) / kMiB);
      growths.push_back(static_cast<double>(growth) / kMiB);
    }
    std::printf("   %-9s %-12s %-14s %-8s %-6s %s\n", (std::to_string(mib) + " MiB").c_str(),
                mib_per_s(size, best_curl).c_str(), mib_per_s(size, best_deliver).c_str(), ratio.c_str(),
                verdict.c_str(), rss);
    if (!best_curl) std::printf("   (curl failed for %s; is %s installed?)\n", url.c_str(), o.curl.c_str());
    if (!failure.empty()) std::printf("   (file.deliver: %s)\n", failure.c_str());
  }
  // A spread needs at least two sizes; without peak support the list stays empty and the line is
  // left out.
  if (growths.size() >= 2) {
    const auto [lo, hi] = std::minmax_element(growths.begin(), growths.end());
    std::printf("   peak RSS growth from %.1f to %.1f MiB across sizes (goal: flat, i.e. not growing with the size)\n",
                *lo, *hi);
  }
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::run(vesk::bench::parse(argc, argv)); }
