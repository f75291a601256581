#include "host-agent/file-ops/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host-agent/file-ops/errors.h"

namespace vesk::file_ops {

std::string hex_digest(const Sha256Digest& digest) { return hex_encode(digest); }

Result<std::string> hash_open_file(int fd) {
  constexpr std::size_t kReadSize = 65536;
  std::vector<std::uint8_t> buffer(kReadSize);
  Sha256 state;
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ContentErrc::Read, std::strerror(errno));
    }
    if (n == 0) break;
    state.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return hex_digest(state.finish());
}

Result<void> delete_by_handle(const platform::fs::HeldFolder& parent, const std::string& name,
                              const secure_fs::FileIdentity& verified) {
  auto delete_error = [](int err) {
    return Error(ContentErrc::Delete, "delete-by-handle: " + std::string(std::strerror(err)));
  };
  Result<std::optional<secure_fs::PathAttributes>> now = secure_fs::path_attributes_at(parent, name);
  if (!now.ok()) {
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
