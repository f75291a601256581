#include "host-agent/printer-transport/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/runtime/blocking.h"
#include "base/text/utf8.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"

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

// Create-or-truncate, then write everything; 0 or the errno of the first
// failing step.
int write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (const int err = platform::write_all(fd.get(), bytes.data(), bytes.size()); err != 0) return err;
  return fd.close_checked();
}

class FileTransport final : public PrinterTransport {
 public:
  FileTransport(std::filesystem::path path, boost::asio::thread_pool& blocking)
      : path_(std::move(path)), blocking_(blocking) {}

  std::string describe() const override { return "file:" + path_.string(); }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view) override {
    auto write = [this, bytes] { return write_in_place(path_, as_text(bytes)); };
    const int err = co_await runtime::run_blocking(blocking_, write);
    if (err != 0) {
      co_return Error(PrinterErrorKind::PrinterOffline,
                      "file transport write failed for " + path_.string() + ": " + std::strerror(err));
    }
    co_return SendOutcome{std::nullopt, bytes.size()};
  }

 private:
  std::filesystem::path path_;
  boost::asio::thread_pool& blocking_;
};

class ArtifactTransport final : public PrinterTransport {
 public:
  ArtifactTransport(std::filesystem::path dir, boost::asio::thread_pool& blocking)
      : dir_(std::move(dir)), blocking_(blocking) {}

  std::string describe() const override { return "artifact:" + dir_.string(); }

  boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                   std::string_view command_id) override {
    const std::filesystem::path target = dir_ / artifact_file_name(command_id);
    auto write = [this, &target, bytes]() -> Result<void> {
      if (auto made = platform::fs::create_folders(dir_); !made.ok()) {
        return Error(PrinterErrorKind::PrinterOffline,
                     "artifact dir not usable " + dir_.string() + ": " + made.error().message());
      }
      // Through a temporary sibling renamed into place: a reader never sees
      // a half-written artifact, and a link planted at the artifact's name is
      // replaced, never written through.
      Result<void> written = platform::fs::write_atomic(target, as_text(bytes));
      // A failed flush of the folder after the rename leaves the artifact in
      // place; only its durability over a power cut is in doubt.
      if (!written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
        return Error(PrinterErrorKind::PrinterOffline,
                     "artifact write failed for " + target.string() + ": " + written.error().message());
      }
      return ok();
    };
    Result<void> written = co_await runtime::run_blocking(blocking_, write);
    if (!written.ok()) co_return std::move(written).error();
    co_return SendOutcome{ArtifactRecord{target.string(), sha256_hex(bytes)}, bytes.size()};
  }

 private:
  std::filesystem::path dir_;
  boost::asio::thread_pool& blocking_;
};

}  // namespace

PrinterErrorKind error_kind(const Error& error) {
  return error.has(PrinterErrorKind::QueueMissing) ? PrinterErrorKind::QueueMissing
                                                   : PrinterErrorKind::PrinterOffline;
}

std::unique_ptr<PrinterTransport> make_file_transport(std::filesystem::path path,
                                                      boost::asio::thread_pool& blocking) {
  return std::make_unique<FileTransport>(std::move(path), blocking);
}

std::unique_ptr<PrinterTransport> make_artifact_transport(std::filesystem::path dir,
                                                          boost::asio::thread_pool& blocking) {
  return std::make_unique<ArtifactTransport>(std::move(dir), blocking);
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
