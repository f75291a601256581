#pragma once
// The folders no dev-light workspace root may overlap: those listed in
// VESK_VLLM_PROTECTED_DIRS and the folder of the agent's own program (equal,
// inside or containing), and the key folders of the secret deny-list (a root
// inside one). The workspace commands check the root of every command with
// it, and no dev-light lane is built on a root it refuses.
//
// Nothing here keeps anything between calls: each check rebuilds the list
// from the sources its caller hands in.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fs/own_places.h"

namespace vesk::dev_light::rules {

enum class RulesErrc {
  ProtectedOverlap = 0,   // "protected-overlap: <root> vs <entry>"
  MountSourcesHidden = 1,  // a bind mount cannot be followed to its source here
};
constexpr std::string_view error_domain(RulesErrc) { return "dev_light_rules"; }

// What the protected list is built from, read by the caller.
struct ProtectedSources {
  std::optional<std::string> protected_dirs;     // VESK_VLLM_PROTECTED_DIRS; absent when unset
  std::optional<std::filesystem::path> program;  // the running program's path; absent when unknown
};

// The list separated by ";", where a double quote switches a quoted stretch
// (in which ";" does not separate) on or off; the quotes are dropped.
std::vector<std::string> split_path_list(std::string_view text);

// The absolute entries of the variable in their order, then the folder that
// holds the program.
std::vector<std::string> protected_list(const ProtectedSources& sources);

// The text a path is compared by: the path with links resolved on its
// nearest existing ancestor (the missing rest appended), else its lexical
// form; then lower-cased with full Unicode case mapping. Never shown.
std::string comparison_form(const std::filesystem::path& path);

// Whether the root overlaps the protected entry, both in comparison form:
// equal, the root inside the entry, or the entry inside the root (judged by
// path components, so the root "/" holds every entry).
bool overlaps(std::string_view root_form, std::string_view entry_form);

// Refuses, with "protected-overlap: <root> vs <entry>" (the root as given),
// a root overlapping a protected entry (the entry as listed), then a root
// that is or lies in a key folder (the entry is that folder, links on the
// way resolved). The agent's own places are judged on the root held
// (platform::fs::hold_root), never by a name.
Result<void> check_protected_roots(const std::filesystem::path& root, const ProtectedSources& sources);

// The same judgement of a root the caller has opened (`root_fd`, a folder;
// `root` is its configured name, for the message): judged by the folder the
// descriptor holds, not by the name, so a root swapped for a link after an
// earlier check is judged where it now leads, and whatever the caller then
// does through the descriptor happens in the folder judged. The kernel's
// path of the folder is checked as above; then the folder's identity
// (device and inode) is compared with each existing protected entry's,
// following ".." up from both, so that another name for a protected folder
// (a bind mount) is refused too. A descriptor whose path or identity cannot
// be read is refused ("protected-overlap: <root> vs (<system text>)").
// Last, the agent's own places installed at start: a root may hold them (a
// home), but is none of them and lies in no folder place
// (OwnPlaces::check_within).
Result<void> check_protected_root_fd(int root_fd, const std::filesystem::path& root, const ProtectedSources& sources);

// How a held folder and a listed one lie (platform::fs::Nesting).
using platform::fs::Nesting;
struct IdentityOverlap {
  std::string entry;  // as listed
  Nesting nesting = Nesting::Same;
};

using platform::fs::FolderIdentity;

// The identities of the open folder `fd` and of every folder above it up to
// the file system's root, reached by ".." from the folder itself (never by
// its name); the system's text when the folder cannot be examined.
Result<std::vector<FolderIdentity>> identity_chain_of(int fd);

// How the open folder `fd` (its identity chain `chain`) lies against the
// open folder `other_fd` (`other`): the same folder, inside it, holding it,
// or neither (nothing). A folder reached through a bind mount is also
// followed up through the file system's own folders, so another name for a
// folder inside the other counts as inside. The root "/" holds everything.
std::optional<Nesting> nesting_by_identity(int fd, const std::vector<FolderIdentity>& chain, int other_fd,
                                           const std::vector<FolderIdentity>& other);

// The first of `entries` (absolute folder names, links on their way
// followed; missing ones passed over) that the open folder `fd` overlaps,
// judged by identity (device and inode) of the two folders and of every
// folder above each, reached by ".." from the folders themselves: another
// name for a folder (a bind mount, a link) is the same folder. An entry "/"
// overlaps only "/" itself. The system's text when `fd` cannot be examined.
Result<std::optional<IdentityOverlap>> overlap_by_identity(int fd, std::span<const std::string> entries);

// Whether overlap_by_identity can follow a bind mount back to its source
// here: that opens a folder again by its file handle (open_by_handle_at),
// which needs CAP_DAC_READ_SEARCH and a system-call filter that lets the
// call through. Tried on the open folder `folder_fd`; the system's text
// when it cannot. Without it a bind mount of a folder inside a protected
// one is judged by where it is mounted; one of a protected folder itself,
// or of a folder holding one, is still found by identity.
Result<void> can_follow_mount_sources(int folder_fd);

}  // namespace vesk::dev_light::rules
