#include "client-core/dev-light/align/journal.h"

#include "base/text/utf8.h"
#include "json/core/writer.h"
#include "platform/fs/fs.h"
#include "client-core/later-release/later_release.h"

namespace vesk::dev_light::align {

namespace {

// What one conflict path adds to the pretty text: its escaped form, the
// indent of a list element and the comma and line end between elements.
constexpr std::size_t kListElementBytes = 6;

std::size_t element_bytes(std::string_view path) {
  std::string escaped;
  json::write_string(path, escaped);
  return escaped.size() + kListElementBytes;
}

Error too_large(std::size_t size) {
  return Error::plain("journal of " + std::to_string(size) + " bytes is larger than the " +
                      std::to_string(kMaxAlignJournalBytes) + " its reader takes");
}

}  // namespace

Result<std::string> write_align_journal(const AlignJournal& journal) {
  std::string text = json::to_pretty(journal);
  if (text.size() <= kMaxAlignJournalBytes) return text;
  // The conflict paths that fit beside the rest, in the plan's order.
  AlignJournal cut = journal;
  cut.conflict_paths.clear();
  const std::size_t rest = json::to_pretty(cut).size();
  if (rest > kMaxAlignJournalBytes) return too_large(rest);
  std::size_t room = kMaxAlignJournalBytes - rest;
  for (const std::string& path : journal.conflict_paths) {
    const std::size_t bytes = element_bytes(path);
    if (bytes > room) break;
    room -= bytes;
    cut.conflict_paths.push_back(path);
  }
  // The writer refuses what its reader would not take: the cut makes it
  // fit, it does not guard it.
  return json::to_pretty(cut);
}

std::optional<AlignJournal> parse_align_journal(std::string_view bytes) {
  Result<AlignJournal> journal = later_release::read_store(
      kJournalFileName, [&] { return json::read_text<AlignJournal>(text::strip_utf8_bom(bytes)); });
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

std::optional<AlignJournal> read_align_journal_at(int root_fd) {
  Result<std::string> bytes = platform::fs::read_file_at(root_fd, std::string(kJournalFileName), kMaxAlignJournalBytes);
  if (!bytes) return std::nullopt;
  return parse_align_journal(*bytes);
}

namespace {

std::optional<AlignJournal> of_version_one(std::optional<AlignJournal> journal, std::string_view alignment_id) {
  if (!journal || journal->version != 1 || journal->alignment_id != alignment_id) return std::nullopt;
  return journal;
}

}  // namespace

std::optional<AlignJournal> find_journal_by_alignment_id_at(int root_fd, std::string_view alignment_id) {
  return of_version_one(read_align_journal_at(root_fd), alignment_id);
}

}  // namespace vesk::dev_light::align
