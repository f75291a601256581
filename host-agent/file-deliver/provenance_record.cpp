/*
 * Writes a delivered file into the provenance journal as one load, change and store sequence,
 * where the first error ends it.
 */
#include "host-agent/file-deliver/provenance_record.h"

#include <string>
#include <utility>

namespace vesk::file_deliver {

Result<void> record_delivery(const platform::fs::HeldFolder& provenance_dir, const fs_provenance::JournalScope& scope,
                             std::string_view relative_path, std::string_view sha256_lower, std::uint64_t size_bytes,
                             std::string_view delivery_id, std::string_view command_id) {
  VESK_ASSIGN_OR_RETURN(fs_provenance::ProvenanceJournal journal, fs_provenance::load_journal_entry(provenance_dir, scope, relative_path));
  // Insert comes before update, which fills in the digest and size of the record just made. Both
  // change only the loaded journal; nothing is kept until the store succeeds.
  fs_provenance::insert_record(journal, relative_path, fs_provenance::EntryType::File, delivery_id, command_id);
  fs_provenance::update_record(journal, relative_path, std::string(sha256_lower), size_bytes);
  return fs_provenance::store_journal(provenance_dir, journal);
}

}  // namespace vesk::file_deliver
