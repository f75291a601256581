#include "client-core/fs-provenance/provenance.h"

#include "base/log/log.h"
#include "json/core/record.h"
#include "platform/fs/fs.h"

namespace vesk::fs_provenance {

// Wire form of a record: the state and its mutation id are two keys, and
// the mutation id is only read where the state needs one.
struct RawRecord {
  EntryType entry_type = EntryType::File;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::string display_relative_path;
  std::string created_by_command_id;
  std::string last_mutation_command_id;
  StateKind state = StateKind::Pending;
  json::Value mutation_id;  // null when absent
};

struct JournalFile {
  std::uint32_t version = 0;  // absent reads as 0, which is refused
  std::map<std::string, ProvenanceRecord> records;
  std::optional<JournalScope> scope;  // absent in files written before it was kept
};

inline auto json_describe(json::Of<EntryType>) {
  return json::enumeration<EntryType>("EntryType", {{"file", EntryType::File}, {"directory", EntryType::Directory}});
}

inline auto json_describe(json::Of<StateKind>) {
  return json::enumeration<StateKind>(
      "ProvenanceState",
      {{"pending", StateKind::Pending}, {"active", StateKind::Active}, {"tombstone", StateKind::Tombstone}});
}

inline auto json_describe(json::Of<RawRecord>) {
  using R = RawRecord;
  return json::record<R>("ProvenanceRecord", json::required("entry_type", &R::entry_type),
                         json::optional("sha256", &R::sha256), json::optional("size_bytes", &R::size_bytes),
                         json::required("display_relative_path", &R::display_relative_path),
                         json::required("created_by_command_id", &R::created_by_command_id),
                         json::required("last_mutation_command_id", &R::last_mutation_command_id),
                         json::required("state", &R::state),
                         json::optional("mutation_id", &R::mutation_id).omit_empty());
}

inline auto json_describe(json::Of<JournalScope>) {
  using S = JournalScope;
  return json::record<S>("JournalScope", json::required("project", &S::project),
                         json::required("lease_ref", &S::lease_ref), json::required("root", &S::root),
                         json::required("generation", &S::generation));
}

Result<void> json_read(const json::Input& in, ProvenanceRecord& out);
void json_write(json::Writer& w, const ProvenanceRecord& record);

inline auto json_describe(json::Of<JournalFile>) {
  using F = JournalFile;
  return json::record<F>("JournalFile", json::optional("version", &F::version),
                         json::optional("records", &F::records), json::optional("scope", &F::scope));
}

Result<void> json_read(const json::Input& in, ProvenanceRecord& out) {
  RawRecord raw;
  VESK_TRY(json::read(in, raw));
  out.entry_type = raw.entry_type;
  out.sha256 = std::move(raw.sha256);
  out.size_bytes = raw.size_bytes;
  out.display_relative_path = std::move(raw.display_relative_path);
  out.created_by_command_id = std::move(raw.created_by_command_id);
  out.last_mutation_command_id = std::move(raw.last_mutation_command_id);
  out.state.kind = raw.state;
  out.state.mutation_id.clear();
  if (raw.state != StateKind::Active) {
    if (raw.mutation_id.is_null()) return in.missing_field("mutation_id");
    const std::string* id = raw.mutation_id.if_string();
    if (id == nullptr) return in.error(json::JsonErrc::InvalidType, json::invalid_type_text(raw.mutation_id, "a string"));
    out.state.mutation_id = *id;
  }
  return ok();
}

void json_write(json::Writer& w, const ProvenanceRecord& record) {
  RawRecord raw;
  raw.entry_type = record.entry_type;
  raw.sha256 = record.sha256;
  raw.size_bytes = record.size_bytes;
  raw.display_relative_path = record.display_relative_path;
  raw.created_by_command_id = record.created_by_command_id;
  raw.last_mutation_command_id = record.last_mutation_command_id;
  raw.state = record.state.kind;
  if (record.state.kind != StateKind::Active) raw.mutation_id = record.state.mutation_id;
  json::write(w, raw);
}

namespace {

Error io_error(std::string text) { return Error(ProvenanceErrc::Io, "provenance-io: " + std::move(text)); }

Error corrupt(const std::filesystem::path& path, std::string_view reason) {
  return Error(ProvenanceErrc::Corrupt, "provenance-corrupt: " + path.string() + ": " + std::string(reason));
}

bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

const std::string& fmt_provenance_error(const Error& error) { return error.message(); }

std::string sanitize_name_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character already gave one '_'
    out += is_name_byte(c) ? ch : '_';
  }
  return out;
}

std::string journal_name(const JournalScope& scope) {
  return "provenance-" + sanitize_name_part(scope.project) + "__" + sanitize_name_part(scope.lease_ref) + "__" +
         sanitize_name_part(scope.root) + "__" + sanitize_name_part(scope.generation) + ".json";
}

std::filesystem::path journal_file_name(const std::filesystem::path& folder, const JournalScope& scope) {
  return folder / journal_name(scope);
}

std::string normalize_key(std::string_view relative_path) {
  std::string key(relative_path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

namespace {

constexpr std::string_view kLogTarget = "client_core::fs_provenance";

// Says so while a journal can still be read and written, long before it
// reaches its limit.
void warn_if_near_limit(const std::filesystem::path& path, std::uint64_t bytes) {
  if (bytes < kJournalWarnBytes) return;
  log::warn(kLogTarget, "provenance journal nearing its size limit",
            {{"path", path.string()}, {"bytes", bytes}, {"limit", kMaxJournalBytes}});
}

// A journal of tens of megabytes is read one record at a time, each record's
// tree dropped once it is read, so the records are never held twice.
Result<JournalFile> read_journal_file(std::string_view text) {
  return json::read_text_by_entries(text, &JournalFile::records);
}

}  // namespace

Result<ProvenanceJournal> load_journal(const platform::fs::HeldFolder& folder, const JournalScope& scope) {
  const std::string name = journal_name(scope);
  const std::filesystem::path path = folder.path_of(name);
  ProvenanceJournal journal;
  journal.scope = scope;

  Result<std::string> text = folder.read(name, kMaxJournalBytes);
  if (!text.ok()) {
    if (text.error().is(platform::fs::FsErrc::NotFound)) return journal;
    return io_error("read " + path.string() + ": " + text.error().message());
  }
  warn_if_near_limit(path, text->size());
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);

  Result<JournalFile> file = read_journal_file(body);
  if (!file.ok()) return corrupt(path, file.error().message());
  if (file->version != 1) {
    return corrupt(path, "versione " + std::to_string(file->version) + " non riconosciuta (attesa 1)");
  }
  if (file->scope && *file->scope != scope) {
    return corrupt(path, "journal of another scope (project, lease reference, root or generation)");
  }
  journal.records = std::move(file->records);
  return journal;
}

std::string journal_text(const ProvenanceJournal& journal) {
  JournalFile file;
  file.version = 1;
  file.records = journal.records;
  file.scope = journal.scope;
  return json::to_pretty(file);
}

Result<void> store_journal(const platform::fs::HeldFolder& folder, const ProvenanceJournal& journal) {
  const std::string text = journal_text(journal);
  const std::string name = journal_name(journal.scope);
  const std::filesystem::path path = folder.path_of(name);
  // A journal too large to be read back would refuse every later command of
  // its scope: it is not stored, and the one on disk stays readable.
  if (text.size() > kMaxJournalBytes) {
    return io_error("write tmp: journal of " + std::to_string(text.size()) + " bytes is larger than " +
                    std::to_string(kMaxJournalBytes) + " bytes");
  }
  warn_if_near_limit(path, text.size());
  // Private and durable, as every state file of the agent's; a folder
  // flush that fails after the rename leaves the new journal in place.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = true;
  options.mode = 0600;
  Result<void> written = folder.replace(name, text, options, true);
  if (written.ok()) return ok();
  const Error& e = written.error();
  using platform::fs::FsErrc;
  if (e.is(FsErrc::SyncFolder)) return ok();
  if (e.is(FsErrc::CreateFolder) || e.is(FsErrc::OpenFolder) || e.is(FsErrc::NotFound)) {
    return io_error("mkdir " + folder.path().string() + ": " + e.message());
  }
  if (e.is(FsErrc::Rename)) return io_error("rename: " + e.message());
  if (e.is(FsErrc::Write)) return io_error("write tmp: " + e.message());
  return io_error("open tmp: " + e.message());
}

const ProvenanceRecord* get_record(const ProvenanceJournal& journal, std::string_view relative_path) {
  auto it = journal.records.find(normalize_key(relative_path));
  return it == journal.records.end() ? nullptr : &it->second;
}

std::string insert_record(ProvenanceJournal& journal, std::string_view relative_path, EntryType entry_type,
                          std::string_view mutation_id, std::string_view command_id) {
  std::string key = normalize_key(relative_path);
  ProvenanceRecord record;
  record.entry_type = entry_type;
  record.display_relative_path = std::string(relative_path);
  auto existing = journal.records.find(key);
  record.created_by_command_id =
      existing != journal.records.end() ? existing->second.created_by_command_id : std::string(command_id);
  record.last_mutation_command_id = std::string(command_id);
  record.state = {StateKind::Pending, std::string(mutation_id)};
  journal.records.insert_or_assign(key, std::move(record));
  return key;
}

void update_record(ProvenanceJournal& journal, std::string_view relative_path, std::optional<std::string> sha256,
                   std::optional<std::uint64_t> size_bytes) {
  auto it = journal.records.find(normalize_key(relative_path));
  if (it == journal.records.end()) return;
  it->second.sha256 = std::move(sha256);
  it->second.size_bytes = size_bytes;
  it->second.state = {StateKind::Active, {}};
}

void update_removed(ProvenanceJournal& journal, std::string_view relative_path, std::string_view mutation_id) {
  auto it = journal.records.find(normalize_key(relative_path));
  if (it == journal.records.end()) return;
  it->second.sha256.reset();
  it->second.size_bytes.reset();
  it->second.state = {StateKind::Tombstone, std::string(mutation_id)};
}

Result<ProvenanceRecord> read_provenance_record(const json::Value& value) {
  return json::read_value<ProvenanceRecord>(value);
}

}  // namespace vesk::fs_provenance
