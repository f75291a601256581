/*
 * Derives the project folder from a workspace path by its text alone, and separately opens such a
 * folder together with its owner. project_dir climbs one component at a time and stops at the
 * first that does not fit; hold_project_folder is the part that touches the disk.
 */
#include "client-core/dev-light/sandbox/project_dir.h"

#include "base/text/ascii.h"

namespace vesk::dev_light::sandbox {
namespace {

Error refused(std::string text) { return Error(ProjectDirErrc::Refused, std::move(text)); }

// A path's last component, with trailing separators ignored ("a/b/" -> "b").
std::filesystem::path leaf_and_parent(const std::filesystem::path& p, std::filesystem::path& parent) {
  std::filesystem::path trimmed = p.has_filename() ? p : p.parent_path();
  // The parent of "/" is "/" itself, so a bare root is given an empty parent instead; the climb in
  // project_dir can then tell that it has run out of components.
  parent = trimmed.has_relative_path() ? trimmed.parent_path() : std::filesystem::path{};
  return trimmed.filename();
}

}  // namespace

Result<std::filesystem::path> project_dir(const std::filesystem::path& workspace_root, std::string_view project) {
  if (!workspace_root.is_absolute()) return refused("workspace_root is not absolute");
  std::filesystem::path project_folder;
  if (leaf_and_parent(workspace_root, project_folder).native() != "workspace") {
    return refused("workspace_root leaf is not 'workspace'");
  }
  if (project_folder.empty()) {
    return refused("workspace_root has no parent");
  }
  std::filesystem::path dev_light;
  if (!text::ascii_iequals(leaf_and_parent(project_folder, dev_light).native(), project)) {
    return refused("workspace_root parent does not match the project slug");
  }
  if (dev_light.empty()) return refused("no dev-light dir");
  std::filesystem::path above;
  if (leaf_and_parent(dev_light, above).native() != "dev-light") {
    return refused("expected \xE2\x80\xA6/.vesk/dev-light/<project>/workspace");
  }
  // The folder keeps the spelling of the path, not of the slug: "/h/.vesk/dev-light/P1/workspace/"
  // with "p1" gives "/h/.vesk/dev-light/P1".
  return project_folder;
}

Result<std::optional<rules::OwnedFolder>> hold_project_folder(const std::filesystem::path& folder, bool make) {
  Result<platform::fs::HeldRoot> held =
      rules::hold_workspace_root(folder, {}, make ? platform::fs::AbsentRoot::MakeAll : platform::fs::AbsentRoot::Report);
  if (!held) {
    // Only a missing folder becomes an empty result, and only when nothing was to be made; other
    // errors reach the caller.
    if (!make && held.error().is(rules::HeldRootErrc::Missing)) return std::optional<rules::OwnedFolder>();
    return std::move(held).error();
  }
  if (!held->folder) return std::optional<rules::OwnedFolder>();
  VESK_ASSIGN_OR_RETURN(rules::OwnedFolder owned, rules::owned_folder(std::move(*held)));
  return std::optional<rules::OwnedFolder>(std::move(owned));
}

}  // namespace vesk::dev_light::sandbox
