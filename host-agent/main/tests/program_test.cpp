// The program as the service host and an operator run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/unattended_host.h"
#include "platform/process/unattended_socket.h"
#include "platform/process/unattended_request.h"
#include "tests/support/own_uid.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/owned_child.h"
#include "tests/support/temp_dir.h"

namespace {

using vesk::platform::process::RunOutput;
using vesk::testing::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with exactly `env` (plus PATH) as its environment, and
// a state folder of its own unless `env` names one.
Outcome run_agent(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  // As a person or the service host starts it: beside the processes it
  // looks at (the service it reports on, the main process it records).
  vesk::platform::process::set_apart_for_test(false);
  vesk::platform::process::SpawnOptions o(vesk::platform::process::StartKind::Attended);
  o.program = VESK_AGENT_PROGRAM;
  o.args = args;
  env.push_back("PATH=/usr/bin:/bin");
  const TempDir state;
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ProgramData="); })) {
    env.push_back("ProgramData=" + state.path().string());
  }
  o.env = env;
  auto r = vesk::platform::process::run(o, {}, std::chrono::seconds(60));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return {-1, "", ""};
  }
  return {r->status.code.value_or(-1), r->out, r->err};
}

const std::vector<std::string> kDevice = {"DEVICE_ID=dev-7", "DEVICE_REGISTER_TOKEN=boot-secret-xyz"};

// A daemon that starts and ends at once, writing nothing outside a
// temporary folder: nothing listens on port 1, so the first connect is
// refused and the agent stops with status 1; the doctor endpoint is off so
// it stops without its grace period.
class Hermetic {
 public:
  std::vector<std::string> env(std::vector<std::string> extra) const {
    extra.insert(extra.end(), kDevice.begin(), kDevice.end());
    extra.push_back("ProgramData=" + state_.path().string());
    extra.push_back("VESK_DOCTOR_DISABLED=1");
    extra.push_back("DROVANE_GATEWAY_URL=http://127.0.0.1:1");
    return extra;
  }

 private:
  TempDir state_;
};

std::vector<std::string> with_device(std::vector<std::string> extra) {
  static const Hermetic hermetic;
  return hermetic.env(std::move(extra));
}

TEST(Program, NoArgumentsPrintsHelpOnStandardErrorWithStatusTwo) {
  const auto r = run_agent({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("daemon"), std::string::npos);
  EXPECT_NE(r.err.find("doctor"), std::string::npos);
}

TEST(Program, VersionLine) {
  const auto r = run_agent({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vesk-drovane-host-agent-nq 1.8.18\n");
}

TEST(Program, UsageErrorsAndAcceptedValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {
      {{"daemon"}, with_device({"PRINTER_TCP_PORT=65536"}), 2},
      {{"daemon"}, with_device({"PRINTER_TCP_PORT=-1"}), 2},
      // Settings the start judges: each a refusal the service host does
      // not restart.
      {{"daemon"}, with_device({"DROVANE_GATEWAY_URL=ftp://gw.example"}), 2},
      {{"daemon"}, with_device({"KERNEL_BASE_URL=ftp://kernel.example"}), 2},
      {{"daemon"}, with_device({"VESK_POLICY_CACHE_PATH="}), 2},
      // Accepted values: the daemon starts (and stops with the refused connect).
      {{"daemon"}, with_device({"PRINTER_TCP_PORT=0", "VESK_LOG=off"}), 1},
      {{"daemon"}, with_device({"POLL_INTERVAL_MS=+2500", "VESK_LOG=off"}), 1},
      {{"daemon", "--health-file="}, kDevice, 2},
      {{"doctor", "--health-file="}, {}, 2},
      {{"daemon"}, {"DEVICE_ID=x"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args.back() << " " << c.env.front() << "\n" << r.err;
  }
}

TEST(Program, DaemonLogsOneLinePerEventInTheAgentFormatWithoutSecrets) {
  const auto r = run_agent({"daemon", "--llm-allowed-dirs", "a,b", "--llm-allowed-dirs", "c"},
                           with_device({"NO_COLOR=1", "POLL_INTERVAL_MS=+2500", "CLAUDE_CODE_OAUTH_TOKEN=oauth-zzz"}));
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("Error: drovane-client run: ", 0), 0u) << r.err;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vesk_drovane_host_agent_nq: [^\n]*)");
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  EXPECT_NE(r.out.find("starting drovane-host-agent-nq daemon gateway=http://127.0.0.1:1 device=dev-7"),
            std::string::npos);
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_EQ(stream.find("boot-secret-xyz"), std::string::npos);
    EXPECT_EQ(stream.find("oauth-zzz"), std::string::npos);
    EXPECT_EQ(stream.find('\x1b'), std::string::npos);
  }
}

// What /proc/<pid>/environ shows of a process: its environment as the
// kernel laid it out at the start, whatever the process removed since.
std::string environment_file_of(pid_t pid) {
  return TempDir::read("/proc/" + std::to_string(pid) + "/environ").value_or("");
}

// A gateway that takes the agent's connection and never answers: the agent
// is then alive, past its start, for as long as the test looks at it.
class SilentGateway {
 public:
  SilentGateway() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentGateway() {
    if (taken_ >= 0) ::close(taken_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_for_connection() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    taken_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return taken_ >= 0;
  }

 private:
  int fd_;
  int taken_ = -1;
  std::uint16_t port_ = 0;
};

// Removing the secret variables from the environment is not enough: the
// original block stays readable in /proc/<pid>/environ to anything running
// as the same user.
TEST(Program, TheTokensAreGoneFromTheAgentsEnvironmentFile) {
  SilentGateway gateway;
  TempDir state;
  vesk::platform::process::SpawnOptions o(vesk::platform::process::StartKind::Attended);
  o.program = VESK_AGENT_PROGRAM;
  o.args = {"daemon"};
  o.env = std::vector<std::string>{"DEVICE_ID=dev-7",
                                   "DEVICE_REGISTER_TOKEN=boot-secret-xyz",
                                   "CLAUDE_CODE_OAUTH_TOKEN=oauth-secret-zzz",
                                   "ProgramData=" + state.path().string(),
                                   "VESK_DOCTOR_DISABLED=1",
                                   "VESK_LOG=off",
                                   "DROVANE_GATEWAY_URL=" + gateway.url(),
                                   "PATH=/usr/bin:/bin"};
  o.stdout_mode = vesk::platform::process::Stdio::Null;
  o.stderr_mode = vesk::platform::process::Stdio::Null;
  auto agent = vesk::platform::process::spawn(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  const bool connected = gateway.wait_for_connection();
  const std::string environment = environment_file_of(agent->pid());
  agent->kill_group(SIGKILL);
  (void)agent->wait();
  ASSERT_TRUE(connected);

  EXPECT_NE(environment.find("DEVICE_ID=dev-7"), std::string::npos) << "the agent's own file was read";
  EXPECT_EQ(environment.find("boot-secret-xyz"), std::string::npos);
  EXPECT_EQ(environment.find("oauth-secret-zzz"), std::string::npos);
}

// What the agent starts runs as the agent's own user: that is no way into
// the agent. Another process of its user reads nothing of its environment
// file and cannot open its memory.
TEST(Program, AProcessOfTheAgentsUserCannotReadTheAgentsEnvironmentOrMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent and its neighbour as a user of the test's own";
  const uid_t user = vesk::testing::own_test_uid(0);
  SilentGateway gateway;
  TempDir state;
  ASSERT_EQ(::chown(state.path().c_str(), user, user), 0);
  namespace process = vesk::platform::process;
  process::SpawnOptions o(process::StartKind::Attended);
  o.program = VESK_AGENT_PROGRAM;
  o.args = {"daemon"};
  o.env = std::vector<std::string>{"DEVICE_ID=dev-7",
                                   "DEVICE_REGISTER_TOKEN=boot-secret-xyz",
                                   "ProgramData=" + state.path().string(),
                                   "VESK_DOCTOR_DISABLED=1",
                                   "VESK_LOG=off",
                                   "DROVANE_GATEWAY_URL=" + gateway.url(),
                                   "PATH=/usr/bin:/bin"};
  o.run_as = process::RunAs{user, user, {}};
  o.stdout_mode = process::Stdio::Null;
  o.stderr_mode = process::Stdio::Null;
  auto agent = process::spawn(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  const bool connected = gateway.wait_for_connection();
  const std::string proc = "/proc/" + std::to_string(agent->pid());
  process::SpawnOptions neighbour(process::StartKind::Attended);
  neighbour.program = "/bin/sh";
  neighbour.args = {"-c", "cat " + proc + "/environ 2>/dev/null | tr '\\0' '\\n'; "
                          "if (exec 3<" + proc + "/mem) 2>/dev/null; then echo mem-open; fi"};
  neighbour.run_as = process::RunAs{user, user, {}};
  auto seen = process::run(neighbour, {}, std::chrono::seconds(30));
  agent->kill_group(SIGKILL);
  (void)agent->wait();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen->out, "") << "the agent's own user read into the agent";
}

TEST(Program, LogFilterAndColourVariables) {
  EXPECT_EQ(run_agent({"daemon"}, with_device({"VESK_LOG="})).out, "");
  const auto fallback = run_agent({"daemon"}, with_device({"VESK_LOG=error,vesk_drovane_host_agent_nq=loud", "NO_COLOR=1"}));
  EXPECT_NE(fallback.out.find(" INFO "), std::string::npos) << "an unparsable filter falls back to info";
  EXPECT_EQ(run_agent({"daemon"}, with_device({"VESK_LOG=warn"})).out, "");
  EXPECT_NE(run_agent({"daemon"}, with_device({})).out.find('\x1b'), std::string::npos) << "colour is on by default";
  EXPECT_NE(run_agent({"daemon"}, with_device({"NO_COLOR="})).out.find('\x1b'), std::string::npos);
}

TEST(Program, BadWorkerCountStopsTheStart) {
  const auto r = run_agent({"daemon"}, with_device({"VESK_WORKER_THREADS=0"}));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("VESK_WORKER_THREADS"), std::string::npos);
}

TEST(Program, Doctor) {
  // A page that answers, on a port of this test, written by a process that
  // runs (this one).
  vesk::testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string& port = listener.port();
  TempDir dir;
  // This process stands for the agent that holds the state folder.
  const auto lock_file = dir.write("agent.lock", std::to_string(::getpid()) + "\n");
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  dir.write("doctor-endpoint.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":)" + port +
                                        R"(,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:)" +
                                        port + R"("})");
  dir.write("doctor-nonce.json", R"({"expires_in_ms":300000,"nonce":"ddoc_00ff","schema":"vesk.drovane-doctor-nonce/v1"})");
  const std::string health = "HEALTH_FILE=" + (dir / "health.json").string();

  auto r = run_agent({"doctor", "--print-only"}, {health});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:" + port + "/doctor#n=ddoc_00ff\n");
  listener.close();
  ::close(lock);

  dir.write("doctor-endpoint.json", "[1]");
  r = run_agent({"doctor", "--print-only"}, {health});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: endpoint sidecar without a url\n");

  TempDir empty;
  r = run_agent({"doctor", "--print-only"}, {"ProgramData=" + empty.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: nessuna cartella di stato dell'agent in " + empty.path().string() +
                       "/Vesk/HostAgent: il servizio tiene il suo stato altrove (ProgramData o HEALTH_FILE del "
                       "servizio diversi da quelli di questo comando).\n");
}

}  // namespace

namespace unattended {

namespace process = vesk::platform::process;
using vesk::testing::OwnedChild;

// How long a start may take to reach the host, and a process to end: far
// past what either takes on a loaded machine, so that a test fails by name
// instead of waiting for ever.
constexpr std::chrono::seconds kBound{60};

// The child's exit code; -1 where it ended by a signal or did not end within
// the bound (it is then killed and reaped).
int exit_code(OwnedChild& child) {
  const pid_t pid = child.pid();
  const std::optional<int> status = child.wait(kBound);
  if (!status) {
    ADD_FAILURE() << "process " << pid << " did not end within " << kBound.count() << " s";
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The package's socket unit, played by the test: a listening socket whose
// one connection becomes the standard input of the program's
// `unattended-start`, as the service host starts it.
//
// The test's process stands for the agent's main process: the double
// records it as the package's agent unit does, in a folder of its own
// owned by the test's user, which the unit is told to expect. The unit's
// standard error is a file that stands for the journal's stream, named to
// it by JOURNAL_STREAM as the service host names its own.
class HostDouble {
 public:
  HostDouble()
      : socket_(dir_.path() / "socket" / "unattended.socket"), record_(dir_.path() / "run" / "main-process") {
    record_main(::getpid());
    // The socket's folder, its owner's alone, as the package's socket unit
    // makes it.
    std::filesystem::create_directories(socket_.parent_path());
    ::chmod(socket_.parent_path().c_str(), 0700);
    const std::filesystem::path log = dir_.write("host.log", "");
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    journal_stream_ = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    accepting_ = std::thread([this] {
      // A start that never reaches the host leaves host() to fail, not hang.
      pollfd incoming{listener_, POLLIN, 0};
      if (::poll(&incoming, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, connection, 0);
      const std::string log = (dir_.path() / "host.log").string();
      posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_TRUNC, 0600);
      char program[] = VESK_AGENT_PROGRAM;
      char command[] = "unattended-start";
      std::string record_option = "--main-record";
      std::string record = record_.string();
      std::string owner_option = "--main-record-owner";
      std::string owner = std::to_string(::geteuid());
      char* argv[] = {program, command, record_option.data(), record.data(), owner_option.data(), owner.data(), nullptr};
      char path[] = "PATH=/usr/bin:/bin";
      char* envp[] = {path, journal_stream_.data(), nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, program, &actions, nullptr, argv, envp) == 0) unit_ = OwnedChild(pid);
      posix_spawn_file_actions_destroy(&actions);
      ::close(connection);
    });
  }
  ~HostDouble() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
  }

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& record() const { return record_; }
  // Records `pid` as the agent's main process, through the program's own
  // command word, as the agent's unit does.
  void record_main(pid_t pid) {
    const Outcome r = run_agent({"record-main-process", std::to_string(pid), "--main-record", record_.string(),
                                 "--main-record-owner", std::to_string(::geteuid())});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The host's process once started (-1 when no start reached it within
  // the bound).
  pid_t host() {
    if (accepting_.joinable()) accepting_.join();
    return unit_.pid();
  }
  // The host's process's exit code once it ended; -1 when there was none.
  int unit_exit_code() {
    if (host() <= 0) {
      ADD_FAILURE() << "no start reached the host within " << kBound.count() << " s";
      return -1;
    }
    return exit_code(unit_);
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path record_;
  int listener_ = -1;
  OwnedChild unit_;  // killed and reaped with the double, if the test has not
  std::string journal_stream_;
  std::thread accepting_;
};

// Used for each start of a test, dropped after it.
struct HandedTo {
  // As the agent's unit hands it: linked into a door by the socket's
  // owner, taken from there.
  explicit HandedTo(const std::filesystem::path& socket) {
    const process::UnattendedSocketPlace place{socket, ::geteuid()};
    const vesk::Result<bool> linked = process::hand_unattended_socket(place);
    EXPECT_TRUE(linked.ok() && *linked) << (linked.ok() ? "no socket" : linked.error().message());
    process::use_unattended_host(process::HeldUnattendedSocket::take(place));
  }
  ~HandedTo() { process::use_unattended_host(std::nullopt); }
};

process::SpawnOptions shell(const std::string& script, int out) {
  process::SpawnOptions o(process::StartKind::Unattended);
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh", "an argument"};
  o.env = std::vector<std::string>{"GIVEN=only this"};
  o.stdout_mode = process::Stdio::Borrowed;
  o.stdout_fd = out;
  o.stderr_mode = process::Stdio::Null;
  o.new_session = true;
  return o;
}

// The unit's first process keeps the program, which runs apart from the
// agent (the second process of a process namespace of its own, below the
// namespace's first): the start answers the program's pid, with the
// arguments, environment and stream handed over, and nothing of the asking
// process's environment.
TEST(UnattendedStart, TheHostsProcessKeepsTheProgramWithWhatWasHandedOver) {
  HostDouble host;
  const std::filesystem::path out = host.dir() / "out";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  vesk::Result<pid_t> started = [&] {
    const HandedTo handed(host.socket());
    return process::spawn_unattended(shell("echo \"$$ $1 [$GIVEN] [${HOME:-}]\"", out_fd));
  }();
  ::close(out_fd);
  ASSERT_TRUE(started.ok()) << started.error().message() << " / host: " << host.log();
  EXPECT_GT(*started, 0);
  EXPECT_NE(*started, host.host());
  EXPECT_EQ(host.unit_exit_code(), 0) << host.log();
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "2 an argument [only this] []");
}

// What the host cannot start is the start's error, as a start made here
// would give it; and where the socket cannot be reached nothing is started
// in the asking process's place.
TEST(UnattendedStart, AFailedStartIsTheStartsErrorAndNothingRunsWithoutTheHost) {
  HostDouble host;
  // Judged fit here (executable, a regular file), but no format the
  // kernel runs: the exec in the host's unit fails.
  const std::filesystem::path file = host.dir() / "not-a-program";
  { std::ofstream(file) << "not a program\n"; }
  std::filesystem::permissions(file, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  process::SpawnOptions o = shell("", -1);
  o.program = file.string();
  o.held.reset();
  o.stdout_mode = process::Stdio::Null;
  o.cwd = host.dir();
  vesk::Result<pid_t> refused = [&] {
    const HandedTo handed(host.socket());
    return process::spawn_unattended(o);
  }();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start " + file.string() + ": Exec format error");
  EXPECT_EQ(host.unit_exit_code(), 127);

  const std::filesystem::path marker = host.dir() / "made-here";
  process::SpawnOptions touch = shell("touch \"$1\"", -1);
  touch.stdout_mode = process::Stdio::Null;
  touch.args = {"-c", "touch \"$1\"", "sh", marker.string()};
  // The socket handed at the start, its unit stopped since.
  const std::filesystem::path stopped = host.dir() / "stopped" / "unattended.socket";
  std::filesystem::create_directories(stopped.parent_path());
  std::filesystem::permissions(stopped.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  vesk::Result<pid_t> unreachable = [&] {
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stopped.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    const HandedTo handed(stopped);
    ::close(listener);
    std::filesystem::remove(stopped);
    return process::spawn_unattended(touch);
  }();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().message(),
              ::testing::HasSubstr("through the service's unattended starts (" + stopped.string() +
                                   "): the socket is not listening: its unit is stopped or failed, or was started "
                                   "again after the agent (Connection refused)"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}


// Only the recorded main process may ask. A request from another process of
// the same user (here a child of the test's process, which stands for the
// agent) is refused and starts nothing, and so is one that a record only
// its owner and root may change does not prove.
struct RawAsk {
  std::string bytes;
  int fds[process::detail::kUnattendedRequestFds];
};

// The request the agent would send for `script`, as bytes and descriptors
// made before a fork, for a child to send with system calls alone.
class RawRequest {
 public:
  RawRequest(const std::string& script, std::optional<process::RunAs> run_as = std::nullopt) {
    process::detail::UnattendedRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script, "sh"};
    request.new_session = true;
    request.run_as = std::move(run_as);
    ask_.bytes = process::detail::encode_unattended_request(request);
    ask_.fds[0] = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    for (int i = 1; i < 4; ++i) ask_.fds[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    report_read_ = report[0];
    ask_.fds[4] = report[1];
  }
  ~RawRequest() {
    for (const int fd : ask_.fds) ::close(fd);
    ::close(report_read_);
  }
  const RawAsk& ask() const { return ask_; }

 private:
  RawAsk ask_;
  int report_read_ = -1;
};

// In a forked child: waits for a byte on `go`, drops every right when
// `drop_rights`, connects to `socket`, waits for the unit's ready byte,
// sends `ask` and waits for the unit to end. System calls only.
[[noreturn]] void ask_as_child(const char* socket, const RawAsk& ask, int go, bool drop_rights) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(10);
  if (drop_rights) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(11);
  }
  const int connection = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket, sizeof address.sun_path - 1);
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(12);
  if (::recv(connection, &byte, 1, 0) != 1) ::_exit(13);
  if (process::detail::send_unattended_request(connection, ask.bytes, ask.fds) < 0) ::_exit(14);
  while (::recv(connection, &byte, 1, 0) > 0) {
  }
  ::_exit(0);
}

// A child of this process, waiting to ask until go().
class AskingChild {
 public:
  AskingChild(const HostDouble& host, const RawRequest& request, bool drop_rights) {
    int go[2];
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const std::string socket = host.socket().string();
    const pid_t pid = ::fork();
    if (pid == 0) ask_as_child(socket.c_str(), request.ask(), go[0], drop_rights);
    child_ = OwnedChild(pid);
    ::close(go[0]);
    go_ = go[1];
  }
  ~AskingChild() {
    ::close(go_);
    exit_code(child_);
  }
  pid_t pid() const { return child_.pid(); }
  void go() { EXPECT_EQ(::write(go_, "g", 1), 1); }

 private:
  OwnedChild child_;
  int go_ = -1;
};

TEST(UnattendedStart, AnotherProcessOfTheAgentsUserIsRefusedAndNothingStarts) {
  HostDouble host;
  const std::filesystem::path marker = host.dir() / "ran";
  const RawRequest request("touch " + marker.string());
  AskingChild child(host, request, false);
  child.go();
  EXPECT_EQ(host.unit_exit_code(), 1) << host.log();
  EXPECT_EQ(host.log(), "<4>unattended start refused: the asking process (pid " + std::to_string(child.pid()) +
                            ") is not the agent's main process (pid " + std::to_string(::getpid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The recorded main process's own request is refused as well when the
// record does not prove it: a pid now another process's (its start time
// differs), or a record someone else than its owner and root may change.
TEST(UnattendedStart, ARecordThatDoesNotProveTheAskerRefusesIt) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& record)> spoil;
    std::string refusal;
  };
  const std::string pid = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"pid reused",
       [&](const std::filesystem::path& record) { std::ofstream(record) << pid << " 1\n"; },
       "the asking process (pid " + pid + ") is not the agent's main process: it started at tick "},
      {"record writable by all",
       [](const std::filesystem::path& record) {
         std::filesystem::permissions(record, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
       },
       "cannot be trusted: it is not a file only "},
      {"folder writable by its group",
       [](const std::filesystem::path& record) {
         std::filesystem::permissions(record.parent_path(), std::filesystem::perms::group_write,
                                      std::filesystem::perm_options::add);
       },
       "is writable by group or others"},
      {"no record", [](const std::filesystem::path& record) { std::filesystem::remove(record); },
       "cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostDouble host;
    c.spoil(host.record());
    const std::filesystem::path marker = host.dir() / "ran";
    process::SpawnOptions touch = shell("touch \"$1\"", -1);
    touch.stdout_mode = process::Stdio::Null;
    touch.args = {"-c", "touch \"$1\"", "sh", marker.string()};
    vesk::Result<pid_t> refused = [&] {
      const HandedTo handed(host.socket());
      return process::spawn_unattended(touch);
    }();
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), testing::HasSubstr("the unit ended before it took the start"));
    EXPECT_EQ(host.unit_exit_code(), 1);
    EXPECT_THAT(host.log(), testing::StartsWith("<4>unattended start refused: "));
    EXPECT_THAT(host.log(), testing::HasSubstr(c.refusal));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The recorded main process is served, but another user's identity only
// when it holds the rights to take it itself: one without them is refused
// that step, and nothing runs.
TEST(UnattendedStart, TheMainProcessWithoutTheIdentityRightsGetsNoOtherIdentity) {
  HostDouble host;
  const std::filesystem::path marker = host.dir() / "ran";
  const uid_t other = vesk::testing::own_test_uid(0);
  const RawRequest request("touch " + marker.string(), process::RunAs{other, other, {}});
  AskingChild child(host, request, true);
  host.record_main(child.pid());
  child.go();
  EXPECT_EQ(host.unit_exit_code(), 127) << host.log();
  EXPECT_EQ(host.log(), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}
}  // namespace unattended
