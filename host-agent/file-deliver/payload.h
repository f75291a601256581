#pragma once
// The payload of file.deliver: which file, where, and the token that
// redeems its download.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::file_deliver {

// Largest delivery: 5 GiB exactly.
inline constexpr std::uint64_t kMaxDeliverySizeBytes = std::uint64_t{5} << 30;

// The texts are used as received.
struct FileDeliverPayload {
  std::string delivery_id;
  std::string download_session_token;  // a secret: never logged, never in an error text
  std::string root_id;
  std::string relative_path;
  std::string sha256;  // 64 hexadecimal digits of either case
  std::uint64_t size_bytes = 0;
};

// The rules of a delivery id and of a digest, shared by every delivery
// command: 8-128 bytes of A-Z a-z 0-9 - . : _, and 64 hexadecimal digits of
// either case.
bool valid_delivery_id(std::string_view id);
bool valid_sha256(std::string_view digest);

// Reads the payload (an object, or an array of the six values in this
// order; unknown keys ignored, a repeated key refused) and applies its rules
// in this order, the first failing one giving the error's message:
//   deliveryId            8-128 bytes of A-Z a-z 0-9 - . : _      "deliveryId invalid"
//   downloadSessionToken  32-256 bytes, any content                "downloadSessionToken invalid"
//   rootId                1-128 bytes, a-z 0-9 first, then also
//                         - . _                                    "rootId invalid"
//   relativePath          at most 1024 bytes and a valid relative
//                         path (file_ops::validate_relative_path)  "relativePath invalid"
//   sha256                64 hexadecimal digits, either case       "sha256 invalid"
//   sizeBytes             at most kMaxDeliverySizeBytes            "sizeBytes exceeds 5 GiB"
// A reader failure's message is the reader's, naming the record
// "struct FileDeliverPayload".
Result<FileDeliverPayload> read_payload(const json::Value& payload);

}  // namespace vesk::file_deliver
