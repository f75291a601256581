/*
 * Turns the JSON payload of a delivery command into a checked struct. Reading goes in three
 * stages: repeated keys are refused on the raw value, the record description fills the struct,
 * then each field's rule runs, and the first failure returns. The id and digest checks are also
 * callable on their own.
 */
#include "host-agent/file-deliver/payload.h"

#include <string_view>

#include "base/text/ascii.h"
#include "host-agent/file-ops/paths.h"
#include "host-agent/file-ops/payload.h"
#include "json/core/record.h"

namespace vesk::file_deliver {

inline auto json_describe(json::Of<FileDeliverPayload>) {
  using P = FileDeliverPayload;
  // The order matters as well as the keys: the array form is read by position, so swapping two
  // entries would put one text into another's field.
  return json::record<P>("FileDeliverPayload", json::required("deliveryId", &P::delivery_id),
                         json::required("downloadSessionToken", &P::download_session_token),
                         json::required("rootId", &P::root_id), json::required("relativePath", &P::relative_path),
                         json::required("sha256", &P::sha256), json::required("sizeBytes", &P::size_bytes));
}

namespace {

enum class PayloadErrc { Rule = 0 };
constexpr std::string_view error_domain(PayloadErrc) { return "file_deliver::payload"; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// The first byte is checked apart, so "a.b-1" passes while "..", "-a" and "A1" fail. For a
// one-byte id the loop has nothing left to check.
bool valid_root_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!is_lower(id.front()) && !is_digit(id.front())) return false;
  for (const char c : id.substr(1)) {
    if (!is_lower(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool valid_relative_path(std::string_view path) {
  // The payload names its root only by id, so "/tmp" fills the root argument and just the verdict
  // is kept.
  return path.size() <= 1024 && file_ops::validate_relative_path("/tmp", path).ok();
}

}  // namespace

bool valid_delivery_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (const char c : id) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool valid_sha256(std::string_view digest) { return text::is_hex(digest, 64); }

Result<FileDeliverPayload> read_payload(const json::Value& value) {
  // Must run on the raw value, since the filled struct no longer shows that a key came twice. Keep
  // this list in step with the record description.
  VESK_TRY(file_ops::refuse_repeated_keys(
      value, {"deliveryId", "downloadSessionToken", "rootId", "relativePath", "sha256", "sizeBytes"}));
  VESK_ASSIGN_OR_RETURN(FileDeliverPayload p, json::read_value<FileDeliverPayload>(value));
  if (!valid_delivery_id(p.delivery_id)) return Error(PayloadErrc::Rule, "deliveryId invalid");
  const std::size_t token = p.download_session_token.size();
  if (token < 32 || token > 256) return Error(PayloadErrc::Rule, "downloadSessionToken invalid");
  if (!valid_root_id(p.root_id)) return Error(PayloadErrc::Rule, "rootId invalid");
  if (!valid_relative_path(p.relative_path)) return Error(PayloadErrc::Rule, "relativePath invalid");
  if (!valid_sha256(p.sha256)) return Error(PayloadErrc::Rule, "sha256 invalid");
  // Exactly 5 GiB (5368709120) still passes, and so does 0.
  if (p.size_bytes > kMaxDeliverySizeBytes) return Error(PayloadErrc::Rule, "sizeBytes exceeds 5 GiB");
  return p;
}

}  // namespace vesk::file_deliver
