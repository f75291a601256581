#pragma once
// The kernel's answer to a download-token redemption: where to fetch the
// file and which file it is. A delivery trusts it only after checking that it
// answers the command it redeemed (binding) and that its address is a web
// address: the HTTP client must never be sent to a local file, or any other
// scheme, on a server's word.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::records {

struct RedeemResponse {
  std::string presigned_get_url;
  std::string delivery_id;
  std::string root_id;
  std::string relative_path;
  std::string sha256;  // hex, either case
  std::uint64_t size_bytes = 0;
  std::string expires_at;  // RFC 3339; only its form is checked, never the clock

  bool operator==(const RedeemResponse&) const = default;
};

inline auto json_describe(json::Of<RedeemResponse>) {
  using R = RedeemResponse;
  return json::record<R>("RedeemResponse", json::required("presignedGetUrl", &R::presigned_get_url),
                         json::required("deliveryId", &R::delivery_id), json::required("rootId", &R::root_id),
                         json::required("relativePath", &R::relative_path), json::required("sha256", &R::sha256),
                         json::required("sizeBytes", &R::size_bytes), json::required("expiresAt", &R::expires_at));
}

// Reads the reply body: one JSON value, only white space after it.
Result<RedeemResponse> read_redeem_response(std::string_view body);

// What the command asked to have redeemed (members of its payload).
struct RedeemRequest {
  std::string_view delivery_id;
  std::string_view root_id;
  std::string_view relative_path;
  std::string_view sha256;
  std::uint64_t size_bytes = 0;
};

// True when the reply answers `request`: the ids and path byte for byte,
// the digest ignoring the case of ASCII letters, the same size, and an
// `expiresAt` that reads as an RFC 3339 time (not compared with any clock).
bool redeem_response_binds(const RedeemResponse& reply, const RedeemRequest& request);

}  // namespace vesk::records
