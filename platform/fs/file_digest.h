#pragma once
// The SHA-256 of an open file's content: the one read loop that hashes a
// file, whoever asks (a module's entrypoint before it runs, a file a
// mutation is to replace or remove, a workspace or staged file).

#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::platform::fs {

enum class DigestErrc {
  Read,  // a read failed: the message is the system's text, the detail its errno
};
constexpr std::string_view error_domain(DigestErrc) { return "file_digest"; }

// The 64 lower-case hexadecimal characters of the SHA-256 of the whole
// content of the open file `fd`, from its first byte to its end. Read by
// position (pread), so the descriptor's own offset is neither used nor
// moved, in pieces of 256 KiB: a file costs one piece of memory whatever
// its size.
Result<std::string> sha256_of(int fd);

}  // namespace vesk::platform::fs
