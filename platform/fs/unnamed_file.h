#pragma once
// A file that only ever appears whole: it is written while it has no name
// (O_TMPFILE) and given its name by a hard link once flushed. A link never
// replaces: a name already taken fails with EEXIST and keeps the file there,
// and a crash before the link leaves nothing under any name.
//
// Where the file system has no unnamed files, the file is an exclusively
// created sibling under a name of the caller's choosing, removed on every
// way out. Such a name can be renamed and replaced by anyone who may write
// to the folder; callers that must publish exactly the inode written ask
// published_as() after the link.
//
// The delivery write and the base materialisation both write through here
// and each maps the failure to its own texts.

#include <string>
#include <string_view>
#include <utility>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::fs {

enum class UnnamedFileErrc {
  Create,   // neither an unnamed file nor the named one could be created
  Publish,  // the link failed (EEXIST: the name is taken)
};
constexpr std::string_view error_domain(UnnamedFileErrc) { return "platform::fs::unnamed_file"; }

// Set members by name on a variable; GCC 12 warns when a designated
// initialiser skips a leading member.
struct UnnamedFileOptions {
  // The named file where there are no unnamed ones:
  // "<prefix><process id>-<sequence><suffix>", the same length whatever the
  // target is called, so a target name near the 255-byte limit still works.
  std::string fallback_prefix;
  std::string fallback_suffix;
  // False: always the named file, as on a file system without unnamed files.
  bool unnamed = true;
};

// Removes its named file when dropped or discarded. It holds the folder it
// was created in by number only: that descriptor must outlive it.
class UnnamedFile {
 public:
  UnnamedFile() = default;  // holds nothing
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&& other) noexcept;
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;
  ~UnnamedFile() { discard(); }

  // A new empty file of the open folder `folder`, open for writing. The
  // named file is tried when the file system has no unnamed files
  // (EOPNOTSUPP) or the kernel does not know the flag (EISDIR). The error's
  // message is the system's text; its detail is the errno (int).
  static Result<UnnamedFile> create(int folder, const UnnamedFileOptions& options);

  int fd() const { return fd_.get(); }
  // Whether this is the named file (its name is removed with it).
  bool named() const { return !name_.empty(); }
  const std::string& temp_name() const { return name_; }

  // Links the file as `name` in `folder` (on the same file system as the
  // folder it was created in). An unnamed file is linked from its
  // descriptor: through /proc, else by the descriptor itself (which needs
  // the capability to search any folder); the first failure's errno is
  // reported unless the second found the name taken. On failure the file is
  // discarded; the error's message is the system's text, its detail the
  // errno (int). On success the file stays open under its temporary name
  // (if any) until discarded.
  Result<void> publish(int folder, const std::string& name);

  // Whether the entry `name` of `folder` is the file held (same device and
  // inode; a link at `name` is not followed).
  bool published_as(int folder, const std::string& name) const;

  // Closes the file and removes its temporary name; failures are ignored
  // (the name stays behind). Holds nothing afterwards.
  void discard();

 private:
  UnnamedFile(int folder, std::string name, fd::UniqueFd fd)
      : folder_(folder), name_(std::move(name)), fd_(std::move(fd)) {}

  int folder_ = -1;
  std::string name_;  // empty for an unnamed file
  fd::UniqueFd fd_;
};

// The errno an UnnamedFile error carries (EIO when it carries none).
int unnamed_file_errno(const Error& error);

}  // namespace vesk::platform::fs
