#include "client-core/secure-fs/secure_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error/errno_text.h"
#include "base/text/ascii.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/own_places.h"

namespace vesk::secure_fs {
namespace {

using platform::fd::UniqueFd;

constexpr std::array<std::string_view, 10> kRejectionNames = {
    "path-empty",
    "path-not-absolute",
    "path-traversal",
    "path-not-canonical",
    "path-drive-relative",
    "path-alternate-data-stream",
    "path-special-namespace",
    "path-reserved-device-name",
    "path-segment-not-canonical",
    "path-network-root",
};

Error path_error(SecurePathErrc code, std::string_view text = {}) {
  switch (code) {
    case SecurePathErrc::RootUnusable: return Error(code, "root-unusable: " + std::string(text));
    case SecurePathErrc::BadSegment: return Error(code, "bad-segment: " + std::string(text));
    case SecurePathErrc::LinkInChain: return Error(code, "path-link-in-chain");
    case SecurePathErrc::NotFound: return Error(code, "path-not-found");
    case SecurePathErrc::NotRegularFile: return Error(code, "not-a-regular-file");
    case SecurePathErrc::EscapesRoot: return Error(code, "path-escapes-root");
    case SecurePathErrc::IsRoot: return Error(code, "path-is-root");
    case SecurePathErrc::FsIo: break;
  }
  return Error(SecurePathErrc::FsIo, "fs-io-error: " + std::string(text));
}

Error bad_segment(PathRejection rejection) {
  return path_error(SecurePathErrc::BadSegment, path_rejection_name(rejection)).with_detail(rejection);
}

// ENOENT and ENOTDIR (a file where a folder was expected in a path the
// system resolved) mean the path is not there; anything else is an I/O
// error with the system's text.
Error path_error_from_io(int err) {
  if (err == ENOENT || err == ENOTDIR) return path_error(SecurePathErrc::NotFound);
  return path_error(SecurePathErrc::FsIo, errno_text(err));
}

// What the descriptor refers to, read through the descriptor itself.
struct NodeInfo {
  mode_t mode = 0;
  FileIdentity identity;
  // Whether the kernel tells mount roots apart; when it does not (before
  // Linux 5.8), a change of device is taken as a mount instead.
  bool mount_known = false;
  bool mount_root = false;
  std::uint64_t size = 0;
};

bool stat_fd(int fd, NodeInfo& out) {
  Result<platform::fs::EntryStatus> status = platform::fs::status_of(fd);
  if (!status.ok()) {
    const int* err = status.error().detail<int>();
    errno = err != nullptr ? *err : EIO;
    return false;
  }
  out.mode = status->mode;
  out.identity.volume = status->volume;
  out.identity.file_id = status->file_id;
  out.mount_known = status->mount_known;
  out.mount_root = status->mount_root;
  out.size = status->size;
  return true;
}

// A link, or a mount point reached from a folder of the chain: either would
// take the walk somewhere else than the folder's own contents. The
// mount-root attribute also shows bind mounts from the same device, and does
// not mistake the per-file devices of some layered file systems for mounts.
bool crosses_elsewhere(const NodeInfo& node, const NodeInfo& parent) {
  if (S_ISLNK(node.mode)) return true;
  return node.mount_known ? node.mount_root : node.identity.volume != parent.identity.volume;
}

// The path the kernel holds for an open descriptor.
Result<std::string> final_path_of_handle(int fd) {
  Result<std::filesystem::path> path = platform::fs::kernel_path_of(fd);
  if (!path.ok()) return path_error(SecurePathErrc::FsIo, "GetFinalPathNameByHandle");
  return std::move(path).value().native();
}

struct RootDir {
  std::string final_path;
  UniqueFd fd;
  NodeInfo node;
};

// The root the caller holds (reached by the trusted walk and judged there):
// a copy of its descriptor, which must be a folder, and the path the kernel
// holds for it, which everything reached below must still lie under.
Result<RootDir> root_dir_of(int root_fd) {
  RootDir dir;
  dir.fd.reset(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.fd) return path_error(SecurePathErrc::FsIo, errno_text(errno));
  if (!stat_fd(dir.fd.get(), dir.node)) return path_error(SecurePathErrc::FsIo, errno_text(errno));
  if (!S_ISDIR(dir.node.mode)) return path_error(SecurePathErrc::RootUnusable, "non è una directory");
  VESK_ASSIGN_OR_RETURN(dir.final_path, final_path_of_handle(dir.fd.get()));
  return dir;
}

struct Folder {
  platform::fs::HeldFolder held;
  NodeInfo node;
};

// Opens one entry of a held folder as itself, through the one walk below a
// held folder: a link is LinkInChain, and so is a mount point (it would take
// the walk elsewhere than the folder's own contents).
Result<UniqueFd> open_entry(int folder_fd, const std::string& name) {
  platform::fs::BeneathOptions options;
  options.refuse_mounts = true;
  Result<UniqueFd> fd = platform::fs::open_beneath(folder_fd, std::span<const std::string>(&name, 1), O_PATH, options);
  if (fd.ok()) return fd;
  if (fd.error().is(platform::fs::BeneathErrc::Link) || fd.error().is(platform::fs::BeneathErrc::Escape)) {
    return path_error(SecurePathErrc::LinkInChain);
  }
  return path_error_from_io(platform::fs::beneath_errno(fd.error()));
}

// Opens each parent component relative to the descriptor of the folder
// before it, never by a path built from the root: a folder renamed or
// replaced by a link after it was opened cannot redirect the next open.
Result<Folder> walk_to_leaf(const RootDir& root, std::span<const std::string> parents, bool create) {
  Folder current;
  UniqueFd copy(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return path_error(SecurePathErrc::FsIo, errno_text(errno));
  current.held = platform::fs::HeldFolder(std::move(copy), {});
  current.node = root.node;

  for (const std::string& name : parents) {
    Result<UniqueFd> next = open_entry(current.held.descriptor(), name);
    if (!next.ok() && create && next.error().is(SecurePathErrc::NotFound)) {
      if (Result<void> made = current.held.make_folder(name, 0777); !made.ok()) {
        const int* err = made.error().detail<int>();
        if (err == nullptr || *err != EEXIST) return path_error_from_io(err != nullptr ? *err : EIO);
      }
      next = open_entry(current.held.descriptor(), name);
    }
    if (!next.ok()) return std::move(next).error();
    NodeInfo node;
    if (!stat_fd(next->get(), node)) return path_error(SecurePathErrc::FsIo, errno_text(errno));
    if (crosses_elsewhere(node, current.node)) return path_error(SecurePathErrc::LinkInChain);
    if (!S_ISDIR(node.mode)) return path_error(SecurePathErrc::NotRegularFile);
    current.held = platform::fs::HeldFolder(std::move(next).value(), {});
    current.node = node;
  }

  VESK_ASSIGN_OR_RETURN(const std::string final_path, final_path_of_handle(current.held.descriptor()));
  if (!is_under_root(final_path, root.final_path)) return path_error(SecurePathErrc::EscapesRoot);
  return current;
}

// Takes the root and checks every component before anything below the root
// is opened; so a bad root wins over a bad component, and a bad component
// over a missing folder.
Result<RootDir> open_and_check(int root_fd, std::span<const std::string> components) {
  VESK_ASSIGN_OR_RETURN(RootDir dir, root_dir_of(root_fd));
  if (components.empty()) return path_error(SecurePathErrc::IsRoot);
  for (const std::string& component : components) {
    if (auto rejection = classify_component(component)) return bad_segment(*rejection);
  }
  return dir;
}

// The components of a path below a root, each checked before anything is
// opened.
Result<void> check_components(std::span<const std::string> components) {
  if (components.empty()) return path_error(SecurePathErrc::IsRoot);
  for (const std::string& component : components) {
    if (auto rejection = classify_component(component)) return bad_segment(*rejection);
  }
  return ok();
}

// An error of a judged root's way below it in this layer's codes; a
// refusal of the agent's own places stays itself.
Error below_error(const Error& error) {
  if (error.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return error;
  if (error.is(platform::fs::BeneathErrc::Link) || error.is(platform::fs::BeneathErrc::Escape)) {
    return path_error(SecurePathErrc::LinkInChain);
  }
  return path_error_from_io(platform::fs::beneath_errno(error));
}

// Reads at most `limit` bytes of the plain file open for reading as `file`.
Result<SecureReadOutcome> read_opened(const UniqueFd& file, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return path_error_from_io(errno);

  SecureReadOutcome out;
  out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t target = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 65536)));
  std::array<char, 8192> scratch{};
  std::uint64_t got = 0;
  while (got < target) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(target - got, scratch.size()));
    const ssize_t n = ::read(file.get(), scratch.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error_from_io(errno);
    }
    if (n == 0) break;
    out.bytes.append(scratch.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  if (got > limit) {
    out.bytes.resize(static_cast<std::size_t>(limit));
    out.truncated = true;
  }
  return out;
}

// Reads at most `limit` bytes of the plain file `leaf` (O_PATH, judged by
// the caller).
Result<SecureReadOutcome> read_leaf(int leaf, std::uint64_t limit) {
  // Reopening the held descriptor reaches exactly the file checked, whatever
  // has happened to its name since.
  Result<UniqueFd> file = platform::fs::reopen_held(leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) {
    const int* err = file.error().detail<int>();
    return path_error_from_io(err != nullptr ? *err : EIO);
  }
  return read_opened(*file, limit);
}

// What stands at a file to be replaced, as opened as itself: only a plain
// file is replaced, or nothing.
Result<void> leaf_replaceable(Result<UniqueFd> probe) {
  if (probe.ok()) {
    NodeInfo node;
    if (!stat_fd(probe->get(), node)) return path_error(SecurePathErrc::FsIo, errno_text(errno));
    // Never a folder, or a FIFO, socket or device.
    if (!S_ISREG(node.mode)) return path_error(SecurePathErrc::NotRegularFile);
    return ok();
  }
  // A link (which the rename would replace as itself, but which says
  // someone arranged the target) or a mount point.
  if (probe.error().is(SecurePathErrc::LinkInChain)) return path_error(SecurePathErrc::NotRegularFile);
  if (probe.error().is(SecurePathErrc::NotFound)) return ok();
  return std::move(probe).error();
}

// The file `leaf_name` of the held folder `parent` replaced by `bytes`.
Result<void> replace_leaf(int parent, const std::string& leaf_name, std::string_view bytes) {
  // Written beside the target under a name of this write's own, flushed and
  // renamed over it relative to the held folder. A replaced file keeps its
  // read and write bits, never an execute (or set-id) bit: content written
  // from outside must not become a program someone runs, as git runs its
  // hooks.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = ".vesk.tmp";
  options.durable = true;
  options.mode = 0666;
  options.keep_replaced_mode = true;
  options.kept_mode_bits = 0666;
  // The file is the user's, for their programs: no reader of the agent's.
  const std::optional<platform::fs::ReplaceFailure> failed =
      platform::fs::replace_in_folder(parent, leaf_name, bytes, platform::fs::ReaderBound::none(), options);
  if (!failed) return ok();
  switch (failed->step) {
    case platform::fs::ReplaceStep::Rename:
      return path_error(SecurePathErrc::FsIo, "rename-by-handle: " + errno_text(failed->error_number));
    case platform::fs::ReplaceStep::SyncFolder:
      // The new content is in place; only the folder entry's flush failed.
      return ok();
    default: return path_error_from_io(failed->error_number);
  }
}


}  // namespace

std::string fmt_file_identity_debug(const FileIdentity& identity) {
  return "FileIdentity { volume: " + std::to_string(identity.volume) +
         ", file_id: " + std::to_string(identity.file_id) + " }";
}

std::string_view path_rejection_name(PathRejection rejection) {
  return kRejectionNames[static_cast<std::size_t>(rejection)];
}

const std::string& fmt_path_error(const Error& error) { return error.message(); }

std::optional<PathRejection> bad_segment_of(const Error& error) {
  if (!error.is(SecurePathErrc::BadSegment)) return std::nullopt;
  const PathRejection* rejection = error.detail<PathRejection>();
  return rejection != nullptr ? std::optional<PathRejection>(*rejection) : std::nullopt;
}

std::optional<PathRejection> classify_component(std::string_view component) {
  if (component.empty()) return PathRejection::Empty;
  // A NUL ends the name for the system: "secret\0.txt" would open "secret".
  if (component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return PathRejection::SegmentNotCanonical;
  }
  if (component == ".") return PathRejection::NotCanonical;
  if (component == ":") return PathRejection::AlternateDataStream;
  if (component == "..") return PathRejection::Traversal;
  if (component.find(':') != std::string_view::npos) return PathRejection::AlternateDataStream;
  if (component.back() == ' ' || component.back() == '.') return PathRejection::SegmentNotCanonical;
  if (is_reserved_device_name(component)) return PathRejection::ReservedDeviceName;
  return std::nullopt;
}

bool is_reserved_device_name(std::string_view component) {
  while (!component.empty() && (component.back() == '.' || component.back() == ' ')) component.remove_suffix(1);
  if (component.empty()) return false;
  const std::string_view stem = component.substr(0, component.find('.'));
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : kNames) {
    if (text::ascii_iequals(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view head = stem.substr(0, 3);
    return text::ascii_iequals(head, "COM") || text::ascii_iequals(head, "LPT");
  }
  return false;
}

Result<FileIdentity> file_identity(int fd) {
  NodeInfo node;
  if (!stat_fd(fd, node)) return Error(SecureFsIoErrc::Stat, errno_text(errno));
  return node.identity;
}

namespace {

PathAttributes attributes_from(const platform::fs::EntryStatus& status) {
  PathAttributes out;
  const mode_t mode = status.mode;
  out.type = S_ISREG(mode)   ? NodeType::Regular
             : S_ISDIR(mode) ? NodeType::Directory
             : S_ISLNK(mode) ? NodeType::Symlink
                             : NodeType::Other;
  out.identity.volume = status.volume;
  out.identity.file_id = status.file_id;
  out.size = status.size;
  out.mount_root = status.mount_root;
  return out;
}

}  // namespace

Result<std::optional<PathAttributes>> path_attributes_at(const platform::fs::HeldFolder& folder,
                                                         const std::string& name) {
  Result<std::optional<platform::fs::EntryStatus>> status = folder.status(name);
  if (!status.ok()) {
    if (status.error().is(platform::fs::HeldFolderErrc::NotOneName)) return std::move(status).error();
    const int* err = status.error().detail<int>();
    const int number = err != nullptr ? *err : EIO;
    return Error(SecureFsIoErrc::Stat, errno_text(number)).with_detail(number);
  }
  if (!status->has_value()) return std::optional<PathAttributes>();
  return std::optional<PathAttributes>(attributes_from(**status));
}

Result<PathAttributes> attributes_of(int fd) {
  Result<platform::fs::EntryStatus> status = platform::fs::status_of(fd);
  if (!status.ok()) {
    const int* err = status.error().detail<int>();
    const int number = err != nullptr ? *err : EIO;
    return Error(SecureFsIoErrc::Stat, errno_text(number)).with_detail(number);
  }
  return attributes_from(*status);
}

bool is_under_root(std::string_view candidate, std::string_view root) {
  if (candidate.size() < root.size()) return false;
  if (candidate.substr(0, root.size()) != root) return false;
  // A root that ends in a separator ("/") holds every path that starts with it.
  if (!root.empty() && root.back() == '/') return true;
  return candidate.size() == root.size() || candidate[root.size()] == '/';
}

Result<SecureReadOutcome> read_under_root(int root, std::span<const std::string> components, std::uint64_t limit) {
  VESK_ASSIGN_OR_RETURN(const RootDir dir, open_and_check(root, components));
  VESK_ASSIGN_OR_RETURN(const Folder parent, walk_to_leaf(dir, components.first(components.size() - 1), false));

  VESK_ASSIGN_OR_RETURN(const UniqueFd leaf, open_entry(parent.held.descriptor(), components.back()));
  NodeInfo node;
  if (!stat_fd(leaf.get(), node)) return path_error(SecurePathErrc::FsIo, errno_text(errno));
  if (crosses_elsewhere(node, parent.node)) return path_error(SecurePathErrc::LinkInChain);
  // Only a plain file is read: a folder is not one, and a FIFO, socket or
  // device is refused before it is ever opened for reading, so it can
  // neither block the thread nor be triggered.
  if (!S_ISREG(node.mode)) return path_error(SecurePathErrc::NotRegularFile);

  VESK_ASSIGN_OR_RETURN(const std::string final_path, final_path_of_handle(leaf.get()));
  if (!is_under_root(final_path, dir.final_path)) return path_error(SecurePathErrc::EscapesRoot);
  return read_leaf(leaf.get(), limit);
}

Result<SecureReadOutcome> read_below(const platform::fs::PlacesRoot& root, std::span<const std::string> components,
                                     std::uint64_t limit) {
  VESK_TRY(check_components(components));
  Result<UniqueFd> leaf = root.open_below(components, O_PATH);
  if (!leaf) return below_error(leaf.error());
  NodeInfo node;
  if (!stat_fd(leaf->get(), node)) return path_error(SecurePathErrc::FsIo, errno_text(errno));
  // As above: only a plain file is ever opened for reading.
  if (!S_ISREG(node.mode)) return path_error(SecurePathErrc::NotRegularFile);
  Result<UniqueFd> file = root.reopen(leaf->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return below_error(file.error());
  return read_opened(*file, limit);
}

Result<void> atomic_write_under_root(int root, std::span<const std::string> components, std::string_view bytes) {
  VESK_ASSIGN_OR_RETURN(const RootDir dir, open_and_check(root, components));
  VESK_ASSIGN_OR_RETURN(const Folder parent, walk_to_leaf(dir, components.first(components.size() - 1), true));
  VESK_TRY(leaf_replaceable(open_entry(parent.held.descriptor(), components.back())));
  return replace_leaf(parent.held.descriptor(), components.back(), bytes);
}

Result<void> atomic_write_below(const platform::fs::PlacesRoot& root, std::span<const std::string> components,
                                std::string_view bytes) {
  VESK_TRY(check_components(components));
  Result<UniqueFd> parent = root.make_below(components.first(components.size() - 1));
  if (!parent) return below_error(parent.error());
  Result<UniqueFd> probe = root.open_below(components, O_PATH);
  if (!probe && probe.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return std::move(probe).error();
  VESK_TRY(leaf_replaceable(probe ? std::move(probe) : Result<UniqueFd>(below_error(probe.error()))));
  Result<Result<void>> replaced = platform::fs::as_root_owner(root, [&] {
    return replace_leaf(parent->get(), components.back(), bytes);
  });
  if (!replaced) return path_error(SecurePathErrc::FsIo, "identity: " + replaced.error().message());
  return std::move(*replaced);
}

}  // namespace vesk::secure_fs
