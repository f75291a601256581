#pragma once
// The agent's one printer destination. Each kind of destination (a TCP
// printer, a file or device path, a folder of emulated print artifacts, and
// the print-queue and USB printers that plug in beside them) implements
// PrinterTransport; the daemon builds one at start (factory.h) and the print
// handler writes every job through it while holding the printer lock
// (printer_state.h).
//
// Every failed send is an Error of this component: its code says which
// result code the handler reports (QueueMissing or PrinterOffline) and its
// message is the whole reason, e.g. "tcp connect timeout: 10.0.0.5:9100".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::runtime {
class BlockingPool;
class Sleeper;
}

namespace vesk::printer_transport {

enum class PrinterErrorKind {
  QueueMissing,    // the print queue cannot be opened
  PrinterOffline,  // every other failure
};
constexpr std::string_view error_domain(PrinterErrorKind) { return "printer_transport"; }

// What a failed send carries: QueueMissing only when the error (or a cause)
// says so, PrinterOffline for everything else.
PrinterErrorKind error_kind(const Error& error);

struct ArtifactRecord {
  std::string path;    // the artifact file's full path
  std::string sha256;  // of the bytes written, 64 lower-case hexadecimal characters
};

struct SendOutcome {
  // Present only when the transport wrote an emulated print artifact.
  std::optional<ArtifactRecord> artifact;
  // Bytes the destination accepted.
  std::uint64_t bytes_written = 0;
};

class PrinterTransport {
 public:
  virtual ~PrinterTransport() = default;

  // The text form, e.g. "tcp:10.0.0.5:9100"; the print handler derives the
  // transport name of its result from the part before the first colon.
  virtual std::string describe() const = 0;

  // Writes one job. `command_id` only names artifact files. The caller holds
  // the printer lock for the whole call and keeps `bytes` and `command_id`
  // alive until it completes. Nothing is retried; a failure leaves the
  // transport usable for the next job.
  virtual boost::asio::awaitable<Result<SendOutcome>> send(std::span<const std::uint8_t> bytes,
                                                           std::string_view command_id) = 0;
};

inline std::string describe(const PrinterTransport& transport) { return transport.describe(); }
inline boost::asio::awaitable<Result<SendOutcome>> send(PrinterTransport& transport,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string_view command_id) {
  return transport.send(bytes, command_id);
}

struct TcpTarget {
  std::string host;  // a name or a literal address, without brackets
  std::uint16_t port = 9100;
  // Covers name resolution and every connection attempt.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  // Covers writing the whole job and waiting for the printer to end the
  // connection; a printer that stops reading fails the job instead of
  // holding the command loop, one that has acknowledged every byte but
  // keeps its side open has the job.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// "tcp:" + host + ":" + port. Connects, writes every byte, ends its side of
// the connection and reads (and discards) whatever the printer sends until
// the printer ends its side, then closes: closing with unread bytes would
// reset the connection and lose the end of the job. A reset while waiting
// fails the job. Writing and waiting share `write_timeout`; when it passes
// while waiting, the job succeeded if the printer acknowledged every byte
// (nothing left in the send queue, no reset), else it fails "timed out". The time limits
// run on `sleeper`, which must outlive the transport.
std::unique_ptr<PrinterTransport> make_tcp_transport(TcpTarget target, runtime::Sleeper& sleeper);

// "file:" + path. Each job creates or truncates `path` and writes the whole
// job into it, in place: the path may be a device node (e.g. a printer's
// character device) or a FIFO, so no temporary file is used. Opening and
// writing share `write_timeout`, on `sleeper`: a FIFO without a reader fails
// at once and a device that stops taking bytes fails at the limit. The
// write runs on `blocking`; a wait for a device to take bytes again runs on
// `runtime`, where the job's end cuts it, so no such device keeps a thread
// of `blocking`. `blocking`, `runtime`'s context and `sleeper` must outlive
// the transport, and `runtime` must run while a job waits.
std::unique_ptr<PrinterTransport> make_file_transport(
    std::filesystem::path path, runtime::BlockingPool& blocking, boost::asio::io_context::executor_type runtime,
    runtime::Sleeper& sleeper, std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30));

// "artifact:" + dir. The emulated printer: each job creates `dir` (with its
// parents) and writes one durable file per command, named by
// artifact_file_name, through a temporary sibling that is renamed into place.
std::unique_ptr<PrinterTransport> make_artifact_transport(std::filesystem::path dir,
                                                          runtime::BlockingPool& blocking);

// Removes from the artifact folder `dir` the temporaries of prints a kill
// cut short: the folder is a setting's and may be shared, so only what an
// artifact's write leaves ("<name>.print" and its temporary suffix), the
// agent's own, at least `min_age` old, directly in it (see
// platform::fs::remove_stale_temp_files_of). How many were removed.
std::size_t remove_stale_artifact_temporaries(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::system_clock::duration min_age);

// The text form is `label`; every send fails with a copy of `error`, touching
// nothing.
std::unique_ptr<PrinterTransport> make_misconfigured_transport(std::string label, Error error);

// The artifact file name for a command id: every character other than ASCII
// letters, digits and "-" becomes one "_" (per Unicode scalar value, so a
// non-ASCII letter gives one "_"), then ".print"; an empty id gives
// "unknown-command.print".
std::string artifact_file_name(std::string_view command_id);

}  // namespace vesk::printer_transport
