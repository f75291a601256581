#include "client-core/dev-light/lane/materialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/shown_path.h"
#include "client-core/dev-light/lane/log_target.h"
#include "client-core/dev-light/lane/workspace_files.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/beneath.h"
#include "platform/fs/file_digest.h"
#include "platform/fs/fs.h"
#include "platform/fs/own_places.h"
#include "platform/fs/unnamed_file.h"
#include "platform/held-root/held_root.h"
#include "platform/identity/identity.h"
#include "platform/identity/rights.h"
#include "client-core/later-release/later_release.h"

namespace vesk::dev_light::lane {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using platform::fd::UniqueFd;

// What is written into a workspace is written as its owner, with the
// owner's rights (platform::identity): the owner's files and folders, with
// the ordinary modes, not the agent's own private umask, and nothing the
// owner could not do. Only what a creation returned is handed over; a folder
// is made as the owner, so whatever stands under its name when it is opened
// again is never given away or opened up (folders: PlacesRoot::make_below,
// 0755 under the owner's mask).
constexpr mode_t kFileMode = 0644;

using platform::identity::FileIdentity;

Error write_error(const std::string& target, const std::string& why) {
  return Error(MaterializeErrc::Write, "write " + target + ": " + why);
}

// The body of one blob on its way to its name: an unnamed file of the
// workspace root (or a "._" name, which the walk never measures), removed
// when dropped unless it was published. Used by one job at a time.
class BlobFile {
 public:
  BlobFile(PushFolder root, platform::fs::UnnamedFile file) : root_(std::move(root)), file_(std::move(file)) {}
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // Made in the held workspace root as its owner, whom it belongs to.
  static Result<std::unique_ptr<BlobFile>> create(const PushFolder& root) {
    platform::fs::UnnamedFileOptions options;
    options.fallback_prefix = "._vesk-";
    options.fallback_suffix = ".base.tmp";
    auto file = root->unnamed_file(options);
    if (!file.ok()) return Error(MaterializeErrc::Write, file.error().message());
    return std::make_unique<BlobFile>(root, std::move(*file));
  }

  // Appends a piece of the body and hashes it.
  Result<void> append(std::string_view chunk) {
    hash_.update(chunk);
    const int err = platform::fd::write_all(file_.fd(), chunk.data(), chunk.size());
    if (err != 0) return Error(MaterializeErrc::Write, errno_text(err));
    return ok();
  }

  // Gives the file to the workspace's owner with the ordinary mode, forces
  // it to disk; the hash of everything appended.
  Result<std::string> finish() {
    const FileIdentity& owner = root_->owner();
    auto given = platform::identity::with_rights(platform::identity::kOwnerRights, [&] {
      return platform::fs::hand_over(file_.fd(), {owner.uid, owner.gid}, kFileMode);
    });
    if (!given.ok()) return Error(MaterializeErrc::Write, given.error().message());
    if (::fsync(file_.fd()) != 0) return Error(MaterializeErrc::Write, errno_text(errno));
    return hash_.finish_hex();
  }

  // Puts the written file at `components` below the root, as the
  // workspace's owner (PlacesRoot::publish_below: the folders on the way
  // made where missing, judged where the file lands, linked in the very
  // folder judged); whether the name was free. A link or a file standing
  // where a folder is wanted keeps it out (false), like one found there; a
  // landing in one of the agent's own places is its refusal
  // (OwnPlacesErrc::ProtectedOverlap); a folder that cannot be made or
  // opened is Mkdir.
  Result<bool> place(std::span<const std::string> components) {
    Result<bool> placed = root_->publish_below(file_, components);
    if (placed.ok()) return *placed;
    const Error& why = placed.error();
    if (why.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return std::move(placed).error();
    if (why.is(platform::fs::UnnamedFileErrc::Publish) || why.is(platform::fs::UnnamedFileErrc::Create)) {
      return Error(MaterializeErrc::Write, why.message());
    }
    const int err = platform::fs::beneath_errno(why);
    if (err == ELOOP || err == ENOTDIR) return false;
    return Error(MaterializeErrc::Mkdir, why.message());
  }

 private:
  PushFolder root_;                 // the held workspace root, which the file's folder number is of
  platform::fs::UnnamedFile file_;  // declared after `root_`, so removed before it closes
  Sha256 hash_;
};

// Runs `fn` on the blocking pool; an exception escaping it becomes an
// error of `code`.
template <typename F>
awaitable<std::invoke_result_t<F&>> on_pool(runtime::BlockingPool& pool, F fn, MaterializeErrc code) {
  try {
    auto running = runtime::run_blocking(pool, std::move(fn));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return Error(code, e.what());
  }
}

// What already stands at a base path.
enum class Standing {
  Nothing,
  Same,     // a regular file holding the entry's content
  Other,    // anything else: a file that differs, a folder, a link
  Blocked,  // a link or a file stands where the base has a folder on the way
  OwnPlace,  // the path is, or leads into, one of the agent's own places
};

// Missing folders on the way hold nothing. The file is hashed in pieces,
// never held whole. Looked at as the root's owner, through the root's own
// methods: what they could not read is nothing to them.
Standing standing_at(const rules::OwnedFolder& root, const std::string& relative, const std::string& sha256) {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return Standing::Nothing;
  Result<struct stat> st = root.look_below(parts);
  if (!st.ok()) {
    if (st.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return Standing::OwnPlace;
    const int err = platform::fs::beneath_errno(st.error());
    return err == ELOOP || err == ENOTDIR ? Standing::Blocked : Standing::Nothing;
  }
  if (!S_ISREG(st->st_mode)) return Standing::Other;
  // Larger than any blob a base may hold: not the base's, and not read.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxBaseBlobBytes) return Standing::Other;
  Result<UniqueFd> file = root.open_below(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return Standing::Other;
  Result<std::string> hash = platform::fs::sha256_of(file->get());
  return hash.ok() && *hash == sha256 ? Standing::Same : Standing::Other;
}

void log_blocked(const BlobSource& source, const std::string& path) {
  log::warn(kLogTarget, "materialisation left out a base file: a link or a file stands where the base has a folder",
            {{"project", source.project}, {"path", path}});
}

void log_own_place(const BlobSource& source, const std::string& path, const Error& why) {
  log::warn(kLogTarget, "materialisation left out a base file at one of the agent's own places",
            {{"project", source.project}, {"path", path}, {"reason", why.message()}});
}

void log_kept(const BlobSource& source, const std::string& path) {
  log::info(kLogTarget, "materialisation kept a file already in the workspace",
            {{"project", source.project}, {"path", path}});
}

std::string blob_url(const BlobSource& source, const std::string& sha256) {
  return source.origin + "/api/dev-light/" + http::encode_path_segment(source.project) + "/blobs/" +
         http::encode_path_segment(sha256);
}

Error cap_error(const std::string& sha256, std::uint64_t cap) {
  return Error(MaterializeErrc::TooLarge,
               "base blob " + sha256 + " exceeds the " + std::to_string(cap) + "-byte cap");
}

// One entry: the body streamed into a BlobFile, checked,
// and named.
awaitable<Result<void>> fetch_and_place(const BlobSource& source, runtime::BlockingPool& pool, const PushFolder& root,
                                        const fs::path& shown_root, const base::SnapshotFile& entry,
                                        std::vector<std::string> components, std::uint64_t cap) {
  const std::string target = base::shown_path(shown_root, entry.path);
  http::Request request = http::bearer_request({.url = blob_url(source, entry.sha256),
                                                     .token = source.token,
                                                     .answer = {cap, 0},
                                                     .body = http::BodyWanted::SuccessOnly});
  auto opening = source.client.open(std::move(request));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) {
    if (opened.error().is(http::HttpErrc::TooLarge)) co_return cap_error(entry.sha256, cap);
    co_return Error(MaterializeErrc::Request, "base blob request failed: " + opened.error().message());
  }
  http::ResponseStream& stream = *opened;
  const int status = stream.head().status;
  if (!http::is_success(status)) {
    co_return Error(MaterializeErrc::Status, "base blob " + entry.sha256 + " " + http::status_line(status));
  }

  auto create = [root] { return BlobFile::create(root); };
  auto creating = on_pool(pool, std::move(create), MaterializeErrc::Write);
  Result<std::unique_ptr<BlobFile>> created = co_await std::move(creating);
  if (!created.ok()) co_return write_error(target, created.error().message());
  std::shared_ptr<BlobFile> file = std::move(*created);

  while (true) {
    auto pulling = stream.next();
    Result<std::optional<std::string>> chunk = co_await std::move(pulling);
    if (!chunk.ok()) {
      // One byte past the cap ends the transfer: nothing longer is held.
      if (chunk.error().is(http::HttpErrc::TooLarge)) co_return cap_error(entry.sha256, cap);
      co_return Error(MaterializeErrc::Body, "base blob body " + entry.sha256 + ": " + chunk.error().message());
    }
    if (!chunk->has_value()) break;
    auto append = [file, piece = std::move(**chunk)] { return file->append(piece); };
    auto appending = on_pool(pool, std::move(append), MaterializeErrc::Write);
    Result<void> appended = co_await std::move(appending);
    if (!appended.ok()) co_return write_error(target, appended.error().message());
  }

  auto finish = [file] { return file->finish(); };
  auto finishing = on_pool(pool, std::move(finish), MaterializeErrc::Write);
  Result<std::string> digest = co_await std::move(finishing);
  if (!digest.ok()) co_return write_error(target, digest.error().message());
  if (*digest != entry.sha256) {
    co_return Error(MaterializeErrc::Mismatch, "base blob content-address mismatch: " + entry.path);
  }

  auto place = [file, components = std::move(components), &shown_root, &entry, &source, target]() -> Result<bool> {
    // A link or a file put in the way meanwhile stays, like one found there.
    auto placed = file->place(components);
    if (placed.ok()) return *placed;
    // One of the agent's own places moved onto the way meanwhile: the file
    // is left out there, as one found there would be.
    if (placed.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
      log_own_place(source, entry.path, placed.error());
      return true;
    }
    if (placed.error().is(MaterializeErrc::Mkdir)) {
      const std::string_view rel = entry.path;
      const std::size_t slash = rel.rfind('/');
      return Error(MaterializeErrc::Mkdir,
                   "mkdir " + base::shown_path(shown_root, rel.substr(0, slash == std::string_view::npos ? 0 : slash)) +
                       ": " + placed.error().message());
    }
    return write_error(target, placed.error().message());
  };
  auto placing = on_pool(pool, std::move(place), MaterializeErrc::Write);
  Result<bool> placed = co_await std::move(placing);
  if (!placed.ok()) co_return std::move(placed).error();
  if (!*placed) log_kept(source, entry.path);
  co_return ok();
}

// A mark holds one BaseRef, as a pin does: the pin's bound, for the mark's
// writer and its reader alike.
constexpr std::uint64_t kMaxMarkBytes = base::kMaxPinBytes;

}  // namespace

Result<std::optional<base::BaseRef>> read_materializing_mark(const rules::OwnedFolder& root) {
  const std::string name(kMaterializingMarkName);
  Result<std::string> bytes = root.read_below(std::span<const std::string>(&name, 1), kMaxMarkBytes);
  if (!bytes.ok()) {
    if (bytes.error().is(platform::fs::FsErrc::NotFound)) return std::optional<base::BaseRef>();
    return Error(MaterializeErrc::Mark, "unreadable materialisation mark: " + bytes.error().message());
  }
  auto base = later_release::read_store(kMaterializingMarkName, [&] { return base::read_base_ref(*bytes); });
  if (!base.ok()) return Error(MaterializeErrc::Mark, "unreadable materialisation mark: " + base.error().message());
  return std::optional<base::BaseRef>(std::move(*base));
}

Result<void> begin_materialization(const rules::OwnedFolder& root, const base::BaseRef& base) {
  const std::string name(kMaterializingMarkName);
  const std::string text = base::base_pin_text(base);
  // A mark its reader would refuse could never finish the materialisation
  // it stands for: the writer writes none, and the one on disk (if any)
  // stays.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = name + ".tmp";  // "._" too: a crash's leftover is never measured
  // Written as the workspace's owner, like every file below the root.
  auto written = root.replace_below(std::span<const std::string>(&name, 1), text,
                                    platform::fs::ReaderBound(kMaxMarkBytes), options);
  if (!written.ok()) return Error(MaterializeErrc::Mark, "write materialisation mark: " + written.error().message());
  const std::optional<platform::fs::ReplaceFailure>& failed = *written;
  // A failed flush of the folder comes after the rename: the mark is in place.
  if (failed && failed->step != platform::fs::ReplaceStep::SyncFolder) {
    return Error(MaterializeErrc::Mark, "write materialisation mark: " + failed->why());
  }
  return ok();
}

void end_materialization(const rules::OwnedFolder& root, std::string_view project) {
  // Removed as the owner, like the mark's write: a link as itself, never
  // what it points at.
  const std::string name(kMaterializingMarkName);
  Result<bool> removed = root.remove_below(std::span<const std::string>(&name, 1));
  if (removed.ok()) return;
  log::warn(kLogTarget, "materialisation mark not removed: " + removed.error().message(), {{"project", project}});
}

bool is_safe_base_path(std::string_view path, const base::PathLimits& limits) {
  if (!base::check_server_path(path, limits)) return false;
  for (const std::string_view part : text::path_segments(path)) {
    if (part.empty() || part == ".") return false;
  }
  const std::vector<std::string> components = path_components(path);
  if (components.empty()) return false;
  for (std::string_view skipped : snapshot::TOP_LEVEL_SKIPPED) {
    if (components.front() == skipped) return false;
  }
  return true;
}

awaitable<Result<void>> materialize_base(BlobSource source, runtime::BlockingPool& blocking, PushFolder root,
                                         fs::path shown_root, const base::BaseManifest& manifest,
                                         std::uint64_t max_blob_bytes, base::PathLimits limits) {
  for (std::size_t at = 0; at < manifest.files.size(); ++at) {
    const base::SnapshotFile entry = manifest.files.at(at);
    // A path beyond the limits would be built on disk however deep it is;
    // the text shows its beginning only.
    if (const auto beyond = base::beyond_path_limits(entry.path, limits)) {
      co_return Error(MaterializeErrc::UnsafePath, "unsafe base path from server (" + *beyond +
                                                       "): " + std::string(text::utf8_prefix(entry.path, 200)) +
                                                       "\xE2\x80\xA6");
    }
    if (!is_safe_base_path(entry.path, limits)) {
      co_return Error(MaterializeErrc::UnsafePath, "unsafe base path from server: " + entry.path);
    }
    // What the walk keeps secret is never written from outside; the rest of
    // the base still comes.
    if (snapshot::is_secret_file(entry.path)) {
      log::warn(kLogTarget, "materialisation left out a secret file of the base",
                {{"project", source.project}, {"path", entry.path}});
      continue;
    }
    // A workspace that is a home holds the agent's own places: what lies
    // there, or would, is neither read nor written; the rest of the base
    // still comes. Any other refusal of the way is standing_at's to tell.
    auto own_place = std::make_shared<std::optional<Error>>();
    auto check = [root, relative = entry.path, sha256 = entry.sha256, own_place]() -> Result<Standing> {
      Result<void> judged = root->judge_below(path_components(relative));
      if (!judged.ok() && judged.error().is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
        *own_place = std::move(judged).error();
        return Standing::OwnPlace;
      }
      return standing_at(*root, relative, sha256);
    };
    auto checking = on_pool(blocking, std::move(check), MaterializeErrc::Write);
    const Result<Standing> present = co_await std::move(checking);
    if (!present.ok()) co_return write_error(base::shown_path(shown_root, entry.path), present.error().message());
    if (*present == Standing::OwnPlace) {
      log_own_place(source, entry.path, **own_place);
      continue;
    }
    // Nothing is replaced: a file that differs stays, and the ride shows it
    // as the developer's change.
    if (*present == Standing::Other) log_kept(source, entry.path);
    if (*present == Standing::Blocked) log_blocked(source, entry.path);
    if (*present != Standing::Nothing) continue;
    auto placing =
        fetch_and_place(source, blocking, root, shown_root, entry, path_components(entry.path), max_blob_bytes);
    Result<void> placed = co_await std::move(placing);
    if (!placed.ok()) co_return std::move(placed).error();
  }
  co_return ok();
}

void set_after_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  platform::fs::set_after_made_below_for_test(std::move(hook));
}

}  // namespace vesk::dev_light::lane
