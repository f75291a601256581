// The socket of the starts nobody waits for, as the shipped socket unit has
// the service host lay it out (its folder, owner and rights) below a /run
// of the test's own, with the agent's unit's steps before its start run as
// root: what the agent starts runs as the agent's user and must neither
// connect to the socket, which would let it take the units the socket
// starts at once, nor change who may connect; the agent itself still hands
// its starts over.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/installed/installed.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSocketUnitFile = VESK_PACKAGING_DIR "/vesk-drovane-host-agent-nq-unattended.socket";
// The program the shipped units run, which the test's build stands for.
constexpr const char* kInstalledProgram = "/usr/local/bin/vesk-drovane-host-agent-nq";

class UnattendedSocket : public Installed {
 protected:
  void SetUp() override {
    Installed::SetUp();
    if (IsSkipped()) return;
    run = dir.path() / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0755);
    run_folder = run;
    lay_out_socket();
    make_runtime_directories();
  }

  // A path below /run, moved below the test's.
  std::filesystem::path under_run(const std::string& path) const {
    EXPECT_EQ(path.rfind("/run/", 0), 0u) << path;
    return run / path.substr(5);
  }

  // The unit's user (and group) is the test's agent user; root is root.
  static uid_t id_of(const std::string& name) { return name.empty() || name == "root" ? 0 : kAgentUid; }

  // What the service host makes of the socket unit: the folders on the way
  // (DirectoryMode=), the listening socket, its owner and rights.
  void lay_out_socket() {
    const Assignments unit_socket = unit_section(read_file(kSocketUnitFile), "[Socket]");
    socket_path = last(unit_socket, "ListenSequentialPacket");
    ASSERT_FALSE(socket_path.empty()) << kSocketUnitFile;
    const std::filesystem::path local = under_run(socket_path);
    const std::string mode_text = last(unit_socket, "DirectoryMode");
    const mode_t folder_mode = mode_text.empty() ? 0755 : static_cast<mode_t>(std::stoul(mode_text, nullptr, 8));
    for (std::filesystem::path folder = local.parent_path(); folder != run; folder = folder.parent_path()) {
      if (std::filesystem::exists(folder)) break;
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
    }
    listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(local.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, local.c_str(), local.native().size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << local;
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::chown(local.c_str(), id_of(last(unit_socket, "SocketUser")), id_of(last(unit_socket, "SocketGroup"))),
              0);
    const std::string socket_mode = last(unit_socket, "SocketMode");
    ASSERT_EQ(::chmod(local.c_str(), socket_mode.empty() ? 0666 : std::stoul(socket_mode, nullptr, 8)), 0);
  }

  // The agent's unit's RuntimeDirectory=: each folder the unit's user's.
  void make_runtime_directories() {
    const std::string mode_text = last(unit, "RuntimeDirectoryMode");
    const mode_t mode = mode_text.empty() ? 0755 : static_cast<mode_t>(std::stoul(mode_text, nullptr, 8));
    for (const std::string& name : joined(unit, "RuntimeDirectory")) {
      const std::filesystem::path folder = run / name;
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), kAgentUid, kAgentUid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
  }

  // The agent's unit's ExecStartPre= steps of the program, as root, each
  // told where the test's /run lies, and each where the service host runs
  // a step of a unit with a mount namespace, even one run as root ("+"):
  // in a namespace of its own, where each of the unit's runtime folders is
  // a mount of its own (bound on itself), which no link crosses.
  void run_steps_before_start() {
    std::string mounts;
    for (const std::string& name : joined(unit, "RuntimeDirectory")) mounts += " '" + (run / name).string() + "'";
    for (const auto& [key, value] : unit) {
      if (key != "ExecStartPre") continue;
      std::vector<std::string> w = words(value);
      ASSERT_FALSE(w.empty());
      const std::string program = w[0].substr(w[0].find_first_not_of("-+!@:"));
      ASSERT_EQ(program, kInstalledProgram) << value;
      std::string command =
          "unshare --mount --propagation private sh -c "
          "'while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$1\" || exit 1; shift; done; shift; exec \"$@\"' "
          "step" +
          mounts + " -- " + std::string(VESK_AGENT_PROGRAM);
      for (std::size_t i = 1; i < w.size(); ++i) command += " '" + w[i] + "'";
      command += " --socket '" + under_run(socket_path).string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
  }

  // Whether `pid` connected to the socket within `timeout` (connections
  // of others are taken and let go).
  bool connection_of_within(pid_t pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{listener.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      platform::fd::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ucred peer{};
      socklen_t size = sizeof peer;
      if (accepted && ::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid) {
        return true;
      }
    }
  }

  std::filesystem::path run;
  std::string socket_path;
  platform::fd::UniqueFd listener;
};

// The model runtime's listing, a program the agent starts as its own user,
// tries the socket by its name and through the agent's door, and to open it
// to everyone; each is refused, the socket keeps its owner and rights, and
// the agent's model download still reaches it.
TEST_F(UnattendedSocket, AProcessOfTheAgentsUserCannotConnectToOrOpenTheSocket) {
  run_steps_before_start();
  TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  const std::filesystem::path tried = dir.path() / "tried";
  std::filesystem::create_directories(tried);
  ASSERT_EQ(::chown(tried.c_str(), kAgentUid, kAgentUid), 0);
  const std::string door_name =
      (std::filesystem::path(socket_path).parent_path().parent_path() / "door" / "unattended.socket").string();
  const auto ollama = bin.write(
      "ollama",
      "#!/bin/sh\n"
      "[ \"$1\" = pull ] && exit 0\n"
      "perl -MSocket -e '\n"
      "  for my $path (@ARGV) {\n"
      "    socket(my $s, PF_UNIX, SOCK_SEQPACKET, 0) or die;\n"
      "    print connect($s, pack_sockaddr_un($path)) ? \"connected\\n\" : \"refused\\n\";\n"
      "  }\n"
      "  print chmod(0666, $ARGV[0]) ? \"changed\\n\" : \"kept\\n\";' '" +
          socket_path + "' '" + door_name + "' > '" + (tried / "out").string() +
          "' 2>&1\n"
          "printf 'NAME ID SIZE\\n'\n");
  ASSERT_EQ(::chmod(ollama.c_str(), 0755), 0);

  gateway.route("POST", kConnect, FakeReply::json(200, connect_reply_opening({"llm_model"})));
  gateway.script("GET", kPull,
                 {FakeReply::json(200, pulled("l1", "llm.model.list", "null")),
                  FakeReply::json(200, pulled("i1", "llm.model.install", R"({"runtime":"ollama","modelId":"m1"})")),
                  FakeReply::with_status(204)});
  gateway.route("POST", kComplete, FakeReply::with_status(200));
  gateway.route("POST", kFail, FakeReply::with_status(200));
  gateway.route("POST", "/devices/state", FakeReply::with_status(204));
  auto agent = start("", {"PATH=" + bin.path().string() + ":/usr/bin:/bin",
                          "INVOCATION_ID=0123456789abcdef0123456789abcdef"});
  const bool handed = connection_of_within(agent->pid(), 60s);
  ASSERT_TRUE(gateway.wait_for_requests_to("POST", kComplete, 1, 30s)) << output(*agent);
  EXPECT_EQ(TempDir::read(tried / "out").value_or("<not run>"), "refused\nrefused\nkept\n") << output(*agent);
  struct stat st {};
  ASSERT_EQ(::stat(under_run(socket_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(handed) << "the agent's download never reached the socket: " << output(*agent);
  agent->stop();
}

}  // namespace
}  // namespace vesk::testing
