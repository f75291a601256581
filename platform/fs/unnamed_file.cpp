#include "platform/fs/unnamed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vesk::platform::fs {
namespace {

// Numbers the named files of this process; with the process id it makes a
// name no other writer uses.
std::atomic<std::uint64_t> g_sequence{0};

Error failure(UnnamedFileErrc code, int err) { return Error(code, std::strerror(err)).with_detail(err); }

std::string fallback_name(const UnnamedFileOptions& options) {
  std::string name = options.fallback_prefix;
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(g_sequence.fetch_add(1, std::memory_order_relaxed));
  name += options.fallback_suffix;
  return name;
}

// Links the open file `fd` as `name` in `folder` from its descriptor, so
// the name is given to exactly the inode written whatever happened to any
// name meanwhile. 0, or the errno.
int link_descriptor(int fd, int folder, const std::string& name) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, held.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return err;
  // Without /proc: the same by the descriptor itself. Where that is not
  // permitted, the first failure says why the link failed.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : err;
}

}  // namespace

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : folder_(other.folder_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = other.folder_;
    name_ = std::exchange(other.name_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Result<UnnamedFile> UnnamedFile::create(int folder, const UnnamedFileOptions& options) {
  fd::UniqueFd file;
  if (options.unnamed) {
    file.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file) return UnnamedFile(folder, {}, std::move(file));
    if (errno != EOPNOTSUPP && errno != EISDIR) return failure(UnnamedFileErrc::Create, errno);
  }
  std::string name = fallback_name(options);
  file.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return failure(UnnamedFileErrc::Create, errno);
  return UnnamedFile(folder, std::move(name), std::move(file));
}

Result<void> UnnamedFile::publish(int folder, const std::string& name) {
  int err = 0;
  if (named()) {
    if (::linkat(folder_, name_.c_str(), folder, name.c_str(), 0) != 0) err = errno;
  } else {
    err = link_descriptor(fd_.get(), folder, name);
  }
  if (err == 0) return ok();
  discard();
  return failure(UnnamedFileErrc::Publish, err);
}

bool UnnamedFile::published_as(int folder, const std::string& name) const {
  struct stat published {}, written {};
  return ::fstatat(folder, name.c_str(), &published, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd_.get(), &written) == 0 &&
         published.st_dev == written.st_dev && published.st_ino == written.st_ino;
}

void UnnamedFile::discard() {
  fd_.reset();
  if (!name_.empty()) (void)::unlinkat(folder_, std::exchange(name_, {}).c_str(), 0);
}

int unnamed_file_errno(const Error& error) {
  const int* err = error.detail<int>();
  return err != nullptr ? *err : EIO;
}

}  // namespace vesk::platform::fs
