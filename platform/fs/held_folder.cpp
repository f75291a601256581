/*
 * Carries out file operations on the entries of one folder through system calls that take a folder
 * descriptor and a single name. A method that acts on an entry first has its name checked, then
 * gets the folder by one of two routes: entries() lends the held descriptor or opens the folder
 * below, while open() gives a fresh readable descriptor. Failures carry the errno as an int detail
 * from the lower helpers upward, and the callers use it or the error code to tell a missing folder
 * from other trouble. The methods are const and keep no state between calls, so the folder below
 * is looked up anew at each use.
 */
#include "platform/fs/held_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vesk::platform::fs {
namespace {

// ENOENT turns OpenFolder into NotFound, which is how read(), open_file() and remove() recognise a
// missing folder. With CreateFolder the code stays, since there ENOENT means that the place to
// create it in is gone.
Error folder_error(FsErrc code, const char* what, const std::filesystem::path& folder, int err) {
  if (err == ENOENT && code == FsErrc::OpenFolder) code = FsErrc::NotFound;
  return Error(code, std::string("cannot ") + what + " folder " + folder.string() + ": " + std::strerror(err))
      .with_detail(err);
}

// O_NOFOLLOW guards only the last name of a path. That covers a whole lookup made by one name in a
// descriptor, but not the parents in open_by_name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `err` is taken by value, so the errno is fixed before building the text can change it. The
// detail is what entry_error() and status() later read back.
Error system_error(FsErrc code, int err) { return Error(code, std::strerror(err)).with_detail(err); }

// The explicit length 2 keeps the NUL in the searched set; without it the literal would end at the
// "/". A NUL matters because c_str() would cut the name there: "a", NUL, "b" would act on "a".
bool holds_separator(std::string_view name) { return name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos; }

// The one check of every name a method acts on: one name of the folder.
Result<void> one_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || holds_separator(name)) {
    return Error(HeldFolderErrc::NotOneName, std::string(kNotOneNameText)).with_detail(EINVAL);
  }
  return ok();
}

EntryStatus status_from(const struct statx& stx) {
  EntryStatus out;
  out.mode = stx.stx_mode;
  out.volume = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.file_id = stx.stx_ino;
  out.size = stx.stx_size;
  // The attribute bit means something only when the mask says the kernel supports it, so an unset
  // bit alone is not taken as "no mount point"; status() falls back to comparing devices then.
  out.mount_known = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  out.mount_root = out.mount_known && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return out;
}

}  // namespace

Result<EntryStatus> status_of(int fd) {
  struct statx stx {};
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so no name is
  // looked up.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE, &stx) != 0) {
    return system_error(FsErrc::Read, errno);
  }
  return status_from(stx);
}

// `flags` must not hold O_NOFOLLOW: the /proc entry is itself a link, and following it is what
// reaches the held file.
Result<fd::UniqueFd> reopen_held(int fd, int flags) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  fd::UniqueFd out(::open(held.c_str(), flags | O_CLOEXEC));
  if (!out) return system_error(FsErrc::Read, errno);
  return out;
}

Result<std::filesystem::path> kernel_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(512);
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return system_error(FsErrc::Read, errno);
    // A name that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    // A 512-byte path fills the first buffer and is read again with 1024, where 512 < 1024 shows
    // that it is whole. readlink adds no NUL, so the length comes from its return value.
    buffer.resize(buffer.size() * 2);
  }
}

// The descriptor sits behind a shared_ptr, so a copy, such as one made by below(), keeps it open
// after the original is gone.
HeldFolder::HeldFolder(fd::UniqueFd folder, std::filesystem::path path)
    : folder_(std::make_shared<const fd::UniqueFd>(std::move(folder))), path_(std::move(path)) {}

Result<HeldFolder> HeldFolder::open_by_name(const std::filesystem::path& path, bool make) {
  if (make) VESK_TRY(create_folders(path, 0700));
  fd::UniqueFd folder(::open(path.empty() ? "." : path.c_str(), kFolderFlags));
  if (!folder) return folder_error(FsErrc::OpenFolder, "open", path, errno);
  return HeldFolder(std::move(folder), path);
}

// The name is not checked here: entries() and open() check it at each use. Setting `below_`
// replaces an earlier name rather than adding a level, hence the assertion.
HeldFolder HeldFolder::below(std::string name) const {
  // One level: the agent keeps no folder of its own deeper below a held one.
  assert(!below_);
  HeldFolder out = *this;
  out.below_ = std::move(name);
  return out;
}

int HeldFolder::descriptor() const { return folder_ ? folder_->get() : -1; }

// `fd` is borrowed from the held folder or from `opened`, so the result must stay alive until the
// system call that uses it has returned.
Result<HeldFolder::Entries> HeldFolder::entries() const {
  Entries out;
  if (!folder_) return system_error(FsErrc::OpenFolder, EBADF);
  // Checked here although open() checks too: a refusal coming back from open() would be rewrapped
  // below as OpenFolder and lose its NotOneName code.
  if (below_) VESK_TRY(one_name(*below_));
  if (!below_) {
    // The held descriptor itself, O_PATH or readable: every *at call below
    // takes either.
    out.fd = folder_->get();
    return out;
  }
  Result<fd::UniqueFd> opened = open();
  if (!opened.ok()) {
    // Keeps the errno but drops the text with the path. A missing folder below thus leaves here as
    // OpenFolder with ENOENT as detail, not as NotFound.
    const int* err = opened.error().detail<int>();
    return system_error(FsErrc::OpenFolder, err != nullptr ? *err : EIO);
  }
  out.opened = std::move(opened).value();
  out.fd = out.opened.get();
  return out;
}

std::filesystem::path HeldFolder::path() const { return below_ ? path_ / *below_ : path_; }

std::filesystem::path HeldFolder::path_of(std::string_view name) const { return path() / name; }

Result<fd::UniqueFd> HeldFolder::open(bool make) const {
  if (!folder_) return folder_error(FsErrc::OpenFolder, "open", path(), EBADF);
  if (below_) VESK_TRY(one_name(*below_));
  // "." opens the held folder itself as a readable descriptor, also when
  // it is held as O_PATH.
  const char* name = below_ ? below_->c_str() : ".";
  fd::UniqueFd out(::openat(folder_->get(), name, kFolderFlags));
  if (!out && errno == ENOENT && make && below_) {
    // EEXIST is accepted because another process may have made the folder since the failed open.
    // The second open applies the same flags, so a link or a file that took the name is still
    // refused.
    if (::mkdirat(folder_->get(), name, 0700) != 0 && errno != EEXIST) {
      return folder_error(FsErrc::CreateFolder, "create", path(), errno);
    }
    out.reset(::openat(folder_->get(), name, kFolderFlags));
  }
  if (!out) {
    // Saved before fstatat can overwrite it. The look is needed because Linux answers ENOTDIR for
    // a link opened with O_DIRECTORY and O_NOFOLLOW, which would not tell a link from a plain
    // file.
    const int err = errno;
    struct stat st {};
    if (below_ && ::fstatat(folder_->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Error(FsErrc::OpenFolder, "cannot open folder " + path().string() + ": symbolic link not followed")
          .with_detail(ELOOP);
    }
    return folder_error(FsErrc::OpenFolder, "open", path(), err);
  }
  return out;
}

// A missing folder is reported just like a missing file, so a caller needs one test for "nothing
// stored yet". Other folder failures become Read but keep the message that names the folder.
Result<std::string> HeldFolder::read(const std::string& name, std::uint64_t max_bytes) const {
  VESK_TRY(one_name(name));
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) {
    if (folder.error().is(FsErrc::NotFound)) return Error(FsErrc::NotFound, std::strerror(ENOENT));
    if (folder.error().is(HeldFolderErrc::NotOneName)) return std::move(folder).error();
    return Error(FsErrc::Read, folder.error().message());
  }
  return read_file_at(folder->get(), name, max_bytes);
}

Result<void> HeldFolder::replace(const std::string& name, std::string_view bytes, ReaderBound reader,
                                 const ReplaceOptions& options, bool make) const {
  VESK_TRY(one_name(name));
  // Refused before the folder below is made: a refused write leaves nothing.
  if (auto refused = refused_write(bytes, reader)) return replace_error(*refused, path(), path_of(name));
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open(make));
  if (auto failed = replace_in_folder(folder.get(), name, bytes, reader, options)) {
    return replace_error(*failed, path(), path_of(name));
  }
  return ok();
}

Result<fd::UniqueFd> HeldFolder::open_file(const std::string& name, std::uint64_t max_bytes) const {
  VESK_TRY(one_name(name));
  Result<fd::UniqueFd> folder = open();
  if (!folder.ok()) {
    if (folder.error().is(FsErrc::NotFound)) return Error(FsErrc::NotFound, std::strerror(ENOENT));
    if (folder.error().is(HeldFolderErrc::NotOneName)) return std::move(folder).error();
    return Error(FsErrc::Read, folder.error().message());
  }
  return open_file_at(folder->get(), name, max_bytes);
}

// The size is known only once `fill` has run, so the bound cannot be checked up front as in the
// other form. A folder made by open(make) therefore stays even when the write is refused.
Result<void> HeldFolder::replace(const std::string& name, const ReplaceFill& fill, ReaderBound reader,
                                 const ReplaceOptions& options, bool make) const {
  VESK_TRY(one_name(name));
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open(make));
  if (auto failed = replace_in_folder(folder.get(), name, fill, reader, options)) {
    return replace_error(*failed, path(), path_of(name));
  }
  return ok();
}

// A missing folder counts as success because the file cannot be in it. Flag 0 makes unlinkat
// refuse a folder, which comes back as Write.
Result<void> HeldFolder::remove(const std::string& name) const {
  VESK_TRY(one_name(name));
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

// The folder's own failure as an entry's: its errno (a name below that
// is not one name as itself).
Error entry_error(const Error& folder) {
  // Passed on unchanged, since its EINVAL detail would otherwise turn it into a plain Read error.
  if (folder.is(HeldFolderErrc::NotOneName)) return folder;
  const int* err = folder.detail<int>();
  return entry_error(err != nullptr ? *err : EIO);
}

}  // namespace

// one_name refuses "..", so it is opened directly here. At the root of the file system ".." is the
// root again, so a walk upward needs its own stop.
Result<fd::UniqueFd> HeldFolder::open_parent() const {
  Result<Entries> folder = entries();
  if (!folder.ok()) return entry_error(folder.error());
  fd::UniqueFd out(::openat(folder->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return entry_error(errno);
  return out;
}

// `mode` has an effect only when `flags` creates a file. Without O_NONBLOCK, opening a named pipe
// can wait for its other end.
Result<fd::UniqueFd> HeldFolder::open_entry(const std::string& name, int flags, unsigned mode) const {
  VESK_TRY(one_name(name));
  Result<Entries> folder = entries();
  if (!folder.ok()) return entry_error(folder.error());
  fd::UniqueFd out(::openat(folder->fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!out) return entry_error(errno);
  return out;
}

Result<struct stat> HeldFolder::look(const std::string& name, bool follow_link) const {
  VESK_TRY(one_name(name));
  Result<Entries> folder = entries();
  if (!folder.ok()) return entry_error(folder.error());
  struct stat st {};
  if (::fstatat(folder->fd, name.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return entry_error(errno);
  return st;
}

// Uses open() rather than entries() because the folder may be held as O_PATH, and fsync fails with
// EBADF on such a descriptor.
Result<void> HeldFolder::sync() const {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open());
  if (::fsync(folder.get()) != 0) {
    const int err = errno;
    return Error(FsErrc::SyncFolder, std::strerror(err)).with_detail(err);
  }
  return ok();
}

Result<std::optional<EntryStatus>> HeldFolder::status(const std::string& name) const {
  VESK_TRY(one_name(name));
  Result<Entries> in = entries();
  if (!in.ok()) {
    const int* err = in.error().detail<int>();
    // Only these two errnos mean "not there"; a link at the name of the folder below or a
    // permission failure stays an error, so nullopt is not mistaken for "unknown".
    if (err != nullptr && (*err == ENOENT || *err == ENOTDIR)) return std::optional<EntryStatus>();
    return std::move(in).error();
  }
  struct statx stx {};
  if (::statx(in->fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE, &stx) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<EntryStatus>();
    return system_error(FsErrc::Read, err);
  }
  EntryStatus out = status_from(stx);
  if (!out.mount_known) {
    // Before the kernel told mount points apart: a mount shows another
    // device than the folder it stands in.
    Result<EntryStatus> folder = status_of(in->fd);
    // An entry on device 8:2 in a folder on 8:1 counts as a mount point. If the folder cannot be
    // examined the answer is false; `mount_known` stays false either way, marking the answer as
    // not the kernel's own.
    out.mount_root = folder.ok() && folder->volume != out.volume;
  }
  return std::optional<EntryStatus>(out);
}

Result<void> HeldFolder::make_folder(const std::string& name, unsigned mode) const {
  VESK_TRY(one_name(name));
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  if (::mkdirat(in.fd, name.c_str(), static_cast<mode_t>(mode)) != 0) return system_error(FsErrc::CreateFolder, errno);
  return ok();
}

Result<std::string> HeldFolder::make_fresh_folder(std::string_view prefix) const {
  // Only separators are refused: an empty prefix or "." is fine here, since six characters follow
  // it.
  if (holds_separator(prefix)) return Error(HeldFolderErrc::NotOneName, std::string(kNotOneNameText)).with_detail(EINVAL);
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return system_error(FsErrc::CreateFolder, errno != 0 ? errno : EIO);
    }
    std::string name(prefix);
    // There are 62 letters, so byte 61 gives "9" and 62 wraps to "a". The slight bias does not
    // matter for uniqueness, which mkdirat ensures by failing on a taken name.
    for (const unsigned char r : random) name += kLetters[r % kLetters.size()];
    if (::mkdirat(in.fd, name.c_str(), 0700) == 0) return name;
    // Only a taken name is worth another try; any other failure would repeat. After 100 taken
    // names the result is EEXIST.
    if (errno != EEXIST) return system_error(FsErrc::CreateFolder, errno);
  }
  return system_error(FsErrc::CreateFolder, EEXIST);
}

Result<void> HeldFolder::remove_entry(const std::string& name, bool folder) const {
  VESK_TRY(one_name(name));
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  if (::unlinkat(in.fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    // NotFound here speaks of the entry alone; a missing folder below has already returned from
    // entries() as OpenFolder.
    return system_error(err == ENOENT ? FsErrc::NotFound : FsErrc::Write, err);
  }
  return ok();
}

Result<std::string> HeldFolder::link_text(const std::string& name) const {
  VESK_TRY(one_name(name));
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(in.fd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return entry_error(errno);
  // The buffer is one byte larger than PATH_MAX, so a text of exactly PATH_MAX bytes still fits,
  // and a full buffer means a longer one that may have been cut.
  if (n == 0 || static_cast<std::size_t>(n) >= buffer.size()) return entry_error(n == 0 ? ENOENT : ENAMETOOLONG);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Result<void> HeldFolder::make_link(const std::string& name, const std::string& target) const {
  VESK_TRY(one_name(name));
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  // `target` comes first and is only stored as text, which is why it may hold "/" and is not
  // checked as a name.
  if (::symlinkat(target.c_str(), in.fd, name.c_str()) != 0) return system_error(FsErrc::Write, errno);
  return ok();
}

Result<void> HeldFolder::move_into(const std::string& from, const HeldFolder& into, const std::string& to) const {
  VESK_TRY(one_name(from));
  VESK_TRY(one_name(to));
  VESK_ASSIGN_OR_RETURN(const Entries here, entries());
  VESK_ASSIGN_OR_RETURN(const Entries there, into.entries());
  // The kernel checks that `to` is free and moves in one step; a separate look first would leave a
  // gap for another process. Between file systems this fails with EXDEV, as nothing is copied.
  if (::renameat2(here.fd, from.c_str(), there.fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    return system_error(FsErrc::Rename, errno);
  }
  return ok();
}

Result<void> HeldFolder::move_over(const std::string& from, const std::string& to) const {
  VESK_TRY(one_name(from));
  VESK_TRY(one_name(to));
  VESK_ASSIGN_OR_RETURN(const Entries here, entries());
  if (::renameat(here.fd, from.c_str(), here.fd, to.c_str()) != 0) return system_error(FsErrc::Rename, errno);
  return ok();
}

Result<void> HeldFolder::may_write() const {
  VESK_ASSIGN_OR_RETURN(const Entries in, entries());
  // AT_EACCESS asks for the effective identity, where the default would use the real one. Both
  // bits are needed because changing entries takes search permission as well as write. The answer
  // holds only for this moment, so later calls can still fail.
  if (::faccessat(in.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return system_error(FsErrc::Write, errno);
  return ok();
}

// Goes through open(), so a folder that cannot be opened is named in the error, where move_over
// goes through entries() and gives the system's text alone.
Result<void> HeldFolder::rename(const std::string& from, const std::string& to) const {
  VESK_TRY(one_name(from));
  VESK_TRY(one_name(to));
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd folder, open());
  if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0) {
    const int err = errno;
    return Error(FsErrc::Rename, std::strerror(err)).with_detail(err);
  }
  return ok();
}

}  // namespace vesk::platform::fs
