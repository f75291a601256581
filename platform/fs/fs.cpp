#include "platform/fs/fs.h"
#include "platform/fs/stale_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error/errno_text.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"

namespace vesk::platform::fs {
namespace {

// Numbers the temporary files of this process; with the process id it makes
// a name no other writer of the same target uses.
std::atomic<std::uint64_t> temp_sequence{0};

// A name is at most 255 bytes; the prefix (often the target's own name
// and ".tmp") gives way to the suffix that makes the name unique.
constexpr std::size_t kNameMax = 255;

std::string unique_temp_name(const std::string& prefix) {
  // Appended piece by piece: GCC 12 reports a false overlap for
  // "." + std::string&& in an optimised build.
  std::string suffix(1, '.');
  suffix += std::to_string(::getpid());
  suffix += '.';
  suffix += std::to_string(temp_sequence.fetch_add(1, std::memory_order_relaxed));
  std::string name = prefix.substr(0, kNameMax - suffix.size());
  name += suffix;
  return name;
}

// Names tried before creation gives up: only names left behind by crashed
// processes whose id came round again can be in the way.
constexpr int kTempNameAttempts = 64;

std::string past_reader_bound_text(std::uint64_t size, std::uint64_t bound) {
  return std::to_string(size) + " bytes is larger than the " + std::to_string(bound) +
         " its reader takes \u2014 not written";
}

}  // namespace

std::optional<ReplaceFailure> refused_write(std::string_view bytes, ReaderBound reader) {
  if (reader.takes(bytes.size())) return std::nullopt;
  return ReplaceFailure{ReplaceStep::PastReaderBound, 0, std::string(), bytes.size(), *reader.bytes()};
}

std::string ReplaceFailure::why() const {
  if (step == ReplaceStep::PastReaderBound) return past_reader_bound_text(size, bound);
  return errno_text(error_number);
}

Result<void> create_folders(const std::filesystem::path& folder, unsigned mode) {
  if (folder.empty()) return ok();
  // Nearly always the folder is there already (state files are replaced in
  // place every few seconds): one look then, instead of a mkdir and a stat
  // for every component of the path.
  struct stat existing {};
  if (::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return ok();
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error(FsErrc::CreateFolder,
                 "cannot create folder " + partial.string() + ": " + errno_text(err));
  }
  return ok();
}

Existence existence(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Existence::Yes;
  if (errno == ENOENT || errno == ENOTDIR) return Existence::No;
  return Existence::CannotTell;
}

namespace {

Error read_failure(int err) { return Error(err == ENOENT ? FsErrc::NotFound : FsErrc::Read, errno_text(err)); }

}  // namespace

namespace {

Result<fd::UniqueFd> open_for_read(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a named pipe for reading would wait for a writer.
  fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(FsErrc::Read, "symbolic link not followed");
    }
    return read_failure(err);
  }
  return fd;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd fd, open_for_read(path));
  return read_open_file(fd, max_bytes);
}

Result<OwnedText> read_owned_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd fd, open_for_read(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
  VESK_ASSIGN_OR_RETURN(std::string text, read_open_file(fd, max_bytes));
  return OwnedText{std::move(text), st.st_uid};
}

namespace {

Result<fd::UniqueFd> open_at_for_read(int folder_fd, const std::string& name) {
  fd::UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Error(FsErrc::Read, "symbolic link not followed");
    }
    return read_failure(err);
  }
  return fd;
}

}  // namespace

Result<std::string> read_file_at(int folder_fd, const std::string& name, std::uint64_t max_bytes) {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd fd, open_at_for_read(folder_fd, name));
  return read_open_file(fd, max_bytes);
}

Result<fd::UniqueFd> open_file_at(int folder_fd, const std::string& name, std::uint64_t max_bytes) {
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd fd, open_at_for_read(folder_fd, name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
  if (S_ISDIR(st.st_mode)) return read_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(FsErrc::Read, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Error(FsErrc::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  return fd;
}

Result<std::string> read_open_file(const fd::UniqueFd& fd, std::uint64_t max_bytes) {
  auto failure = read_failure;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(FsErrc::Read, "not a regular file");
  auto too_large = [max_bytes] {
    return Error(FsErrc::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buf[65536];
  while (true) {
    // One byte past the limit tells a file of exactly the limit from a longer one.
    const std::uint64_t left = max_bytes - bytes.size();
    const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // The file grew after fstat.
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) return too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::filesystem::path json_tmp_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, ReaderBound reader,
                          const AtomicWriteOptions& options) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return Error(FsErrc::InvalidPath, "not a file path: " + target.string());
  }
  std::filesystem::path temp = options.temp_path;
  if (temp.empty()) temp = target.string() + ".tmp";
  const std::filesystem::path temp_prefix = temp.filename();
  if (temp_prefix.empty() || temp_prefix == name ||
      temp.parent_path().lexically_normal() != target.parent_path().lexically_normal()) {
    return Error(FsErrc::InvalidPath,
                 "temporary file " + temp.string() + " is not a sibling of " + target.string());
  }

  // Refused before a folder is made: a refused write leaves nothing behind.
  if (auto refused = refused_write(bytes, reader)) return replace_error(*refused, target.parent_path(), target);
  const std::filesystem::path folder = target.parent_path();
  if (options.create_parents) VESK_TRY(create_folders(folder, options.folder_mode));

  const char* folder_text = folder.empty() ? "." : folder.c_str();
  fd::UniqueFd dir(::open(folder_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return Error(FsErrc::OpenFolder, std::string("cannot open folder ") + folder_text + ": " +
                                         errno_text(errno));
  }

  if (auto failed = replace_in_folder(dir.get(), name.string(), bytes, reader,
                                      {temp_prefix.string(), options.durable, options.mode})) {
    return replace_error(*failed, folder, target);
  }
  return ok();
}

Error replace_error(const ReplaceFailure& failed, const std::filesystem::path& folder,
                    const std::filesystem::path& target) {
  const std::filesystem::path temp = folder / failed.temp_name;
  const std::string why = failed.why();
  switch (failed.step) {
    case ReplaceStep::PastReaderBound:
      return Error(FsErrc::PastReaderBound, why);
    case ReplaceStep::CreateTemp:
      return Error(FsErrc::CreateTemp, "cannot create temporary file " + temp.string() + ": " + why);
    case ReplaceStep::Write:
      return Error(FsErrc::Write, "cannot write " + temp.string() + ": " + why);
    case ReplaceStep::Flush:
      return Error(FsErrc::Write, "cannot flush " + temp.string() + ": " + why);
    case ReplaceStep::Close:
      return Error(FsErrc::Write, "cannot close " + temp.string() + ": " + why);
    case ReplaceStep::Rename:
      return Error(FsErrc::Rename, "cannot rename " + temp.string() + " to " + target.string() + ": " + why);
    case ReplaceStep::SyncFolder:
      // The new content is in place; only its durability is in doubt.
      return Error(FsErrc::SyncFolder,
                   "cannot flush folder " + (folder.empty() ? std::string(".") : folder.string()) + ": " + why);
  }
  return Error(FsErrc::Write, "cannot write " + temp.string() + ": " + why);
}

namespace {

// `filled`: the size the fill writes when it is known before (bytes handed
// whole and judged against the reader's bound already); otherwise what was
// written is measured.
std::optional<ReplaceFailure> replace_filled(int folder_fd, const std::string& name, const ReplaceFill& fill,
                                             ReaderBound reader, const ReplaceOptions& options,
                                             std::optional<std::uint64_t> filled_size) {
  // Exclusive creation without following links under a name of this write's
  // own: a link planted at the name can never redirect the write, and a file
  // another writer is still filling is never removed or taken over. A name
  // already taken is left alone and the next one is tried.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd::UniqueFd file;
  std::string temp_name;
  int create_err = 0;
  if (options.fixed_temp) (void)::unlinkat(folder_fd, options.temp_prefix.c_str(), 0);
  for (int attempt = 0; attempt < kTempNameAttempts && !file; ++attempt) {
    temp_name = options.fixed_temp ? options.temp_prefix : unique_temp_name(options.temp_prefix);
    file.reset(::openat(folder_fd, temp_name.c_str(), flags, options.mode));
    create_err = errno;
    if (!file && (create_err != EEXIST || options.fixed_temp)) break;
  }
  if (!file) return ReplaceFailure{ReplaceStep::CreateTemp, create_err, temp_name, 0, 0};

  auto fail = [&](ReplaceStep step, int err) {
    ::unlinkat(folder_fd, temp_name.c_str(), 0);
    return ReplaceFailure{step, err, temp_name, 0, 0};
  };
  if (options.keep_replaced_mode) {
    struct stat replaced {};
    if (::fstatat(folder_fd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode) &&
        ::fchmod(file.get(), replaced.st_mode & 07777 & options.kept_mode_bits) != 0) {
      return fail(ReplaceStep::Write, errno);
    }
  }
  if (const int err = fill(file.get()); err != 0) return fail(ReplaceStep::Write, err);
  // What a filler wrote is measured as written: one that passed the
  // reader's bound leaves nothing behind.
  if (!filled_size) {
    struct stat filled {};
    if (::fstat(file.get(), &filled) != 0) return fail(ReplaceStep::Write, errno);
    if (!reader.takes(static_cast<std::uint64_t>(filled.st_size))) {
      ReplaceFailure refused = fail(ReplaceStep::PastReaderBound, 0);
      refused.size = static_cast<std::uint64_t>(filled.st_size);
      refused.bound = reader.bytes().value_or(0);
      return refused;
    }
  }
  if (options.durable && ::fsync(file.get()) != 0) return fail(ReplaceStep::Flush, errno);
  if (::close(file.release()) != 0) return fail(ReplaceStep::Close, errno);
  if (::renameat(folder_fd, temp_name.c_str(), folder_fd, name.c_str()) != 0) return fail(ReplaceStep::Rename, errno);
  if (options.durable && ::fsync(folder_fd) != 0) {
    return ReplaceFailure{ReplaceStep::SyncFolder, errno, temp_name, 0, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceFailure> replace_in_folder(int folder_fd, const std::string& name, std::string_view bytes,
                                                ReaderBound reader, const ReplaceOptions& options) {
  // Judged before anything is made, and written whole or not at all
  // (write_all): the file's size is the bytes', with no look at it after.
  if (auto refused = refused_write(bytes, reader)) return refused;
  return replace_filled(
      folder_fd, name, [bytes](int file) { return platform::fd::write_all(file, bytes.data(), bytes.size()); }, reader,
      options, bytes.size());
}

std::optional<ReplaceFailure> replace_in_folder(int folder_fd, const std::string& name, const ReplaceFill& fill,
                                                ReaderBound reader, const ReplaceOptions& options) {
  return replace_filled(folder_fd, name, fill, reader, options, std::nullopt);
}

Result<void> write_private_state_file(const std::filesystem::path& target, std::string_view bytes,
                                      ReaderBound reader) {
  AtomicWriteOptions options;
  options.temp_path = json_tmp_sibling(target);
  options.durable = true;
  options.mode = 0600;
  options.create_parents = true;
  options.folder_mode = 0750;
  Result<void> written = write_atomic(target, bytes, reader, options);
  if (!written.ok() && written.error().is(FsErrc::SyncFolder)) return ok();
  return written;
}

namespace {

// "<prefix>.tmp.<digits>.<digits>", as unique_temp_name builds them from a
// prefix ending in ".tmp" (or from one cut short to the longest name).
bool is_own_temp_name(std::string_view name) {
  auto digits_before = [&](std::size_t end) -> std::size_t {
    std::size_t i = end;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i == end ? std::string_view::npos : i;
  };
  const std::size_t n = digits_before(name.size());
  if (n == std::string_view::npos || n == 0 || name[n - 1] != '.') return false;
  const std::size_t pid = digits_before(n - 1);
  if (pid == std::string_view::npos || pid == 0 || name[pid - 1] != '.') return false;
  // A prefix cut short to fit the longest name lost its ".tmp".
  return name.substr(0, pid - 1).ends_with(".tmp") || name.size() == kNameMax;
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A listing of the open folder through a fresh open of it, which closedir
// closes; folder_fd stays the caller's. Not a duplicate: that would share
// the caller's offset, and a second listing of the same held folder (two
// stores' sweeps in the state folder) would find nothing. Null when none
// could be made.
DIR* open_listing(int folder_fd) {
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return nullptr;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) ::close(listing_fd);
  return dir;
}

std::size_t remove_stale_in(int folder_fd, std::chrono::system_clock::time_point oldest, int depth) {
  DIR* dir = open_listing(folder_fd);
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth <= 0) continue;
      fd::UniqueFd sub(::openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removed += remove_stale_in(sub.get(), oldest, depth - 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_own_temp_name(name)) continue;
    if (modified_at(st) > oldest) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                                    std::chrono::system_clock::duration min_age) {
  fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return 0;
  return remove_stale_in(fd.get(), now - min_age, 16);
}

namespace {

// Whether `name` is "<prefix>.<digits>.<digits>" with `prefix` cut as
// unique_temp_name cuts it.
bool is_temp_name_of(std::string_view name, std::string_view prefix) {
  std::size_t end = name.size();
  for (int part = 0; part < 2; ++part) {
    const std::size_t digits_end = end;
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
    if (end == digits_end || end == 0 || name[end - 1] != '.') return false;
    --end;
  }
  const std::string_view base = name.substr(0, end);
  return prefix.starts_with(base) && (base.size() == prefix.size() || name.size() == kNameMax);
}

}  // namespace

std::size_t remove_stale_temp_files_at(int folder_fd, std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::duration min_age) {
  return remove_stale_in(folder_fd, now - min_age, 16);
}

std::size_t remove_stale_temp_files_of(int folder_fd, const std::vector<std::string>& targets,
                                       std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::duration min_age) {
  std::vector<std::string> prefixes;
  for (const std::string& target : targets) {
    prefixes.push_back(target + ".tmp");
    prefixes.push_back(json_tmp_sibling(target).string());
  }
  DIR* dir = open_listing(folder_fd);
  if (dir == nullptr) return 0;
  const auto oldest = now - min_age;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    bool ours = false;
    for (const std::string& prefix : prefixes) ours = ours || is_temp_name_of(name, prefix);
    if (!ours) continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (modified_at(st) > oldest) continue;
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::filesystem::path descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace vesk::platform::fs
