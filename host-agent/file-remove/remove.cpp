/*
 * Removes one delivered file on command and records the removal. run() fills in the steps for the
 * shared file-command runner: how to read the payload, which root and grant to ask for, and
 * apply() as the work to do with the root. apply() loads the journal, holds the root, settles
 * whether the target is there and calls verify_owned_target, whose result keeps the folder and the
 * file open for the deletion that follows. The journal is changed and stored only once the file is
 * gone. Presence, ownership check and deletion run as the root's owner, while loading and storing
 * the journal happen outside that switch.
 */
#include "host-agent/file-remove/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <span>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "host-agent/file-ops/content.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/held_root.h"
#include "host-agent/file-ops/paths.h"
#include "host-agent/file-ops/payload.h"
#include "host-agent/file-ops/run_file_command.h"
#include "json/core/record.h"
#include "platform/fs/beneath.h"
#include "platform/fs/file_digest.h"
#include "platform/fs/held_folder.h"

namespace vesk::file_remove {

// The order of these lines is also the order of the values in the array form, so moving one
// changes which field a position fills.
inline auto json_describe(json::Of<FileRemovePayload>) {
  return json::record<FileRemovePayload>(
      "FileRemovePayload", json::required("mutationId", &FileRemovePayload::mutation_id),
      json::required("rootId", &FileRemovePayload::root_id),
      json::required("relativePath", &FileRemovePayload::relative_path),
      json::required("expectedSha256", &FileRemovePayload::expected_sha256),
      json::required("expectedSizeBytes", &FileRemovePayload::expected_size_bytes));
}

namespace {

namespace fs = std::filesystem;
using file_ops::MutationPlan;
using fs_provenance::ProvenanceRecord;
using handlers::HandlerOutput;

constexpr std::string_view kLogTarget = "host_agent::file_remove";
constexpr file_ops::FileCommand kCommand = file_ops::FileCommand::Remove;

// Blank is shared by three fields; the message tells which one it was.
enum class PayloadErrc { Blank = 0, Digest = 1 };
constexpr std::string_view error_domain(PayloadErrc) { return "file_remove::payload"; }

// Presence below the held root, as its owner: the target's folder reached
// without following a link (a link on the way is no absence: the ownership
// check refuses it), the target itself looked up in it, a link at its end
// followed. 0 or the errno.
int presence_below(const file_ops::HeldFileRoot& root, std::span<const std::string> components) {
  // A root reported as missing has no folder. ENOENT sends apply() down the absent branch, where a
  // tombstone can still answer the command.
  if (!root.folder) return ENOENT;
  Result<int> found = file_ops::as_root_owner(root, [&]() -> Result<int> {
    // All components but the last: for "a/b.txt" this opens "a", and "b.txt" is looked up in it.
    // components must not be empty, or the subtraction wraps; apply() validates the path first,
    // which refuses an empty one.
    Result<platform::fd::UniqueFd> folder =
        platform::fs::open_beneath(root.folder.get(), components.first(components.size() - 1), O_PATH | O_DIRECTORY);
    if (!folder.ok()) {
      const int err = platform::fs::beneath_errno(folder.error());
      // 0 here means "not known to be absent", not "found". Any other failure on the way goes on
      // to the ownership check, which walks the same folders and reports it.
      return err == ENOENT || err == ENOTDIR ? err : 0;
    }
    const platform::fs::HeldFolder held(std::move(folder).value(), {});
    // A link that leads somewhere counts as present here and is then refused by verify_below,
    // which does not follow it.
    Result<struct stat> found = held.look(components.back(), true);
    if (found.ok()) return 0;
    const int* err = found.error().detail<int>();
    // An error without an errno must read neither as 0 nor as an absence, so it becomes EIO.
    return err != nullptr ? *err : EIO;
  });
  // The lambda returns no error of its own, so a failure here comes from as_root_owner. EIO makes
  // it an I/O failure instead of an absence.
  return found.ok() ? *found : EIO;
}

HandlerOutput success(const FileRemovePayload& payload, std::string_view disposition) {
  return handlers::Completed{
      file_ops::success_result(payload.mutation_id, payload.root_id, payload.relative_path, disposition)};
}

// The ownership check below the open root `root_fd` (shown as `root`);
// runs as the root's owner.
Result<VerifiedTarget> verify_below(int root_fd, const fs::path& root, std::string_view relative_path,
                                    const fs_provenance::ProvenanceJournal& journal,
                                    std::string_view expected_sha256_lower, std::uint64_t expected_size);

// Everything after the root lookup; runs on the blocking pool.
HandlerOutput apply(const RemoveContext& context, const file_ops::GatePass& pass, const FileRemovePayload& payload,
                    const fs::path& root) {
  // Project, drovane_ref and generation come from the gate's pass and only the root id from the
  // payload, so a command cannot name another project's journal.
  const fs_provenance::JournalScope scope =
      file_ops::journal_scope(pass.project_id, pass.lease.drovane_ref, payload.root_id, pass.lease.generation);
  // This comes before the path check, so a bad path together with an unreadable journal is
  // answered as journal_unreadable.
  Result<fs_provenance::ProvenanceJournal> loaded = fs_provenance::load_journal_entry(context.provenance_dir, scope, payload.relative_path);
  if (!loaded.ok()) return file_ops::context_error("file.remove.journal_unreadable", loaded.error().message());
  fs_provenance::ProvenanceJournal journal = std::move(loaded).value();

  // The joined path feeds only the test seam below; presence and verification walk the components
  // from the held root.
  Result<fs::path> target = file_ops::validate_relative_path(root, payload.relative_path);
  if (!target.ok()) return file_ops::context_error("file.remove.path_rejected", target.error().message());

  // The root by the one trusted way, held: a way someone changed is refused
  // before anything below it is looked at. A missing root holds nothing.
  Result<file_ops::HeldFileRoot> held = file_ops::hold_file_root(root, file_ops::AbsentRoot::Report);
  if (!held.ok()) return file_ops::mutation_outcome(kCommand, file_ops::containment(held.error()));

  // Presence. Only a target that is not there counts as absent; a target
  // that cannot be read is not known to be gone.
  const std::vector<std::string> components = file_ops::path_components(payload.relative_path);
  const int presence = context.presence_stat_for_test ? context.presence_stat_for_test(*target)
                                                      : presence_below(*held, components);
  if (presence == ENOENT || presence == ENOTDIR) {
    const ProvenanceRecord* record = fs_provenance::get_record(journal, payload.relative_path);
    // The tombstone must carry this command's own id. If m1 removed the file, m1 sent again gets
    // "already_absent", while m2 for the same path gets absent_without_tombstone.
    if (record != nullptr && record->state.kind == fs_provenance::StateKind::Tombstone &&
        fs_provenance::same_id(record->state.mutation_id, payload.mutation_id)) {
      return success(payload, "already_absent");
    }
    return file_ops::context_error("file.remove.absent_without_tombstone",
                                   "target is absent and no tombstone of this mutation attests we removed it");
  }
  if (presence != 0) return handlers::Failed{"file.remove.io: " + std::string(std::strerror(presence))};

  // presence_below never returns 0 for a missing root, but the test seam can. Without this stop
  // the check would start from an empty folder handle.
  if (!held->folder) return handlers::Failed{"file.remove.io: " + std::string(std::strerror(ENOENT))};
  // read_payload accepts digits of either case and verify_below compares the strings exactly, so
  // the digest has to be lowered here.
  Result<VerifiedTarget> verified = verify_owned_target(*held, root, payload.relative_path, journal,
                                                        text::ascii_lower(payload.expected_sha256),
                                                        payload.expected_size_bytes);
  if (!verified.ok()) return file_ops::mutation_outcome(kCommand, verified.error());
  if (context.before_delete_for_test) context.before_delete_for_test();

  if (Result<void> deleted = file_ops::as_root_owner(*held, [&] {
        return file_ops::delete_by_handle(verified->parent, verified->name, verified->identity);
      });
      !deleted.ok()) {
    // A MutationError is mapped in the same way as a failed ownership check; an error of any other
    // type is reported as unlink_failed.
    if (file_ops::mutation_error_of(deleted.error()) != nullptr) {
      return file_ops::mutation_outcome(kCommand, deleted.error());
    }
    return handlers::Failed{"file.remove.unlink_failed: " + deleted.error().message()};
  }

  // The file is gone from here on, so nothing below may turn the answer into a failure. The
  // tombstone set here is what lets a repeat of this command succeed.
  fs_provenance::update_removed(journal, payload.relative_path, payload.mutation_id);
  if (Result<void> stored = fs_provenance::store_journal(context.provenance_dir, journal); !stored.ok()) {
    log::warn(kLogTarget, "file.remove: cancellato ma la lapide non e' stata scritta",
              {{"error", stored.error().message()}, {"relative_path", payload.relative_path}});
  }
  return success(payload, "removed");
}

}  // namespace

Result<FileRemovePayload> read_payload(const json::Value& value) {
  // Repeats are looked for in the raw value, because the struct has one place per field and could
  // not show them afterwards. The names must stay in step with json_describe.
  VESK_TRY(file_ops::refuse_repeated_keys(
      value, {"mutationId", "rootId", "relativePath", "expectedSha256", "expectedSizeBytes"}));
  VESK_ASSIGN_OR_RETURN(FileRemovePayload payload, json::read_value<FileRemovePayload>(value));
  if (file_ops::is_blank(payload.mutation_id)) return Error(PayloadErrc::Blank, "mutationId is empty");
  if (file_ops::is_blank(payload.root_id)) return Error(PayloadErrc::Blank, "rootId is empty");
  if (file_ops::is_blank(payload.relative_path)) return Error(PayloadErrc::Blank, "relativePath is empty");
  if (!text::is_hex(payload.expected_sha256, 64)) {
    return Error(PayloadErrc::Digest, "expectedSha256 must be 64 hex chars");
  }
  return payload;
}

// Needs a root whose folder is held; apply() answers a missing one before it calls this. The
// descriptors in the result were opened as the owner and stay usable after the switch back.
Result<VerifiedTarget> verify_owned_target(const file_ops::HeldFileRoot& held, const fs::path& root,
                                           std::string_view relative_path,
                                           const fs_provenance::ProvenanceJournal& journal,
                                           std::string_view expected_sha256_lower, std::uint64_t expected_size) {
  return file_ops::as_root_owner(held, [&] {
    return verify_below(held.folder.get(), root, relative_path, journal, expected_sha256_lower, expected_size);
  });
}

namespace {

Result<VerifiedTarget> verify_below(int root_fd, const fs::path& root, std::string_view relative_path,
                                    const fs_provenance::ProvenanceJournal& journal,
                                    std::string_view expected_sha256_lower, std::uint64_t expected_size) {
  // Validated here as well, because verify_owned_target can be called without going through
  // apply().
  Result<fs::path> target = file_ops::validate_relative_path(root, relative_path);
  if (!target.ok()) return file_ops::containment(target.error());

  // The folder is reached from the held root one component at a time
  // without following a link, and the target opened in it as itself.
  VerifiedTarget v;
  v.path = *target;
  std::vector<std::string> components = file_ops::path_components(relative_path);
  v.name = components.back();
  Result<platform::fd::UniqueFd> parent_fd = file_ops::open_folder_beneath(
      root_fd, root, std::span<const std::string>(components).first(components.size() - 1));
  if (!parent_fd.ok()) return file_ops::containment(parent_fd.error());
  v.parent = platform::fs::HeldFolder(std::move(parent_fd).value(), target->parent_path());

  // O_PATH refers to the entry without opening its content, so a FIFO or a device can be told
  // apart without blocking on it. Such a descriptor cannot be read, hence the reopen before
  // hashing.
  Result<platform::fd::UniqueFd> opened =
      platform::fs::open_beneath(v.parent.descriptor(), std::span<const std::string>(&v.name, 1), O_PATH);
  if (!opened.ok()) {
    if (opened.error().is(platform::fs::BeneathErrc::Link)) return file_ops::not_owned(MutationPlan::UnsafePath);
    return file_ops::mutation_io(opened.error().message());
  }
  v.fd = std::move(opened).value();
  // Read from the descriptor, not by name, so the type, size and identity all belong to the object
  // being held.
  Result<secure_fs::PathAttributes> attributes = secure_fs::attributes_of(v.fd.get());
  if (!attributes.ok()) return file_ops::mutation_io(attributes.error().message());
  const secure_fs::PathAttributes& a = *attributes;
  // Compared twice later: by the recheck at the end of this function and by the deletion in
  // apply().
  v.identity = a.identity;

  if (a.leads_elsewhere()) return file_ops::not_owned(MutationPlan::UnsafePath);
  // A folder, and anything else that is no regular file (a FIFO, a socket,
  // a device), is nothing the agent delivered; it is never opened for reading.
  if (a.type != secure_fs::NodeType::Regular) return file_ops::not_owned(MutationPlan::Conflict);

  // The record and the sizes decide before any byte is read: a file that
  // is not the agent's, or of another size, is refused without hashing it
  // (a sparse file of many gigabytes would hold the command loop).
  const ProvenanceRecord* record = fs_provenance::get_record(journal, relative_path);
  // The digest and size are optional in a record, and the next check dereferences both, so they
  // must be known to be present first.
  if (record == nullptr || record->state.kind != fs_provenance::StateKind::Active ||
      record->entry_type != fs_provenance::EntryType::File || !record->sha256 || !record->size_bytes) {
    return file_ops::not_owned(MutationPlan::Conflict);
  }
  // Example: the command expects 100 bytes and the record says 100, but the file now has 120, so
  // it is refused as NotOwnedOrModified.
  if (a.size != expected_size || *record->size_bytes != expected_size || *record->sha256 != expected_sha256_lower) {
    return file_ops::not_owned(MutationPlan::NotOwnedOrModified);
  }

  // Reopening the held descriptor reads exactly the file checked above.
  Result<platform::fd::UniqueFd> readable = platform::fs::reopen_held(v.fd.get(), O_RDONLY | O_NOCTTY);
  if (!readable.ok()) return file_ops::mutation_io(readable.error().message());
  // The first descriptor is needed until the reopen has succeeded, so it is replaced only now and
  // the file stays held throughout.
  v.fd = std::move(readable).value();
  Result<std::string> digest = platform::fs::sha256_of(v.fd.get());
  if (!digest.ok()) return file_ops::mutation_io(digest.error().message());
  // Catches an edit that kept the length, which the size check lets through.
  if (*digest != expected_sha256_lower) return file_ops::not_owned(MutationPlan::NotOwnedOrModified);

  // The name may have been moved or replaced while the file was hashed, so the whole way from the
  // root is walked once more. A swap after this point is left to the identity passed to
  // delete_by_handle.
  VESK_TRY(file_ops::recheck_beneath(root_fd, root, components, v.identity));
  return v;
}

}  // namespace

boost::asio::awaitable<HandlerOutput> run(const RemoveContext& context, const command::DeviceCommand& cmd) {
  // The lambdas below capture these locals by reference. They live in this coroutine's frame,
  // which lasts until the runner has been awaited to its end.
  FileRemovePayload payload;
  file_ops::FileCommandSteps steps;
  steps.command = kCommand;
  steps.read_payload = [&payload](const json::Value& value) -> Result<void> {
    VESK_ASSIGN_OR_RETURN(payload, read_payload(value));
    return ok();
  };
  // A function, not a value: the payload is still empty at this point, and the id is there only
  // after read_payload has run.
  steps.root_id = [&payload] { return payload.root_id; };
  steps.grant = file_ops::Grant::Deliver;
  steps.root_refused =
      file_ops::context_error("file.remove.root_not_authorized", "root is not authorized by the live module set");
  steps.apply = [&](const file_ops::GatePass& pass, const fs::path& root) {
    return apply(context, pass, payload, root);
  };
  // session, policy_state and blocking are dereferenced here, so all three must be set before the
  // command runs.
  const file_ops::FileCommandServices services{*context.session, *context.policy_state, *context.blocking};
  auto running = file_ops::run_file_command(steps, services, cmd);
  co_return co_await std::move(running);
}

FileRemoveHandler::FileRemoveHandler(RemoveContext context) : context_(std::move(context)) {}

boost::asio::awaitable<HandlerOutput> FileRemoveHandler::handle(const command::DeviceCommand& command,
                                                                handlers::Dispatch) {
  // The awaitable returned refers to context_ and command without copying them, so the handler and
  // the command must both outlive it.
  return run(context_, command);
}

}  // namespace vesk::file_remove
