#pragma once
// The result JSON of deliveries (file.deliver, and the workspace delivery
// of the dev-light workspace): objects written with their keys in ascending
// byte order at every level.
//
// Rejected:  {"code":<code>,"evidence":{"checks":[],"verifiedAt":<time>,
//             "verifier":"drovane-nq"},"outcome":"rejected","retry":<advice>}
// Confirmed: {"code":"file.deliver.verified","evidence":{"checks":[{"name":
//             "sizeBytes","status":"passed"},{"name":"sha256",...},{"name":
//             "content-addressed-commit",...}],...},"outcome":"confirmed",
//             "result":{"deliveryId","disposition","relativePath","rootId",
//             "sha256" (lower case),"sizeBytes"},"retry":"none"}
// <time> is UTC RFC 3339 with exactly three fraction digits and "Z".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "client-core/handlers/handler.h"
#include "json/core/value.h"

namespace vesk::file_deliver {

inline constexpr std::string_view kVerifier = "drovane-nq";

// What a new command could achieve: "safe" (the same command may simply be
// sent again) or "after_fix" (something must change first).
enum class Retry { Safe, AfterFix };
std::string_view retry_word(Retry retry);

// The terminal failure carrying `detail` as its message and the rejected
// result JSON; `clock` gives verifiedAt.
handlers::HandlerOutput rejected_result(std::string_view code, Retry retry, std::string detail, const Clock& clock);
handlers::HandlerOutput rejected_result_owned(std::string_view code, Retry retry, std::string_view detail,
                                              const Clock& clock);

// The payload's view of a delivered file, for the success result.
struct DeliveredFile {
  std::string_view delivery_id;
  std::string_view root_id;
  std::string_view relative_path;
  std::string_view sha256;  // as received; written in lower case
  std::uint64_t size_bytes = 0;
};
enum class Disposition { Written, AlreadyPresent };
json::Value success_result(const DeliveredFile& file, Disposition disposition, const Clock& clock);

}  // namespace vesk::file_deliver
