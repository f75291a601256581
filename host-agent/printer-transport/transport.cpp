#include "host-agent/printer-transport/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/blocking.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/text/utf8.h"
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
  FileJob(std::filesystem::path p, std::span<const std::uint8_t> b) : path(std::move(p)), bytes(b.begin(), b.end()) {}

  std::filesystem::path path;
  // A copy: the task may still be writing after the caller dropped its buffer.
  std::vector<std::uint8_t> bytes;
  // Set when the job gives up; `stop` (an eventfd) is signalled after it, to
  // end a wait in poll.
  std::atomic<bool> abandoned{false};
  platform::fd::UniqueFd stop;
  runtime::AsyncEvent done;  // `error` holds the outcome
  std::string error;         // empty: written
};

// Create-or-truncate through the held way (held_target.h), then write
// everything; 0 or the errno of the first failing write (ECANCELED when the
// job gave up). The path may be a FIFO or a device node, so it is opened
// without blocking: a FIFO with no reader fails at once (ENXIO) and a
// device or FIFO that stops taking bytes is waited on in poll, where the
// job's stop signal can end the wait.
int write_all(const FileJob& job, const platform::fd::UniqueFd& fd) {
  const std::uint8_t* at = job.bytes.data();
  std::size_t left = job.bytes.size();
  while (left > 0) {
    if (job.abandoned) return ECANCELED;
    const ssize_t n = ::write(fd.get(), at, left);
    if (n > 0) {
      at += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd wait[2] = {{fd.get(), POLLOUT, 0}, {job.stop.get(), POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0 && errno != EINTR) return errno;
    if (wait[1].revents != 0) return ECANCELED;
  }
  return 0;
}

// Tells a job that has not ended to give up when it goes out of scope: it
// is marked abandoned and its stop signalled, which ends a wait in poll; a
// call that blocks despite the non-blocking open is left to end by itself.
struct GiveUpUnlessDone {
  FileJob& job;
  ~GiveUpUnlessDone() {
    if (job.done.is_set()) return;
    job.abandoned = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(job.stop.get(), &one, sizeof one);
  }
};

// The reason the job failed; empty when it was written.
std::string write_in_place(const FileJob& job) {
  // A task that waited in the pool's queue past the limit writes nothing: the
  // job has been reported as failed.
  if (job.abandoned) return std::strerror(ECANCELED);
  Result<platform::fd::UniqueFd> opened = open_print_target(job.path);
  if (!opened.ok()) return opened.error().message();
  platform::fd::UniqueFd fd = std::move(opened).value();
  int err = write_all(job, fd);
  if (err == 0) err = fd.close_checked();
  return err == 0 ? std::string() : std::string(std::strerror(err));
}

class FileTransport final : public PrinterTransport {
 public:
  FileTransport(std::filesystem::path path, runtime::BlockingPool& blocking, runtime::Sleeper& sleeper,
                std::chrono::steady_clock::duration write_timeout)
      : path_(std::move(path)), blocking_(blocking), sleeper_(sleeper), write_timeout_(write_timeout) {}

  std::string describe() const override { return "file:" + path_.string(); }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view) override {
    auto job = std::make_shared<FileJob>(path_, bytes);
    job->stop.reset(::eventfd(0, EFD_CLOEXEC));
    if (!job->stop) co_return failed(std::strerror(errno));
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
                                                      runtime::Sleeper& sleeper,
                                                      std::chrono::steady_clock::duration write_timeout) {
  return std::make_unique<FileTransport>(std::move(path), blocking, sleeper, write_timeout);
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
