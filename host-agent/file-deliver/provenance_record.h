#pragma once
// The provenance journal's record of a delivered file, which later lets
// file.remove take exactly that file back.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error/result.h"
#include "client-core/fs-provenance/provenance.h"

namespace vesk::file_deliver {

// Loads the journal of `scope` from `provenance_dir`, puts a pending file
// record for `relative_path` (mutation id `delivery_id`, by `command_id`),
// activates it with `sha256_lower` and `size_bytes`, and stores the journal.
// Synchronous; the error is the journal's.
Result<void> record_delivery(const platform::fs::HeldFolder& provenance_dir, const fs_provenance::JournalScope& scope,
                             std::string_view relative_path, std::string_view sha256_lower, std::uint64_t size_bytes,
                             std::string_view delivery_id, std::string_view command_id);

}  // namespace vesk::file_deliver
