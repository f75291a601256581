#pragma once
// The shipped unit in front of the real program, for the installed tests:
// its [Service] settings read from the packaging folder (with a test's
// drop-in after them), the state folders made as the service host makes
// them (StateDirectory=), and the stand-in service host started with the
// unit's user, groups, capabilities, no_new_privs, namespace restriction,
// system-call filter and output arrangement, inside the unit's delegated
// control group when the unit delegates one. The unit's state root /var/lib
// is the test's temporary folder. Needs root and systemd-analyze (skips
// without them).

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text/white_space.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {

constexpr const char* kUnitFile = VESK_PACKAGING_DIR "/vesk-drovane-host-agent-nq.service";
constexpr const char* kReadme = VESK_PACKAGING_DIR "/README.md";
// The unit's state root, which the tests move into their temporary folder.
constexpr const char* kUnitStateRoot = "/var/lib";
// The agent's user, and another user's agent: ids of this test program's
// own, which no account has (slots beside confined_runs.h's and the console
// user's, 3). The inspection user is own_inspection_uid().
inline constexpr unsigned kAgentUserSlot = 4;
inline constexpr unsigned kAnotherAgentUserSlot = 5;
inline const uid_t kAgentUid = own_test_uid(kAgentUserSlot);

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string trim(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The [Service] assignments of a unit and its drop-ins, in order.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// The assignments of one section (`header`, "[Socket]") of a unit, in order.
inline Assignments unit_section(const std::string& text, const std::string& header) {
  Assignments out;
  std::stringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inside = line == header;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inside || eq == std::string::npos) continue;
    out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

inline Assignments service_section(const std::string& text) { return unit_section(text, "[Service]"); }

// The last value of a single-valued setting.
inline std::string last(const Assignments& a, const std::string& key) {
  std::string v;
  for (const auto& [k, value] : a) {
    if (k == key) v = value;
  }
  return v;
}

// A list setting: each assignment adds, an empty one clears.
inline std::vector<std::string> joined(const Assignments& a, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, value] : a) {
    if (k != key) continue;
    if (value.empty()) out.clear();
    for (auto& w : words(value)) {
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
  }
  return out;
}

// A system-call set as the service host expands it.
inline bool expand_into(const std::string& item, std::set<std::string>& out, int depth = 0) {
  if (item.empty() || item[0] != '@') {
    out.insert(item);
    return true;
  }
  if (depth > 8) return false;
  const std::string cmd = "systemd-analyze syscall-filter " + item + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (::pclose(p) != 0) return false;
  std::stringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (!expand_into(line, out, depth + 1)) return false;
  }
  return true;
}

inline bool have_systemd_analyze() { return std::system("systemd-analyze --version >/dev/null 2>&1") == 0; }

inline json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

inline std::string connect_reply() { return connect_reply_opening({"command_execute", "print_agent", "agent_inspect"}); }

// The gateway double, a root standing for /var/lib, and the unit in front of
// the program.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the agent as the unit's user needs root";
    if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is missing: the unit's system-call filter cannot be expanded";
    if (::getpwuid(kAgentUid) != nullptr) {
      GTEST_SKIP() << "the test's user id " << kAgentUid << " belongs to an account here";
    }
    ::chmod(dir.path().c_str(), 0755);
    unit = service_section(read_file(kUnitFile));
    ASSERT_FALSE(unit.empty()) << kUnitFile;
  }

  // A path of the unit, moved under the test's root.
  std::filesystem::path moved(const std::string& unit_path) const {
    const std::string root = kUnitStateRoot;
    EXPECT_EQ(unit_path.rfind(root + "/", 0), 0u) << unit_path;
    return dir.path() / unit_path.substr(root.size() + 1);
  }

  // What StateDirectory= does before every start: each folder made (mode
  // StateDirectoryMode=) and, when it exists with another owner, handed to
  // the unit's user with all it holds.
  void make_state_directories(const Assignments& a) const {
    const std::string mode_text = last(a, "StateDirectoryMode");
    const mode_t mode = mode_text.empty() ? 0755 : static_cast<mode_t>(std::stoul(mode_text, nullptr, 8));
    for (const std::string& name : joined(a, "StateDirectory")) {
      const std::filesystem::path folder = dir.path() / name;
      std::filesystem::create_directories(folder);
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      if (st.st_uid != kAgentUid) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
          ASSERT_EQ(::lchown(entry.path().c_str(), kAgentUid, kAgentUid), 0) << entry.path();
        }
        ASSERT_EQ(::chown(folder.c_str(), kAgentUid, kAgentUid), 0);
      }
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
  }

  std::vector<std::string> agent_env(const Assignments& a, std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = std::move(extra);
    // A variable the test sets itself wins over the unit's...
    const auto set_by_test = [given = e](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(given.begin(), given.end(), [&name](const std::string& x) { return x.rfind(name, 0) == 0; });
    };
    for (const auto& [k, v] : a) {
      if (k != "Environment") continue;
      for (const auto& w : words(v)) {
        if (set_by_test(w)) continue;
        // The unit's inspection user is the test's.
        if (w.rfind("VESK_INSPECT_USER=", 0) == 0) {
          e.push_back("VESK_INSPECT_USER=" + own_inspection_user());
        } else {
          e.push_back(w);
        }
      }
    }
    const std::vector<std::string> base = {"ProgramData=" + dir.path().string(),
                                           "DEVICE_ID=dev-unit",
                                           "DEVICE_REGISTER_TOKEN=boot-unit",
                                           "DROVANE_GATEWAY_URL=" + gateway.base_url(),
                                           "POLL_INTERVAL_MS=100",
                                           "MAX_IDLE_INTERVAL_MS=200",
                                           "NO_COLOR=1",
                                           // Leak checking stops the world with ptrace, which no
                                           // service filter allows.
                                           "ASAN_OPTIONS=detect_leaks=0"};
    // ... and one the unit sets wins over the base's.
    for (const std::string& entry : base) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      const bool set = std::any_of(e.begin(), e.end(), [&name](const std::string& x) { return x.rfind(name, 0) == 0; });
      if (!set) e.push_back(entry);
    }
    return e;
  }

  // The service host's arguments for the unit with `drop_in`, then the program.
  std::vector<std::string> host_args(const Assignments& a, const std::string& program = VESK_AGENT_PROGRAM) {
    std::set<std::string> calls;
    for (const std::string& item : joined(a, "SystemCallFilter")) {
      EXPECT_NE(item[0], '~') << "a deny list is not what the unit ships";
      EXPECT_TRUE(expand_into(item, calls)) << item;
    }
    const std::filesystem::path list = dir.path() / "syscalls.txt";
    {
      std::ofstream out(list);
      for (const auto& c : calls) out << c << "\n";
    }
    std::vector<std::string> args = {"--uid", std::to_string(kAgentUid), "--gid", std::to_string(kAgentUid),
                                     "--syscalls", list.string()};
    std::string groups;
    for (const auto& g : joined(a, "SupplementaryGroups")) {
      const group* gr = ::getgrnam(g.c_str());
      if (gr == nullptr) continue;
      groups += (groups.empty() ? "" : ",") + std::to_string(gr->gr_gid);
    }
    if (!groups.empty()) args.insert(args.end(), {"--groups", groups});
    // The two lists are the same in the unit and in every drop-in shown.
    const std::vector<std::string> bounding = joined(a, "CapabilityBoundingSet");
    EXPECT_EQ(bounding, joined(a, "AmbientCapabilities"));
    std::string caps;
    for (const auto& c : bounding) caps += (caps.empty() ? "" : ",") + c;
    if (!caps.empty()) args.insert(args.end(), {"--caps", caps});
    const std::string errno_name = last(a, "SystemCallErrorNumber");
    if (!errno_name.empty()) {
      EXPECT_EQ(errno_name, "EPERM");
      args.insert(args.end(), {"--syscall-errno", std::to_string(EPERM)});
    }
    const std::string ns = last(a, "RestrictNamespaces");
    if (ns == "no" || ns.empty()) {
      args.insert(args.end(), {"--namespaces", "all"});
    } else if (ns != "yes") {
      args.insert(args.end(), {"--namespaces", ns});
    }
    const std::string out = last(a, "StandardOutput");
    if (out.rfind("append:", 0) == 0) {
      stdout_file = moved(out.substr(7));
      args.insert(args.end(), {"--stdout-append", stdout_file.string()});
    }
    const std::string umask_text = last(a, "UMask");
    if (!umask_text.empty()) args.insert(args.end(), {"--umask", umask_text});
    if (run_folder) args.insert(args.end(), {"--run-folder", run_folder->string()});
    EXPECT_EQ(last(a, "NoNewPrivileges"), "yes");
    args.push_back("--");
    args.push_back(program);
    args.push_back("daemon");
    return args;
  }

  // The agent started as the unit (with `drop_in`'s assignments after it) starts it.
  std::unique_ptr<AgentProcess> start(const std::string& drop_in, std::vector<std::string> extra_env = {},
                                      const std::string& program = VESK_AGENT_PROGRAM) {
    Assignments a = unit;
    for (auto& kv : service_section(drop_in)) a.push_back(kv);
    make_state_directories(a);
    // Delegate=yes: the unit's control group is handed to its user, and the
    // program starts inside it; ProtectControlGroups=yes would leave the
    // whole tree read-only to it.
    if (last(a, "Delegate") == "yes" && last(a, "ProtectControlGroups") != "yes") {
      delegated = std::make_unique<DelegatedGroup>(kAgentUid);
      auto [host, args] = delegated->entering(VESK_SERVICE_HOST, host_args(a, program));
      return std::make_unique<AgentProcess>(host, args, agent_env(a, std::move(extra_env)));
    }
    return std::make_unique<AgentProcess>(VESK_SERVICE_HOST, host_args(a, program),
                                          agent_env(a, std::move(extra_env)));
  }

  // Inspection turned on for the programs `allowed` (a JSON array), and
  // the gateway offering `pulls` and taking every connect, report and state.
  void serve_inspection(const std::string& allowed, std::vector<FakeReply> pulls) {
    dir.write("Vesk/HostAgent/config.json",
              R"({"inspection":{"enabled":true,"allowed_commands":)" + allowed + R"(,"max_per_minute":10}})");
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply()));
    gateway.script("GET", kPull, std::move(pulls));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  }

  std::string tree_file(const std::string& name) const { return (dir.path() / "Vesk/HostAgent" / name).string(); }

  std::string output(const AgentProcess& agent) const {
    return agent.out() + agent.err() + (stdout_file.empty() ? "" : TempDir::read(stdout_file).value_or(""));
  }

  TempDir dir;
  FakeGateway gateway;
  Assignments unit;
  std::filesystem::path stdout_file;
  // Stands in for /run, where a test lays out what the service host makes
  // there; the agent's own /run otherwise.
  std::optional<std::filesystem::path> run_folder;
  // The unit's delegated control group, once started with Delegate=yes;
  // removed after the agent's end.
  std::unique_ptr<DelegatedGroup> delegated;
};

}  // namespace vesk::testing
