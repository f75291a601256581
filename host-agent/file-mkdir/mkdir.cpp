#include "host-agent/file-mkdir/mkdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/secure-fs/secure_fs.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/held_root.h"
#include "host-agent/file-ops/paths.h"
#include "host-agent/file-ops/payload.h"
#include "host-agent/file-ops/run_file_command.h"
#include "json/core/record.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"

namespace vesk::file_mkdir {

inline auto json_describe(json::Of<FileMkdirPayload>) {
  return json::record<FileMkdirPayload>("FileMkdirPayload",
                                        json::required("mutationId", &FileMkdirPayload::mutation_id),
                                        json::required("rootId", &FileMkdirPayload::root_id),
                                        json::required("relativePath", &FileMkdirPayload::relative_path));
}

namespace {

namespace fs = std::filesystem;
using handlers::HandlerOutput;
using fs_provenance::ProvenanceRecord;

constexpr std::string_view kLogTarget = "host_agent::file_mkdir";
constexpr file_ops::FileCommand kCommand = file_ops::FileCommand::Mkdir;

enum class PayloadErrc { Blank = 0 };
constexpr std::string_view error_domain(PayloadErrc) { return "file_mkdir::payload"; }

bool is_active_directory(const ProvenanceRecord* record) {
  return record != nullptr && record->state.kind == fs_provenance::StateKind::Active &&
         record->entry_type == fs_provenance::EntryType::Directory;
}

HandlerOutput success(const FileMkdirPayload& payload, std::string_view disposition) {
  return handlers::Completed{
      file_ops::success_result(payload.mutation_id, payload.root_id, payload.relative_path, disposition)};
}

// What the planning steps leave for the change.
struct Planned {
  std::string name;              // the one component that is created
  std::vector<std::string> parent_components;  // the parent, below the root
  platform::fs::HeldFolder parent;  // the parent itself (O_PATH), held to the end
  secure_fs::FileIdentity parent_identity;
};

enum class TargetState { Absent, File, Folder, Link };

// The parent as walked again from the held root is still the folder held
// (as the root's owner, like every step below the root).
Result<void> recheck(const Planned& p, const file_ops::HeldFileRoot& root, const fs::path& shown) {
  return file_ops::as_root_owner(root, [&]() -> Result<void> {
    return file_ops::recheck_beneath(root.folder.get(), shown, p.parent_components, p.parent_identity);
  });
}

// Path, parent, containment, parent identity, target state, plan and the
// first re-check. Every error is a MutationError. The parent is reached
// from the held root one component at a time without following a link, so
// a link anywhere on the way (even one that flips between a folder inside
// and one outside) is refused rather than crossed.
// Runs as the root's owner.
Result<Planned> plan(const file_ops::HeldFileRoot& held, const fs::path& root, const FileMkdirPayload& payload,
                     const fs_provenance::ProvenanceJournal& journal, const std::function<void(Step)>& step) {
  Result<fs::path> target = file_ops::validate_relative_path(root, payload.relative_path);
  if (!target.ok()) return file_ops::containment(target.error());
  Planned p;
  p.parent_components = file_ops::path_components(payload.relative_path);
  p.name = p.parent_components.back();
  p.parent_components.pop_back();
  if (target->parent_path().empty() || p.name.empty()) {
    return file_ops::containment(file_ops::unsafe_path("nessun genitore"));
  }

  Result<platform::fd::UniqueFd> parent_fd = file_ops::open_folder_beneath(held.folder.get(), root, p.parent_components);
  if (!parent_fd.ok()) return file_ops::containment(parent_fd.error());
  p.parent = platform::fs::HeldFolder(std::move(parent_fd).value(), target->parent_path());
  Result<secure_fs::FileIdentity> identity = secure_fs::file_identity(p.parent.descriptor());
  if (!identity.ok()) return file_ops::mutation_io(identity.error().message());
  p.parent_identity = *identity;
  if (step) step(Step::ParentOpened);

  Result<std::optional<secure_fs::PathAttributes>> found = secure_fs::path_attributes_at(p.parent, p.name);
  if (!found.ok()) return file_ops::mutation_io(found.error().message());
  TargetState state = TargetState::Absent;
  if (found->has_value()) {
    const secure_fs::PathAttributes& a = **found;
    state = a.leads_elsewhere()                          ? TargetState::Link
            : a.type == secure_fs::NodeType::Directory ? TargetState::Folder
                                                         : TargetState::File;
  }

  const ProvenanceRecord* record = fs_provenance::get_record(journal, payload.relative_path);
  file_ops::MutationPlan verdict = file_ops::MutationPlan::Apply;
  switch (state) {
    case TargetState::Absent: break;
    case TargetState::Folder:
      verdict = is_active_directory(record) ? file_ops::MutationPlan::AlreadyPresent : file_ops::MutationPlan::Conflict;
      break;
    case TargetState::File: verdict = file_ops::MutationPlan::Conflict; break;
    case TargetState::Link: verdict = file_ops::MutationPlan::UnsafePath; break;
  }
  if (verdict != file_ops::MutationPlan::Apply) return file_ops::not_owned(verdict);

  VESK_TRY(file_ops::recheck_beneath(held.folder.get(), root, p.parent_components, p.parent_identity));
  return p;
}

// Everything after the root lookup; runs on the blocking pool.
HandlerOutput apply(const MkdirContext& context, const command::DeviceCommand& cmd, const file_ops::GatePass& pass,
                    const FileMkdirPayload& payload, const fs::path& root) {
  auto step = [&](Step s) {
    if (context.on_step_for_test) context.on_step_for_test(s);
  };
  const fs_provenance::JournalScope scope =
      file_ops::journal_scope(pass.project_id, pass.lease.drovane_ref, payload.root_id, pass.lease.generation);
  Result<fs_provenance::ProvenanceJournal> loaded = fs_provenance::load_journal_entry(context.provenance_dir, scope, payload.relative_path);
  if (!loaded.ok()) return file_ops::context_error("file.mkdir.journal_unreadable", loaded.error().message());
  fs_provenance::ProvenanceJournal journal = std::move(loaded).value();

  // A folder the journal records as made and confirmed by the agent is
  // answered from the journal alone, even if someone removed it since.
  if (is_active_directory(fs_provenance::get_record(journal, payload.relative_path))) {
    return success(payload, "already_present");
  }

  // The root by the one trusted way, held; everything below it is done
  // through that descriptor as the root's owner.
  Result<file_ops::HeldFileRoot> held = file_ops::hold_file_root(root, file_ops::AbsentRoot::Refuse);
  if (!held.ok()) return file_ops::mutation_outcome(kCommand, file_ops::containment(held.error()));
  Result<Planned> planned =
      file_ops::as_root_owner(*held, [&] { return plan(*held, root, payload, journal, context.on_step_for_test); });
  if (!planned.ok()) return file_ops::mutation_outcome(kCommand, planned.error());
  const Planned& p = *planned;

  // The intent is on disk before the folder exists, so a crash in between
  // leaves a pending record rather than an unattributed folder.
  fs_provenance::insert_record(journal, payload.relative_path, fs_provenance::EntryType::Directory,
                               payload.mutation_id, cmd.id);
  if (Result<void> stored = fs_provenance::store_journal(context.provenance_dir, journal); !stored.ok()) {
    return file_ops::context_error("file.mkdir.journal_unwritable", stored.error().message());
  }
  step(Step::IntentStored);

  if (Result<void> same = recheck(p, *held, root); !same.ok()) {
    return file_ops::context_error("file.mkdir.parent_swapped", same.error().message());
  }
  step(Step::BeforeCreate);

  Result<int> made = file_ops::as_root_owner(*held, [&]() -> Result<int> {
    Result<void> folder = p.parent.make_folder(p.name, 0777);
    if (folder.ok()) return 0;
    const int* err = folder.error().detail<int>();
    return err != nullptr ? *err : EIO;
  });
  if (!made.ok()) return handlers::Failed{"file.mkdir.create_failed: " + made.error().message()};
  if (*made != 0) {
    const int err = *made;
    if (err == EEXIST) {
      return file_ops::context_error("file.mkdir.conflict", "target appeared between the plan and the syscall");
    }
    return handlers::Failed{"file.mkdir.create_failed: " + std::string(std::strerror(err))};
  }
  step(Step::AfterCreate);

  if (Result<void> same = recheck(p, *held, root); !same.ok()) {
    // Made in the held folder, so this removes the folder just created,
    // wherever its parent has been moved.
    (void)file_ops::as_root_owner(*held, [&]() -> Result<void> {
      (void)p.parent.remove_entry(p.name, true);
      return ok();
    });
    return file_ops::context_error("file.mkdir.parent_swapped_during", same.error().message());
  }

  fs_provenance::update_record(journal, payload.relative_path, std::nullopt, std::nullopt);
  if (Result<void> stored = fs_provenance::store_journal(context.provenance_dir, journal); !stored.ok()) {
    log::warn(kLogTarget, "file.mkdir: creata ma il titolo non e' stato confermato",
              {{"error", stored.error().message()}, {"relative_path", payload.relative_path}});
  }
  return success(payload, "created");
}

}  // namespace

Result<FileMkdirPayload> read_payload(const json::Value& value) {
  VESK_TRY(file_ops::refuse_repeated_keys(value, {"mutationId", "rootId", "relativePath"}));
  VESK_ASSIGN_OR_RETURN(FileMkdirPayload payload, json::read_value<FileMkdirPayload>(value));
  if (file_ops::is_blank(payload.mutation_id)) return Error(PayloadErrc::Blank, "mutationId is empty");
  if (file_ops::is_blank(payload.root_id)) return Error(PayloadErrc::Blank, "rootId is empty");
  if (file_ops::is_blank(payload.relative_path)) return Error(PayloadErrc::Blank, "relativePath is empty");
  return payload;
}

boost::asio::awaitable<HandlerOutput> run(const MkdirContext& context, const command::DeviceCommand& cmd) {
  FileMkdirPayload payload;
  file_ops::FileCommandSteps steps;
  steps.command = kCommand;
  steps.read_payload = [&payload](const json::Value& value) -> Result<void> {
    VESK_ASSIGN_OR_RETURN(payload, read_payload(value));
    return ok();
  };
  steps.root_id = [&payload] { return payload.root_id; };
  steps.grant = file_ops::Grant::Mkdir;
  steps.root_refused = file_ops::context_error(
      "file.mkdir.root_not_authorized", "root is not authorized by the live module set, or does not grant mkdir");
  steps.apply = [&](const file_ops::GatePass& pass, const fs::path& root) {
    return apply(context, cmd, pass, payload, root);
  };
  const file_ops::FileCommandServices services{*context.session, *context.policy_state, *context.blocking};
  auto running = file_ops::run_file_command(steps, services, cmd);
  co_return co_await std::move(running);
}

FileMkdirHandler::FileMkdirHandler(MkdirContext context) : context_(std::move(context)) {}

boost::asio::awaitable<HandlerOutput> FileMkdirHandler::handle(const command::DeviceCommand& command,
                                                               handlers::Dispatch) {
  return run(context_, command);
}

}  // namespace vesk::file_mkdir
