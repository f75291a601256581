#include "host-agent/file-ops/held_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text/utf8.h"
#include "host-agent/file-ops/errors.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::file_ops {
namespace {

namespace fs = std::filesystem;

// New roots are the owner's ordinary folders.
constexpr mode_t kMadeRootMode = 0755;

std::string shown(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

Error refused(const fs::path& root, const std::string& why) {
  return root_escape("root " + shown(root) + " refused: " + why);
}

// The walk to the configured root, ending at the deepest folder that
// exists. The root itself is closed to writes by group and others, sticky
// or not: in a folder anyone may add to, anyone decides what a name below
// it is.
Result<platform::fs::TrustedFolder> walk_to(const fs::path& root) {
  platform::fs::TrustedWalkOptions options;
  options.allow_missing = true;
  options.roles = [](const fs::path&, bool last) { return platform::fs::WalkRole{"folder", !last}; };
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(root, options);
  if (!walked) return refused(root, walked.error().message());
  return walked;
}

// A folder root owns, reached through folders of a user, is none of that
// user's; work done there as root would be done for whoever arranged the
// way to it.
Result<void> belongs_to_the_way(const fs::path& root, const platform::fs::TrustedFolder& walked) {
  if (walked.owner == walked.user) return ok();
  return refused(root, "folder " + shown(walked.path) + " is owned by user " + std::to_string(walked.owner) +
                           ", while the folders leading to it are user " + std::to_string(walked.user) + "'s");
}

Error missing(const std::string& what) { return file_op_io(what + ": " + std::strerror(ENOENT)); }

}  // namespace

Error writer_identity_error(const Error& why) { return file_op_io("writer identity: " + why.message()); }

Result<HeldFileRoot> hold_file_root(const fs::path& root, AbsentRoot absent) {
  if (!root.is_absolute()) return unsafe_path("configured root is not absolute");
  VESK_ASSIGN_OR_RETURN(platform::fs::TrustedFolder walked, walk_to(root));
  if (!walked.missing.empty()) {
    switch (absent) {
      case AbsentRoot::Refuse: return missing("canonicalize root");
      case AbsentRoot::Report: {
        HeldFileRoot none;
        none.path = walked.path;
        for (const std::string& name : walked.missing) none.path /= name;
        return none;
      }
      case AbsentRoot::Make: break;
    }
    // Only the root's own name is made, never a folder above it.
    if (walked.missing.size() > 1) return missing("root parent metadata");
    VESK_TRY(belongs_to_the_way(root, walked));
    Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(walked.folder.get());
    if (!owner) return file_op_io("create configured root: " + owner.error().message());
    const int in = walked.folder.get();
    const std::string& name = walked.missing.front();
    Result<int> made = platform::identity::run_as_owner(
        *owner, [&] { return ::mkdirat(in, name.c_str(), kMadeRootMode) == 0 ? 0 : errno; });
    if (!made) return file_op_io("create configured root: " + made.error().message());
    if (*made != 0 && *made != EEXIST) return file_op_io("create configured root: " + std::string(std::strerror(*made)));
    // Whatever stands under the name now is judged by the whole way again.
    VESK_ASSIGN_OR_RETURN(walked, walk_to(root));
    if (!walked.missing.empty()) return missing("root metadata after create");
  }
  VESK_TRY(belongs_to_the_way(root, walked));
  HeldFileRoot held;
  Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(walked.folder.get());
  if (!owner) return file_op_io("root metadata: " + owner.error().message());
  held.owner = std::move(*owner);
  held.fd = std::move(walked.folder);
  held.path = std::move(walked.path);
  return held;
}

}  // namespace vesk::file_ops
