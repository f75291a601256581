// What reading a workspace as its owner costs a push: the walk that hashes
// every file, then every file opened again as for its upload (the worst
// case: the server asks for every blob), once as the agent itself as before
// and once as the owner (the walk on one thread of the owner's identity, each
// upload's open on one of its own, the owner looked up once as the push does),
// in the same run. Goal: at most 100 us more per file, well below what the
// upload's own request costs; the ratio of the two is printed beside it. A
// missed goal never fails the run.
//
//   vesk_bench_devlight_identity [--files 10000] [--rounds 5]
//
// The workspace is made in a temporary folder: the files 1 KiB each, 100 to
// a folder, given to the user 65534 when the bench runs as root (otherwise
// to the bench's own user, and the identity changes nothing). Rounds
// alternate the two forms; the median round of each counts (wall time: the
// identity's cost is mostly the making of threads).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench/args.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/identity/identity.h"

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::fd::UniqueFd;
namespace snapshot = dev_light::snapshot;

constexpr double kGoalMicrosPerFile = 100.0;
constexpr uid_t kOwner = 65534;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_devlight_identity: %s\nusage: vesk_bench_devlight_identity [--files N] [--rounds N]\n",
               why);
  std::exit(2);
}

struct Workspace {
  fs::path base;
  std::vector<std::vector<std::string>> files;  // each as its components below the root
};

Workspace make_workspace(std::uint64_t count) {
  char name[] = "/tmp/vesk-bench-identity-XXXXXX";
  if (::mkdtemp(name) == nullptr) usage("cannot make a temporary folder");
  Workspace w{name, {}};
  const fs::path root = w.base / "ws";
  const std::string content(1024, 'x');
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 100);
    const std::string file = "f" + std::to_string(i) + ".txt";
    fs::create_directories(root / folder);
    std::ofstream(root / folder / file, std::ios::binary) << content << i;
    w.files.push_back({folder, file});
  }
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::chown(e.path().c_str(), kOwner, kOwner);
    (void)::chown(root.c_str(), kOwner, kOwner);
  }
  return w;
}

// One push's reads of the workspace held as `root_fd`; false when any failed.
bool reads(int root_fd, const Workspace& w, const platform::identity::FileIdentity* owner) {
  const fs::path reached = platform::fs::descriptor_path(root_fd);
  const auto walk = [&] { return snapshot::snapshot_workspace(reached); };
  snapshot::WorkspaceSnapshot walked;
  if (owner == nullptr) {
    walked = walk();
  } else {
    Result<snapshot::WorkspaceSnapshot> done = platform::identity::run_as_owner(*owner, walk);
    if (!done) return false;
    walked = std::move(*done);
  }
  if (walked.error || walked.files.size() != w.files.size()) return false;
  for (const auto& parts : w.files) {
    const auto open = [&] { return platform::fs::open_beneath(root_fd, parts, O_RDONLY | O_NONBLOCK | O_NOCTTY); };
    if (owner == nullptr) {
      if (!open()) return false;
    } else {
      Result<Result<UniqueFd>> opened = platform::identity::run_as_owner(*owner, open);
      if (!opened || !*opened) return false;
    }
  }
  return true;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int argc, char** argv) {
  std::uint64_t files = 10'000, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const auto value = number(argv[++i]);
    if (!value || *value == 0) usage("not a positive number");
    if (arg == "--files") {
      files = *value;
    } else if (arg == "--rounds") {
      rounds = *value;
    } else {
      usage("unknown option");
    }
  }
  const Workspace w = make_workspace(files);
  const UniqueFd root(::open((w.base / "ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(root.get());
  if (!root || !owner) usage("cannot open the workspace");

  std::vector<double> agent, as_owner;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (const bool by_owner : {false, true}) {
      const auto start = Clock::now();
      if (!reads(root.get(), w, by_owner ? &*owner : nullptr)) usage("a read failed");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (by_owner ? as_owner : agent).push_back(ms);
    }
  }
  fs::remove_all(w.base);

  const double a = median_ms(agent), o = median_ms(as_owner);
  std::printf("devlight_identity: a push's reads of %llu files (walk + one open per upload), median of %llu rounds\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(rounds));
  std::printf("  as the agent:  %9.1f ms\n", a);
  const double per_file = (o - a) * 1000.0 / static_cast<double>(files);
  std::printf("  as the owner:  %9.1f ms  (uid %u; %.2fx)\n", o, static_cast<unsigned>(owner->uid), o / a);
  std::printf("  the owner's identity: %.1f us more per file (goal: at most %.0f us) %s\n", per_file,
              kGoalMicrosPerFile, per_file <= kGoalMicrosPerFile ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::run(argc, argv); }
