#include "client-core/inspection-policy/policy_lists.h"

#include "base/log/log.h"
#include "platform/env/env.h"

namespace vesk::inspect {
namespace {

constexpr std::string_view kTarget = "client_core::inspect";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `i` (valid UTF-8 assumed for the
// lengths; any malformed byte counts as a one-byte non-space character).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (b0 < 0x80) { len = 1; return b0; }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) { len = 2; return ((b0 & 0x1F) << 6) | cont(1); }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFD;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_before(text, end);
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece =
        trim_unicode_space(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - pos));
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
        log::warn(kTarget,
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
    const std::string_view t = trim_unicode_space(pattern);
    if (t.empty() || t.size() > 5) continue;
    bool letters = true;
    for (char c : t) letters = letters && is_ascii_letter(c);
    if (letters) out.push_back(pattern);
  }
  return out;
}

}  // namespace vesk::inspect
