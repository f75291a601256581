/*
 * Turns the failures of the platform's root holding into FileOpErrors, so that callers see one
 * error family whichever step failed.
 */
#include "host-agent/file-ops/held_root.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "host-agent/file-ops/errors.h"
#include "platform/fs/own_places.h"

namespace vesk::file_ops {

Error writer_identity_error(const Error& why) { return file_op_io("writer identity: " + why.message()); }

Result<HeldFileRoot> hold_file_root(const std::filesystem::path& root, AbsentRoot absent) {
  if (!root.is_absolute()) return unsafe_path("configured root is not absolute");
  platform::fs::HoldRootOptions options;
  options.absent = absent;
  Result<HeldFileRoot> held = platform::fs::hold_root(root, options);
  if (held) return held;
  const Error& why = held.error();
  using platform::fs::HeldRootErrc;
  // The two missing cases take the system's text for ENOENT in place of the error's own message.
  const std::string missing = std::strerror(ENOENT);
  if (why.is(HeldRootErrc::Refused) || why.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) {
    return root_escape(why.message());
  }
  if (why.is(HeldRootErrc::Missing)) return file_op_io("canonicalize root: " + missing);
  if (why.is(HeldRootErrc::MissingAbove)) return file_op_io("root parent metadata: " + missing);
  // The detail, when it is a string, goes into the text; otherwise the whole message stands in, so
  // the cause is not lost.
  if (why.is(HeldRootErrc::Make)) {
    const std::string* text = why.detail<std::string>();
    return file_op_io("create configured root: " + (text ? *text : why.message()));
  }
  // Takes every kind not matched above.
  return file_op_io("root metadata: " + why.message());
}

}  // namespace vesk::file_ops
