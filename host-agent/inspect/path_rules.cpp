/*
 * Judges paths purely as text and turns refusals of the secure file layer into command outcomes. A
 * root and a requested path both go through split_path, so best_allowed_root compares whole
 * components, not string prefixes; path_allowed strips a long-path prefix first and then asks the
 * same match. Matching treats ".." as an ordinary name: refusing it is the part of path_shape,
 * which hands the components to classify_component.
 */
#include "host-agent/inspect/path_rules.h"

#include <cstddef>
#include <utility>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "host-agent/inspect/codes.h"

namespace vesk::inspect {
namespace {

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq::handlers";

using secure_fs::PathRejection;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// The non-empty pieces of `text` between separators.
std::vector<std::string> components_of(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view piece : text::path_segments(text, "\\/")) {
    // Doubled, leading and trailing separators leave no trace: "/srv//logs/" gives {"srv",
    // "logs"}.
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Whether `entry` is a root of `path`; both already split.
bool is_root_of(const SplitPath& entry, const SplitPath& path) {
  // A drive on one side only can't match, so the root "\" does not cover "C:\x".
  if (path.drive.has_value() != entry.drive.has_value()) return false;
  const bool fold_case = path.drive.has_value();
  if (fold_case && !text::ascii_iequals(*entry.drive, *path.drive)) return false;
  // Also bounds the loop below, which indexes both lists by the root's length.
  if (entry.components.size() > path.components.size()) return false;
  for (std::size_t i = 0; i < entry.components.size(); ++i) {
    const bool same = fold_case ? text::ascii_iequals(entry.components[i], path.components[i])
                                : entry.components[i] == path.components[i];
    if (!same) return false;
  }
  return true;
}

}  // namespace

std::optional<PathRejection> path_shape(std::string_view path) {
  if (path.empty()) return PathRejection::Empty;
  // Must precede the network test, since both prefixes begin with two separators. "\\?" has three
  // characters and falls through to it, as does "//?/", because the prefixes are spelled with
  // backslashes.
  if (path.size() > 3 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\"))) {
    return PathRejection::SpecialNamespace;
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return PathRejection::NetworkRoot;
  std::string_view rest = path;
  if (has_drive_prefix(path)) {
    // The size test comes first so that "C:" is refused without reading a third character.
    if (path.size() == 2 || !is_separator(path[2])) return PathRejection::DriveRelative;
    // The drive is cut off so that its colon isn't judged as part of a component.
    rest = path.substr(2);
  } else if (!is_separator(path[0])) {
    return PathRejection::NotAbsolute;
  }
  for (const std::string& component : components_of(rest)) {
    if (auto rejection = secure_fs::classify_component(component)) return rejection;
  }
  return std::nullopt;
}

std::string_view path_class_code(PathRejection rejection) { return secure_fs::path_rejection_name(rejection); }

SplitPath split_path(std::string_view path) {
  SplitPath out;
  if (has_drive_prefix(path)) {
    out.drive = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  out.components = components_of(path);
  return out;
}

std::optional<RootMatch> best_allowed_root(std::span<const std::string> roots, std::string_view path) {
  const SplitPath wanted = split_path(path);
  const std::string* best = nullptr;
  // A root without components, such as "/", has depth 0 and would never beat this start value; the
  // null test on `best` is what lets it win.
  std::size_t best_depth = 0;
  for (const std::string& root : roots) {
    const SplitPath entry = split_path(root);
    if (!is_root_of(entry, wanted)) continue;
    // Deeper wins; on a tie the earlier entry stays.
    if (best == nullptr || entry.components.size() > best_depth) {
      best = &root;
      best_depth = entry.components.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  RootMatch match;
  match.root = *best;
  // best_depth can't exceed the path's own count, as is_root_of checked. "/srv/logs/a/b" under
  // "/srv/logs" skips 2 and leaves {"a", "b"}.
  match.rest.assign(wanted.components.begin() + static_cast<std::ptrdiff_t>(best_depth), wanted.components.end());
  return match;
}

bool path_allowed(std::span<const std::string> roots, std::string_view path) {
  if (!text::is_valid_utf8(path)) return false;
  std::string normalised;
  // Tested before the shorter prefix, which it also starts with; otherwise "UNC" would stay as a
  // component. "\\?\UNC\srv\sh\a" loses 8 characters and becomes "\\srv\sh\a".
  if (path.starts_with("\\\\?\\UNC\\")) {
    normalised = "\\\\" + std::string(path.substr(8));
  } else if (path.starts_with("\\\\?\\")) {
    normalised = std::string(path.substr(4));
  } else {
    normalised = std::string(path);
  }
  return best_allowed_root(roots, normalised).has_value();
}

std::string path_key(std::string_view path, bool lower_case) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // A path made of separators alone has become empty here, so its key is "".
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (lower_case) c = text::ascii_lower(c);
  }
  return key;
}

handlers::HandlerOutput secure_fs_refusal_code(const Error& error, const log::PeerLog& log) {
  using secure_fs::SecurePathErrc;
  std::string code;
  // Refusals end the command unless a branch below clears this.
  bool terminal = true;
  if (auto rejection = secure_fs::bad_segment_of(error)) {
    code = std::string(path_class_code(*rejection));
  } else if (error.is(SecurePathErrc::LinkInChain)) {
    code = "path-link-in-chain";
  } else if (error.is(SecurePathErrc::EscapesRoot)) {
    code = "path-escapes-root";
  } else if (error.is(SecurePathErrc::IsRoot)) {
    code = "path-is-root";
  } else if (error.is(SecurePathErrc::NotFound)) {
    code = "path-not-found";
    terminal = false;
  } else if (error.is(SecurePathErrc::NotRegularFile)) {
    code = "not-a-regular-file";
    terminal = false;
  } else if (error.is(SecurePathErrc::RootUnusable)) {
    code = "root-unusable";
    terminal = false;
  } else {
    // An I/O error, or anything the layer may add later: worth another try.
    code = "fs-io-error";
    terminal = false;
  }
  // The error's full text goes to the log here; the output built below carries the code alone.
  log.warn(kTarget, "secure-fs rifiuta", {{"errore", secure_fs::fmt_path_error(error)}, {"codice", code}});
  if (terminal) return coded<handlers::Denied>(code);
  return coded<handlers::Failed>(code);
}

}  // namespace vesk::inspect
