#pragma once
// The upload of one captured file: mint an upload session at the kernel,
// store the bytes with a PUT to the presigned address the mint returned
// (skipped when the store already holds them), and finalize. A kernel 401 on
// the mint or the finalize refreshes the child session once and repeats that
// step once.
//
// Neither operation here writes a watch state, applies back-off or logs a
// failure: the callers (the recursive pass, the scan of a flat root) decide
// from the result.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/error/result.h"
#include "client-core/project-drive/capture.h"
#include "client-core/project-drive/keys.h"
#include "client-core/project-drive/uploader.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::project_drive {

// Time-out of the PUT to the object store.
inline constexpr std::chrono::seconds PUT_TIMEOUT{300};

// What happened to one file of a recursive root.
namespace upload_outcome {
// Finished with a finalize.
struct Uploaded {
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
// The shipped digest of the path is exactly this content's; nothing was sent.
struct Unchanged {
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
// The upload failed with Transient or Io; the message is the error's text.
struct Transient {
  std::string message;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
struct RateLimited {
  std::string message;
  std::optional<std::uint64_t> retry_after_s;  // present exactly when the server gave a number
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
// One of the four rejections.
struct Rejected {
  std::string message;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
// The capture failed, or its blocking task ended abnormally ("task: ...").
struct CaptureFailed {
  std::string message;
};
// No parent session: NoLiveParentSession.
struct NoSession {};
// The capture found another size or time than the one admitted: the file
// changed after it had settled (it may be half-written). Nothing was sent;
// it has to settle again from what the capture saw.
struct Changed {
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
};
}  // namespace upload_outcome

using UploadOutcome = std::variant<upload_outcome::Uploaded, upload_outcome::Unchanged, upload_outcome::Transient,
                                   upload_outcome::RateLimited, upload_outcome::Rejected, upload_outcome::CaptureFailed,
                                   upload_outcome::NoSession, upload_outcome::Changed>;

// The outcome an upload error maps onto, for a capture of this size and time.
UploadOutcome outcome_of_error(const Error& error, std::uint64_t size_bytes, std::int64_t mtime_ms);

// Mint, store and finalize `file` under `relative_path` of the watch root
// `watch_id` of `project_id`. The bytes are moved into the PUT body, or
// dropped unsent when the mint says the store holds them already. Logs INFO
// "project-drive: uploaded" {watch_id, file, size_bytes, version_no,
// idempotent} on success and DEBUG "project-drive: storage dedup hit,
// skipping PUT" {watch_id, file}. The PUT carries no Authorization:
//   not sent (also a bad name or value among the required headers)  Transient "PUT: <client text>"
//   2xx                                                             stored (the answer's body is not read)
//   429 or 500 and above                                            Transient "PUT <status>: <body>"
//   any other status                                                PutRejected
boost::asio::awaitable<Result<FinalizeResponse>> upload_file(ProjectDriveUploader& uploader, std::string project_id,
                                                             std::string watch_id, std::string relative_path,
                                                             CapturedFile file);

// One file of a recursive root, owned by its unit.
struct UploadUnit {
  std::shared_ptr<ProjectDriveUploader> uploader;
  std::filesystem::path watch_root;
  std::filesystem::path file_path;  // the full path, handed to the capture
  std::string relative_path;
  std::string project_id;
  std::string watch_id;
  // The SHA-256 of the content last shipped for the path, according to the
  // root's watch state; none when it has no entry.
  std::optional<std::string> shipped_sha256;
  // The size and time under which the file settled and was admitted; a
  // capture that differs is not sent. None: whatever is captured is sent.
  std::optional<FileStamp> admitted;
};

struct UnitResult {
  std::string relative_path;
  UploadOutcome outcome;
};

// Capture (on `blocking`); a capture whose size or time differs from the
// admitted stamp gives Changed; then the skip test against the shipped
// digest (the same SHA-256 text gives Unchanged: nothing is sent), else
// upload_file and its outcome. Meant to run as a task of its own; the pool
// must outlive it.
boost::asio::awaitable<UnitResult> upload_unit(UploadUnit unit, runtime::BlockingPool& blocking);

}  // namespace vesk::project_drive
