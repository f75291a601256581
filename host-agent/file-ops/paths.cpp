/*
 * Checks a relative path as text first, then walks the disk from the held root's descriptor.
 * validate_relative_path touches no file and must accept a path before path_components splits it.
 * The two functions that open things use the root's path only to word errors; the walk itself
 * starts at `root_fd`. open_folder_beneath fails with FileOpErrors, recheck_beneath with
 * MutationErrors.
 */
#include "host-agent/file-ops/paths.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text/path_names.h"
#include "host-agent/file-ops/errors.h"
#include "platform/fs/beneath.h"

namespace vesk::file_ops {
namespace {

// Bytes of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  // Tested from the highest range down, so 0xE2 gives 3 and 0xC3 gives 2; a continuation byte such
  // as 0x80 falls through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// ".." would climb out of the folder, and a NUL would end the path early in a system call.
bool refused_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos ||
         segment.find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::filesystem::path> validate_relative_path(const std::filesystem::path& root,
                                                     std::string_view relative_path) {
  if (relative_path.empty()) return unsafe_path("empty");
  if (relative_path.front() == '/') return unsafe_path("absolute");
  if (relative_path.find('\\') != std::string_view::npos) return unsafe_path("backslash");
  // Counts the first character in bytes: "C:/y" has its ':' at byte 1, "é:y" at byte 2. "ab:c"
  // passes here and is refused below as a segment. The size test also covers a character cut short
  // at the end of the text.
  const std::size_t second = utf8_length(static_cast<unsigned char>(relative_path.front()));
  if (second < relative_path.size() && relative_path[second] == ':') return unsafe_path("drive-qualified");

  std::filesystem::path joined = root;
  for (const std::string_view segment : text::path_segments(relative_path)) {
    if (refused_segment(segment)) return unsafe_path("segment `" + std::string(segment) + "`");
    // Appending an absolute path would replace `joined` altogether; a segment split at '/' cannot
    // be one.
    joined /= std::string(segment);
  }
  return joined;
}

fs_provenance::JournalScope journal_scope(std::string_view project_id, std::string_view lease_ref,
                                          std::string_view root_id, std::int64_t generation) {
  return {std::string(project_id), std::string(lease_ref), std::string(root_id), std::to_string(generation)};
}

std::vector<std::string> path_components(std::string_view relative_path) {
  const std::vector<std::string_view> names = text::path_names(relative_path);
  // Copies the views into strings, so the result may outlive `relative_path`.
  return {names.begin(), names.end()};
}

namespace {

std::filesystem::path joined(const std::filesystem::path& root, std::span<const std::string> components) {
  std::filesystem::path out = root;
  for (const std::string& c : components) out /= c;
  return out;
}

}  // namespace

Result<platform::fd::UniqueFd> open_folder_beneath(int root_fd, const std::filesystem::path& root,
                                               std::span<const std::string> components) {
  // O_PATH yields a descriptor that only locates the folder, without opening it for reading;
  // O_DIRECTORY makes anything but a folder fail.
  Result<platform::fd::UniqueFd> fd = platform::fs::open_beneath(root_fd, components, O_PATH | O_DIRECTORY);
  if (fd.ok()) return fd;
  if (fd.error().is(platform::fs::BeneathErrc::Link) || fd.error().is(platform::fs::BeneathErrc::Escape) ||
      fd.error().is(platform::fs::BeneathErrc::Invalid)) {
    return root_escape(joined(root, components).string());
  }
  return file_op_io("canonicalize path: " + fd.error().message());
}

Result<void> recheck_beneath(int root_fd, const std::filesystem::path& root, std::span<const std::string> components,
                             const secure_fs::FileIdentity& expected) {
  // No O_DIRECTORY here, since the target may be a file.
  Result<platform::fd::UniqueFd> fd = platform::fs::open_beneath(root_fd, components, O_PATH);
  if (!fd.ok()) return mutation_io("ricontrollo di " + joined(root, components).string() + ": " + fd.error().message());
  Result<secure_fs::FileIdentity> found = secure_fs::file_identity(fd->get());
  if (!found.ok()) return mutation_io(found.error().message());
  // The identity comes from the descriptor just opened, not from a second lookup by path. An
  // expected file_id 2 that is now 3 on the same volume ends as Swapped.
  if (*found != expected) return swapped(expected, *found);
  return ok();
}

}  // namespace vesk::file_ops
