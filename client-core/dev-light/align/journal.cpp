#include "client-core/dev-light/align/journal.h"

#include "base/text/utf8.h"
#include "platform/fs/fs.h"

namespace vesk::dev_light::align {

Result<std::string> write_align_journal(const AlignJournal& journal) {
  // Every member is a text, a bool, an integer or a list of texts, so the
  // typed writer cannot fail here; the Result keeps the apply step's
  // serialisation failure path in one place should the record grow.
  return json::to_pretty(journal);
}

std::optional<AlignJournal> parse_align_journal(std::string_view bytes) {
  Result<AlignJournal> journal = json::read_text<AlignJournal>(text::strip_utf8_bom(bytes));
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

std::optional<AlignJournal> read_align_journal_at(int root_fd) {
  Result<std::string> bytes = platform::fs::read_file_at(root_fd, std::string(kJournalFileName));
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
