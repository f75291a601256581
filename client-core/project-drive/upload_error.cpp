/*
 * Builds the errors of the upload steps with their fixed texts and reads status and retry delay
 * back out of them. Rejections and rate limits carry an UploadErrorDetail; the two readers look at
 * the error code as well as the detail, so a caller may ask them about any error.
 */
#include "client-core/project-drive/upload_error.h"


namespace vesk::project_drive {
namespace upload_error {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // space, em dash, space

std::string_view rejected_call(UploadErrc code) {
  switch (code) {
    case UploadErrc::ChildMintRejected: return "child-session mint";
    case UploadErrc::MintRejected: return "mint";
    case UploadErrc::PutRejected: return "PUT";
    case UploadErrc::FinalizeRejected: return "finalize";
    default: return "upload";
  }
}

}  // namespace

Error no_live_parent_session() {
  return Error(UploadErrc::NoLiveParentSession,
               "no live parent session \xE2\x80\x94 waiting for the runtime to publish one");
}

Error rejected(UploadErrc code, std::uint16_t status, std::string_view body) {
  std::string text(rejected_call(code));
  text += " rejected: HTTP ";
  text += std::to_string(status);
  text += kDash;
  text += body;
  return Error(code, std::move(text)).with_detail(UploadErrorDetail{status, std::nullopt});
}

Error transient(std::string_view message) { return Error(UploadErrc::Transient, "transient: " + std::string(message)); }

Error rate_limited(std::string_view call, std::optional<std::uint64_t> retry_after_s) {
  std::string text = "rate limited: ";
  text += call;
  text += " 429 (retry_after=";
  text += retry_after_s ? "Some(" + std::to_string(*retry_after_s) + ")" : std::string("None");
  text += "s)";
  // The status stays 0 although the text says 429, as that field belongs to rejections.
  return Error(UploadErrc::RateLimited, std::move(text)).with_detail(UploadErrorDetail{0, retry_after_s});
}

Error io(std::string_view text) { return Error(UploadErrc::Io, "io: " + std::string(text)); }

std::uint16_t status(const Error& error) {
  const auto* detail = error.detail<UploadErrorDetail>();
  // && binds tighter than ?:, so the detail is dereferenced only after both tests have passed.
  return is_rejection(error) && detail != nullptr ? detail->status : 0;
}

std::optional<std::uint64_t> retry_after(const Error& error) {
  const auto* detail = error.detail<UploadErrorDetail>();
  if (!error.is(UploadErrc::RateLimited) || detail == nullptr) return std::nullopt;
  return detail->retry_after_s;
}

// status() and outcome_of_error both rely on this list. A rejection code missing here would report
// status 0 and be treated as Transient.
bool is_rejection(const Error& error) {
  return error.is(UploadErrc::ChildMintRejected) || error.is(UploadErrc::MintRejected) ||
         error.is(UploadErrc::PutRejected) || error.is(UploadErrc::FinalizeRejected);
}

}  // namespace upload_error

}  // namespace vesk::project_drive
