/*
 * Writes digests as text and deletes an entry of a held folder by reading it, comparing its
 * identity and only then removing it, so a name that now leads to another file is left alone.
 */
#include "host-agent/file-ops/content.h"

#include <cerrno>
#include <cstring>

#include "host-agent/file-ops/errors.h"

namespace vesk::file_ops {

std::string hex_digest(const Sha256Digest& digest) { return hex_encode(digest); }

Result<void> delete_by_handle(const platform::fs::HeldFolder& parent, const std::string& name,
                              const secure_fs::FileIdentity& verified) {
  auto delete_error = [](int err) {
    return Error(ContentErrc::Delete, "delete-by-handle: " + std::string(std::strerror(err)));
  };
  Result<std::optional<secure_fs::PathAttributes>> now = secure_fs::path_attributes_at(parent, name);
  if (!now.ok()) {
    // The detail carries the errno; without one, EIO stands in so the message still ends in a
    // system text.
    const int* err = now.error().detail<int>();
    return delete_error(err != nullptr ? *err : EIO);
  }
  if (!now->has_value()) return delete_error(ENOENT);
  if ((*now)->identity != verified) return swapped(verified, (*now)->identity);
  if (Result<void> removed = parent.remove_entry(name); !removed.ok()) {
    const int* err = removed.error().detail<int>();
    return delete_error(err != nullptr ? *err : EIO);
  }
  return ok();
}

}  // namespace vesk::file_ops
