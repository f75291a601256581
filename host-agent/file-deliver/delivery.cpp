#include "host-agent/file-deliver/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "client-core/secure-fs/secure_fs.h"
#include "host-agent/file-deliver/chunk_pipeline.h"
#include "host-agent/file-deliver/log_target.h"
#include "host-agent/file-ops/content.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/paths.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/beneath.h"
#include "platform/fs/file_digest.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/own_places.h"
#include "platform/fs/unnamed_file.h"
#include "platform/identity/identity.h"

namespace vesk::file_deliver {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;
using platform::fs::HeldFolder;
using secure_fs::NodeType;
using secure_fs::PathAttributes;

// Chunks received but not yet hashed and written: a few MiB at most.
constexpr std::size_t kChunksInFlight = 8;

// Path attributes, with "not found" folded into the error's text for
// callers that need the entry to exist.
Result<PathAttributes> existing_attributes(const HeldFolder& folder, const std::string& name) {
  Result<std::optional<PathAttributes>> a = secure_fs::path_attributes_at(folder, name);
  if (!a.ok()) return std::move(a).error();
  if (!a->has_value()) return Error::plain(errno_text(ENOENT));
  return **a;
}

// The root as configured, without trailing separators: "/srv/docs/" would
// make every read of it follow a link standing at "/srv/docs".
fs::path without_trailing_separators(fs::path root) {
  while (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  return root;
}

// A folder with the directory type and no link: neither a symbolic link
// nor, below the root, a mount point.
bool plain_directory(const PathAttributes& a) { return a.type == NodeType::Directory && !a.mount_root; }

// One folder of the chain, through the one walk below a held folder: a
// link or a mount point there is refused.
Result<UniqueFd> open_folder_at(int dirfd, const std::string& name) {
  platform::fs::BeneathOptions options;
  options.refuse_mounts = true;
  return platform::fs::open_beneath(dirfd, std::span<const std::string>(&name, 1), O_RDONLY | O_DIRECTORY, options);
}

// The file the body is written into: an unnamed file of the target's
// folder where the file system has them, else an exclusively created
// sibling of fixed-length name.
Result<platform::fs::UnnamedFile> create_temp(int folder, bool unnamed) {
  platform::fs::UnnamedFileOptions options;
  options.fallback_prefix = ".vesk-";
  options.fallback_suffix = ".deliver.tmp";
  options.unnamed = unnamed;
  Result<platform::fs::UnnamedFile> temp = platform::fs::UnnamedFile::create(folder, options);
  if (!temp.ok()) return file_ops::file_op_io("tmp create: " + temp.error().message());
  return temp;
}

// What the preparation leaves for the stream.
struct Prepared {
  fs::path target;        // display form: the root joined with the relative path
  std::string name;       // the target's entry in `folder`
  HeldFolder folder;      // the target's folder, held to the end
  // Set instead of `name` and `folder`: the places root the target is
  // reached below, through its own methods, and the target's names there.
  const platform::fs::PlacesRoot* places = nullptr;
  std::vector<std::string> rest;
  bool already_present = false;
  platform::fs::UnnamedFile temp;  // declared after `folder`, so removed before it closes
};

// The folders, the target and the temporary file below the open root
// `root_fd` (shown as `root`): every step is a descriptor below it, which no
// link, mount or ".." leaves, and nothing is resolved by name (whose
// ancestors the writer may not be able to search). Runs on the blocking
// pool.
Result<Prepared> prepare_below(int root_fd, const fs::path& root, const std::string& relative_path,
                               const std::string& expected_sha256, std::uint64_t expected_size, bool unnamed_temp) {
  Prepared p;
  VESK_ASSIGN_OR_RETURN(p.target, file_ops::validate_relative_path(root, relative_path));

  Result<UniqueFd> readable_root = platform::fs::open_beneath(root_fd, {}, O_RDONLY | O_DIRECTORY);
  if (!readable_root) return file_ops::file_op_io("open root: " + errno_text(platform::fs::beneath_errno(readable_root.error())));
  HeldFolder current(std::move(readable_root).value(), root);

  std::vector<std::string> components;
  for (const std::string_view segment : text::path_segments(relative_path)) components.emplace_back(segment);
  fs::path so_far = root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    if (name.empty() || name == "." || name == "..") return file_ops::unsafe_path(relative_path);
    so_far /= name;
    Result<std::optional<PathAttributes>> found = secure_fs::path_attributes_at(current, name);
    if (!found.ok()) return file_ops::file_op_io("parent metadata: " + found.error().message());
    if (!found->has_value()) {
      if (Result<void> folder = current.make_folder(name, 0777); !folder.ok()) {
        const int* err = folder.error().detail<int>();
        return file_ops::file_op_io("mkdir: " + errno_text(err != nullptr ? *err : EIO));
      }
      Result<PathAttributes> made = existing_attributes(current, name);
      if (!made.ok()) return file_ops::file_op_io("mkdir metadata: " + made.error().message());
      if (!plain_directory(*made)) return file_ops::root_escape(so_far.string());
    } else if (!plain_directory(**found)) {
      return file_ops::root_escape(so_far.string());
    }
    Result<UniqueFd> next = open_folder_at(current.descriptor(), name);
    // Replaced by a link, a mount or a file since it was read.
    if (!next.ok()) {
      const int err = platform::fs::beneath_errno(next.error());
      if (err == ELOOP || err == EXDEV || err == ENOTDIR) return file_ops::root_escape(so_far.string());
      return file_ops::file_op_io("parent metadata: " + next.error().message());
    }
    current = HeldFolder(std::move(next).value(), so_far);
  }

  p.name = components.back();
  if (p.name.empty() || p.name == "." || p.name == "..") return file_ops::unsafe_path(relative_path);
  Result<std::optional<PathAttributes>> target = secure_fs::path_attributes_at(current, p.name);
  if (!target.ok()) return file_ops::file_op_io("target metadata: " + target.error().message());
  if (target->has_value()) {
    const PathAttributes& a = **target;
    if (a.leads_elsewhere()) return file_ops::root_escape(p.target.string());
    // A folder, or a FIFO, socket or device, which could not even be read
    // without risk of blocking.
    if (a.type != NodeType::Regular) return file_ops::unsafe_path("target exists but is not a regular file");
    VESK_ASSIGN_OR_RETURN(const Comparison same,
                          compare_existing_at(current, p.name, expected_sha256, expected_size));
    if (same == Comparison::Same) {
      p.already_present = true;
      p.folder = std::move(current);
      return p;
    }
  }

  p.folder = std::move(current);
  VESK_ASSIGN_OR_RETURN(p.temp, create_temp(p.folder.descriptor(), unnamed_temp));
  return p;
}

// A refusal of the places root below it, as the delivery's errors: one of
// the agent's places met is RootEscape with the places root's own text, a
// link, a mount or a file on the way is RootEscape with `target`, anything
// else Io with `step` before the system's text.
Error below_error(const Error& why, const fs::path& target, std::string_view step) {
  if (why.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return file_ops::root_escape(why.message());
  const int err = platform::fs::beneath_errno(why);
  if (why.is(platform::fs::BeneathErrc::Link) || why.is(platform::fs::BeneathErrc::Escape) || err == ELOOP ||
      err == EXDEV || err == ENOTDIR) {
    return file_ops::root_escape(target.string());
  }
  return file_ops::file_op_io(std::string(step) + why.message());
}

// Whether the target below the places root holds exactly the expected
// bytes: opened through open_below (what stands there judged on the very
// descriptor opened), then read through it. Missing, or not of the size,
// is NotSame; a folder or anything but a regular file is UnsafePath.
Result<Comparison> compare_existing_below(const platform::fs::PlacesRoot& places, const std::vector<std::string>& rest,
                                          const fs::path& target, std::string_view expected_sha256,
                                          std::uint64_t expected_size) {
  Result<UniqueFd> judged = places.open_below(rest, O_PATH);
  if (!judged) {
    if (judged.error().is(platform::fs::BeneathErrc::System) &&
        platform::fs::beneath_errno(judged.error()) == ENOENT) {
      return Comparison::NotSame;
    }
    return below_error(judged.error(), target, "target metadata: ");
  }
  struct stat st {};
  if (::fstat(judged->get(), &st) != 0) return file_ops::file_op_io("target metadata: " + errno_text(errno));
  // A folder, or a FIFO, socket or device, which could not even be read
  // without risk of blocking.
  if (!S_ISREG(st.st_mode)) return file_ops::unsafe_path("target exists but is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return Comparison::NotSame;
  Result<UniqueFd> opened = places.reopen(judged->get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return file_ops::file_op_io("read existing: " + opened.error().message());
  Result<std::string> digest = platform::fs::sha256_of(opened->get());
  if (!digest.ok()) return file_ops::file_op_io("read existing: " + digest.error().message());
  return text::ascii_iequals(*digest, expected_sha256) ? Comparison::Same : Comparison::NotSame;
}

// The target below the places root `places` (shown as `root`) and the
// root's unnamed file to stream into. Runs on the blocking pool, as the
// agent: the places root acts as its owner itself.
Result<Prepared> prepare_places(const platform::fs::PlacesRoot& places, const fs::path& root,
                                const std::string& relative_path, const std::string& expected_sha256,
                                std::uint64_t expected_size, bool unnamed_temp) {
  Prepared p;
  VESK_ASSIGN_OR_RETURN(p.target, file_ops::validate_relative_path(root, relative_path));
  p.places = &places;
  p.rest = file_ops::path_components(relative_path);
  if (p.rest.empty()) return file_ops::unsafe_path(relative_path);
  VESK_ASSIGN_OR_RETURN(const Comparison same,
                        compare_existing_below(places, p.rest, p.target, expected_sha256, expected_size));
  if (same == Comparison::Same) {
    p.already_present = true;
    return p;
  }
  platform::fs::UnnamedFileOptions options;
  options.fallback_prefix = ".vesk-";
  options.fallback_suffix = ".deliver.tmp";
  options.unnamed = unnamed_temp;
  Result<platform::fs::UnnamedFile> temp = places.unnamed_file(options);
  if (!temp.ok()) return below_error(temp.error(), p.target, "tmp create: ");
  p.temp = std::move(temp).value();
  return p;
}

// Names the flushed file below the places root: publish_below makes the
// folders on the way, judges the name in the folder it links the file in,
// and never replaces.
Result<DeliveryDisposition> publish_places(Prepared& p, std::string_view expected_sha256,
                                           std::uint64_t expected_size) {
  const platform::fs::PlacesRoot& places = *p.places;
  Result<bool> linked = places.publish_below(p.temp, p.rest);
  if (!linked) {
    if (linked.error().is(platform::fs::UnnamedFileErrc::Publish)) {
      return file_ops::file_op_io("publish target: " + linked.error().message());
    }
    return below_error(linked.error(), p.target, "mkdir: ");
  }
  if (!*linked) {
    VESK_ASSIGN_OR_RETURN(const Comparison same,
                          compare_existing_below(places, p.rest, p.target, expected_sha256, expected_size));
    if (same == Comparison::Same) return DeliveryDisposition::AlreadyPresent;
    return file_ops::conflict(p.target.string());
  }
  // A named temporary file can be renamed and replaced by someone who may
  // write to the root; the link then gave the target to whatever stood at
  // that name. Only the file written may be answered as written.
  if (p.temp.named()) {
    struct stat written {};
    struct stat published {};
    Result<UniqueFd> landed = places.open_below(p.rest, O_PATH);
    const bool same = landed && ::fstat(p.temp.fd(), &written) == 0 && ::fstat(landed->get(), &published) == 0 &&
                      written.st_dev == published.st_dev && written.st_ino == published.st_ino;
    if (!same) {
      (void)places.remove_below(p.rest);
      p.temp.discard();
      log::warn(kLogTarget, "delivered file not published: its temporary file was replaced",
                {{"path", p.target.string()}});
      return file_ops::file_op_io("publish target: the temporary file was replaced before publication");
    }
  }
  p.temp.discard();
  return DeliveryDisposition::Written;
}

// The same below a root the caller holds: resolved from the descriptor.
Result<Prepared> prepare_held(int root_fd, const fs::path& configured_root, const std::string& relative_path,
                              const std::string& expected_sha256, std::uint64_t expected_size, bool unnamed_temp) {
  const fs::path root = without_trailing_separators(configured_root);
  return prepare_below(root_fd, root, relative_path, expected_sha256, expected_size, unnamed_temp);
}

// The body streamed into what `prepare_job` (run on the pool) prepared.
boost::asio::awaitable<Result<DeliveryDisposition>> stream_and_publish(
    WriteEnvironment env, const std::function<Result<Prepared>()>& prepare_job, const std::string& expected_sha256,
    BodySource& body, std::uint64_t expected_size, const std::optional<leases::AuthorityWindow>& window);

// `job` done as the environment's writer, or as the agent itself when none.
template <typename T>
Result<T> as_writer(const WriteEnvironment& env, const std::function<Result<T>()>& job) {
  if (!env.writer) return job();
  Result<Result<T>> done = platform::identity::run_as_owner(*env.writer, job);
  if (!done) return file_ops::file_op_io("writer identity: " + done.error().message());
  return std::move(*done);
}

// Gives the flushed file the target's name by hard link, which never
// replaces an existing file.
Result<DeliveryDisposition> publish(Prepared& p, std::string_view expected_sha256, std::uint64_t expected_size) {
  if (p.places != nullptr) return publish_places(p, expected_sha256, expected_size);
  const int folder = p.folder.descriptor();
  // Linked from the descriptor where the file is unnamed, so the name is
  // given to exactly the inode that was written and hashed, whatever
  // happened to any name meanwhile.
  if (Result<void> linked = p.temp.publish(folder, p.name); !linked.ok()) {
    if (platform::fs::unnamed_file_errno(linked.error()) != EEXIST) {
      return file_ops::file_op_io("publish target: " + linked.error().message());
    }
    VESK_ASSIGN_OR_RETURN(const Comparison same,
                          compare_existing_at(p.folder, p.name, expected_sha256, expected_size));
    if (same == Comparison::Same) return DeliveryDisposition::AlreadyPresent;
    return file_ops::conflict(p.target.string());
  }
  // A named temporary file can be renamed and replaced by someone who may
  // write to the folder; the link then gave the target to whatever stood
  // at that name. Only the file written may be answered as written.
  if (p.temp.named() && !p.temp.published_as(folder, p.name)) {
    (void)p.folder.remove_entry(p.name);
    p.temp.discard();
    log::warn(kLogTarget, "delivered file not published: its temporary file was replaced",
              {{"path", p.target.string()}});
    return file_ops::file_op_io("publish target: the temporary file was replaced before publication");
  }
  p.temp.discard();
  // The new name (and the temporary one gone) made durable. The file is
  // published and verified either way; failing here would leave a file that
  // a repeated command finds present but that no journal record names.
  if (::fsync(folder) != 0) {
    log::warn(kLogTarget, "delivered file published but its folder could not be flushed",
              {{"error", errno_text(errno)}, {"path", p.target.string()}});
  }
  return DeliveryDisposition::Written;
}

bool spent(const std::optional<leases::AuthorityWindow>& window, const Clock& clock) {
  return window && leases::now_ms(*window, clock).spent;
}

}  // namespace

Result<Comparison> compare_existing_at(const HeldFolder& folder, const std::string& name,
                                       std::string_view expected_sha256, std::uint64_t expected_size) {
  Result<UniqueFd> opened = folder.open_entry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    const int* err = opened.error().detail<int>();
    const int number = err != nullptr ? *err : EIO;
    if (number == ENOENT || number == ENOTDIR) return Comparison::NotSame;
    return file_ops::file_op_io("read existing: " + errno_text(number));
  }
  const UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file_ops::file_op_io("read existing: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Comparison::NotSame;
  // Another size cannot hold the expected bytes: decided without reading
  // (a sparse file of many gigabytes would otherwise be read in full).
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return Comparison::NotSame;
  Result<std::string> digest = platform::fs::sha256_of(fd.get());
  if (!digest.ok()) return file_ops::file_op_io("read existing: " + digest.error().message());
  return text::ascii_iequals(*digest, expected_sha256) ? Comparison::Same : Comparison::NotSame;
}

boost::asio::awaitable<Result<DeliveryDisposition>> write_delivered_at(
    WriteEnvironment env, int root_fd, fs::path root, std::string relative_path, std::string expected_sha256,
    BodySource& body, std::uint64_t expected_size, std::optional<leases::AuthorityWindow> window) {
  const std::function<Result<Prepared>()> prepare_job = [&] {
    return prepare_held(root_fd, root, relative_path, expected_sha256, expected_size, env.unnamed_temp);
  };
  auto writing = stream_and_publish(env, prepare_job, expected_sha256, body, expected_size, window);
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Result<DeliveryDisposition>> write_delivered_below(
    WriteEnvironment env, const platform::fs::PlacesRoot& places, fs::path root, std::string relative_path,
    std::string expected_sha256, BodySource& body, std::uint64_t expected_size) {
  // The places root takes its owner's identity for each of its steps.
  env.writer = std::nullopt;
  const fs::path shown = without_trailing_separators(root);
  const std::function<Result<Prepared>()> prepare_job = [&] {
    return prepare_places(places, shown, relative_path, expected_sha256, expected_size, env.unnamed_temp);
  };
  // A local: the stream keeps a reference to it while it runs.
  const std::optional<leases::AuthorityWindow> no_window;
  auto writing = stream_and_publish(env, prepare_job, expected_sha256, body, expected_size, no_window);
  co_return co_await std::move(writing);
}

namespace {

boost::asio::awaitable<Result<DeliveryDisposition>> stream_and_publish(
    WriteEnvironment env, const std::function<Result<Prepared>()>& prepare_job, const std::string& expected_sha256,
    BodySource& body, std::uint64_t expected_size, const std::optional<leases::AuthorityWindow>& window) {
  const Clock& clock = env.sleeper.clock();
  if (spent(window, clock)) co_return file_ops::authority_expired();

  const auto prepare_as_writer = [&] { return as_writer(env, prepare_job); };
  Result<Prepared> prepared = co_await runtime::run_blocking(env.blocking, prepare_as_writer);
  if (!prepared.ok()) co_return std::move(prepared).error();
  Prepared& p = *prepared;
  if (p.already_present) {
    if (spent(window, clock)) co_return file_ops::authority_expired();
    co_return DeliveryDisposition::AlreadyPresent;
  }

  // Hashed and written in order on two threads of the pool, a few chunks
  // behind the body, while the body source goes on receiving.
  const auto recycle = [&body](std::string chunk) { body.recycle(std::move(chunk)); };
  Result<ChunkPipeline> pipeline = ChunkPipeline::create(env.blocking, p.temp.fd(), kChunksInFlight, recycle);
  if (!pipeline.ok()) co_return file_ops::file_op_io("tmp write: " + pipeline.error().message());
  // A failure stops the receiving, but the writes already queued still
  // hold the temporary file's descriptor on the pool: they are awaited
  // before the failure is returned, so nothing outlives this call.
  std::uint64_t count = 0;
  std::optional<Error> failure;
  while (!failure) {
    if (spent(window, clock)) {
      failure = file_ops::authority_expired();
      break;
    }
    std::int64_t limit_ms = env.stall_limit.count();
    if (window) limit_ms = std::min(limit_ms, leases::remaining_ms(*window, clock));
    auto item = co_await runtime::first_of(body.next(), runtime::until_passed(env.sleeper, std::chrono::milliseconds(limit_ms)));
    if (item.index() == 1) {
      failure = spent(window, clock) ? file_ops::authority_expired() : file_ops::file_op_io("download stalled");
      break;
    }
    Result<std::optional<std::string>>& next = std::get<0>(item);
    if (!next.ok()) {
      failure = file_ops::file_op_io("download stream failed");
      break;
    }
    if (!next->has_value()) break;
    std::string& chunk = **next;
    if (__builtin_add_overflow(count, static_cast<std::uint64_t>(chunk.size()), &count)) {
      failure = file_ops::file_op_io("byte count overflow");
      break;
    }
    // Checked before the chunk is written: a body longer than announced
    // fails at the first chunk that passes the expected size.
    if (count > expected_size) {
      failure = file_ops::size_mismatch(expected_size, count);
      break;
    }
    if (const int err = co_await pipeline->push(std::move(chunk)); err != 0) {
      failure = file_ops::file_op_io("tmp write: " + errno_text(err));
    }
  }
  const int drained = co_await pipeline->drain();
  if (failure) co_return std::move(*failure);
  if (drained != 0) co_return file_ops::file_op_io("tmp write: " + errno_text(drained));
  if (count != expected_size) co_return file_ops::size_mismatch(expected_size, count);
  const std::string got = file_ops::hex_digest(pipeline->finish());
  if (!text::ascii_iequals(got, expected_sha256)) co_return file_ops::hash_mismatch(expected_sha256, got);

  // Durable before the name is given, and the window checked in between.
  // The descriptor stays open: the name is given through it.
  const auto flush_job = [&]() -> Result<void> {
    if (::fsync(p.temp.fd()) != 0) return file_ops::file_op_io("tmp fsync: " + errno_text(errno));
    return ok();
  };
  if (Result<void> flushed = co_await runtime::run_blocking(env.blocking, flush_job); !flushed.ok()) {
    co_return std::move(flushed).error();
  }
  if (spent(window, clock)) co_return file_ops::authority_expired();
  const std::function<Result<DeliveryDisposition>()> publish_named = [&] {
    return publish(p, expected_sha256, expected_size);
  };
  const auto publish_job = [&] { return as_writer(env, publish_named); };
  co_return co_await runtime::run_blocking(env.blocking, publish_job);
}

}  // namespace

namespace {

// The target below the open root `root_fd` (shown as `root`), read and
// deleted relative to its folder, reached from the root without following
// a link.
Result<RemoveOutcome> remove_below(int root_fd, const fs::path& root, std::string_view relative_path) {
  VESK_ASSIGN_OR_RETURN(const fs::path target, file_ops::validate_relative_path(root, relative_path));
  std::vector<std::string> components = file_ops::path_components(relative_path);
  Result<UniqueFd> opened = platform::fs::open_beneath(
      root_fd, std::span<const std::string>(components).first(components.size() - 1), O_PATH | O_DIRECTORY);
  if (!opened.ok()) {
    const int err = platform::fs::beneath_errno(opened.error());
    if (err == ENOENT || err == ENOTDIR) return RemoveOutcome::Absent;
    if (err == ELOOP || err == EXDEV) return file_ops::root_escape(target.string());
    return file_ops::file_op_io("target metadata: " + opened.error().message());
  }
  const HeldFolder folder(std::move(opened).value(), target.parent_path());
  const std::string name = target.filename().string();
  Result<std::optional<PathAttributes>> found = secure_fs::path_attributes_at(folder, name);
  if (!found.ok()) return file_ops::file_op_io("target metadata: " + found.error().message());
  if (!found->has_value()) return RemoveOutcome::Absent;
  if ((*found)->leads_elsewhere()) return file_ops::root_escape(target.string());
  if ((*found)->type == NodeType::Directory) return file_ops::unsafe_path("target exists but is not a regular file");
  if (Result<void> removed = folder.remove_entry(name); !removed.ok()) {
    const int* err = removed.error().detail<int>();
    return file_ops::file_op_io("remove target: " + errno_text(err != nullptr ? *err : EIO));
  }
  return RemoveOutcome::Removed;
}

}  // namespace

Result<RemoveOutcome> remove_target_at(int root_fd, const fs::path& configured_root, std::string_view relative_path) {
  const fs::path root = without_trailing_separators(configured_root);
  return remove_below(root_fd, root, relative_path);
}

}  // namespace vesk::file_deliver
