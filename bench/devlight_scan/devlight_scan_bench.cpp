// What judging every byte of a workspace file for credentials costs the
// walk that hashes it: the walk of a workspace holding one file (its read,
// its hash and its credential rules), beside the same file read and hashed
// with the rules on its first 64 KiB only (the walk before), and the rules
// alone over the bytes in memory, beside the rules on the first 64 KiB
// alone. Goal: on ordinary files (source text, binary, many small files)
// the walk at most 25% slower than the read and hash. The hostile
// files (dense with credential marks, 64 KiB and 16 MiB; marks just sparse
// enough to be judged whole; text whose every few bytes are a candidate)
// show that the cost stays linear and bounded: figures, no goal. A missed
// goal never fails the run.
//
//   vesk_bench_devlight_scan [--mb 100] [--rounds 5]
//
// Files are written to a temporary folder and read from the page cache;
// the median round of each form counts.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/args.h"
#include "client-core/dev-light/rules/credential_content.h"
#include "client-core/dev-light/snapshot/pieces.h"
#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace rules = dev_light::rules;
namespace snapshot = dev_light::snapshot;

constexpr double kGoalRatio = 1.25;
constexpr std::size_t kPiece = 256 * 1024;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_devlight_scan: %s\nusage: vesk_bench_devlight_scan [--mb N] [--rounds N]\n", why);
  std::exit(2);
}

// Source text as a project holds it: lines of code, a few with the words
// the search's candidates are made of ("key", "kind": about one every
// 400 bytes here, a large C++ tree has one every 600), and no credential.
std::string source_text(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "import { Config, keyOf } from './config';\n",
      "export function lookup(name: string, scope: Scope): Entry | undefined {\n",
      "  const cached = cache.get(scope.id + ':' + name);\n",
      "  if (cached !== undefined && cached.scope === scope) return cached;\n",
      "  // The client's secret never leaves the server; only its id is kept here.\n",
      "  return registry.find((e) => e.name === name && e.config.enabled);\n",
      "}\n",
      "const tokens = text.split(/\\s+/).filter((t) => t.length > 0);\n",
      "for (const [name, value] of Object.entries(settings)) apply(name, value);\n",
      "    throw new Error(`unknown scope ${scope.id} for ${name}`);\n",
      "template <typename T> std::optional<T> parse(std::string_view text, const Options& options);\n",
      "    if (entry.type == Type::Folder) return visit_folder(entry, depth + 1);\n",
      "  std::map<std::string, Value> by_key;  // the entries by their name\n",
  };
  std::mt19937 random(7);
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) out += lines[random() % lines.size()];
  out.resize(bytes);
  return out;
}

std::string binary(std::size_t bytes) {
  std::mt19937_64 random(11);
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Every mark the rules look around, on every line, none a credential.
std::string dense_marks(std::size_t bytes) {
  const std::string line =
      "x = '-----BEGIN X PRIVATE KEY----- LS0tLS1CRUdJTi' aws_secret_access_key={\"kind\": \"Config\", "
      "\"client_secret\": \"\"} <key>\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

// One mark every 9 KiB: the stretches around them stay under a quarter of
// the text, so the whole file is judged.
std::string sparse_marks(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += source_text(9 * 1024) + "x = 'PRIVATE KEY'\n";
  out.resize(bytes);
  return out;
}

// A candidate of the search every few bytes, no mark.
std::string dense_candidates(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "{\"key\":1,\"kind\":2,\"keys\":[]}\n";
  out.resize(bytes);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The walk before: read in pieces, hashed, the first bytes judged.
bool read_and_hash(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(kPiece);
  std::string head;
  snapshot::PieceHasher hash;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (head.size() < rules::kCredentialReadBytes) head.append(piece.substr(0, rules::kCredentialReadBytes - head.size()));
    hash.update(piece);
  }
  ::close(fd);
  (void)rules::holds_credential("f", head);
  return !hash.finish_hex().empty();
}

struct Figures {
  double walk_ms = 0;
  double before_ms = 0;
  double rules_ms = 0;       // the rules over every byte, in memory
  double head_rules_ms = 0;  // the rules on the first bytes alone, in memory
  std::size_t held = 0;
};

// A workspace of `files` files holding `content`, 100 to a folder.
Figures measure(const std::string& content, std::size_t files, std::uint64_t rounds) {
  char name[] = "/tmp/vesk-bench-scan-XXXXXX";
  if (::mkdtemp(name) == nullptr) usage("cannot make a temporary folder");
  const fs::path base = name;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = base / "ws" / ("d" + std::to_string(i / 100));
    fs::create_directories(folder);
    paths.push_back(folder / ("f" + std::to_string(i) + ".txt"));
    std::ofstream(paths.back(), std::ios::binary) << content;
  }
  std::vector<double> walk, before, alone, head_alone;
  Figures f;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const snapshot::WorkspaceSnapshot s = snapshot::snapshot_workspace(base / "ws");
    walk.push_back(ms_since(start));
    if (s.error) usage("the walk failed");
    f.held = files - s.files.size();
    start = Clock::now();
    for (const fs::path& p : paths) {
      if (!read_and_hash(p)) usage("a read failed");
    }
    before.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t i = 0; i < files; ++i) {
      rules::CredentialScan scan("data.txt");
      for (std::size_t at = 0; at < content.size(); at += kPiece) {
        if (scan.update(std::string_view(content).substr(at, kPiece))) break;
      }
      (void)scan.finish();
    }
    alone.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t i = 0; i < files; ++i) {
      (void)rules::holds_credential("data.txt", std::string_view(content).substr(0, rules::kCredentialReadBytes));
    }
    head_alone.push_back(ms_since(start));
  }
  fs::remove_all(base);
  f.walk_ms = median(walk);
  f.before_ms = median(before);
  f.rules_ms = median(alone);
  f.head_rules_ms = median(head_alone);
  return f;
}

void report(const std::string& what, std::size_t bytes, const Figures& f, bool goal) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("  %-38s walk %8.1f ms (%5.0f MB/s)  read+hash %8.1f ms  ratio %.2f", what.c_str(), f.walk_ms,
              mb / (f.walk_ms / 1000.0), f.before_ms, f.walk_ms / f.before_ms);
  if (goal) std::printf(" (goal: at most %.2f) %s", kGoalRatio, f.walk_ms / f.before_ms <= kGoalRatio ? "met" : "MISSED");
  std::printf("\n  %-38s rules %8.1f ms (%5.0f MB/s), on the first 64 KiB alone %.1f ms%s\n", "", f.rules_ms,
              mb / (f.rules_ms / 1000.0), f.head_rules_ms, f.held > 0 ? ", held back" : "");
}

int run(int argc, char** argv) {
  std::uint64_t mb = 100, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const auto value = number(argv[++i]);
    if (!value || *value == 0) usage("not a positive number");
    if (arg == "--mb") {
      mb = *value;
    } else if (arg == "--rounds") {
      rounds = *value;
    } else {
      usage("unknown option");
    }
  }
  const std::size_t large = static_cast<std::size_t>(mb) * 1000 * 1000;
  std::printf("devlight_scan: the walk of one file, its credential rules over every byte, beside the read and hash "
              "with the rules on the first 64 KiB; median of %llu rounds\n",
              static_cast<unsigned long long>(rounds));
  struct Form {
    std::string what;
    std::size_t bytes;  // of each file
    std::size_t files;
    std::function<std::string(std::size_t)> make;
    bool goal;
  };
  const std::string size = std::to_string(mb) + " MB";
  const std::vector<Form> forms = {
      {"source text, " + size, large, 1, source_text, true},
      {"random binary, " + size, large, 1, binary, true},
      {"source text, 10,000 files of 8 KiB", 8 * 1024, 10'000, source_text, true},
      {"dense marks, 64 KiB", 64 * 1024, 1, dense_marks, false},
      {"dense marks, 16 MiB", 16 * 1024 * 1024, 1, dense_marks, false},
      {"a mark every 9 KiB, 16 MiB", 16 * 1024 * 1024, 1, sparse_marks, false},
      {"a candidate every 10 bytes, 16 MiB", 16 * 1024 * 1024, 1, dense_candidates, false},
  };
  for (const Form& form : forms) {
    report(form.what, form.bytes * form.files, measure(form.make(form.bytes), form.files, rounds), form.goal);
  }
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::run(argc, argv); }
