/*
 * Turns list texts into entries: cuts one text at its commas, replaces %NAME% in folder entries
 * through a lookup the caller passes in, and picks out deny patterns short enough to hit ordinary
 * words. Nothing is kept between calls. Expanding a whole list runs the single-entry expansion on
 * each item and leaves out those it refuses, so the result can be shorter than the input, or
 * empty.
 */
#include "client-core/inspection-policy/policy_lists.h"

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/inspection-policy/log_target.h"
#include "platform/env/env.h"

namespace vesk::inspection_policy {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  // A name holding "=" or NUL names no variable; getenv would match a prefix.
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return platform::env::get_unicode(name);
}

std::vector<std::string> split_list_text(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The last piece is handled before the loop ends, so a text without commas still yields itself.
  // After a final comma pos equals the text's size, which substr accepts: "a," gives "a" and then
  // an empty piece that is dropped.
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - pos;
    const std::string_view piece = text::trim_unicode_white_space(text.substr(pos, length));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::optional<std::string> expand_allowed_path(std::string_view entry, const EnvLookup& env) {
  if (entry.find('%') == std::string_view::npos) return std::string(entry);
  std::string out;
  out.reserve(entry.size());
  std::size_t pos = 0;
  // Percent signs pair up from left to right. With HOME set to /home/u, "%HOME%/x" has open 0 and
  // close 5, and the rest from 6 is copied, giving "/home/u/x". In "50%/%HOME%" the first pair
  // encloses "/", so that is the name looked up; a literal percent before a reference has to be
  // doubled.
  while (true) {
    const std::size_t open = entry.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(entry.substr(pos));
      return out;
    }
    const std::size_t close = entry.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(entry.substr(pos));
      return out;
    }
    out.append(entry.substr(pos, open - pos));
    const std::string name(entry.substr(open + 1, close - open - 1));
    if (name.empty()) {
      out.push_back('%');
    } else {
      std::optional<std::string> value = env(name);
      if (!value) {
        log::warn(kLogTarget,
                  "allowed_paths: variabile d'ambiente non definita — voce SCARTATA (espanderla a "
                  "vuoto allargherebbe l'allowlist)",
                  {{"voce", entry}});
        return std::nullopt;
      }
      out.append(*value);
    }
    pos = close + 1;
  }
}

std::vector<std::string> expand_allowed_paths(const std::vector<std::string>& entries,
                                              const EnvLookup& env) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    if (std::optional<std::string> expanded = expand_allowed_path(entry, env)) {
      out.push_back(std::move(*expanded));
    }
  }
  return out;
}

std::vector<std::string> generic_deny_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    const std::string_view t = text::trim_unicode_white_space(pattern);
    // The limit counts bytes after trimming. "git push" has 8 and is skipped; "rm -f" has 5 but
    // fails the letter test on its space.
    if (t.empty() || t.size() > 5) continue;
    bool letters = true;
    for (char c : t) letters = letters && is_ascii_letter(c);
    if (letters) out.push_back(pattern);
  }
  return out;
}

}  // namespace vesk::inspection_policy
