#include "host-agent/printer-transport/held_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs/beneath.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/own_places.h"
#include "platform/fs/trusted_walk.h"
#include "platform/held-root/held_root.h"

namespace vesk::printer_transport {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

// As many links as the kernel itself follows for one name.
constexpr int kMaxLinks = 40;

Error refused(std::string text) { return Error(HeldTargetErrc::Refused, std::move(text)); }
Error system_error(int err) { return Error(HeldTargetErrc::System, std::strerror(err)); }

Result<fs::path> made_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return Error(HeldTargetErrc::System, ec.message());
  return out;
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whom the way may belong to. An agent running as root writes where the
// way's owner keeps the printer (the first user's folder on the way decides,
// as the walk finds it); an agent of its own user only where root or that
// user may change the way, as every place it acts in.
platform::fs::TrustedWalkOptions walk_options() {
  platform::fs::TrustedWalkOptions options;
  if (const uid_t self = ::geteuid(); self != 0) {
    options.user = self;
    options.owners_text = "root or the agent's user";
  }
  return options;
}

// The errno an error of the held folder carries.
int errno_of(const Error& error) {
  const int* err = error.detail<int>();
  return err != nullptr ? *err : EIO;
}

// The file opened at `name` in the folder the walk held (`walked`, whose
// way belongs to `user`), judged by what was opened: the name may have
// changed since it was looked at.
Result<UniqueFd> open_in(const platform::fs::HeldFolder& walked, uid_t user, const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY;
  const fs::path shown = walked.path_of(name);
  struct stat folder {};
  if (::fstat(walked.descriptor(), &folder) != 0) return system_error(errno);
  Result<UniqueFd> opened = walked.open_entry(name, kFlags);
  if (!opened && errno_of(opened.error()) == ENOENT) {
    // Anyone who may write the folder could make the name first, as a link
    // or a file of theirs.
    if (others_may_write(folder)) {
      return refused("folder " + walked.path().string() + " is writable by group or others: no file is made there");
    }
    opened = walked.open_entry(name, kFlags | O_CREAT | O_EXCL, 0644);
  }
  if (!opened) {
    const int err = errno_of(opened.error());
    if (err == ELOOP) return refused("link " + shown.string() + " is not followed");
    return system_error(err);
  }
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return fd;  // a device node or a FIFO: written in place
  const uid_t self = ::geteuid();
  const bool agents = st.st_uid == 0 || st.st_uid == self;
  if (!agents && (st.st_uid != user || others_may_write(folder))) {
    return refused("file " + shown.string() + " is owned by user " + std::to_string(st.st_uid) +
                   ", not by root, the agent's user or the user the way to it belongs to");
  }
  if (::ftruncate(fd.get(), 0) != 0) return system_error(errno);
  return fd;
}

}  // namespace

Result<UniqueFd> open_print_target(const fs::path& configured) {
  VESK_ASSIGN_OR_RETURN(fs::path path, made_absolute(configured));
  for (int links = 0;; ++links) {
    if (!path.has_filename()) return refused(path.string() + " names no file");
    Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(path.parent_path(), walk_options());
    if (!walked.ok()) return refused(walked.error().message());
    const std::string name = path.filename().string();
    const platform::fs::HeldFolder folder(std::move(walked->folder), walked->path);
    const Result<struct stat> looked = folder.look(name);
    if (!looked.ok() || !S_ISLNK(looked->st_mode)) {
      // Never one of the agent's own files, nor a file in one of its
      // folders: a job truncates and overwrites what it opens.
      if (const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places()) {
        if (Result<void> judged = own->check_entry_within(folder.descriptor(), name, walked->path / name);
            !judged.ok()) {
          return refused(judged.error().message());
        }
      }
      return open_in(folder, walked->user, name);
    }
    // A link at the name (a device's link such as /dev/serial/by-id/...):
    // followed only where root owns it, and the way through its target
    // judged again from the start.
    const struct stat& st = *looked;
    const fs::path shown = walked->path / name;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refused("link " + shown.string() + " is not owned by root");
    if (links >= kMaxLinks) return system_error(ELOOP);
    Result<std::string> target = folder.link_text(name);
    if (!target.ok()) return system_error(errno_of(target.error()));
    path = target->starts_with('/') ? fs::path(*target) : walked->path / *target;
  }
}

Result<UniqueFd> hold_artifact_folder(const fs::path& configured, bool make_missing) {
  VESK_ASSIGN_OR_RETURN(fs::path dir, made_absolute(configured));
  // The one way to a folder a setting names: the artifacts' own folder
  // closed to others' writes even when sticky (a shared sticky folder above
  // it may be passed through), whatever is missing made (0750) below the
  // deepest folder that exists. An agent running as root makes it as the
  // owner of the folder it is made in; an agent of its own user keeps it
  // as its own, where only root and that user may change the way.
  platform::fs::HoldRootOptions options;
  options.what = "artifact folder";
  options.absent = make_missing ? platform::fs::AbsentRoot::MakeAll : platform::fs::AbsentRoot::Report;
  options.made_mode = 0750;
  options.agents_own = ::geteuid() != 0;
  options.owners_text = "root or the agent's user";
  Result<platform::fs::HeldRoot> held = platform::fs::hold_root(dir, options);
  if (!held.ok()) {
    using platform::fs::HeldRootErrc;
    const Error& why = held.error();
    if (why.is(HeldRootErrc::Refused) && why.cause() != nullptr) return refused(why.cause()->message());
    if (why.is(HeldRootErrc::Make)) {
      const std::string* text = why.detail<std::string>();
      return Error(HeldTargetErrc::System, text != nullptr ? *text : why.message());
    }
    if (why.is(HeldRootErrc::Owner)) return Error(HeldTargetErrc::System, why.message());
    return refused(why.message());
  }
  if (!held->folder) return UniqueFd();
  // Readable, for the *at calls that write the artifacts.
  Result<UniqueFd> folder = platform::fs::open_beneath(held->folder.get(), {}, O_RDONLY | O_DIRECTORY);
  if (!folder.ok()) return system_error(platform::fs::beneath_errno(folder.error()));
  return folder;
}

}  // namespace vesk::printer_transport
