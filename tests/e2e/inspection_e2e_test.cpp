// The agent's confined inspection runs end to end: the real program, root
// here, runs what the gateway double asks under a policy that lists
// python3, so each run may do whatever code does as the inspection user.
// What bounds a run, and what it leaves, is the kernel's answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "platform/process/control_group.h"
#include "platform/process/process.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// An agent.inspect.exec pull of `command` with `args` in `cwd`.
FakeReply exec_of(const std::string& id, const std::string& command, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd) {
  json::Array list;
  for (const std::string& arg : args) list.emplace_back(arg);
  json::Object payload;
  payload.push_back("command", command);
  payload.push_back("args", json::Value(std::move(list)));
  payload.push_back("cwd", cwd.string());
  return FakeReply::json(200, pulled(id, "agent.inspect.exec", json::write_compact(json::Value(std::move(payload)))));
}

// A pid that no process has any more.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The name of the first run group the agent `pid` made in `place`, found by
// its end ("-<pid>-1"); empty when there is none.
std::string first_run_group_of(pid_t pid, const platform::process::GroupPlace& place) {
  const std::string end = "-" + std::to_string(pid) + "-1";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(place.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(platform::process::kRunGroupPrefix) && name.ends_with(end)) return name;
  }
  return {};
}

// The gateway double, a state folder, and a folder the inspection user may
// write which the policy allows.
class InspectionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent starts its runs as another user: root only";
    if (!platform::process::confinement_available()) GTEST_SKIP() << "this kernel cannot confine a run";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is needed to run code as the inspection user";
    Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
    if (!places.ok()) GTEST_SKIP() << "no control group for a run here: " << places.error().message();
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(shared());
    ASSERT_EQ(::chown(shared().c_str(), own_inspection_uid(), own_inspection_uid()), 0);
    gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"agent_inspect"})));
    gateway.route("POST", kComplete, FakeReply::with_status(200));
    gateway.route("POST", kFail, FakeReply::with_status(200));
    gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  }

  std::filesystem::path shared() const { return dir.path() / "shared"; }

  void allow(const std::vector<std::string>& commands) {
    json::Array listed;
    for (const std::string& c : commands) listed.emplace_back(c);
    json::Array paths;
    paths.emplace_back(shared().string());
    json::Object section;
    section.push_back("enabled", true);
    section.push_back("allowed_commands", json::Value(std::move(listed)));
    section.push_back("allowed_paths", json::Value(std::move(paths)));
    section.push_back("max_per_minute", 100u);
    json::Object config;
    config.push_back("inspection", json::Value(std::move(section)));
    dir.write("Vesk/HostAgent/config.json", json::write_compact(json::Value(std::move(config))));
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return agent_env(dir.path(), gateway.base_url(), dir.path() / "artifacts", {}, std::move(extra));
  }

  // The answers posted so far by command id: the result object (compact),
  // or "fail: " and the failure's body.
  std::map<std::string, std::string> answers() const {
    std::map<std::string, std::string> out;
    const auto id_of = [](const std::string& path) {
      const std::string marker = "/commands/";
      const std::size_t at = path.find(marker) + marker.size();
      return path.substr(at, path.find('/', at) - at);
    };
    for (const auto& r : gateway.requests_to("POST", kComplete)) {
      const auto body = json::parse(r.body);
      const json::Value* payload = body.ok() ? body->find("response_payload") : nullptr;
      out[id_of(r.path())] = payload != nullptr ? json::write_compact(*payload) : r.body;
    }
    for (const auto& r : gateway.requests_to("POST", kFail)) out[id_of(r.path())] = "fail: " + r.body;
    return out;
  }

  // A member of a result object.
  static std::string member(const std::string& result, const char* name) {
    const auto parsed = json::parse(result);
    const json::Value* value = parsed.ok() ? parsed->find(name) : nullptr;
    if (value == nullptr) return "<none in " + result + ">";
    return value->is_string() ? value->as_string() : json::write_compact(*value);
  }

  bool answered(std::size_t count, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return answers().size() >= count; }, limit);
  }

  TempDir dir;
  FakeGateway gateway;
};

// Test programs whose process ids pick the same first uid (any two pids
// that far apart, in any build tree on the machine) never share an
// inspection user: each agent they start refuses a run while its user runs
// anything outside that agent's runs, so a shared one would refuse the
// other's runs.
TEST(OwnInspectionUid, TwoTestProgramsStartingFromTheSameUidGetTwo) {
  const unsigned start = static_cast<unsigned>(::getpid()) + 7;
  const uid_t one = claim_own_uid(start);
  const uid_t other = claim_own_uid(start);
  EXPECT_NE(one, other);
  EXPECT_NE(one, own_inspection_uid());
  EXPECT_NE(other, own_inspection_uid());
}

// What the run's memory group has been charged so far, in MiB, as the run
// itself reads it (v1: memory.usage_in_bytes; v2: memory.current), and its
// processor-time quota ("none" without a cpu group), for Python code run
// under inspection.
constexpr const char* kGroupFacts =
    "def group_file(controller, v1_name, v2_name):\n"
    "  mounts = [l.split() for l in open('/proc/self/mountinfo')]\n"
    "  for line in open('/proc/self/cgroup'):\n"
    "    ident, controllers, path = line.rstrip('\\n').split(':', 2)\n"
    "    if controller in controllers.split(','):\n"
    "      for m in mounts:\n"
    "        dash = m.index('-')\n"
    "        if m[dash + 1] == 'cgroup' and controller in m[dash + 3].split(','):\n"
    "          return m[4] + path[len(m[3]) if m[3] != '/' else 0:] + '/' + v1_name\n"
    "  for line in open('/proc/self/cgroup'):\n"
    "    ident, controllers, path = line.rstrip('\\n').split(':', 2)\n"
    "    if ident == '0':\n"
    "      for m in mounts:\n"
    "        if m[m.index('-') + 1] == 'cgroup2': return m[4] + path + '/' + v2_name\n"
    "def charged():\n"
    "  return int(open(group_file('memory', 'memory.usage_in_bytes', 'memory.current')).read()) >> 20\n"
    "def quota():\n"
    "  try: return open(group_file('cpu', 'cpu.cfs_quota_us', 'cpu.max')).read().strip()\n"
    "  except (OSError, TypeError): return 'none'\n";

// The largest number after `word` on the lines of `out`.
int most_after(const std::string& out, const std::string& word) {
  int most = 0;
  std::istringstream words(out);
  std::string w;
  int n = 0;
  while (words >> w) {
    if (w == word && words >> n) most = std::max(most, n);
  }
  return most;
}

// With the bound at 32 MiB (64 MiB for the run as a whole), a run holds
// memory by each road a process's own limits do not count (a shared mapping
// of /dev/zero, a private mapping counted as stack, unix socket buffers
// written and never read), writing to every page so that each takes real
// memory on any kernel, and is ended or refused within a small multiple of
// its bound; what it held was charged to its group; the agent lives and
// answers the next run.
TEST_F(InspectionE2e, ARunIsBoundedAsAWholeWhateverHoldsItsMemory) {
  const std::string hog =
      std::string(kGroupFacts) +
      "import ctypes, mmap, os, socket, sys\n"
      "route, chunk, held, total = sys.argv[1], 8 << 20, [], 0\n"
      "def report(): print('held', total >> 20, 'charged', charged(), flush=True)\n"
      "try:\n"
      "  if route == 'zero':\n"
      "    fd = os.open('/dev/zero', os.O_RDWR)\n"
      "    while total < (256 << 20):\n"
      "      m = mmap.mmap(fd, chunk, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ | mmap.PROT_WRITE)\n"
      "      for i in range(0, chunk, 4096): m[i] = 1\n"
      "      held.append(m); total += chunk; report()\n"
      "  elif route == 'growsdown':\n"
      "    libc = ctypes.CDLL(None, use_errno=True)\n"
      "    libc.mmap.restype = ctypes.c_void_p\n"
      "    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, "
      "ctypes.c_long]\n"
      "    while total < (256 << 20):\n"
      "      p = libc.mmap(None, chunk, 3, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x100, -1, 0)\n"
      "      if p in (None, ctypes.c_void_p(-1).value): raise OSError(ctypes.get_errno(), 'mmap')\n"
      "      ctypes.memset(p, 1, chunk); total += chunk; report()\n"
      "  else:\n"
      "    while total < (256 << 20):\n"
      "      a, b = socket.socketpair()\n"
      "      a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)\n"
      "      a.setblocking(False)\n"
      "      try:\n"
      "        while True: total += a.send(b'x' * 65536)\n"
      "      except BlockingIOError: pass\n"
      "      held.append((a, b)); report()\n"
      "except OSError as e:\n"
      "  print('refused', e.errno, flush=True)\n";
  allow({kPython});
  gateway.script("GET", kPull,
                 {exec_of("zero", kPython, {"-I", "-c", hog, "zero"}, shared()),
                  exec_of("growsdown", kPython, {"-I", "-c", hog, "growsdown"}, shared()),
                  exec_of("sockets", kPython, {"-I", "-c", hog, "sockets"}, shared()),
                  exec_of("after", kPython, {"-I", "-c", "print('alive')"}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"VESK_INSPECT_MAX_MEMORY_BYTES=33554432"}));
  ASSERT_TRUE(answered(4)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  for (const char* route : {"zero", "growsdown", "sockets"}) {
    const std::string& result = got.at(route);
    const std::string out = member(result, "stdout");
    const int held = most_after(out, "held");
    EXPECT_LT(held, 4 * 32) << route << " held " << held << " MiB: " << result;
    // The memory held was the group's: it was charged what it held, or the
    // group's bound ended it before it held much.
    EXPECT_GE(most_after(out, "charged") + 16, held) << route << ": " << result;
  }
  EXPECT_EQ(member(got.at("after"), "stdout"), "alive\n") << got.at("after");
  EXPECT_FALSE(agent.wait_for_exit(100ms).has_value()) << agent.err();
}

// Socket buffers over loopback, TCP and UDP, sent and never read, are the
// run's memory too: on cgroup v1 only a group whose own TCP limit was set is
// charged for them at all. With the bound at 32 MiB (64 MiB for the run as
// a whole) what the kernel holds for the run's sockets stops near the
// bound; the agent lives.
TEST_F(InspectionE2e, ARunsSocketBuffersStopNearItsBound) {
  const std::string sockets =
      "import os, socket, struct, sys\n"
      "S = socket\n"
      "def held(s):\n"
      "  v = struct.unpack('9I', s.getsockopt(S.SOL_SOCKET, 55, 36))\n"
      "  return v[0] + v[5]\n"
      "route, socks, total, stalled = sys.argv[1], [], 0, 0\n"
      "if route == 'udp':\n"
      "  tx = S.socket(S.AF_INET, S.SOCK_DGRAM); tx.setblocking(False)\n"
      "  while total < (256 << 20) and stalled < 8:\n"
      "    rx = S.socket(S.AF_INET, S.SOCK_DGRAM); rx.setsockopt(S.SOL_SOCKET, S.SO_RCVBUF, 4 << 20)\n"
      "    rx.bind(('127.0.0.1', 0)); socks.append(rx)\n"
      "    for i in range(200):\n"
      "      try: tx.sendto(b'x' * 60000, rx.getsockname())\n"
      "      except OSError: break\n"
      "    got = held(rx); total += got; stalled = stalled + 1 if got < (64 << 10) else 0\n"
      "    print('held', total >> 20, flush=True)\n"
      "else:\n"
      "  ls = S.socket(); ls.setsockopt(S.SOL_SOCKET, S.SO_RCVBUF, 4 << 20)\n"
      "  ls.bind(('127.0.0.1', 0)); ls.listen(64)\n"
      "  while total < (256 << 20) and stalled < 8:\n"
      "    c = S.socket(); c.setsockopt(S.SOL_SOCKET, S.SO_SNDBUF, 4 << 20)\n"
      "    c.connect(ls.getsockname()); a, _ = ls.accept(); c.setblocking(False); socks += [c, a]\n"
      "    try:\n"
      "      while True: c.send(b'x' * 65536)\n"
      "    except OSError: pass\n"
      "    got = held(c) + held(a); total += got; stalled = stalled + 1 if got < (64 << 10) else 0\n"
      "    print('held', total >> 20, flush=True)\n";
  allow({kPython});
  gateway.script("GET", kPull,
                 {exec_of("udp", kPython, {"-I", "-c", sockets, "udp"}, shared()),
                  exec_of("tcp", kPython, {"-I", "-c", sockets, "tcp"}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"VESK_INSPECT_MAX_MEMORY_BYTES=33554432"}));
  ASSERT_TRUE(answered(2)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  for (const char* route : {"udp", "tcp"}) {
    const std::string& result = got.at(route);
    const int held = most_after(member(result, "stdout"), "held");
    EXPECT_LT(held, 3 * 32) << route << " held " << held << " MiB in socket buffers: " << result;
  }
  EXPECT_FALSE(agent.wait_for_exit(100ms).has_value()) << agent.err();
}

// 63 children spinning for a second take the processor time of one
// processor at most, all together, whatever the machine has free; they run
// in the idle scheduling class, which none of them may leave, so whatever
// else runs beside them comes first.
TEST_F(InspectionE2e, ARunsProcessorTimeIsBoundedAsAWhole) {
  const Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
  ASSERT_TRUE(places.ok()) << places.error().message();
  if (std::none_of(places->begin(), places->end(), [](const platform::process::GroupPlace& p) { return p.cpu; })) {
    GTEST_SKIP() << "the cpu controller is not offered to this program's control group: a run has no processor "
                    "quota here, only its scheduling class";
  }
  const std::string spinners =
      std::string(kGroupFacts) +
      "import os, resource, time\n"
      "r, w = os.pipe(); go_r, go_w = os.pipe()\n"
      "for i in range(63):\n"
      "  if os.fork() == 0:\n"
      "    os.close(r); os.close(go_w); os.read(go_r, 1); end = time.monotonic() + 1\n"
      "    while time.monotonic() < end: pass\n"
      "    os.write(w, ('%f\\n' % time.process_time()).encode()); os._exit(0)\n"
      "os.close(w); os.close(go_r); start = time.monotonic(); os.close(go_w); data = b''\n"
      "while True:\n"
      "  b = os.read(r, 4096)\n"
      "  if not b: break\n"
      "  data += b\n"
      "for i in range(63): os.wait()\n"
      "share = sum(float(x) for x in data.split()) / (time.monotonic() - start)\n"
      "try: os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0)); left = 'left'\n"
      "except OSError: left = 'stayed'\n"
      "print('policy', os.sched_getscheduler(0), left, 'nice', resource.getrlimit(resource.RLIMIT_NICE)[1], "
      "'quota', quota().split()[0], 'share', int(share * 100), flush=True)\n";
  allow({kPython});
  gateway.script("GET", kPull, {exec_of("cpu", kPython, {"-I", "-c", spinners}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  const std::string result = answers().at("cpu");
  const std::string out = member(result, "stdout");
  EXPECT_EQ(out.substr(0, out.find(" share")), "policy 5 stayed nice 0 quota 100000") << result;
  // One processor's worth, with a wide margin for the start and the end.
  EXPECT_LE(most_after(out, "share"), 150) << result;
}

// A run sees an environment of its own: nothing of the agent's service
// settings (the gateway's address, a proxy's password, the state paths).
TEST_F(InspectionE2e, ARunsEnvironmentHoldsNothingOfTheAgents) {
  allow({kPython});
  gateway.script("GET", kPull,
                 {exec_of("env", kPython, {"-I", "-c", "import os; print(' '.join(sorted(os.environ)))"}, shared()),
                  exec_of("home", kPython, {"-I", "-c", "import os; print(os.environ['USER'], os.environ['HOME'])"},
                          shared()),
                  FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"HTTPS_PROXY=http://user:secret@127.0.0.1:9", "LANG=C.UTF-8"}));
  ASSERT_TRUE(answered(2)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  EXPECT_EQ(member(got.at("env"), "stdout"), "HOME LANG LOGNAME PATH USER\n") << got.at("env");
  EXPECT_EQ(member(got.at("home"), "stdout"), std::to_string(own_inspection_uid()) + " /\n") << got.at("home");
}

// A named pipe put at a listed program's name (by whoever may change that
// folder) is answered at once, and the next command runs: nothing is opened
// there (the folder another user may change is refused before), so nothing
// waits for a writer that does not come.
TEST_F(InspectionE2e, ANamedPipeAtAListedProgramsNameIsAnsweredAtOnce) {
  const std::filesystem::path pipe = shared() / "tool";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0755), 0);
  allow({pipe.string(), kPython});
  gateway.script("GET", kPull,
                 {exec_of("pipe", pipe.string(), {}, shared()),
                  exec_of("next", kPython, {"-I", "-c", "print('ran')"}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(2)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  EXPECT_NE(got.at("pipe").find("exec-unconfined: " + shared().string() + " may be changed by "), std::string::npos)
      << got.at("pipe");
  EXPECT_EQ(member(got.at("next"), "stdout"), "ran\n") << got.at("next");
}

// A listed script whose "#!/usr/bin/env" line gives env options runs as env
// runs it: each option's value is taken as such, never judged as the
// program, and the program is looked up on the PATH env is left with.
TEST_F(InspectionE2e, AListedScriptsEnvLineRunsAsEnvRunsIt) {
  const std::filesystem::path scripts = dir.path() / "scripts";
  std::filesystem::create_directories(scripts);
  ASSERT_EQ(::chmod(scripts.c_str(), 0755), 0);
  const std::string body =
      "import os\nprint(os.environ.get('LANG', 'unset'), os.environ.get('NAME', '-'), os.getcwd())\n";
  const struct {
    const char* id;
    std::string line;
    std::string out;
  } cases[] = {
      {"unset", "-S -u LANG python3", "unset - " + shared().string() + "\n"},
      {"chdir", "-S -C / python3", "C.UTF-8 - /\n"},
      {"cleared", "-S -i NAME=x python3", "unset x " + shared().string() + "\n"},
      {"ended", "-S -- python3", "C.UTF-8 - " + shared().string() + "\n"},
  };
  std::vector<std::string> listed{kPython};
  std::vector<FakeReply> pulls;
  for (const auto& c : cases) {
    const std::filesystem::path script = dir.write("scripts/" + std::string(c.id), "#!/usr/bin/env " + c.line + "\n" + body);
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    listed.push_back(script.string());
    pulls.push_back(exec_of(c.id, script.string(), {}, shared()));
  }
  pulls.push_back(FakeReply::with_status(204));
  allow(listed);
  gateway.script("GET", kPull, std::move(pulls));
  AgentProcess agent({"daemon"}, env({"LANG=C.UTF-8"}));
  ASSERT_TRUE(answered(std::size(cases))) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  for (const auto& c : cases) EXPECT_EQ(member(got.at(c.id), "stdout"), c.out) << c.line << ": " << got.at(c.id);
}

// A listed script of root's in a folder only root may enter is judged as the
// run's user, who reads it by its name: refused before anything starts,
// the folder named.
TEST_F(InspectionE2e, AListedScriptTheRunsUserCannotReachIsRefusedNamingTheFolder) {
  const std::filesystem::path closed = dir.path() / "closed";
  const std::filesystem::path script = dir.write("closed/tool", "#!/bin/sh\necho ran\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  allow({script.string(), kPython});
  gateway.script("GET", kPull, {exec_of("closed", script.string(), {}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  EXPECT_EQ(answers().at("closed"), R"(fail: {"error":"exec-spawn-error: the run's user (uid )" +
                                        std::to_string(own_inspection_uid()) + ") may not enter " + closed.string() +
                                        R"( (Permission denied), and a script is read by its name","terminal":false})");
}

// At every run, each listed program is held by the judge before the run's
// ruleset grants it: a link of root's at a listed name to a device leaves
// the device unopened (watched for any open) while another listed program
// runs.
TEST_F(InspectionE2e, AListedNameIsNeverOpenedBeforeItIsJudged) {
  const std::filesystem::path device = dir.path() / "device";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0755, makedev(1, 3)), 0);  // as /dev/null
  const std::filesystem::path link = dir.path() / "tool";
  std::filesystem::create_symlink(device, link);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
  allow({link.string(), kPython});
  gateway.script("GET", kPull,
                 {exec_of("run", kPython, {"-I", "-c", "print('ran')"}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  EXPECT_EQ(member(answers().at("run"), "stdout"), "ran\n") << answers().at("run");
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the device at a listed name was opened";
  ::close(watch);
}

// A run makes no namespace of its own, whatever started the agent: unshare,
// setns and clone with a namespace flag are refused, clone3 is not there.
TEST_F(InspectionE2e, ARunMakesNoNamespaceOfItsOwn) {
  const std::string namespaces =
      "import ctypes, errno\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "L = ctypes.c_long\n"
      "def name(r): return 'done' if r >= 0 else errno.errorcode.get(ctypes.get_errno(), '?')\n"
      "def clone(flags):\n"
      "  r = libc.syscall(L(56), L(flags | 17), L(0), L(0), L(0), L(0))\n"
      "  if r == 0: libc._exit(0)\n"
      "  return r\n"
      "out = ['unshare-user:' + name(libc.unshare(0x10000000)), 'unshare-net:' + name(libc.unshare(0x40000000)),\n"
      "       'setns:' + name(libc.setns(0, 0)),\n"
      "       'clone-user:' + name(clone(0x10000000)),\n"
      "       'clone3:' + name(libc.syscall(L(435), L(0), L(0)))]\n"
      "print(' '.join(out))\n";
  allow({kPython});
  gateway.script("GET", kPull, {exec_of("ns", kPython, {"-I", "-c", namespaces}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  const std::string result = answers().at("ns");
  EXPECT_EQ(member(result, "stdout"), "unshare-user:EPERM unshare-net:EPERM setns:EPERM clone-user:EPERM clone3:ENOSYS\n")
      << result;
}

// An agent with an unlimited stack limit still gives each run an ordinary
// stack: git grep's threads fit in a bound of 32 MiB.
TEST_F(InspectionE2e, GitGrepRunsWithTheAgentsStackUnlimited) {
  const std::filesystem::path repo = shared() / "repo";
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; echo needle > " + repo.string() +
                            "/f; /usr/bin/git -C " + repo.string() + " add f";
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  allow({"git"});
  gateway.script("GET", kPull, {exec_of("g1", "git", {"grep", "--threads=4", "needle"}, repo), FakeReply::with_status(204)});
  AgentProcess agent("/usr/bin/prlimit", {"--stack=unlimited", VESK_AGENT_PROGRAM, "daemon"},
                     env({"VESK_INSPECT_MAX_MEMORY_BYTES=33554432"}));
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  const std::string result = answers().at("g1");
  EXPECT_EQ(member(result, "stdout"), "f:needle\n") << result;
  EXPECT_EQ(member(result, "exit_code"), "0") << result;
}

// Nothing a run makes is of use to anyone after its answer: a copy of a
// program cannot be given a set-user-id or set-group-id bit by any call (the
// ordinary mode still can), and a key cannot be put in the user's keyring
// for the next run to read.
TEST_F(InspectionE2e, NothingARunMakesIsOfUseAfterItsAnswer) {
  const std::string set_ids =
      "import ctypes, errno, os, shutil, stat, sys\n"
      "d, out = sys.argv[1], []\n"
      "def attempt(name, f):\n"
      "  try:\n"
      "    f(); out.append(name + ':done')\n"
      "  except OSError as e: out.append(name + ':' + errno.errorcode.get(e.errno, str(e.errno)))\n"
      "copy = os.path.join(d, 'id')\n"
      "shutil.copyfile('/usr/bin/id', copy)\n"
      "attempt('chmod0755', lambda: os.chmod(copy, 0o755))\n"
      "attempt('chmod6755', lambda: os.chmod(copy, 0o6755))\n"
      "attempt('chmod2755', lambda: os.chmod(copy, 0o2755))\n"
      "attempt('open4755', lambda: os.close(os.open(os.path.join(d, 'new'), os.O_CREAT | os.O_WRONLY, 0o4755)))\n"
      "fd = os.open(os.path.join(d, 'plain'), os.O_CREAT | os.O_WRONLY, 0o755)\n"
      "attempt('fchmod4755', lambda: os.fchmod(fd, 0o4755))\n"
      "attempt('tmpfile4755', lambda: os.close(os.open(d, os.O_TMPFILE | os.O_WRONLY, 0o4755)))\n"
      "attempt('mknod4755', lambda: os.mknod(os.path.join(d, 'node'), stat.S_IFREG | 0o4755))\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "L = ctypes.c_long\n"
      "r = libc.syscall(L(452), L(-100), copy.encode(), L(0o4755), L(0))\n"
      "out.append('fchmodat2:' + ('done' if r == 0 else errno.errorcode.get(ctypes.get_errno(), '?')))\n"
      "print(' '.join(out))\n";
  // add_key to the user keyring (-4), then a search of it.
  const std::string add_key =
      "import ctypes, errno\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = libc.syscall(ctypes.c_long(248), b'user', b'vesk-e2e', b'secret', ctypes.c_long(6), ctypes.c_long(-4))\n"
      "print('added' if r > 0 else errno.errorcode.get(ctypes.get_errno(), '?'))\n";
  const std::string find_key =
      "import ctypes, errno\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = libc.syscall(ctypes.c_long(250), ctypes.c_long(10), ctypes.c_long(-4), b'user', b'vesk-e2e', "
      "ctypes.c_long(0))\n"
      "print('found' if r > 0 else errno.errorcode.get(ctypes.get_errno(), '?'))\n";
  allow({kPython});
  gateway.script("GET", kPull,
                 {exec_of("s1", kPython, {"-I", "-c", set_ids, shared().string()}, shared()),
                  exec_of("k1", kPython, {"-I", "-c", add_key}, shared()),
                  exec_of("k2", kPython, {"-I", "-c", find_key}, shared()), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(3)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  EXPECT_EQ(member(got.at("s1"), "stdout"),
            "chmod0755:done chmod6755:EPERM chmod2755:EPERM open4755:EPERM fchmod4755:EPERM tmpfile4755:EPERM "
            "mknod4755:EPERM fchmodat2:EPERM\n")
      << got.at("s1");
  EXPECT_EQ(member(got.at("k1"), "stdout"), "EPERM\n") << got.at("k1");
  EXPECT_EQ(member(got.at("k2"), "stdout"), "EPERM\n") << got.at("k2");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shared())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 06000, 0u) << entry.path() << " carries a set-id bit";
  }
}

// A file past the run's size limit fails with the program's own error (the
// signal the limit would raise does not end it), and holds no more than the
// limit.
TEST_F(InspectionE2e, AFilePastTheSizeLimitFailsWithTheProgramsOwnError) {
  const std::string writer =
      "import os, sys\n"
      "f, n = open(sys.argv[1], 'wb', buffering=0), 0\n"
      "try:\n"
      "  while n < (2 << 20): n += f.write(b'x' * 65536)\n"
      "  print('wrote', n)\n"
      "except OSError as e: print('stopped', n, os.strerror(e.errno))\n";
  allow({kPython, "truncate"});
  gateway.script("GET", kPull,
                 {exec_of("w1", kPython, {"-I", "-c", writer, (shared() / "written").string()}, shared()),
                  exec_of("t1", "truncate", {"-s", "2M", (shared() / "grown").string()}, shared()),
                  FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"VESK_INSPECT_MAX_FILE_BYTES=1048576"}));
  ASSERT_TRUE(answered(2)) << agent.out() << agent.err();
  const std::map<std::string, std::string> got = answers();
  EXPECT_EQ(member(got.at("w1"), "stdout"), "stopped 1048576 File too large\n") << got.at("w1");
  EXPECT_EQ(member(got.at("t1"), "exit_code"), "1") << got.at("t1");
  EXPECT_NE(member(got.at("t1"), "stderr").find("File too large"), std::string::npos) << got.at("t1");
  EXPECT_EQ(std::filesystem::file_size(shared() / "written"), 1048576u);
}

// A run (with a child in a session of its own) ends when the agent is killed
// outright, and the agent's next start ends what an earlier life left in
// its run groups and removes them, and its git homes (named with its key);
// another instance's git home stays, and so does one of the form without a
// key. What runs as the inspection user outside those
// groups (another program's) lives through the start, and a run is refused
// while it does: an account others use is no run's.
TEST_F(InspectionE2e, ARestartEndsWhatItsRunGroupsHoldAndNothingElseOfTheUsers) {
  const std::string lingering =
      "import os, time\n"
      "if os.fork() == 0:\n"
      "  os.setsid(); time.sleep(60); os._exit(0)\n"
      "time.sleep(60)\n";
  allow({kPython});
  gateway.script("GET", kPull, {exec_of("l1", kPython, {"-I", "-c", lingering}, shared()), FakeReply::with_status(204)});
  const uid_t uid = own_inspection_uid();
  pid_t first_agent = 0;
  {
    AgentProcess agent({"daemon"}, env());
    first_agent = agent.pid();
    ASSERT_TRUE(eventually([&] { return processes_of(uid).size() >= 2; }, 20s)) << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.wait_for_exit(10s).has_value());
  }
  EXPECT_TRUE(eventually([&] { return processes_of(uid).empty(); }, 3s))
      << processes_of(uid).size() << " process(es) of the run outlived the agent";

  // What an earlier life could leave besides: a process in its run group, a
  // git home of a dead agent's; and beside them a home of a running one's
  // and another program's process of the same user.
  const auto sleeper_of = [&] {
    platform::process::SpawnOptions o(platform::process::StartKind::Attended);
    o.program = "/bin/sleep";
    o.args = {"60"};
    o.stdout_mode = o.stderr_mode = platform::process::Stdio::Null;
    o.run_as = platform::process::RunAs{uid, uid, {}};
    return platform::process::spawn(o);
  };
  Result<platform::process::Child> left = sleeper_of();
  Result<platform::process::Child> bystander = sleeper_of();
  ASSERT_TRUE(left.ok()) << left.error().message();
  ASSERT_TRUE(bystander.ok()) << bystander.error().message();
  Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
  ASSERT_TRUE(places.ok()) << places.error().message();
  ASSERT_FALSE(places->empty());
  const std::string run_group = first_run_group_of(first_agent, places->front());
  ASSERT_FALSE(run_group.empty()) << "no run group of the killed agent's in " << places->front().folder;
  for (const platform::process::GroupPlace& place : *places) {
    ASSERT_TRUE(std::filesystem::exists(place.folder / run_group)) << "the killed agent's run group "
                                                                   << place.folder / run_group;
    std::ofstream(place.folder / run_group / "cgroup.procs") << left->pid() << std::flush;
  }
  const std::optional<std::string> key = TempDir::read(dir.path() / "Vesk/HostAgent/run-group-key.txt");
  ASSERT_TRUE(key.has_value());
  const std::string own_key = key->substr(0, key->find('\n'));
  const std::string dead = std::to_string(ended_pid());
  const std::filesystem::path dead_home = "/tmp/vesk-inspect-home." + own_key + "." + dead + ".left01";
  const std::filesystem::path others_home = "/tmp/vesk-inspect-home.0123456789abcdef." + dead + ".kept01";
  const std::filesystem::path older_home = "/tmp/vesk-inspect-home." + dead + ".kept02";
  for (const auto& home : {dead_home, others_home, older_home}) {
    ASSERT_EQ(::mkdir(home.c_str(), 0555), 0) << home;
  }

  gateway.script("GET", kPull, {exec_of("r1", kPython, {"-I", "-c", "print('ran')"}, shared()),
                                FakeReply::with_status(204)});
  AgentProcess again({"daemon"}, env());
  const bool connected = gateway.wait_for_requests_to("POST", kConnect, 2, 20s);
  const bool refused = answered(1);
  Result<platform::process::ExitStatus> left_status = left->wait();
  Result<std::optional<platform::process::ExitStatus>> bystander_status = bystander->try_wait();
  const bool bystander_lives = bystander_status.ok() && !bystander_status->has_value();
  const bool dead_home_left = std::filesystem::exists(dead_home);
  const bool others_home_kept = std::filesystem::exists(others_home);
  const bool older_home_kept = std::filesystem::exists(older_home);
  for (const auto& home : {dead_home, others_home, older_home}) ::rmdir(home.c_str());
  bystander->kill_group(SIGKILL);
  (void)bystander->wait();
  ASSERT_TRUE(connected) << again.out() << again.err();
  ASSERT_TRUE(left_status.ok());
  EXPECT_EQ(left_status->signal, SIGKILL) << "what the run group held outlived the restart";
  EXPECT_TRUE(bystander_lives) << "another program's process of the inspection user was ended";
  EXPECT_FALSE(dead_home_left) << dead_home;
  EXPECT_TRUE(others_home_kept) << others_home;
  EXPECT_TRUE(older_home_kept) << older_home;
  for (const platform::process::GroupPlace& place : *places) {
    EXPECT_FALSE(std::filesystem::exists(place.folder / run_group)) << place.folder / run_group;
  }
  ASSERT_TRUE(refused) << again.out() << again.err();
  const std::string answer = answers().at("r1");
  EXPECT_NE(answer.find("exec-unconfined"), std::string::npos) << answer;
  EXPECT_NE(answer.find("user " + own_inspection_user() + " runs 1 process(es) outside the agent's runs"),
            std::string::npos)
      << answer;
}

// Two agents of their own state folders in one control group (two services
// of one container, two tests of one runner): the second's start leaves the
// run groups of the first, killed mid-run, and what they hold, since they
// carry the first's key and not its own; the first's restart ends them.
TEST_F(InspectionE2e, AnotherAgentsStartLeavesAKilledAgentsRunGroupsWhichItsOwnRestartEnds) {
  allow({kPython});
  gateway.script("GET", kPull,
                 {exec_of("l1", kPython, {"-I", "-c", "import time; time.sleep(60)"}, shared()),
                  FakeReply::with_status(204)});
  const uid_t uid = own_inspection_uid();
  pid_t first_agent = 0;
  {
    AgentProcess agent({"daemon"}, env());
    first_agent = agent.pid();
    ASSERT_TRUE(eventually([&] { return !processes_of(uid).empty(); }, 20s)) << agent.out() << agent.err();
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    ASSERT_TRUE(agent.wait_for_exit(10s).has_value());
  }
  // What the killed run's group could still hold: a process of the user's
  // put there (the run's own ended with the agent).
  platform::process::SpawnOptions o(platform::process::StartKind::Attended);
  o.program = "/bin/sleep";
  o.args = {"60"};
  o.stdout_mode = o.stderr_mode = platform::process::Stdio::Null;
  o.run_as = platform::process::RunAs{uid, uid, {}};
  Result<platform::process::Child> left = platform::process::spawn(o);
  ASSERT_TRUE(left.ok()) << left.error().message();
  Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
  ASSERT_TRUE(places.ok()) << places.error().message();
  ASSERT_FALSE(places->empty());
  const std::string run_group = first_run_group_of(first_agent, places->front());
  ASSERT_FALSE(run_group.empty()) << "no run group of the killed agent's in " << places->front().folder;
  for (const platform::process::GroupPlace& place : *places) {
    ASSERT_TRUE(std::filesystem::exists(place.folder / run_group)) << place.folder / run_group;
    std::ofstream(place.folder / run_group / "cgroup.procs") << left->pid() << std::flush;
  }

  // Another agent, of another state folder and gateway, in the same group.
  TempDir other_dir;
  ::chmod(other_dir.path().c_str(), 0755);
  FakeGateway other_gateway;
  other_gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"agent_inspect"})));
  other_gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  other_gateway.script("GET", kPull, {FakeReply::with_status(204)});
  bool other_started = false;
  {
    AgentProcess other({"daemon"}, agent_env(other_dir.path(), other_gateway.base_url(),
                                             other_dir.path() / "artifacts", {}, {}));
    other_started = other_gateway.wait_for_requests_to("POST", kConnect, 1, 20s);
    EXPECT_TRUE(other_started) << other.out() << other.err();
  }
  Result<std::optional<platform::process::ExitStatus>> after_other = left->try_wait();
  const bool left_lived = after_other.ok() && !after_other->has_value();
  bool groups_kept = true;
  for (const platform::process::GroupPlace& place : *places) {
    groups_kept = groups_kept && std::filesystem::exists(place.folder / run_group);
  }
  if (!left_lived) {
    // Let the restart below find what it would have found.
    left->kill_group(SIGKILL);
  }
  EXPECT_TRUE(left_lived) << "another agent's start ended what the killed agent's run group held";
  EXPECT_TRUE(groups_kept) << "another agent's start removed the killed agent's run group " << run_group;

  // The group carries the killed agent's key, kept in its state folder.
  const std::optional<std::string> key = TempDir::read(dir.path() / "Vesk/HostAgent/run-group-key.txt");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(run_group, std::string(platform::process::kRunGroupPrefix) + key->substr(0, key->find('\n')) + "-" +
                           std::to_string(first_agent) + "-1");

  AgentProcess again({"daemon"}, env());
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kConnect, 2, 20s)) << again.out() << again.err();
  if (left_lived) {
    Result<platform::process::ExitStatus> left_status = left->wait();
    ASSERT_TRUE(left_status.ok());
    EXPECT_EQ(left_status->signal, SIGKILL) << "what the run group held outlived its own agent's restart";
  } else {
    (void)left->wait();
  }
  for (const platform::process::GroupPlace& place : *places) {
    EXPECT_FALSE(std::filesystem::exists(place.folder / run_group)) << place.folder / run_group;
  }
}

// An allowed folder that a local user reaches through a link of theirs (the
// user re-pointed a folder above it at another user's folder, which the
// inspection user may write): the run is refused naming the link, and
// nothing is written in the other user's folder.
TEST_F(InspectionE2e, AnAllowedFolderBehindAUsersLinkIsRefusedAndTheOtherUsersFolderKeepsNothing) {
  const uid_t kUser = own_test_uid(kOtherUserSlot);
  const uid_t kOther = own_test_uid(kSecondOtherUserSlot);
  const std::filesystem::path home = dir.path() / "home";
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(other / "exports");
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((other / "exports").c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  std::filesystem::create_directory_symlink(other, home / "shop");
  ASSERT_EQ(::lchown((home / "shop").c_str(), kUser, kUser), 0);
  const std::filesystem::path allowed = home / "shop" / "exports";
  dir.write("Vesk/HostAgent/config.json",
            R"({"inspection":{"enabled":true,"allowed_commands":[")" + std::string(kPython) +
                R"("],"allowed_paths":[")" + allowed.string() + R"("],"max_per_minute":100}})");
  // The path spelled without a separator: an argument that holds one is
  // judged as a path, and this one would be refused before any start.
  std::string parts;
  for (const auto& part : allowed / "planted") parts += "'" + (part == "/" ? std::string() : part.string()) + "', ";
  const std::string plant = "import os; open(os.sep.join([" + parts + "]), 'w').write('x')";
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("p1", "agent.inspect.exec",
                                              R"({"command":")" + std::string(kPython) + R"(","args":["-I","-c",")" +
                                                  plant + R"("]})")),
                  FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env());
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  EXPECT_EQ(answers().at("p1"), R"(fail: {"error":"exec-unconfined: the allowed folder )" + allowed.string() +
                                    " cannot be held: link " + (home / "shop").string() +
                                    R"( is not owned by root; nothing was started","terminal":true})");
  EXPECT_FALSE(std::filesystem::exists(other / "exports" / "planted"));
}

// Git's home is made in /tmp whatever TMPDIR says, by the agent, and goes
// with the run. The start sweeps what an earlier life of this agent left
// there: only the agent's own folders named with its key, emptied without
// entering a mount or following a link; another user's folder, a link,
// another instance's folder and what a mount inside a leftover shows stay.
TEST_F(InspectionE2e, GitsHomesAreTheAgentsOwnInTmpAndOnlyItsOwnLeftoversAreSwept) {
  // Keys of this test program's own: another running beside it plants
  // names of its own.
  const auto key_of = [](char tail) {
    char text[33] = {};
    std::snprintf(text, sizeof text, "%016llx%015llx%c", static_cast<unsigned long long>(::getpid()),
                  static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) &
                      0xfffffffffffffULL,
                  tail);
    return std::string(text);
  };
  const std::string key = key_of('a');
  dir.write("Vesk/HostAgent/run-group-key.txt", key + "\n");
  const std::filesystem::path tmp = "/tmp";
  const std::string own = "vesk-inspect-home." + key + ".";
  const std::filesystem::path victim = dir.path() / "victim";
  const std::filesystem::path mounted = dir.path() / "mounted";
  std::filesystem::create_directories(victim);
  std::filesystem::create_directories(mounted);
  dir.write("victim/kept", "v");
  dir.write("mounted/kept", "m");
  const std::filesystem::path left = tmp / (own + "1.aaaaaa");
  const std::filesystem::path users = tmp / (own + "2.bbbbbb");
  const std::filesystem::path link = tmp / (own + "3.cccccc");
  const std::filesystem::path with_mount = tmp / (own + "4.dddddd");
  const std::filesystem::path others = tmp / ("vesk-inspect-home." + key_of('b') + ".5.eeeeee");
  struct Cleanup {
    std::vector<std::filesystem::path> paths;
    std::filesystem::path mount;
    ~Cleanup() {
      if (!mount.empty()) ::umount2(mount.c_str(), MNT_DETACH);
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
  } cleanup{{left, users, link, with_mount, others}, {}};
  for (const auto& p : {left, users, with_mount, others}) std::filesystem::create_directories(p / "inner");
  std::ofstream(left / "inner" / "f") << "x";
  std::ofstream(users / "f") << "x";
  ::chmod(left.c_str(), 0555);
  ASSERT_EQ(::chown(users.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  std::filesystem::create_directory_symlink(victim, link);
  std::filesystem::create_directories(with_mount / "m");
  bool bound = ::mount(mounted.c_str(), (with_mount / "m").c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (bound) cleanup.mount = with_mount / "m";

  const std::filesystem::path repo = shared() / "repo";
  const std::string setup = "set -e; /usr/bin/git init -q " + repo.string() + "; /usr/bin/git -C " + repo.string() +
                            " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first; chown -R " +
                            std::to_string(own_inspection_uid()) + " " + repo.string();
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  const std::filesystem::path hostile_tmp = dir.path() / "hostile-tmp";
  std::filesystem::create_directories(hostile_tmp);
  ASSERT_EQ(::chown(hostile_tmp.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  allow({"git"});
  gateway.script("GET", kPull, {exec_of("g1", "git", {"log", "-1", "--format=%s"}, repo), FakeReply::with_status(204)});
  AgentProcess agent({"daemon"}, env({"TMPDIR=" + hostile_tmp.string()}));
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  const std::string result = answers().at("g1");
  EXPECT_EQ(member(result, "stdout"), "first\n") << result;
  agent.stop();

  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left))) << "an own leftover stays";
  EXPECT_TRUE(std::filesystem::exists(users / "f"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(victim / "kept"));
  EXPECT_TRUE(std::filesystem::exists(others / "inner"));
  EXPECT_TRUE(std::filesystem::exists(mounted / "kept"));
  EXPECT_TRUE(std::filesystem::is_empty(hostile_tmp));
  // This life's home went with its run.
  const std::string this_life = own + std::to_string(agent.pid()) + ".";
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(this_life)) << entry.path();
  }
}

// A /tmp that fails the trusted walk (here a file system of the agent's own
// mount namespace open to everyone's writes, not sticky): git is refused,
// and the refusal says why the walk refused /tmp, not a system text of its
// own making. Everything else of the agent's lies outside /tmp; the program
// itself may not (a checkout under /tmp), so the shell holds it open before
// the mount hides its name, and starts it through what it holds.
TEST_F(InspectionE2e, AnUntrustedTmpRefusesGitWithTheWalksOwnReason) {
  std::optional<TempDir> outside;
  {
    const ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    outside.emplace();
  }
  const std::filesystem::path state = outside->path();
  ::chmod(state.c_str(), 0755);
  const std::filesystem::path work = state / "shared";
  std::filesystem::create_directories(work);
  ASSERT_EQ(::chown(work.c_str(), own_inspection_uid(), own_inspection_uid()), 0);
  outside->write("Vesk/HostAgent/config.json",
                 R"({"inspection":{"enabled":true,"allowed_commands":["git"],"allowed_paths":[")" + work.string() +
                     R"("],"max_per_minute":100}})");
  gateway.script("GET", kPull, {exec_of("g1", "git", {"--version"}, work), FakeReply::with_status(204)});
  AgentProcess agent("/usr/bin/unshare",
                     {"--mount", "--propagation", "private", "/bin/sh", "-c",
                      "exec 3<\"$0\" && mount -t tmpfs -o mode=0777 odd-tmp /tmp && exec /proc/self/fd/3 daemon",
                      VESK_AGENT_PROGRAM},
                     agent_env(state, gateway.base_url(), state / "artifacts"));
  ASSERT_TRUE(answered(1)) << agent.out() << agent.err();
  EXPECT_EQ(answers().at("g1"), R"(fail: {"error":"exec-unconfined: cannot make git's empty home folder in /tmp: )"
                                R"(folder /tmp is writable by group or others; nothing was started","terminal":true})");
}

}  // namespace
}  // namespace vesk::testing
