#include "client-core/dev-light/snapshot/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/rules/credential_content.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/dev-light/snapshot/glob.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::snapshot {
namespace {

using platform::fs::EntryKind;
using platform::fs::WalkEntry;
using platform::fs::WalkStep;

constexpr std::size_t kReadPiece = 256 * 1024;

bool excluded(std::string_view path) { return glob_match(path, std::span<const std::string_view>(DEFAULT_EXCLUDES)); }

// What the walk looks at, one test each for a name, a folder it would enter
// and a file it would measure (relative paths); the walk and
// is_measured_path ask the same ones.
//
// A name that is not UTF-8 has no faithful text for the server: a
// replacement character would name another file (and two such names the
// same one), which no later read or write finds. Left out like an unsafe
// path, with everything below it.
bool name_listed(std::string_view name, bool top) {
  if (!text::is_valid_utf8(name)) return false;
  return !top || std::find(TOP_LEVEL_SKIPPED.begin(), TOP_LEVEL_SKIPPED.end(), name) == TOP_LEVEL_SKIPPED.end();
}
// Folders are held to their own list: a folder named like a credential file
// (credentials/, a virtual environment in .env/) is walked.
bool folder_entered(const std::string& path) {
  return !excluded(path + "/") && !excluded(path) && !rules::is_walk_secret_folder(path).has_value();
}
bool file_measured(const std::string& path, const base::PathLimits& limits) {
  return base::check_server_path(path, limits) && !rules::is_walk_secret_path(path, limits.secret_patterns) &&
         !excluded(path);
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The measuring side of the one walk over a workspace: which entries it
// records, and each file read in pieces while it is hashed, so that what a
// file costs is one piece of memory whatever its size, and never more bytes
// than the file-size limit.
class Measure final : public platform::fs::WalkVisitor {
 public:
  Measure(const std::function<void(const std::string&)>* after, const base::PathLimits& bounds)
      : after_read(after), limits(bounds) {}

  const std::function<void(const std::string&)>* after_read;
  base::PathLimits limits;
  std::vector<base::SnapshotFile> files;
  std::map<std::string, std::string> blob_sources;
  std::map<std::string, ContentPieces> blob_pieces;
  std::optional<std::string> error;
  std::uint64_t left_out_count = 0;
  std::optional<std::string> first_left_out;
  std::vector<std::string> unread;
  std::vector<std::string> held_unjudged;
  std::vector<std::string> held_credentials;
  // Only asking whether there is a file to measure: the first one ends the
  // walk unread.
  bool probe = false;
  bool found = false;

  WalkStep visit(const WalkEntry& entry) override {
    if (!name_listed(entry.name, entry.depth == 1)) return WalkStep::Skip;
    const std::string path(entry.path);
    // Links are never followed; a FIFO or a device could block or never end.
    if (entry.kind == EntryKind::Link || entry.kind == EntryKind::Other) return WalkStep::Continue;
    if (entry.kind == EntryKind::Folder) return folder_entered(path) ? WalkStep::Continue : WalkStep::Skip;
    if (!entry.within_limits) {
      leave_out(path, "beyond the path limits");
      return WalkStep::Continue;
    }
    if (!file_measured(path, limits)) return WalkStep::Continue;
    if (probe) return probed(entry, path);
    read_file(entry, path);
    return error ? WalkStep::Stop : WalkStep::Continue;
  }

  // A ".docker" folder holding the registries' login file is the container
  // tool's own folder of logins, held back whole; a project's folder of
  // container files goes. Held back, it still stands on disk: a base file
  // below it is no deletion.
  WalkStep entered(const WalkEntry& entry, int /*folder_fd*/) override {
    if (text::ascii_lower(entry.name) != rules::kDockerFolder) return WalkStep::Continue;
    if (!entry.look_inside(rules::kDockerLogin).ok()) return WalkStep::Continue;
    unread.push_back(std::string(entry.path) + "/");
    return WalkStep::Skip;
  }

  WalkStep left_out(const WalkEntry& entry, platform::fs::LeftOut why) override {
    const std::string path(entry.path);
    if (why == platform::fs::LeftOut::Unreadable) {
      unreadable(path + "/");
    } else if (why == platform::fs::LeftOut::OwnPlace) {
      // The agent's own (its credential store, the coding tool's login in a
      // workspace that is a home): never read, and, as it stands on disk,
      // no deletion either.
      leave_out(path, "one of the agent's own places");
      unread.push_back(entry.kind == EntryKind::Folder ? path + "/" : path);
    } else {
      leave_out(path, why == platform::fs::LeftOut::OtherMount ? "on another mount" : "beyond the path limits");
    }
    return WalkStep::Continue;
  }

  // The walk's own failure, in the texts the snapshot has always given.
  void failed(const Error& e) {
    const platform::fs::WalkFailure where = platform::fs::walk_failure(e);
    if (e.is(platform::fs::WalkErrc::Entry)) {
      error = "direntry " + where.path + ": " + e.message();
    } else if (e.is(platform::fs::WalkErrc::Stat)) {
      error = "stat " + where.path + ": " + e.message();
    } else {
      error = "readdir " + where.path + ": " + e.message();
    }
  }

 private:
  std::vector<char> buffer_;  // one file's pieces pass through it

  void leave_out(const std::string& path, std::string_view why) {
    if (left_out_count++ == 0) first_left_out = path + " (" + std::string(why) + ")";
  }

  // A file or folder (`path` ending in "/") that the workspace's owner, whose
  // identity the walk takes, may not read: never read for them, and, as it
  // stands on disk, no deletion either.
  void unreadable(const std::string& path) {
    leave_out(path, "unreadable by the workspace's owner");
    unread.push_back(path);
  }

  // A file the walk would record: one it may read. Its size is asked, the
  // file is not opened.
  WalkStep probed(const WalkEntry& entry, const std::string& path) {
    const Result<struct stat> st = entry.look();
    if (!st.ok()) {
      error = "stat " + path + ": " + st.error().message();
      return WalkStep::Stop;
    }
    if (static_cast<std::uint64_t>(st->st_size) > limits.max_file_bytes) {
      leave_out(path, "beyond the file-size limit");
      unread.push_back(path);
      return WalkStep::Continue;
    }
    found = true;
    return WalkStep::Stop;
  }

  void read_file(const WalkEntry& entry, const std::string& path) {
    // An entry turned into a link since the listing is refused; one turned
    // into a FIFO cannot hold the walk.
    Result<platform::fd::UniqueFd> opened = entry.open_file();
    if (!opened.ok()) {
      const int* err = opened.error().detail<int>();
      if (err != nullptr && *err == EACCES) return unreadable(path);
      error = "stat " + path + ": " + opened.error().message();
      return;
    }
    const platform::fd::UniqueFd fd = std::move(opened).value();
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) {
      error = "stat " + path + ": " + errno_text(errno);
      return;
    }
    if (!S_ISREG(before.st_mode)) {
      error = "stat " + path + ": not a regular file";
      return;
    }
    // A file larger than the limit is never read, whatever it holds (a
    // sparse file claims terabytes it does not take).
    if (static_cast<std::uint64_t>(before.st_size) > limits.max_file_bytes) {
      leave_out(path, "beyond the file-size limit");
      unread.push_back(path);
      return;
    }
    buffer_.resize(kReadPiece);
    PieceHasher hash;
    // Every byte the hash reads is judged for credentials on the way, so
    // the file is read once.
    rules::CredentialScan credentials(path);
    std::uint64_t size = 0;
    // One byte past the limit shows a file that grew beyond it; the read
    // stops there.
    while (size <= limits.max_file_bytes) {
      const std::uint64_t room = std::min<std::uint64_t>(buffer_.size(), limits.max_file_bytes + 1 - size);
      const ssize_t n = ::read(fd.get(), buffer_.data(), static_cast<std::size_t>(room));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = "read " + path + ": " + errno_text(errno);
        return;
      }
      if (n == 0) break;
      const std::string_view piece(buffer_.data(), static_cast<std::size_t>(n));
      // A file known to hold one is read no further.
      if (credentials.update(piece)) break;
      hash.update(piece);
      size += static_cast<std::uint64_t>(n);
    }
    // A credential under any name is held back, judged on the whole file;
    // it stands on disk all the same, so a base file at its path is no
    // deletion.
    if (std::optional<std::string> held = credentials.finish()) {
      unread.push_back(path);
      (credentials.held_unjudged() ? held_unjudged : held_credentials).push_back(std::move(*held));
      return;
    }
    if (*after_read) (*after_read)(path);
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) {
      error = "stat " + path + ": " + errno_text(errno);
      return;
    }
    // A file whose length changed under the read, even back to where it was,
    // also shows as bytes read that differ from its size.
    if (!same_state(before, after) || size != static_cast<std::uint64_t>(after.st_size)) {
      error = "changed-mid-read:" + path;
      return;
    }
    std::string hex = hash.finish_hex();
    if (std::optional<ContentPieces> pieces = hash.take_pieces()) blob_pieces.try_emplace(hex, std::move(*pieces));
    blob_sources.try_emplace(hex, path);
    files.push_back({path, std::move(hex), size});
  }
};

// Walks the tree below the open folder `root_fd` with the limits' walk.
void walk_tree(int root_fd, Measure& measure) {
  platform::fs::WalkLimits limits = walk_limits(measure.limits);
  // The push leaves out what the owner may not read; whether a workspace
  // holds anything at all is not answered by a folder it cannot see into.
  limits.leave_out_unreadable = !measure.probe;
  const Result<void> walked = platform::fs::walk_tree(root_fd, measure, limits);
  if (!walked && !measure.error) measure.failed(walked.error());
}

WorkspaceSnapshot run(int root_fd, const std::function<void(const std::string&)>& after_read,
                      const base::PathLimits& limits) {
  Measure walk(&after_read, limits);
  walk_tree(root_fd, walk);
  WorkspaceSnapshot out;
  out.manifest_hash = manifest_hash(walk.files);
  out.files = std::move(walk.files);
  out.error = std::move(walk.error);
  out.blob_sources = std::move(walk.blob_sources);
  out.blob_pieces = std::move(walk.blob_pieces);
  out.left_out = walk.left_out_count;
  out.first_left_out = std::move(walk.first_left_out);
  out.unread = std::move(walk.unread);
  out.held_unjudged = std::move(walk.held_unjudged);
  out.held_credentials = std::move(walk.held_credentials);
  return out;
}

}  // namespace

bool is_secret_file(std::string_view path) { return rules::is_walk_secret_path(path).has_value(); }

bool is_measured_path(std::string_view path, const base::PathLimits& limits) {
  if (base::beyond_path_limits(path, limits)) return false;
  // Every name on the way is listed and every folder entered as the walk
  // does it; a name the walk never lists (empty, ".") measures nothing.
  const std::vector<std::string_view> names = text::path_segments(path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name.empty() || name == "." || !name_listed(name, i == 0)) return false;
    if (i + 1 == names.size()) break;
    // The folder this name ends: the path up to it.
    const std::size_t end = static_cast<std::size_t>(name.data() - path.data()) + name.size();
    if (!folder_entered(std::string(path.substr(0, end)))) return false;
  }
  return file_measured(std::string(path), limits);
}

platform::fs::WalkLimits walk_limits(const base::PathLimits& limits) {
  return platform::fs::WalkLimits{limits.max_depth, limits.max_bytes};
}

Result<bool> measures_any_file(int root_fd, const base::PathLimits& limits) {
  const std::function<void(const std::string&)> none;
  Measure walk(&none, limits);
  walk.probe = true;
  walk_tree(root_fd, walk);
  if (walk.found) return true;
  if (walk.error) return Error(SnapshotErrc::Walk, std::move(*walk.error));
  return false;
}

WorkspaceSnapshot snapshot_workspace(int root_fd, const base::PathLimits& limits) { return run(root_fd, {}, limits); }

WorkspaceSnapshot snapshot_workspace_for_test(int root_fd, const std::function<void(const std::string&)>& after_read,
                                              const base::PathLimits& limits) {
  return run(root_fd, after_read, limits);
}

}  // namespace vesk::dev_light::snapshot
