// The agent's capabilities under each service set-up: the starts and the
// identity threads that need a right still work, and no other program the
// agent starts holds one.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/identity/identity.h"
#include "platform/identity/rights.h"
#include "platform/process/process.h"
#include "tests/support/own_uid.h"
#include "tests/support/service_setup.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::process {
namespace {

using namespace std::chrono_literals;
using identity::right;

// The agent's user in these set-ups, and another user it works for.
const uid_t kServiceUser = testing::unit_user();
const uid_t kOtherUser = testing::own_test_uid(testing::kFurtherUserSlot);

struct DropIn {
  const char* name;
  std::uint64_t rights;
};
constexpr DropIn kDropIns[] = {
    {"inspection", right(CAP_SETUID) | right(CAP_SETGID) | right(CAP_SETPCAP) | right(CAP_SYS_ADMIN)},
    {"dev-light", right(CAP_SETUID) | right(CAP_SETGID) | right(CAP_CHOWN)},
    {"remote-assist", right(CAP_SETUID) | right(CAP_SETGID) | right(CAP_KILL) | right(CAP_SYS_PTRACE)},
};

// Runs `body` in a forked child started as the service host starts the
// agent under a drop-in granting `rights`, after the agent's own start step.
std::string in_service_setup(std::uint64_t rights, const std::function<std::string()>& body) {
  return testing::in_service_setup(testing::UnitSetUp{.uid = kServiceUser, .granted = rights}, body);
}

// Runs `command` with the shell, through the start `options` describe
// otherwise; its output, or the start's error.
std::string output_of(SpawnOptions options, const std::string& command) {
  options.program = "/bin/sh";
  options.args = {"-c", command};
  auto ran = run(options, {}, 10s);
  if (!ran.ok()) return "error: " + ran.error().message();
  return ran->out;
}

constexpr const char* kCapabilities = "grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status | tr -d '\\t' | tr '\\n' ' '";
constexpr const char* kNone = "CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 "
                              "CapAmb:0000000000000000 ";

class ServiceSetUp : public ::testing::TestWithParam<DropIn> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking a service user's set-up needs root";
    ::chmod(dir_.path().c_str(), 0777);
  }
  testing::TempDir dir_;
};

// A program started the plain way (modules, model servers, the coding-agent
// tool) and one started by the forked start (by descriptor or with a
// parent-death signal) hold no capability, whatever the drop-in grants.
TEST_P(ServiceSetUp, AnOrdinaryChildHoldsNoCapability) {
  const std::string report = in_service_setup(GetParam().rights, [] {
    SpawnOptions plain(StartKind::Attended);
    SpawnOptions forked(StartKind::Attended);
    std::string out;
    for (const SpawnOptions& options : {plain, forked}) {
      const std::string caps = output_of(options, kCapabilities);
      if (caps != kNone) out += caps + "\n";
    }
    return out;
  });
  EXPECT_EQ(report, "");
}

// What needs a right still has it: the file work of a thread made for
// another user (a shared workspace's owner), a start as another user (the
// remote-assist sidecar, in a session of its own) that holds no capability
// either, ending an earlier sidecar of another user's, and a confined start
// (inspection).
TEST_P(ServiceSetUp, TheStartsAndThreadsThatNeedARightStillWork) {
  const DropIn drop_in = GetParam();
  const std::filesystem::path made = dir_.path() / "made";
  const std::string report = in_service_setup(drop_in.rights, [&]() -> std::string {
    std::string out;
    // Owner identity threads.
    Result<void> work = identity::run_as(identity::FileIdentity{kOtherUser, kOtherUser, {}}, [&] {
      const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    });
    struct stat st {};
    if (!work.ok() || ::stat(made.c_str(), &st) != 0 || st.st_uid != kOtherUser) out += "owner thread failed\n";
    // A start as another user, as the remote-assist launch makes it.
    SpawnOptions as_other(StartKind::Attended);
    as_other.run_as = RunAs{kOtherUser, kOtherUser, {}};
    as_other.new_session = true;
    const std::string other = output_of(as_other, std::string("id -u; ") + kCapabilities);
    if (other != std::to_string(kOtherUser) + "\n" + kNone) out += "start as another user: " + other + "\n";
    if ((drop_in.rights & right(CAP_KILL)) != 0) {
      // An earlier sidecar of another user's is found and ended from a
      // shared thread, each right raised around its one call.
      SpawnOptions sidecar(StartKind::Attended);
      sidecar.program = "/bin/sleep";
      sidecar.args = {"30"};
      sidecar.run_as = RunAs{kOtherUser, kOtherUser, {}};
      Result<Child> earlier = spawn(sidecar);
      if (!earlier.ok()) return out + "cannot start the earlier sidecar\n";
      std::error_code ec;
      std::filesystem::path exe;
      {
        const identity::RaisedRights raised(right(CAP_SYS_PTRACE));
        exe = std::filesystem::read_symlink("/proc/" + std::to_string(earlier->pid()) + "/exe", ec);
      }
      if (ec || exe.filename() != "sleep") out += "cannot see the earlier sidecar's program\n";
      int ended = -1;
      {
        const identity::RaisedRights raised(right(CAP_KILL));
        ended = ::kill(earlier->pid(), SIGKILL);
      }
      if (ended != 0) out += "cannot end the earlier sidecar\n";
      (void)earlier->wait();
    }
    if ((drop_in.rights & right(CAP_SYS_ADMIN)) != 0) {
      SpawnOptions confined(StartKind::Attended);
      const uid_t run_user = testing::own_test_uid(0);
      confined.run_as = RunAs{run_user, run_user, {}};
      confined.confine = Confinement{{"/bin/sh"}, {}};
      // Built-ins only: the confined shell starts nothing more.
      const std::string inspected =
          output_of(confined, "while read -r name id rest; do [ \"$name\" = Uid: ] && echo \"$id\"; done < /proc/self/status");
      if (inspected != std::to_string(run_user) + "\n") out += "confined start: " + inspected + "\n";
    }
    return out;
  });
  EXPECT_EQ(report, "");
}

// A confined child runs as another user, whom an agent granted no CAP_KILL
// may not signal; it still ends at the time limit, and when the agent ends
// however it ends: not when the thread that started it ends, but with the
// process.
TEST_P(ServiceSetUp, AConfinedChildOfAnotherUserEndsAtTheLimitAndWithTheAgent) {
  const DropIn drop_in = GetParam();
  if ((drop_in.rights & right(CAP_SYS_ADMIN)) == 0) GTEST_SKIP() << "no confined start under this drop-in";
  if (!confinement_available()) GTEST_SKIP() << "this kernel cannot confine";
  // A user no other test runs as, and a sleep of some 20 s no other test
  // starts.
  const uid_t kRunUser = testing::own_test_uid(1);
  const std::string marker = "20." + std::to_string(::getpid());
  const std::string report = in_service_setup(drop_in.rights, [&]() -> std::string {
    std::string out;
    SpawnOptions confined(StartKind::Attended);
    confined.program = "/bin/sleep";
    confined.args = {marker};
    confined.run_as = RunAs{kRunUser, kRunUser, {}};
    confined.confine = Confinement{{"/bin/sleep"}, {}};
    const auto started = std::chrono::steady_clock::now();
    Result<RunOutput> timed = run(confined, {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!timed.ok()) return "timed run: " + timed.error().message() + "\n";
    if (!timed->timed_out) out += "the run was not timed out: " + timed->status.describe() + " " + timed->err + "\n";
    if (took > 5s) out += "the run ended only by itself, after " + std::to_string(took / 1s) + " s\n";
    // Started from a thread that then ends.
    confined.stdout_mode = confined.stderr_mode = Stdio::Null;
    pid_t pid = -1;
    std::string start_error;
    std::thread([&] {
      Result<Child> child = spawn(confined);
      if (!child.ok()) {
        start_error = child.error().message();
        return;
      }
      pid = child->pid();
      child->detach();
    }).join();
    if (pid < 0) return out + "start: " + start_error + "\n";
    std::this_thread::sleep_for(300ms);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) out += "the child ended with the thread that started it\n";
    // The set-up's process ends now, and the child with it.
    return out;
  });
  EXPECT_EQ(report, "");
  // Nothing of either run is left once the process that started them ended.
  const auto marked = [&] {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto cmdline = testing::TempDir::read(entry.path() / "cmdline");
      if (cmdline && cmdline->find(marker) != std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
      }
    }
    return found;
  };
  for (int i = 0; i < 100 && !marked().empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::vector<pid_t> left = marked();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(left.size(), 0u) << "process(es) of the runs left";
}

// Whatever a drop-in grants, no thread holds a right in effect: not the
// first, not one made later (as the runtime's and the pool's are), not one
// made for the agent's own file work. A right raised around one call is in
// effect for it and gone after it. (With a right in effect on a shared
// thread, a read for the gateway opens what only that right opens: another
// user's /proc/<pid>/maps.)
TEST_P(ServiceSetUp, NoThreadHoldsARightInEffectButAroundTheCallThatRaisesIt) {
  const std::uint64_t granted = GetParam().rights;
  const std::string report = in_service_setup(granted, [&]() -> std::string {
    std::string out;
    const auto effective = [](const char* where) {
      const std::uint64_t set = testing::effective_rights_of_this_thread();
      std::ostringstream shown;
      shown << std::hex << set;
      return set == 0 ? std::string() : std::string(where) + " holds 0x" + shown.str() + " in effect\n";
    };
    out += effective("the first thread");
    std::thread([&] { out += effective("a thread made later"); }).join();
    Result<void> own = identity::run_as(identity::FileIdentity{kServiceUser, kServiceUser, {}},
                                        [&] { out += effective("the thread of the agent's own file work"); });
    if (!own.ok()) out += "own file work: " + own.error().message() + "\n";
    for (int cap = 0; cap < 64; ++cap) {
      if ((granted & right(cap)) == 0) continue;
      {
        const identity::RaisedRights raised(right(cap));
        if (testing::effective_rights_of_this_thread() != right(cap)) {
          out += "capability " + std::to_string(cap) + " not raised alone\n";
        }
      }
      out += effective(("after raising capability " + std::to_string(cap) + ", the thread").c_str());
    }
    return out;
  });
  EXPECT_EQ(report, "");
}

// Under the inspection drop-in, a unit whose RestrictNamespaces= leaves out
// a kind a run needs (the shipped unit's "yes" leaves out all; a drop-in
// of a release that knew only the kernels that keep a run's sockets in
// leaves out "net") makes every run fail: the check before a run and the
// start itself name the namespaces and the setting, while a kind no run
// needs at this version refuses nothing.
TEST(NamespacesTheServiceRefuses, AreNamedWithTheSettingBeforeAndAtTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a service user's set-up needs root";
  if (landlock_abi() < kScopeAbi) GTEST_SKIP() << "this kernel offers no Landlock version " << kScopeAbi;
  const std::string both = "cannot give the program process and IPC namespaces of its own: Operation not permitted "
                           "(the service needs RestrictNamespaces= to allow pid ipc)";
  const std::string three = "cannot give the program process, IPC and network namespaces of its own: Operation not "
                            "permitted (the service needs RestrictNamespaces= to allow pid ipc net)";
  const unsigned long all = CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUSER |
                            CLONE_NEWUTS | CLONE_NEWCGROUP;
  struct Case {
    const char* unit;
    unsigned long refused;
    int abi;
    std::string want;  // empty: the run starts
  };
  const Case cases[] = {
      {"no restriction", 0, kScopeAbi, ""},
      {"no restriction, older kernel", 0, kScopeAbi - 1, ""},
      {"yes", all, kScopeAbi, both},
      {"yes, older kernel", all, kScopeAbi - 1, three},
      {"pid ipc", CLONE_NEWNET | CLONE_NEWNS, kScopeAbi, ""},
      {"pid ipc, older kernel", CLONE_NEWNET | CLONE_NEWNS, kScopeAbi - 1, three},
      {"ipc net", CLONE_NEWPID, kScopeAbi - 1, three},
  };
  const uid_t run_user = testing::own_test_uid(0);
  for (const Case& c : cases) {
    const testing::UnitSetUp unit{
        .uid = kServiceUser, .granted = kDropIns[0].rights, .bounding = std::nullopt, .refused_namespaces = c.refused};
    const std::string report = testing::in_service_setup(unit, [&]() -> std::string {
      set_landlock_abi_for_test(c.abi);
      const std::string before = refused_namespaces().value_or("");
      SpawnOptions confined(StartKind::Attended);
      confined.run_as = RunAs{run_user, run_user, {}};
      confined.confine = Confinement{{"/bin/sh"}, {}};
      std::string started = output_of(confined, "echo ran");
      if (started.starts_with("error: cannot start /bin/sh: ")) started.erase(0, 29);
      return before + "|" + started;
    });
    EXPECT_EQ(report, c.want.empty() ? "|ran\n" : c.want + "|" + c.want) << c.unit;
  }
}

INSTANTIATE_TEST_SUITE_P(EachDropIn, ServiceSetUp, ::testing::ValuesIn(kDropIns),
                         [](const ::testing::TestParamInfo<DropIn>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace vesk::platform::process
