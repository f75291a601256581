#pragma once
// The content and the deletion of files the file commands hold open: the
// digest's text, and the deletion that removes exactly the file that was
// checked (platform::fs::sha256_of gives a held file's digest).

#include <string>
#include <string_view>

#include "base/digest/digest.h"
#include "base/error/result.h"
#include "client-core/secure-fs/secure_fs.h"

namespace vesk::file_ops {

enum class ContentErrc { Delete = 1 };
constexpr std::string_view error_domain(ContentErrc) { return "file_ops::content"; }

// 64 characters: two lower-case hexadecimal digits per byte, in byte order.
std::string hex_digest(const Sha256Digest& digest);

// Deletes the entry `name` of the held folder `parent_fd`, but only while
// that entry still is the file whose identity was verified: the entry is
// read again (no link followed) right before unlinkat. Linux cannot delete
// through a file's own descriptor, so this is the narrowest form; the
// entry cannot be swapped through another path because the folder is held.
// Errors: Swapped (a MutationError) when the name now leads to another file;
// otherwise ContentErrc::Delete with the message "delete-by-handle: " and
// the system's text.
Result<void> delete_by_handle(const platform::fs::HeldFolder& parent, const std::string& name,
                              const secure_fs::FileIdentity& verified);

}  // namespace vesk::file_ops
