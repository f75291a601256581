#pragma once
// Children and pipe ends for coroutines on the runtime.
//
// AsyncChild owns a started child for its whole life: its end is awaited
// through a pidfd on the event loop (no thread per child, no polling), and
// dropping the object kills the child's process group and reaps it, so a
// path that abandons a child cannot leave it running. When the child ends on
// its own, what is left of its process group is killed with it.
//
// Both types are bound to the executor they were made for and must be
// dropped before that executor's io_context is destroyed. A cancelled wait
// throws operation_aborted, as every wait of the runtime does; I/O errors
// are values.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/process.h"

namespace vesk::platform::process {

// One end of a pipe (or any stream descriptor), read or written from
// coroutines. The reactor watches it only while a read or write waits on
// it: between them the peer's writes wake nobody, so a reader that paces
// itself pays for its own reads, not for each write of the peer.
class AsyncPipe {
 public:
  AsyncPipe();
  // Takes `fd` for use on `executor`; it is made non-blocking.
  AsyncPipe(const boost::asio::any_io_executor& executor, fd::UniqueFd fd);
  AsyncPipe(AsyncPipe&&) noexcept;
  AsyncPipe& operator=(AsyncPipe&&) noexcept;
  ~AsyncPipe();

  bool is_open() const;
  // Waits until the pipe has bytes or ends; then reads at most `size` of
  // them. The count, or 0 at end of stream. An I/O error is ProcessErrc::Io
  // with the system's text alone ("Bad file descriptor").
  boost::asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size);
  // Writes every byte, waiting for room as often as needed. An I/O error is
  // ProcessErrc::Io with the system's text alone ("Broken pipe" once the
  // reading end is closed).
  boost::asio::awaitable<Result<void>> write_all(std::string_view bytes);
  // Closes the descriptor now; the other end sees end of stream (or a broken
  // pipe).
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class AsyncChild {
 public:
  // An empty owner (no child).
  AsyncChild();
  // Starts a child as spawn() does (all of SpawnOptions applies) and takes
  // it over; piped streams become AsyncPipe ends on `executor`. Fails as
  // spawn() does, or with ProcessErrc::Wait when the child cannot be
  // watched (it is then killed and reaped before this returns).
  static Result<AsyncChild> spawn(const boost::asio::any_io_executor& executor, const SpawnOptions& options);

  AsyncChild(AsyncChild&&) noexcept;
  // Kills and reaps the child held before, then takes the other's.
  AsyncChild& operator=(AsyncChild&&) noexcept;
  // Kills the child's process group (SIGKILL) unless it has been reaped,
  // and waits for the child to be gone.
  ~AsyncChild();

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return core_ != nullptr; }
  // Child::own_network() of the child.
  bool own_network() const { return own_network_; }

  // The parent's ends of piped streams (not open when the stream was not
  // piped, or when taken before).
  AsyncPipe take_stdin() { return std::move(stdin_); }
  AsyncPipe take_stdout() { return std::move(stdout_); }
  AsyncPipe take_stderr() { return std::move(stderr_); }

  // Completes when the child has ended and has been reaped: its exit code
  // when it exited, its signal when one killed it, neither when the status
  // could not be had (someone else reaped it). Any number of waiters.
  boost::asio::awaitable<ExitStatus> wait();
  // The status when the child has ended (reaping it then), without waiting.
  std::optional<ExitStatus> try_status();
  // Sends SIGKILL to the child's process group (or the child alone when it
  // has none) unless it has been reaped; wait() sees the end.
  void kill();

 private:
  struct Core;
  void shut_down();

  std::shared_ptr<Core> core_;
  pid_t pid_ = -1;
  bool own_network_ = false;
  AsyncPipe stdin_;
  AsyncPipe stdout_;
  AsyncPipe stderr_;
};

// Every AsyncChild started in its own process group is on a process-wide
// list until it is reaped. This kills (SIGKILL) each listed group: for the
// end of the agent's run, when nothing is to outlive it, not even what a
// child started in its group. Async-signal-safe.
void kill_child_groups() noexcept;

// Makes SIGTERM, SIGINT and SIGHUP kill the listed groups (kill_child_groups)
// before they end the process exactly as their default action does (the
// process still dies of that signal). A child process never inherits the
// handler. Call once, early, from the program that owns such children.
void kill_child_groups_on_termination_signals();

}  // namespace vesk::platform::process
