#include "platform/process/unattended_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/error/errno_text.h"
#include "base/log/subscriber.h"
#include "platform/fd/message.h"
#include "platform/process/forked_start.h"
#include "platform/process/unattended_request.h"

namespace vesk::platform::process {
namespace {

using detail::child_error;
using detail::ChildFailure;
using detail::ChildStep;
using detail::fail_step;
using detail::ForkPlan;
using detail::is_script;
using detail::make_pipe;
using detail::PipePair;
using detail::PreparedStart;
using detail::run_forked_child;
using detail::start_error;

// The descriptors that travel with a request, in this order.
enum HandedFd : std::size_t { kHandedProgram, kHandedIn, kHandedOut, kHandedErr, kHandedReport, kHandedCount };
static_assert(kHandedCount == detail::kUnattendedRequestFds);

// How long the unit of its own may take to take a start, and then to say
// whether its program started.
constexpr int kHostAnswerMs = 30'000;
// How long it may take to say it is ready for the request: a unit is
// started in well under a second.
constexpr int kHostReadyMs = 10'000;
// The instances the socket starts at once (its MaxConnections=).
constexpr int kHostInstances = 16;
// How long the unit waits for the request once it said it is ready.
constexpr int kHostRequestMs = 5'000;
// What the unit sends once the kernel stamps each request with its
// sender's credentials: a request sent before it is refused.
constexpr char kHostReady = 'R';

// Up to `size` bytes of the host's answer: fewer where it closed first. A
// host that says nothing for kHostAnswerMs is given up (ETIMEDOUT).
Result<std::size_t> read_host_answer(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  std::size_t got = 0;
  while (got < size) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kHostAnswerMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return Error(ProcessErrc::Spawn, errno_text(ETIMEDOUT));
    if (polled < 0) return Error(ProcessErrc::Spawn, errno_text(errno));
    const ssize_t n = ::read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ProcessErrc::Spawn, errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A start handed to the service host's unit of its own: the request and
// its descriptors to the socket, then, on the report pipe, the pid of the
// unit's first process (which becomes the program) and either nothing (the
// exec closed the pipe) or the step that failed.
Result<pid_t> start_through_host(const SpawnOptions& options, const PreparedStart& prepared,
                                 const HeldUnattendedSocket& socket) {
  const auto host_error = [&](const std::string& why) {
    return Error(ProcessErrc::Spawn, why)
        .caused(ProcessErrc::Spawn,
                "cannot start " + options.program + " through the service's unattended starts (" +
                    socket.shown().string() + "): " + why);
  };
  const HeldProgram& held = *prepared.program;
  // Its streams: a pipe would tie it to the agent, which it outlives.
  fd::UniqueFd null_streams[3];
  int streams[3] = {-1, -1, -1};
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        streams[fd] = fd;
        break;
      case Stdio::Null:
        null_streams[fd].reset(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null_streams[fd]) return Error(ProcessErrc::Pipe, "cannot open /dev/null: " + errno_text(errno));
        streams[fd] = null_streams[fd].get();
        break;
      case Stdio::Borrowed:
        streams[fd] = fd == 0 ? options.stdin_fd : fd == 1 ? options.stdout_fd : options.stderr_fd;
        if (streams[fd] < 0) return Error(ProcessErrc::Pipe, "cannot start " + options.program + ": no descriptor given");
        break;
      case Stdio::Pipe:
        return host_error("a start nobody waits for has no pipe to the agent");
    }
  }
  detail::UnattendedRequest request;
  // A script is started there by its judged name, as here.
  request.program = held.script() ? held.path().string() : prepared.argv0;
  request.args = options.args;
  for (const char* entry : prepared.envp) {
    if (entry != nullptr) request.env.emplace_back(entry);
  }
  if (options.cwd) request.cwd = options.cwd->string();
  request.new_session = options.new_session;
  request.new_process_group = options.new_process_group;
  request.run_as = options.run_as;
  const std::string bytes = detail::encode_unattended_request(request);
  if (bytes.size() > detail::kMaxUnattendedRequestBytes) {
    return host_error("its arguments and environment take more than " +
                      std::to_string(detail::kMaxUnattendedRequestBytes) + " bytes");
  }

  Result<fd::UniqueFd> connected = socket.connect();
  if (!connected.ok()) return host_error(connected.error().message());
  const fd::UniqueFd connection = std::move(connected).value();
  // The unit judges who sent the request by the credentials the kernel
  // stamps on it, which it asks for before it says it is ready.
  for (;;) {
    pollfd ready{connection.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kHostReadyMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return host_error(errno_text(errno));
    if (polled == 0) {
      return host_error("the unit did not say it was ready within " + std::to_string(kHostReadyMs / 1000) +
                        " seconds");
    }
    char byte = 0;
    const ssize_t n = ::recv(connection.get(), &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return host_error(errno_text(errno));
    if (n == 0) {
      return host_error("the socket is full (it starts at most " + std::to_string(kHostInstances) +
                        " at once) or its unit ended before it took the start");
    }
    if (byte != kHostReady) return host_error("the unit ended before it took the start");
    break;
  }

  VESK_ASSIGN_OR_RETURN(PipePair report, make_pipe());
  const int handed[kHandedCount] = {held.fd(), streams[0], streams[1], streams[2], report.write.get()};
  const ssize_t sent = detail::send_unattended_request(connection.get(), bytes, handed);
  if (sent < 0) return host_error(errno_text(errno));
  // The host's copy is the only writer left: its exec closes it.
  report.write.reset();

  pid_t pid = 0;
  VESK_ASSIGN_OR_RETURN(const std::size_t got_pid, read_host_answer(report.read.get(), &pid, sizeof pid));
  if (got_pid != sizeof pid || pid <= 0) return host_error("the unit ended before it took the start");
  ChildFailure failure;
  VESK_ASSIGN_OR_RETURN(std::size_t got, read_host_answer(report.read.get(), &failure, sizeof failure));
  // A start apart from the agent: the unit's process is the program's
  // keeper, which reports the program's pid.
  if (got == sizeof failure && failure.step == ChildStep::Started) {
    pid = static_cast<pid_t>(failure.err);
    VESK_ASSIGN_OR_RETURN(got, read_host_answer(report.read.get(), &failure, sizeof failure));
  }
  if (got == 0) return pid;
  if (got != sizeof failure) return start_error(options.program, EIO);
  return child_error(options, failure);
}

}  // namespace


void use_unattended_host(std::optional<HeldUnattendedSocket> socket) {
  if (!socket) {
    detail::use_unattended_maker(nullptr);
    return;
  }
  auto held = std::make_shared<const HeldUnattendedSocket>(std::move(*socket));
  detail::use_unattended_maker([held](const SpawnOptions& options, const detail::PreparedStart& prepared) {
    return start_through_host(options, prepared, *held);
  });
}

int serve_unattended_start(int connection, const MainProcessRecord& asker_record) {
  const auto refuse = [](const std::string& why) {
    // A warning under the journal, as the agent's own refusals are.
    const std::string line = log::error_stream_text(log::Level::Warn, "unattended start refused: " + why + "\n");
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  };
  // From here on the kernel stamps each request with its sender's pid as
  // it is sent; one already waiting was sent before, unstamped or stamped
  // by its sender with a pid that may be another's by now.
  const int on = 1;
  if (::setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return refuse("cannot ask for the sender's credentials: " + errno_text(errno));
  }
  char early = 0;
  if (::recv(connection, &early, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return refuse("a request came before the unit was ready");
  if (errno != EAGAIN && errno != EWOULDBLOCK) return refuse("cannot read the request: " + errno_text(errno));
  if (::send(connection, &kHostReady, 1, MSG_NOSIGNAL) != 1) return refuse("cannot answer: " + errno_text(errno));
  // The asker sends at once; a connection that holds its unit without a
  // request is dropped, so that connections nobody uses cannot take every
  // instance the socket may start.
  for (;;) {
    pollfd request{connection, POLLIN, 0};
    const int polled = ::poll(&request, 1, kHostRequestMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return refuse("cannot wait for the request: " + errno_text(errno));
    if (polled == 0) {
      return refuse("no request came within " + std::to_string(kHostRequestMs / 1000) + " seconds");
    }
    break;
  }
  std::string bytes(detail::kMaxUnattendedRequestBytes + 1, '\0');
  // Whatever descriptors came are this process's now, to close on refusal.
  fd::ReceivedMessage received = fd::receive_with_descriptors(connection, bytes, kHandedCount);
  if (received.error_number != 0) return refuse("cannot read the request: " + errno_text(received.error_number));
  if (!received.ok() || received.cut || received.count != kHandedCount) {
    return refuse("a request past its bounds, or without its descriptors");
  }
  const pid_t sender = received.sender ? received.sender->pid : 0;
  // Only the agent's main process may ask; what it started may not.
  Result<ProvenAsker> asker = ProvenAsker::prove(sender, asker_record);
  if (!asker.ok()) return refuse(asker.error().message());
  bytes.resize(received.size);
  Result<detail::UnattendedRequest> request = detail::decode_unattended_request(bytes);
  if (!request.ok()) return refuse(request.error().message());
  // A script by its name, and only where that name leads to the file
  // handed over.
  bool by_name = false;
  if (is_script(received.descriptors[kHandedProgram].get())) {
    if (!leads_to_held(request->program, received.descriptors[kHandedProgram].get())) {
      return refuse("the script's name does not lead to the file handed over");
    }
    by_name = true;
  }
  const int report = received.descriptors[kHandedReport].get();
  ForkPlan plan;
  plan.error_fd = report;
  // Another user's identity only for a process that could take it itself.
  if (request->run_as) {
    if (!asker->may_take_identity()) {
      const pid_t self = ::getpid();
      (void)!::write(report, &self, sizeof self);
      fail_step(plan, ChildStep::Identity, EPERM);
    }
  }
  // The program is this process from here on: its pid is the program's.
  const pid_t self = ::getpid();
  if (::write(report, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) {
    return refuse("cannot answer: " + errno_text(errno));
  }
  std::vector<char*> argv;
  argv.push_back(request->program.data());
  for (std::string& a : request->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : request->env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.program = request->program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = request->cwd ? request->cwd->c_str() : nullptr;
  plan.executable_fd = received.descriptors[kHandedProgram].get();
  plan.by_name = by_name;
  plan.streams[0] = received.descriptors[kHandedIn].get();
  plan.streams[1] = received.descriptors[kHandedOut].get();
  plan.streams[2] = received.descriptors[kHandedErr].get();
  // The service host made this process a session leader: it already leads
  // its own session and process group, which it may not make again.
  const bool leader = ::getsid(0) == self;
  plan.new_session = request->new_session && !leader;
  plan.new_group = request->new_process_group && !leader;
  if (request->run_as) {
    plan.switch_user = true;
    plan.uid = request->run_as->uid;
    plan.gid = request->run_as->gid;
    plan.groups = request->run_as->groups.data();
    plan.group_count = request->run_as->groups.size();
  }
  detail::plan_descriptors(plan);
  // As every start as the agent's own user: apart from the agent and from
  // every other start, this process its keeper, for as long as anything of
  // it runs.
  if (!plan.switch_user) {
    detail::plan_apart(plan);
    plan.keep_tree = true;
    plan.wait_all = true;
  }
  run_forked_child(plan);
}

}  // namespace vesk::platform::process
