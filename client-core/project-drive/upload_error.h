#pragma once
// The errors of the project-drive upload protocol (child session, mint, PUT,
// finalize). Each is a vesk::Error whose code is an UploadErrc and whose text
// is fixed per variant; what a variant means for the file being uploaded is
// decided by the callers (the upload of one file, the recursive pass and the
// scan), never here. Nothing here retries, sleeps or logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "client-core/transport/connect.h"

namespace vesk::project_drive {

// The order is fixed.
enum class UploadErrc {
  NoLiveParentSession,  // no capability token, or the gateway refused it (401 on the child mint)
  ChildMintRejected,
  MintRejected,
  PutRejected,
  FinalizeRejected,
  Transient,    // transport failure, unreadable reply, 5xx (and a 429 of the PUT)
  RateLimited,  // 429 of a JSON call
  Io,
};
constexpr std::string_view error_domain(UploadErrc) { return "project_drive_upload"; }

// What an upload error carries beside its text.
struct UploadErrorDetail {
  std::uint16_t status = 0;                    // HTTP status of a rejection; 0 otherwise
  std::optional<std::uint64_t> retry_after_s;  // RateLimited: the server's Retry-After, when it gave a number
};

namespace upload_error {

// "no live parent session — waiting for the runtime to publish one"
Error no_live_parent_session();
// "<call> rejected: HTTP <status> — <body>" for ChildMintRejected ("child-session
// mint"), MintRejected ("mint"), PutRejected ("PUT") and FinalizeRejected
// ("finalize"). `code` must be one of those four.
Error rejected(UploadErrc code, std::uint16_t status, std::string_view body);
// "transient: " + message
Error transient(std::string_view message);
// "rate limited: <call> 429 (retry_after=Some(<n>)s)", or "...=Nones" when the
// server gave no delay. `call` is "child mint", "mint" or "finalize".
Error rate_limited(std::string_view call, std::optional<std::uint64_t> retry_after_s);
// "io: " + text
Error io(std::string_view text);

// The HTTP status of a rejection; 0 for any other error.
std::uint16_t status(const Error& error);
// The delay of a RateLimited error; nothing when none was given or for any other error.
std::optional<std::uint64_t> retry_after(const Error& error);
// One of the four rejected variants.
bool is_rejection(const Error& error);

}  // namespace upload_error

// The delay of a Retry-After header value, read as every gateway and kernel
// answer is.
using transport::parse_retry_after;

}  // namespace vesk::project_drive
