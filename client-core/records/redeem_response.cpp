/*
 * Reads a redemption reply and checks it against the command that asked for it.
 */
#include "client-core/records/redeem_response.h"

#include "base/rfc3339/rfc3339.h"
#include "base/text/ascii.h"

namespace vesk::records {

Result<RedeemResponse> read_redeem_response(std::string_view body) { return json::read_text<RedeemResponse>(body); }

bool redeem_response_binds(const RedeemResponse& reply, const RedeemRequest& request) {
  // Only the digest ignores case, so `AB12` matches `ab12`. The address takes no part in the
  // result.
  return reply.delivery_id == request.delivery_id && reply.root_id == request.root_id &&
         reply.relative_path == request.relative_path && text::ascii_iequals(reply.sha256, request.sha256) &&
         reply.size_bytes == request.size_bytes && rfc3339_to_unix_ms(reply.expires_at).has_value();
}

}  // namespace vesk::records
