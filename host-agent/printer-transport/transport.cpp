#include "host-agent/printer-transport/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/blocking.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/stop_request.h"
#include "base/runtime/sync.h"
#include "base/runtime/thread_cut.h"
#include "base/text/utf8.h"
#include "platform/fd/async_stream.h"
#include "platform/fd/unique_fd.h"
#include "host-agent/printer-transport/held_target.h"
#include "platform/fs/fs.h"
#include "platform/fs/stale_temp.h"

namespace vesk::printer_transport {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class MisconfiguredTransport final : public PrinterTransport {
 public:
  MisconfiguredTransport(std::string label, Error error) : label_(std::move(label)), error_(std::move(error)) {}

  std::string describe() const override { return label_; }
  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t>, std::string_view) override {
    co_return error_;
  }

 private:
  std::string label_;
  Error error_;
};

// One file-mode job, shared by the job and the blocking task that writes
// it: the task may outlive a job that gave up on it.
struct FileJob {
  FileJob(std::filesystem::path p, std::span<const std::uint8_t> b, boost::asio::io_context::executor_type r)
      : path(std::move(p)), bytes(b.begin(), b.end()), runtime(r) {}

  std::filesystem::path path;
  // A copy: the task may still be writing after the caller dropped its buffer.
  std::vector<std::uint8_t> bytes;
  // Where the task waits for the device to take bytes again.
  boost::asio::io_context::executor_type runtime;
  // Requested when the job stops waiting for the task (the limit, or the
  // caller cut) before the task ended: the task writes no further, and a
  // wait of its for the device is cut.
  runtime::StopRequest give_up;
  runtime::AsyncEvent done;  // `error` holds the outcome
  std::string error;         // empty: written
};

// Until the device behind `watched` (a copy of the task's descriptor) takes
// bytes again, on the runtime, watched only while it waits.
boost::asio::awaitable<boost::system::error_code> until_writable(platform::fd::UniqueFd watched) {
  platform::fd::AsyncStream device(co_await boost::asio::this_coro::executor, std::move(watched));
  auto waiting = device.wait_writable();
  co_return co_await std::move(waiting);
}

// Waits until `fd` takes bytes again: 0, the errno of the wait, or
// ECANCELED when the job gave up before or during the wait. The wait is the
// runtime's, cut by the job's give-up as any call is: the task's thread
// waits only for the wait's end, never for the stop.
int wait_for_room(FileJob& job, int fd) {
  platform::fd::UniqueFd watched(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!watched) return errno;
  std::optional<boost::system::error_code> waited =
      runtime::unless_stopped_from_thread(job.runtime, &job.give_up, until_writable(std::move(watched)));
  if (!waited) return ECANCELED;
  // The runtime's waits fail with the system's own codes.
  return waited->value();
}

// Create-or-truncate through the held way (held_target.h), then write
// everything; 0 or the errno of the first failing write (ECANCELED when the
// job gave up). The path may be a FIFO or a device node, so it is opened
// without blocking: a FIFO with no reader fails at once (ENXIO) and a
// device or FIFO that stops taking bytes is waited on until it takes them
// again or the job gives up.
int write_all(FileJob& job, const platform::fd::UniqueFd& fd) {
  const std::uint8_t* at = job.bytes.data();
  std::size_t left = job.bytes.size();
  while (left > 0) {
    if (job.give_up.requested()) return ECANCELED;
    const ssize_t n = ::write(fd.get(), at, left);
    if (n > 0) {
      at += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int err = wait_for_room(job, fd.get()); err != 0) return err;
  }
  return 0;
}

// Tells a job that has not ended to give up when it goes out of scope,
// which also cuts a wait for the device; a call that blocks despite the
// non-blocking open is left to end by itself.
struct GiveUpUnlessDone {
  FileJob& job;
  ~GiveUpUnlessDone() {
    if (!job.done.is_set()) job.give_up.request();
  }
};

// The reason the job failed; empty when it was written.
std::string write_in_place(FileJob& job) {
  // A task that waited in the pool's queue past the limit writes nothing: the
  // job has been reported as failed.
  if (job.give_up.requested()) return std::strerror(ECANCELED);
  Result<platform::fd::UniqueFd> opened = open_print_target(job.path);
  if (!opened.ok()) return opened.error().message();
  platform::fd::UniqueFd fd = std::move(opened).value();
  int err = write_all(job, fd);
  if (err == 0) err = fd.close_checked();
  return err == 0 ? std::string() : std::string(std::strerror(err));
}

class FileTransport final : public PrinterTransport {
 public:
  FileTransport(std::filesystem::path path, runtime::BlockingPool& blocking,
                boost::asio::io_context::executor_type runtime, runtime::Sleeper& sleeper,
                std::chrono::steady_clock::duration write_timeout)
      : path_(std::move(path)),
        blocking_(blocking),
        runtime_(runtime),
        sleeper_(sleeper),
        write_timeout_(write_timeout) {}

  std::string describe() const override { return "file:" + path_.string(); }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view) override {
    auto job = std::make_shared<FileJob>(path_, bytes, runtime_);
    boost::asio::post(blocking_, [job] {
      job->error = write_in_place(*job);
      job->done.set();
    });
    // However this wait ends (the limit, or the caller cancelled: the stop's
    // deadline), the task is told to give up, so no device that stopped
    // taking bytes keeps a pool thread, and with it the agent's end, waiting.
    const GiveUpUnlessDone give_up{*job};
    // The limit's side throws when the job itself is cut (the stop): a
    // print cut short stays cut short, never reported as timed out and so
    // as run. One race a print, so its exception costs nothing that counts.
    auto done_or_limit = co_await runtime::first_of(job->done.wait(), sleeper_.sleep_for(write_timeout_));
    // A task that ended just as the limit passed still counts.
    if (done_or_limit.index() == 1 && !job->done.is_set()) co_return failed("timed out");
    if (!job->error.empty()) co_return failed(job->error);
    co_return SendOutcome{std::nullopt, bytes.size()};
  }

 private:
  Error failed(std::string_view reason) const {
    return Error(PrinterErrorKind::PrinterOffline,
                 "file transport write failed for " + path_.string() + ": " + std::string(reason));
  }

  std::filesystem::path path_;
  runtime::BlockingPool& blocking_;
  boost::asio::io_context::executor_type runtime_;
  runtime::Sleeper& sleeper_;
  std::chrono::steady_clock::duration write_timeout_;
};

class ArtifactTransport final : public PrinterTransport {
 public:
  ArtifactTransport(std::filesystem::path dir, runtime::BlockingPool& blocking)
      : dir_(std::move(dir)), blocking_(blocking) {}

  std::string describe() const override { return "artifact:" + dir_.string(); }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view command_id) override {
    const std::string name = artifact_file_name(command_id);
    const std::filesystem::path target = dir_ / name;
    auto write = [this, &target, &name, bytes]() -> Result<void> {
      Result<platform::fd::UniqueFd> folder = hold_artifact_folder(dir_);
      if (!folder.ok()) {
        return Error(PrinterErrorKind::PrinterOffline,
                     "artifact dir not usable " + dir_.string() + ": " + folder.error().message());
      }
      // Through a temporary sibling made in the held folder and renamed into
      // place: a reader never sees a half-written artifact, and a link
      // planted at the artifact's name is replaced, never written through.
      platform::fs::ReplaceOptions options;
      options.temp_prefix = name + ".tmp";
      const std::optional<platform::fs::ReplaceFailure> failed =
          platform::fs::replace_in_folder(folder->get(), name, as_text(bytes),
                                          platform::fs::ReaderBound::none(), options);
      // A failed flush of the folder after the rename leaves the artifact in
      // place; only its durability over a power cut is in doubt.
      if (failed && failed->step != platform::fs::ReplaceStep::SyncFolder) {
        return Error(PrinterErrorKind::PrinterOffline,
                     "artifact write failed for " + target.string() + ": " +
                         platform::fs::replace_error(*failed, dir_, target).message());
      }
      return ok();
    };
    Result<void> written = co_await runtime::run_blocking(blocking_, write);
    if (!written.ok()) co_return std::move(written).error();
    co_return SendOutcome{ArtifactRecord{target.string(), sha256_hex(bytes)}, bytes.size()};
  }

 private:
  std::filesystem::path dir_;
  runtime::BlockingPool& blocking_;
};

}  // namespace

PrinterErrorKind error_kind(const Error& error) {
  return error.has(PrinterErrorKind::QueueMissing) ? PrinterErrorKind::QueueMissing
                                                   : PrinterErrorKind::PrinterOffline;
}

std::unique_ptr<PrinterTransport> make_file_transport(std::filesystem::path path, runtime::BlockingPool& blocking,
                                                      boost::asio::io_context::executor_type runtime,
                                                      runtime::Sleeper& sleeper,
                                                      std::chrono::steady_clock::duration write_timeout) {
  return std::make_unique<FileTransport>(std::move(path), blocking, runtime, sleeper, write_timeout);
}

std::unique_ptr<PrinterTransport> make_artifact_transport(std::filesystem::path dir,
                                                          runtime::BlockingPool& blocking) {
  return std::make_unique<ArtifactTransport>(std::move(dir), blocking);
}

std::size_t remove_stale_artifact_temporaries(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::system_clock::duration min_age) {
  // Held as a print holds it, nothing made: a folder not there yet, or
  // refused, holds nothing of the agent's.
  Result<platform::fd::UniqueFd> folder = hold_artifact_folder(dir, false);
  if (!folder.ok() || !*folder) return 0;
  // The prints whose temporaries lie there, named by them: the rule of what
  // may be removed stays the platform's.
  constexpr std::string_view kTemporary = ".print.tmp.";
  std::vector<std::string> prints;
  DIR* listing = ::fdopendir(::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const std::size_t at = name.find(kTemporary);
    if (at == std::string_view::npos) continue;
    std::string print = std::string(name.substr(0, at)) + ".print";
    if (std::find(prints.begin(), prints.end(), print) == prints.end()) prints.push_back(std::move(print));
  }
  // The copy shares the folder's reading place: back to its start for the
  // removal's own listing.
  ::rewinddir(listing);
  ::closedir(listing);
  if (prints.empty()) return 0;
  return platform::fs::remove_stale_temp_files_of(folder->get(), prints, now, min_age);
}

std::unique_ptr<PrinterTransport> make_misconfigured_transport(std::string label, Error error) {
  return std::make_unique<MisconfiguredTransport>(std::move(label), std::move(error));
}

std::string artifact_file_name(std::string_view command_id) {
  std::string stem;
  stem.reserve(command_id.size());
  while (!command_id.empty()) {
    const auto c = static_cast<unsigned char>(command_id.front());
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    stem.push_back(kept ? static_cast<char>(c) : '_');
    // One "_" per character: skip the whole UTF-8 sequence (a malformed
    // byte counts as one character).
    const std::size_t n = text::utf8_sequence_length(command_id);
    command_id.remove_prefix(n == 0 ? 1 : n);
  }
  if (stem.empty()) stem = "unknown-command";
  return stem + ".print";
}

}  // namespace vesk::printer_transport
