#include "client-core/dev-light/rules/protected_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/unicode_case.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/rules/secret_paths.h"

namespace vesk::dev_light::rules {
namespace {

namespace fs = std::filesystem;

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string> components(std::string_view path) {
  const std::vector<std::string_view> names = text::path_names(path);
  return {names.begin(), names.end()};
}

std::string join_absolute(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Drops ".", lets ".." remove the name before it (nothing before: dropped).
std::string lexical_form(std::string_view path) {
  std::vector<std::string> kept;
  for (std::string& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  if (is_absolute(path)) return join_absolute(kept, kept.size());
  std::string out;
  for (const std::string& part : kept) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The nearest existing ancestor resolved, the missing names appended again;
// the lexical form when the walk meets a "..", or for a relative path.
std::string resolved_form(const std::string& path) {
  if (!is_absolute(path)) return lexical_form(path);
  std::vector<std::string> parts;
  for (std::string& part : components(path)) {
    if (part != ".") parts.push_back(std::move(part));
  }
  for (std::size_t keep = parts.size() + 1; keep-- > 0;) {
    if (std::optional<std::string> real = canonical(join_absolute(parts, keep))) {
      std::string out = *real;
      for (std::size_t i = keep; i < parts.size(); ++i) out += (out == "/" ? "" : "/") + parts[i];
      return out;
    }
    if (keep > 0 && parts[keep - 1] == "..") break;
  }
  return lexical_form(path);
}

bool has_prefix_components(std::string_view whole, std::string_view prefix) {
  const std::vector<std::string> w = components(whole);
  const std::vector<std::string> p = components(prefix);
  if (p.size() > w.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (w[i] != p[i]) return false;
  }
  return true;
}

// The first key folder on the way to `resolved` (the root itself included),
// written up to that folder; nothing when the way passes none.
std::optional<std::string> key_folder_on_the_way(const std::string& resolved) {
  const std::vector<std::string> parts = components(resolved);
  std::string way = is_absolute(resolved) ? "" : ".";
  std::string previous;
  for (const std::string& part : parts) {
    way += "/" + part;
    std::string lower = text::ascii_lower(part);
    if (is_key_folder(previous, lower)) return is_absolute(resolved) ? way : way.substr(2);
    // The container tool's folder of logins, not a project's folder of
    // container files: the one holding the registries' login file.
    struct stat st {};
    if (lower == kDockerFolder && ::stat((way + "/" + std::string(kDockerLogin)).c_str(), &st) == 0) {
      return is_absolute(resolved) ? way : way.substr(2);
    }
    previous = std::move(lower);
  }
  return std::nullopt;
}

// "protected-overlap: <root> vs <entry>", the root as given.
Error overlap_error(const fs::path& root, const std::string& entry) {
  return Error(RulesErrc::ProtectedOverlap,
               "protected-overlap: " + text::to_utf8_lossy(root.native()) + " vs " + entry);
}

// The path the kernel holds for the open folder `fd`; nothing, with errno
// set, when it cannot be read.
std::optional<std::string> held_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(512);
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

// The comparison form of a path already resolved (no link in it): as
// comparison_form, without looking any name up.
std::string form_as_resolved(const std::string& resolved) {
  std::string text = text::to_utf8_lossy(resolved);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  text = vesk::text::to_lower_full(text);
  while (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

// The first protected entry (in list order) or key folder that the root,
// named by `root`, overlaps: links on the way resolved, unless `resolved`
// says the name is one already (the kernel's name of a folder held).
std::optional<std::string> overlapping_entry(const fs::path& root, const std::vector<std::string>& entries,
                                             bool resolved) {
  const std::string root_text = resolved ? root.native() : resolved_form(root.native());
  const std::string root_form = form_as_resolved(root_text);
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    if (overlaps(root_form, comparison_form(entry))) return entry;
  }
  // A workspace in a key folder would send its keys to the server with the
  // first push, and let a delivery add a key that logs in.
  if (std::optional<std::string> folder = key_folder_on_the_way(root_text)) {
    return text::to_utf8_lossy(*folder);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<FolderIdentity>> identity_chain_of(int fd) {
  std::vector<FolderIdentity> chain = platform::fs::identity_chain(fd);
  if (chain.empty()) return Error(RulesErrc::ProtectedOverlap, std::strerror(errno));
  return chain;
}

std::optional<Nesting> nesting_by_identity(int fd, const std::vector<FolderIdentity>& chain, int other_fd,
                                           const std::vector<FolderIdentity>& other) {
  return platform::fs::nesting_of(fd, chain, other_fd, other);
}

Result<std::optional<IdentityOverlap>> overlap_by_identity(int fd, std::span<const std::string> entries) {
  const std::vector<FolderIdentity> chain = platform::fs::identity_chain(fd);
  if (chain.empty()) return Error(RulesErrc::ProtectedOverlap, std::strerror(errno));
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    const platform::fd::UniqueFd entry_fd(::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!entry_fd) {
      // Nothing there to be: a check by name judges it. Anything else is a
      // place that cannot be looked at, and refuses.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Error(RulesErrc::ProtectedOverlap, entry + ": " + std::strerror(errno));
    }
    const std::vector<FolderIdentity> entry_chain = platform::fs::identity_chain(entry_fd.get());
    if (entry_chain.empty()) return Error(RulesErrc::ProtectedOverlap, entry + ": " + std::strerror(errno));
    const std::optional<Nesting> nesting = platform::fs::nesting_of(fd, chain, entry_fd.get(), entry_chain);
    // As by name, the file system's root as an entry holds only itself.
    if (nesting && (*nesting != Nesting::Inside || entry_chain.size() > 1)) {
      return std::optional<IdentityOverlap>({entry, *nesting});
    }
  }
  return std::optional<IdentityOverlap>();
}

Result<void> can_follow_mount_sources(int folder_fd) {
  if (!platform::fs::can_follow_mount_sources(folder_fd)) return Error(RulesErrc::MountSourcesHidden, std::strerror(errno));
  return ok();
}

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> protected_list(const ProtectedSources& sources) {
  std::vector<std::string> out;
  if (sources.protected_dirs) {
    for (std::string& entry : split_path_list(*sources.protected_dirs)) {
      if (is_absolute(entry)) {
        out.push_back(text::to_utf8_lossy(entry));
      }
    }
  }
  if (sources.program && sources.program->has_parent_path() && sources.program->parent_path() != *sources.program) {
    out.push_back(text::to_utf8_lossy(sources.program->parent_path().native()));
  }
  return out;
}

std::string comparison_form(const fs::path& path) { return form_as_resolved(resolved_form(path.native())); }

bool overlaps(std::string_view root_form, std::string_view entry_form) {
  if (root_form == entry_form) return true;
  // The root inside the entry; an entry "/" is never a prefix this way, so
  // it overlaps only the root "/" itself.
  if (root_form.size() > entry_form.size() && root_form.starts_with(entry_form) &&
      root_form[entry_form.size()] == '/') {
    return true;
  }
  // The entry inside the root, by components: the root "/" holds everything.
  return has_prefix_components(entry_form, root_form);
}

namespace {

// The agent's own places' refusal, as this component's.
Result<void> own_places_error(Result<void> checked) {
  if (checked.ok()) return checked;
  return Error(RulesErrc::ProtectedOverlap, checked.error().message());
}

}  // namespace

Result<void> check_protected_roots(const fs::path& root, const ProtectedSources& sources) {
  if (std::optional<std::string> entry = overlapping_entry(root, protected_list(sources), false)) {
    return overlap_error(root, *entry);
  }
  return ok();
}

Result<void> check_protected_root_fd(int root_fd, const fs::path& root, const ProtectedSources& sources) {
  // The kernel's own name for the folder held; without it the key-folder
  // rule cannot be judged, and the folder is refused.
  const std::optional<std::string> held = held_path(root_fd);
  if (!held) return overlap_error(root, "(" + std::string(std::strerror(errno)) + ")");
  const std::vector<std::string> entries = protected_list(sources);
  // The held folder's name is the kernel's, with no link in it: it is
  // compared as it is, never resolved again by name.
  if (std::optional<std::string> entry = overlapping_entry(*held, entries, true)) return overlap_error(root, *entry);

  Result<std::optional<IdentityOverlap>> by_identity = overlap_by_identity(root_fd, entries);
  if (!by_identity) return overlap_error(root, "(" + by_identity.error().message() + ")");
  if (*by_identity) return overlap_error(root, (*by_identity)->entry);
  if (const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places()) {
    return own_places_error(own->check_within(root_fd, root));
  }
  return ok();
}

}  // namespace vesk::dev_light::rules
