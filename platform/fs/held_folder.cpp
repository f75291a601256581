#include "platform/fs/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk::platform::fs {
namespace {

Error folder_error(FsErrc code, const char* what, const std::filesystem::path& folder, int err) {
  if (err == ENOENT && code == FsErrc::OpenFolder) code = FsErrc::NotFound;
  return Error(code, std::string("cannot ") + what + " folder " + folder.string() + ": " + std::strerror(err))
      .with_detail(err);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

HeldFolder::HeldFolder(fd::UniqueFd folder, std::filesystem::path path)
    : folder_(std::make_shared<const fd::UniqueFd>(std::move(folder))), path_(std::move(path)) {}

Result<HeldFolder> HeldFolder::open_by_name(const std::filesystem::path& path, bool make) {
  if (make) VESK_TRY(create_folders(path, 0700));
  fd::UniqueFd folder(::open(path.empty() ? "." : path.c_str(), kFolderFlags));
  if (!folder) return folder_error(FsErrc::OpenFolder, "open", path, errno);
  return HeldFolder(std::move(folder), path);
}

HeldFolder HeldFolder::below(std::string name) const {
  // One level: the agent keeps no folder of its own deeper below a held one.
  assert(below_.empty());
  HeldFolder out = *this;
  out.below_ = std::move(name);
  return out;
}

std::filesystem::path HeldFolder::path() const { return below_.empty() ? path_ : path_ / below_; }

std::filesystem::path HeldFolder::path_of(std::string_view name) const { return path() / name; }

Result<fd::UniqueFd> HeldFolder::open(bool make) const {
  if (!folder_) return folder_error(FsErrc::OpenFolder, "open", path(), EBADF);
  // "." opens the held folder itself as a readable descriptor, also when
  // it is held as O_PATH.
  const char* name = below_.empty() ? "." : below_.c_str();
  fd::UniqueFd out(::openat(folder_->get(), name, kFolderFlags));
  if (!out && errno == ENOENT && make && !below_.empty()) {
    if (::mkdirat(folder_->get(), name, 0700) != 0 && errno != EEXIST) {
      return folder_error(FsErrc::CreateFolder, "create", path(), errno);
    }
    out.reset(::openat(folder_->get(), name, kFolderFlags));
  }
  if (!out) {
    const int err = errno;
    struct stat st {};
    if (!below_.empty() && ::fstatat(folder_->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Error(FsErrc::OpenFolder, "cannot open folder " + path().string() + ": symbolic link not followed")
          .with_detail(ELOOP);
    }
    return folder_error(FsErrc::OpenFolder, "open", path(), err);
  }
  return out;
}

Result<std::string> HeldFolder::read(const std::string& name, std::uint64_t max_bytes) const {
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) {
    if (folder.error().is(FsErrc::NotFound)) return Error(FsErrc::NotFound, std::strerror(ENOENT));
    return Error(FsErrc::Read, folder.error().message());
  }
  return read_file_at(folder->get(), name, max_bytes);
}

Result<void> HeldFolder::replace(const std::string& name, std::string_view bytes, ReaderBound reader,
                                 const ReplaceOptions& options, bool make) const {
  // Refused before the folder below is made: a refused write leaves nothing.
  if (auto refused = refused_write(bytes, reader)) return replace_error(*refused, path(), path_of(name));
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open(make));
  if (auto failed = replace_in_folder(folder.get(), name, bytes, reader, options)) {
    return replace_error(*failed, path(), path_of(name));
  }
  return ok();
}

Result<fd::UniqueFd> HeldFolder::open_file(const std::string& name, std::uint64_t max_bytes) const {
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) {
    if (folder.error().is(FsErrc::NotFound)) return Error(FsErrc::NotFound, std::strerror(ENOENT));
    return Error(FsErrc::Read, folder.error().message());
  }
  return open_file_at(folder->get(), name, max_bytes);
}

Result<void> HeldFolder::replace(const std::string& name, const ReplaceFill& fill, ReaderBound reader,
                                 const ReplaceOptions& options, bool make) const {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open(make));
  if (auto failed = replace_in_folder(folder.get(), name, fill, reader, options)) {
    return replace_error(*failed, path(), path_of(name));
  }
  return ok();
}

Result<void> HeldFolder::remove(const std::string& name) const {
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) {
    if (folder.error().is(FsErrc::NotFound)) return ok();
    return std::move(folder).error();
  }
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return Error(FsErrc::Write, std::strerror(err)).with_detail(err);
  }
  return ok();
}

namespace {

Error entry_error(int err) {
  return Error(err == ENOENT ? FsErrc::NotFound : FsErrc::Read, std::strerror(err)).with_detail(err);
}

// The folder's own failure as an entry's: its errno.
Error entry_error(const Error& folder) {
  const int* err = folder.detail<int>();
  return entry_error(err != nullptr ? *err : EIO);
}

}  // namespace

Result<fd::UniqueFd> HeldFolder::open_entry(const std::string& name, int flags, unsigned mode) const {
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) return entry_error(folder.error());
  fd::UniqueFd out(::openat(folder->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!out) return entry_error(errno);
  return out;
}

Result<struct stat> HeldFolder::look(const std::string& name) const {
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) return entry_error(folder.error());
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_error(errno);
  return st;
}

Result<void> HeldFolder::sync() const {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open());
  if (::fsync(folder.get()) != 0) {
    const int err = errno;
    return Error(FsErrc::SyncFolder, std::strerror(err)).with_detail(err);
  }
  return ok();
}

Result<void> HeldFolder::rename(const std::string& from, const std::string& to) const {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open());
  if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0) {
    const int err = errno;
    return Error(FsErrc::Rename, std::strerror(err)).with_detail(err);
  }
  return ok();
}

}  // namespace vesk::platform::fs
