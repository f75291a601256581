#include "host-agent/devlight-workspace/workspace_rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "json/core/value.h"

namespace vesk::dev_light_workspace_deliver {
namespace {

namespace fs = std::filesystem;

Error fail(WorkspaceErrc code, std::string text) { return Error(code, std::move(text)); }

// The `workspaceRoot` of a moduleConfig: an object with exactly one such
// string member (other members ignored), or an array of exactly one string.
std::optional<std::string> configured_root(const json::Value& config) {
  if (const json::Object* object = config.if_object()) {
    const json::Value* found = nullptr;
    for (const json::Member& m : *object) {
      if (m.name != "workspaceRoot") continue;
      if (found != nullptr) return std::nullopt;  // repeated
      found = &m.value;
    }
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->as_string();
  }
  if (const json::Array* array = config.if_array()) {
    if (array->size() != 1 || !(*array)[0].is_string()) return std::nullopt;
    return (*array)[0].as_string();
  }
  return std::nullopt;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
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

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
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

bool is_credential_file(const std::string& name) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  for (std::string_view exact : {".npmrc", ".netrc", ".pgpass", ".git-credentials", "id_rsa", "id_dsa", "id_ecdsa",
                                 "id_ed25519"}) {
    if (name == exact) return true;
  }
  for (std::string_view ending : {".pem", ".key", ".pfx", ".p12", ".asc", ".gpg", ".keystore", ".jks"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> workspace_root_in(const std::vector<records::DesiredModule>& modules, std::string_view project_id,
                                   const std::optional<std::string>& home) {
  const records::DesiredModule* match = nullptr;
  for (const records::DesiredModule& m : modules) {
    if (m.module_id != kWatchModuleId || m.project_id != project_id) continue;
    // A second assignment, even an identical one, leaves the root unknown.
    if (match != nullptr) return fail(WorkspaceErrc::Ambiguous, "ambiguous dev-light-watch module assignments");
    match = &m;
  }
  if (match == nullptr) {
    return fail(WorkspaceErrc::AssignmentMissing, "authorized dev-light-watch module assignment missing");
  }
  const std::optional<std::string> configured = configured_root(match->module_config);
  if (!configured) return fail(WorkspaceErrc::Malformed, "malformed dev-light-watch moduleConfig");
  const std::string_view text = text::trim_unicode_white_space(*configured);
  if (text.empty()) return fail(WorkspaceErrc::Empty, "workspaceRoot is empty");
  if (text.find('\0') != std::string_view::npos) return fail(WorkspaceErrc::Nul, "workspaceRoot contains NUL");

  const auto home_dir = [&]() -> Result<fs::path> {
    if (!home || home->empty()) return fail(WorkspaceErrc::NoHome, "home dir unavailable");
    return fs::path(*home);
  };
  fs::path expanded;
  if (text == "~") {
    VESK_ASSIGN_OR_RETURN(expanded, home_dir());
  } else if (text.starts_with("~/")) {
    VESK_ASSIGN_OR_RETURN(fs::path base, home_dir());
    expanded = base / fs::path(std::string(text.substr(2)));
  } else if (is_absolute(text)) {
    expanded = fs::path(std::string(text));
  } else {
    VESK_ASSIGN_OR_RETURN(fs::path base, home_dir());
    expanded = base / fs::path(std::string(text));
  }
  if (!is_absolute(expanded.native())) {
    return fail(WorkspaceErrc::NotAbsolute, "resolved workspaceRoot is not absolute");
  }
  return expanded;
}

boost::asio::awaitable<Result<fs::path>> resolve_workspace_root(const session::SharedDevicePolicyState& live,
                                                                 std::string project_id,
                                                                 std::optional<std::string> home) {
  // Runs under the read lock, which the cell releases on every way out.
  auto resolve = [&](const session::DevicePolicyState& state) {
    return workspace_root_in(state.admitted_modules, project_id, home);
  };
  co_return co_await live.read(resolve);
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

std::string comparison_form(const fs::path& path) {
  std::string text = text::to_utf8_lossy(resolved_form(path.native()));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  text = unicode_lower(text);
  while (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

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

Result<void> check_protected_roots(const fs::path& root, const ProtectedSources& sources) {
  const std::string root_form = comparison_form(root);
  for (const std::string& entry : protected_list(sources)) {
    if (entry.empty()) continue;
    if (overlaps(root_form, comparison_form(entry))) {
      return fail(WorkspaceErrc::ProtectedOverlap,
                  "protected-overlap: " + text::to_utf8_lossy(root.native()) + " vs " + entry);
    }
  }
  return ok();
}

std::optional<std::string> is_secret_path(std::string_view relative_path) {
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view segment = relative_path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    const std::string lower = text::ascii_lower(segment);
    for (std::string_view marker : {"token", "secret", "credential", "password"}) {
      if (lower.find(marker) != std::string::npos) {
        return "segment `" + std::string(segment) + "` matches a secret marker";
      }
    }
    if (is_credential_file(lower)) return "segment `" + std::string(segment) + "` is a credential file";
  }
  return std::nullopt;
}

}  // namespace vesk::dev_light_workspace_deliver
