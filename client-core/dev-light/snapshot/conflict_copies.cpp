#include "client-core/dev-light/snapshot/conflict_copies.h"

#include <algorithm>

#include "base/text/unicode_case.h"
#include "base/text/utf8.h"

namespace vesk::dev_light::snapshot {
namespace {

constexpr std::size_t kShownCopies = 10;

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool parenthesised(std::string_view name, std::string_view needle) {
  std::size_t from = 0;
  while (true) {
    const std::size_t open = name.find('(', from);
    if (open == std::string_view::npos) return false;
    const std::size_t close = name.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    if (name.substr(open + 1, close - open - 1).find(needle) != std::string_view::npos) return true;
    from = close + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight digits, "-", six digits: a date and time of day.
bool starts_with_stamp(std::string_view text) {
  if (text.size() < 15) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    const bool ok = i == 8 ? text[i] == '-' : is_digit(text[i]);
    if (!ok) return false;
  }
  return true;
}

bool stamped(std::string_view name, std::string_view marker) {
  for (std::size_t at = name.find(marker); at != std::string_view::npos; at = name.find(marker, at + 1)) {
    if (starts_with_stamp(name.substr(at + marker.size()))) return true;
  }
  return false;
}

}  // namespace

bool is_conflict_copy(std::string_view path) {
  const std::string name = text::to_lower_full(last_component(path));
  return parenthesised(name, "conflicted copy") || parenthesised(name, "copia in conflitto") ||
         stamped(name, ".sync-conflict-") || stamped(name, "_conflict-");
}

namespace {

// The characters of the paths shown at most: with the refusal's own text,
// well within what the health file shows of a push status whole (4096).
constexpr std::size_t kShownPathsChars = 3000;

}  // namespace

std::vector<std::string> reject_conflict_copies(std::span<const std::string> paths) {
  std::vector<std::string> out;
  // A plain loop: clang's fuzz build cannot compile the standard library's
  // filter view.
  for (const std::string& p : paths) {
    if (is_conflict_copy(p)) out.push_back(p);
  }
  return out;
}

std::string conflict_copy_refusal(std::span<const std::string> copies) {
  // Each path is shown whole: its end says which copy it is. The paths
  // shown together stay within what the health file shows of a status
  // whole, the copies past that counted with the rest; a first path longer
  // than all of that alone loses its middle, never its end.
  std::string shown;
  std::size_t shown_count = 0;
  std::size_t shown_chars = 0;
  for (; shown_count < std::min(copies.size(), kShownCopies); ++shown_count) {
    std::string path = text::to_utf8_lossy(copies[shown_count]);
    const std::size_t chars = text::char_count(path);
    if (shown_count > 0 && shown_chars + chars > kShownPathsChars) break;
    if (chars > kShownPathsChars) path = text::cut_shown_middle(path, kShownPathsChars);
    if (shown_count != 0) shown += ", ";
    shown += path;
    shown_chars += std::min(chars, kShownPathsChars);
  }
  const std::size_t more = copies.size() - shown_count;
  const std::string suffix = more > 0 ? " \xE2\x80\xA6 e altri " + std::to_string(more) : std::string();
  const std::string gap(18, ' ');
  return std::to_string(copies.size()) +
         " file sono copie di conflitto di un sincronizzatore (Dropbox/OneDrive/Syncthing)," + gap +
         "non modifiche del developer: " + shown + suffix + ". Risolvi il conflitto sul disco e salva di nuovo." +
         gap + "Una cartella di lavoro dev-light dentro una cartella sincronizzata da terzi non e'" + gap +
         "supportata: il contenuto e' indirizzato per hash, e un secondo ramo materializzato" + gap +
         "da fuori non e' distinguibile da una modifica se non per il nome.";
}

}  // namespace vesk::dev_light::snapshot
