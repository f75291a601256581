#include "client-core/secure-fs/protected_places.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client-core/secure-fs/secure_fs.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"

namespace vesk::secure_fs {
namespace {

std::filesystem::path final_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

// The names of an absolute path, lexically normalised.
std::vector<std::string> names_of(const std::filesystem::path& absolute) {
  std::vector<std::string> names;
  for (const std::filesystem::path& part : absolute.lexically_normal().relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

std::filesystem::path join(std::span<const std::string> names) {
  std::filesystem::path out = "/";
  for (const std::string& name : names) out /= name;
  return out;
}

enum class Lookup { Found, Missing, Unknown };

// The device and inode of what `path` leads to, links followed.
Lookup identity_of(const std::filesystem::path& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    out = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return Lookup::Found;
  }
  return errno == ENOENT || errno == ENOTDIR ? Lookup::Missing : Lookup::Unknown;
}

// A place as the file system knows it: the identity of its deepest part
// that exists (the place itself when it exists) and the names below that
// part, which do not exist yet.
struct Landing {
  FileIdentity anchor;
  std::vector<std::string> below;
};

std::optional<Landing> landing_of(const std::filesystem::path& place) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(place, ec);
  if (ec) return std::nullopt;
  const std::vector<std::string> names = names_of(absolute);
  for (std::size_t keep = names.size() + 1; keep-- > 0;) {
    Landing landing;
    const Lookup found = identity_of(join(std::span<const std::string>(names.data(), keep)), landing.anchor);
    if (found == Lookup::Unknown) return std::nullopt;
    if (found == Lookup::Found) {
      landing.below.assign(names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
      return landing;
    }
  }
  return std::nullopt;
}

bool starts_with(std::span<const std::string> names, std::span<const std::string> prefix) {
  return prefix.size() <= names.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

// By path text, for a place whose identity cannot be read: the target's
// path lies under the place's final path.
bool under_by_text(const std::string& candidate, const std::filesystem::path& guarded) {
  std::string place = final_form(guarded).string();
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  return is_under_root(candidate, place);
}

// Whether any place holds one step of `chain` (or is one).
bool chain_in_any(const std::vector<Landing>& chain, const std::string& candidate,
                  std::span<const std::filesystem::path> places) {
  for (const std::filesystem::path& guarded : places) {
    if (guarded.empty()) continue;
    const std::optional<Landing> place = landing_of(guarded);
    if (!place) {
      if (under_by_text(candidate, guarded)) return true;
      continue;
    }
    for (const Landing& step : chain) {
      if (step.anchor == place->anchor && starts_with(step.below, place->below)) return true;
    }
  }
  return false;
}

Lookup identity_of_fd(int fd, FileIdentity& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Lookup::Unknown;
  out = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return Lookup::Found;
}

}  // namespace

bool lands_in_any_at(int folder, const std::filesystem::path& folder_path, std::span<const std::string> rest,
                     std::span<const std::filesystem::path> places) {
  if (std::all_of(places.begin(), places.end(), [](const std::filesystem::path& p) { return p.empty(); })) {
    return false;
  }
  const std::vector<std::string> above = names_of(folder_path);
  std::vector<std::string> names = above;
  names.insert(names.end(), rest.begin(), rest.end());

  std::vector<Landing> chain;
  // The held folder and every folder above it, by its "..": the names below
  // each are those the walk resolved.
  platform::fd::UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current) return true;
  for (std::size_t depth = above.size() + 1; depth-- > 0;) {
    Landing step;
    if (identity_of_fd(current.get(), step.anchor) != Lookup::Found) return true;
    step.below.assign(names.begin() + static_cast<std::ptrdiff_t>(depth), names.end());
    chain.push_back(std::move(step));
    if (depth == 0) break;
    platform::fd::UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return true;
    current = std::move(up);
  }
  // The folders and the target below it, opened from the descriptor.
  for (std::size_t depth = 1; depth <= rest.size(); ++depth) {
    Result<platform::fd::UniqueFd> opened = platform::fs::open_beneath(folder, rest.first(depth), O_PATH);
    if (!opened.ok()) {
      const int err = platform::fs::beneath_errno(opened.error());
      if (err == ENOENT || err == ENOTDIR || opened.error().is(platform::fs::BeneathErrc::Link)) break;
      return true;  // where it lands cannot be told: refuse
    }
    Landing step;
    if (identity_of_fd(opened->get(), step.anchor) != Lookup::Found) return true;
    step.below.assign(rest.begin() + static_cast<std::ptrdiff_t>(depth), rest.end());
    chain.push_back(std::move(step));
  }
  return chain_in_any(chain, join(names).string(), places);
}

bool lands_in_any(const std::filesystem::path& target, std::span<const std::filesystem::path> places) {
  if (std::all_of(places.begin(), places.end(), [](const std::filesystem::path& p) { return p.empty(); })) {
    return false;
  }
  const std::vector<std::string> names = names_of(target);

  // Each part of the target's chain that exists, with the names below it.
  std::vector<Landing> chain;
  for (std::size_t depth = 0; depth <= names.size(); ++depth) {
    Landing step;
    const Lookup found = identity_of(join(std::span<const std::string>(names.data(), depth)), step.anchor);
    if (found == Lookup::Unknown) return true;  // where it lands cannot be told: refuse
    if (found == Lookup::Missing) break;
    step.below.assign(names.begin() + static_cast<std::ptrdiff_t>(depth), names.end());
    chain.push_back(std::move(step));
  }

  return chain_in_any(chain, join(names).string(), places);
}

}  // namespace vesk::secure_fs
