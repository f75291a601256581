#include "host-agent/daemon/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error/refused_setting.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/own_files.h"
#include "platform/fs/beneath.h"
#include "platform/fs/root_only.h"
#include "platform/fs/trusted_walk.h"
#include "platform/held-root/held_root.h"

namespace vesk::daemon {
namespace {

constexpr std::string_view kRefusedHead = "refusing to start: ";
constexpr std::string_view kRefusedAdvice =
    "; another local user could plant or re-point the files the agent keeps there: keep them in a "
    "folder only the agent's user or root may change, reached through folders only they may change "
    "(a shared sticky folder such as /tmp may be passed through), and start the agent again";
constexpr std::string_view kCannotHead = "cannot hold the folder of ";

// Whether the advice about another local user is the reason: a step or an
// entry someone else could change, not one that is no folder or that the
// start cannot look at.
enum class Cause { AnotherUser, Unusable };

// Starting again changes nothing: the setting or the folder must change,
// and the text says which and why.
Error refused(std::string_view subject, const std::string& why, Cause cause = Cause::AnotherUser) {
  std::string text = std::string(kRefusedHead) + std::string(subject) + ": " + why;
  if (cause == Cause::AnotherUser) text += kRefusedAdvice;
  return refused_setting(Error(DaemonErrc::StateFolderRefused, std::move(text)));
}

Error cannot(std::string_view subject, const std::string& why) {
  return Error(DaemonErrc::Startup, std::string(kCannotHead) + std::string(subject) + ": " + why);
}

// The reason alone in a text of refused() or cannot() about `subject`.
std::string reason_in(std::string_view subject, std::string_view text) {
  for (std::string_view head : {kRefusedHead, kCannotHead}) {
    const std::string lead = std::string(head) + std::string(subject) + ": ";
    if (text.starts_with(lead)) {
      text.remove_prefix(lead.size());
      break;
    }
  }
  if (text.ends_with(kRefusedAdvice)) text.remove_suffix(kRefusedAdvice.size());
  return std::string(text);
}

std::string owners_text(uid_t self) {
  return self == 0 ? std::string("root") : "the agent's user (uid " + std::to_string(self) + ") or root";
}

Error owned_by_another(std::string_view subject, const std::filesystem::path& entry, uid_t owner) {
  return refused(subject, entry.string() + " is owned by " + platform::fs::account_name(owner) + " (uid " +
                              std::to_string(owner) + "), not by " + owners_text(::geteuid()));
}

// The folder `folder` held by the one way to a root (platform/held-root) as
// a place of the agent's own: only root's and the agent's user's folders on
// the way, whatever is missing made (with `make`, 0700) by the agent itself
// and checked to be its own once made. `closed_last`: the folder must be
// closed to group and others even when it is sticky (a folder the agent
// keeps files in); otherwise a sticky one of root's or the agent's user's is
// passed through there too (the folder the state folder is made in, which
// the lock closes itself). Without `make`, a missing folder is held as
// nothing and judged by the deepest one that exists.
Result<platform::fs::HeldRoot> reach(std::string_view subject, const std::filesystem::path& folder, bool closed_last,
                                     bool make) {
  platform::fs::HoldRootOptions options;
  options.agents_own = true;
  options.own_place = true;
  options.owners_text = owners_text(::geteuid());
  options.root_may_be_shared = !closed_last;
  options.absent = make ? platform::fs::AbsentRoot::MakeAll : platform::fs::AbsentRoot::Report;
  options.made_mode = 0700;
  Result<platform::fs::HeldRoot> held = platform::fs::hold_root(folder, options);
  if (held.ok()) return held;
  // The held root's own errors in the start's texts: the reason alone, and
  // the advice only where another user could change the step.
  using platform::fs::HeldRootErrc;
  const Error& why = held.error();
  const std::string named = why.cause() != nullptr ? why.cause()->message() : why.message();
  if (why.is(HeldRootErrc::Refused)) {
    const bool theirs = why.cause() != nullptr && why.cause()->is(platform::fs::TrustedWalkErrc::Untrusted);
    return refused(subject, named, theirs ? Cause::AnotherUser : Cause::Unusable);
  }
  if (why.is(HeldRootErrc::MadeMeanwhile)) {
    return refused(subject, "folder " + named + " was made by someone else while the agent made it");
  }
  if (why.is(HeldRootErrc::Make)) {
    const std::string* text = why.detail<std::string>();
    return cannot(subject, "cannot create folder " + named + ": " + (text != nullptr ? *text : why.message()));
  }
  return cannot(subject, why.message());
}

// The setting made absolute, and nothing more: its names are resolved by
// the walk as the system resolves them (a ".." after a link climbs from
// where the link leads), never folded as text.
std::filesystem::path absolute_path(const std::filesystem::path& file, std::error_code& ec) {
  return std::filesystem::absolute(file, ec);
}

// Whether a setting names a file: a last name that is no "." or "..".
bool names_a_file(const std::filesystem::path& file) {
  return file.has_filename() && file.filename() != "." && file.filename() != "..";
}

// An entry the agent keeps in the folder `folder` (shown as `shown`): one
// of another user than the agent's and root, or one root owns that others
// may write, stops the start; one of the agent's that others may write is
// closed to them, as the state folder's files are. A link is judged by its
// owner only: the agent never follows one there. With `walk_into`, the
// entries of a folder are judged the same way, one level down. What cannot
// be looked at, opened or listed stops the start too, naming why: only an
// entry that is gone is no entry.
// The errno an error of a held folder carries.
int held_errno(const Error& error) {
  const int* err = error.detail<int>();
  return err != nullptr ? *err : EIO;
}

Result<void> judge_entry(std::string_view subject, const platform::fs::HeldFolder& folder, const std::string& name,
                         bool walk_into) {
  const std::filesystem::path entry = folder.path_of(name);
  const auto unexamined = [&](std::string_view what, int err) {
    return refused(subject, entry.string() + " cannot be " + std::string(what) + ": " + std::strerror(err),
                   Cause::Unusable);
  };
  Result<struct stat> looked = folder.look(name);
  if (!looked.ok()) {
    if (held_errno(looked.error()) == ENOENT) return ok();
    return unexamined("examined", held_errno(looked.error()));
  }
  struct stat st = *looked;
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return owned_by_another(subject, entry, st.st_uid);
  }
  if (S_ISLNK(st.st_mode)) return ok();
  platform::fd::UniqueFd opened;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (walk_into && S_ISDIR(st.st_mode))) {
    Result<platform::fd::UniqueFd> reached = folder.open_entry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!reached.ok()) {
      if (held_errno(reached.error()) == ENOENT) return ok();
      return unexamined("opened", held_errno(reached.error()));
    }
    opened = std::move(reached).value();
    // Looked at again through what was opened: the name may have changed.
    if (::fstat(opened.get(), &st) != 0) return unexamined("examined", errno);
    if (st.st_uid != self && st.st_uid != 0) {
      return owned_by_another(subject, entry, st.st_uid);
    }
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (st.st_uid != self) return refused(subject, entry.string() + " is writable by group or others");
    // A file with a second name elsewhere keeps its mode: that name is not
    // the agent's to change.
    if ((!S_ISREG(st.st_mode) || st.st_nlink == 1) && ::fchmod(opened.get(), st.st_mode & 07700) != 0) {
      return cannot(subject, "cannot close " + entry.string() + " to group and others: " + std::strerror(errno));
    }
  }
  if (!walk_into || !S_ISDIR(st.st_mode)) return ok();
  const platform::fs::HeldFolder inner_folder(std::move(opened), entry);
  std::vector<std::string> names;
  if (const int err = platform::fs::list_names(inner_folder.descriptor(), names); err != 0) {
    return unexamined("listed", err);
  }
  for (const std::string& inner : names) VESK_TRY(judge_entry(subject, inner_folder, inner, false));
  return ok();
}

}  // namespace

namespace {

// The health file is rewritten in its folder (a temporary beside it, renamed
// over it): a name that is no file (a folder, a socket), or a folder or a
// file the agent may not write, is a setting to mend, said before the start
// goes on rather than when the first write fails.
Result<void> judge_writable_file(std::string_view subject, const platform::fs::HeldFolder& folder,
                                 const std::string& name) {
  if (Result<void> writable = folder.may_write(); !writable.ok()) {
    return refused(subject,
                   "the agent may not write in folder " + folder.path().string() + ": " +
                       std::strerror(held_errno(writable.error())),
                   Cause::Unusable);
  }
  Result<struct stat> looked = folder.look(name);
  if (!looked.ok()) return ok();  // made by the first write
  const struct stat& st = *looked;
  const std::filesystem::path entry = folder.path_of(name);
  if (S_ISDIR(st.st_mode)) return refused(subject, entry.string() + " is a folder, not a file", Cause::Unusable);
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return refused(subject, entry.string() + " is not a file", Cause::Unusable);
  }
  return ok();
}

}  // namespace

Result<platform::fs::HeldFolder> hold_health_folder(std::string_view setting,
                                                    const std::filesystem::path& health_file) {
  const std::string subject = std::string(setting) + " " + health_file.string();
  std::error_code ec;
  const std::filesystem::path file = absolute_path(health_file, ec);
  if (ec) return cannot(subject, ec.message());
  if (!names_a_file(file)) return refused(subject, "it names no file", Cause::Unusable);
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot reached, reach(subject, file.parent_path(), true, true));
  // Readable (the walk holds folders as O_PATH): it is listed, flushed and
  // handed on.
  Result<platform::fd::UniqueFd> opened = platform::fs::open_beneath(reached.folder.get(), {}, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) {
    return cannot(subject, "cannot open folder " + reached.path.string() + ": " + opened.error().message());
  }
  platform::fs::HeldFolder folder(std::move(opened).value(), reached.path);
  VESK_TRY(judge_entry(subject, folder, file.filename().string(), false));
  VESK_TRY(judge_writable_file(subject, folder, file.filename().string()));
  for (const BesideHealthFile& entry : kBesideHealthFile) {
    VESK_TRY(judge_entry(subject, folder, std::string(entry.name), entry.folder));
  }
  return folder;
}

Result<void> judge_own_file(std::string_view setting, const std::filesystem::path& file) {
  const std::string subject = std::string(setting) + " " + file.string();
  // An empty setting names no file; made absolute it would name the
  // working folder.
  if (file.empty()) return refused(subject, "it names no file", Cause::Unusable);
  std::error_code ec;
  const std::filesystem::path absolute = absolute_path(file, ec);
  if (ec) return cannot(subject, ec.message());
  if (!names_a_file(absolute)) return refused(subject, "it names no file", Cause::Unusable);
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot reached, reach(subject, absolute.parent_path(), true, false));
  if (!reached.folder) return ok();
  const platform::fs::HeldFolder folder(std::move(reached.folder), reached.path);
  return judge_entry(subject, folder, absolute.filename().string(), false);
}

Result<void> judge_log_file(std::string_view setting, const std::filesystem::path& file) {
  const std::string subject = std::string(setting) + " " + file.string();
  Result<void> judged = judge_own_file(setting, file);
  if (judged.ok()) return judged;
  const bool refusal = judged.error().is(DaemonErrc::StateFolderRefused);
  const std::string why = reason_in(subject, judged.error().message());
  return refusal ? refused_setting(Error(DaemonErrc::StateFolderRefused, why)) : Error(DaemonErrc::Startup, why);
}

Result<void> judge_state_folder_way(const std::filesystem::path& state_folder) {
  const std::string subject = "the state folder " + state_folder.string();
  std::error_code ec;
  const std::filesystem::path absolute = absolute_path(state_folder, ec);
  if (ec) return cannot(subject, ec.message());
  if (!absolute.has_parent_path() || absolute.parent_path() == absolute) return ok();
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot reached, reach(subject, absolute.parent_path(), false, true));
  (void)reached;
  return ok();
}

}  // namespace vesk::daemon
