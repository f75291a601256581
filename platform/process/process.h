#pragma once
// Starting outside programs: always an explicit argument vector (never a
// shell), an explicit or inherited environment, each standard stream
// inherited, discarded or piped, and the child in a process group of its own
// so a time-out can kill everything it started. A child that runs for a
// long time beside coroutines (a module) is owned by AsyncChild
// (async_child.h), which also kills it when dropped.
//
// The process must ignore SIGPIPE (the entry does), or a child that closes
// its input early kills the writer.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

enum class ProcessErrc { Spawn, Pipe, Wait, Io };
constexpr std::string_view error_domain(ProcessErrc) { return "platform::process"; }

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // A path, or with `search_path` a name looked up on PATH.
  std::string program;
  // argv[1...]; argv[0] is `program`.
  std::vector<std::string> args;
  // "NAME=value" entries; empty optional means the current environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool search_path = false;
  // Makes the child the leader of a new process group (needed for kill_group).
  bool new_process_group = true;
  // An open file to run in place of the one `program` names, executed by its
  // descriptor: what the caller opened, checked and hashed is what runs, even
  // when the path has been replaced since. `program` then only becomes
  // argv[0] and names the child in messages. Borrowed: the caller keeps and
  // closes it. A script ("#!") is run too: its descriptor then stays open in
  // the child, where the interpreter reads the very bytes that were checked.
  int executable_fd = -1;
  // The signal the child gets when the thread that started it ends, so that
  // it cannot outlive the agent (whose runtime threads live as long as it
  // does). Start such children from long-lived threads only.
  std::optional<int> parent_death_signal;
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code == 0; }
  // "exit code 3" or "signal 9".
  std::string describe() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Closes the pipes; reaps the child if it has already ended. A child that
  // is still running is left alone (detach() says so explicitly).
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of piped streams (invalid when not piped). Take them to
  // hand them to an event loop.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // The status when the child has ended, else an empty optional.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends `signal` to the child's whole process group (or the child alone
  // when it has none).
  void kill_group(int signal);
  // Gives up the child: it runs on, and is not waited for.
  void detach();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  Child() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the program. The error names the program and the system error; when
// the start itself failed, its cause is the system's text alone ("No such
// file or directory"), for callers that word their own message.
//
// A child run by descriptor or with a parent-death signal also gets no open
// descriptor of the agent beyond its three streams, and cannot be looked up
// on PATH (`search_path` is refused).
Result<Child> spawn(const SpawnOptions& options);

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs the program to its end: writes `input` to its standard input (when
// piped), collects piped output, and when `timeout` passes first kills its
// process group and reports timed_out, whatever its streams are (inherited,
// discarded, piped or closed early by the child). Blocking: call it from the
// blocking pool, never from an event loop thread.
Result<RunOutput> run(const SpawnOptions& options, std::string_view input = {},
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The absolute path of the running program.
Result<std::filesystem::path> current_executable();

}  // namespace vesk::platform::process
