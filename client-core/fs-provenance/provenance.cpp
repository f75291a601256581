#include "client-core/fs-provenance/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "json/core/record.h"
#include "json/core/writer.h"
#include "platform/fd/write_all.h"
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

// The line shape: a header naming the shape and the scope, then one line
// per record put.
struct HeaderLine {
  std::string journal;
  JournalScope scope;
};

inline auto json_describe(json::Of<HeaderLine>) {
  return json::record<HeaderLine>("JournalHeader", json::required("journal", &HeaderLine::journal),
                                  json::required("scope", &HeaderLine::scope));
}

struct RecordLine {
  std::string key;
  ProvenanceRecord record;
};

inline auto json_describe(json::Of<RecordLine>) {
  return json::record<RecordLine>("JournalLine", json::required("key", &RecordLine::key),
                                  json::required("record", &RecordLine::record));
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

constexpr std::string_view kShape = "vesk.provenance/v2";

// A journal of the earlier shape (one pretty object), read one record at a
// time, each record's tree dropped once it is read, so the records are
// never held twice.
Result<JournalFile> read_journal_file(std::string_view text) {
  return json::read_text_by_entries(text, &JournalFile::records);
}

std::string header_line(const JournalScope& scope) {
  return json::to_text(HeaderLine{std::string(kShape), scope}) + "\n";
}

std::string record_line(const std::string& key, const ProvenanceRecord& record) {
  return json::to_text(RecordLine{key, record}) + "\n";
}

// Ids of a file of the earlier shape were kept whole.
void keep_ids_short(ProvenanceRecord& record) {
  record.created_by_command_id = kept_id(record.created_by_command_id);
  record.last_mutation_command_id = kept_id(record.last_mutation_command_id);
  if (!record.state.mutation_id.empty()) record.state.mutation_id = kept_id(record.state.mutation_id);
}

// The records of a file of the line shape, replayed line by line; a last
// line without its line end (an append a crash cut short) is dropped.
Result<void> replay_lines(const std::filesystem::path& path, std::string_view body, const JournalScope& scope,
                          ProvenanceJournal& journal) {
  std::size_t number = 0;
  bool torn = false;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    if (end == std::string_view::npos) {
      torn = true;
      break;
    }
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    ++number;
    if (line.size() > kMaxLineBytes) return corrupt(path, "line " + std::to_string(number) + " is too long");
    if (number == 1) {
      Result<HeaderLine> header = json::read_text<HeaderLine>(line);
      if (!header.ok()) return corrupt(path, "line 1: " + header.error().message());
      if (header->journal != kShape) return corrupt(path, "line 1: not a provenance journal of this shape");
      if (header->scope != scope) {
        return corrupt(path, "journal of another scope (project, lease reference, root or generation)");
      }
      continue;
    }
    Result<RecordLine> read = json::read_text<RecordLine>(line);
    if (!read.ok()) return corrupt(path, "line " + std::to_string(number) + ": " + read.error().message());
    journal.file.line_bytes[read->key] = line.size() + 1;
    journal.records.insert_or_assign(std::move(read->key), std::move(read->record));
  }
  if (number == 0) return corrupt(path, "no header line");
  for (const auto& [key, bytes] : journal.file.line_bytes) journal.file.live_bytes += bytes;
  journal.file.whole = torn;
  if (torn) log::warn(kLogTarget, "provenance journal: a last line cut short by a crash was dropped", {{"path", path.string()}});
  return ok();
}

// Where the file `name` of the open folder `dir` is, and its size; none
// when it cannot be looked at.
std::optional<struct stat> file_stat(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

void note_file(JournalFileState& file, const struct stat& st) {
  file.bytes = static_cast<std::uint64_t>(st.st_size);
  file.device = static_cast<std::uint64_t>(st.st_dev);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
}

Error too_long_line(std::uint64_t bytes) {
  return io_error("write: a record of " + std::to_string(bytes) + " bytes is longer than " +
                  std::to_string(kMaxLineBytes) + " bytes");
}

}  // namespace

std::string kept_id(std::string_view id) {
  if (id.size() <= kMaxKeptIdBytes) return std::string(id);
  return "sha256:" + sha256_hex(id);
}

bool same_id(std::string_view kept, std::string_view id) {
  return kept == kept_id(id);
}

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
  journal.file.bytes = text->size();
  std::string_view body = *text;
  if (body.starts_with(kHeaderPrefix)) {
    VESK_TRY(replay_lines(path, body, scope, journal));
    // The file read is the one the next store appends to.
    if (!journal.file.whole) {
      Result<platform::fd::UniqueFd> dir = folder.open(false);
      std::optional<struct stat> st = dir.ok() ? file_stat(dir->get(), name) : std::nullopt;
      if (st && static_cast<std::uint64_t>(st->st_size) == journal.file.bytes) {
        note_file(journal.file, *st);
      } else {
        journal.file.whole = true;
      }
    }
    return journal;
  }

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
  for (auto& [key, record] : journal.records) keep_ids_short(record);
  journal.file.whole = true;  // rewritten in the line shape at the next store
  return journal;
}

std::string journal_text(const ProvenanceJournal& journal) {
  std::string text = header_line(journal.scope);
  for (const auto& [key, record] : journal.records) text += record_line(key, record);
  return text;
}

namespace {

Error replace_failed(const platform::fs::HeldFolder& folder, const Error& e) {
  using platform::fs::FsErrc;
  if (e.is(FsErrc::CreateFolder) || e.is(FsErrc::OpenFolder) || e.is(FsErrc::NotFound)) {
    return io_error("mkdir " + folder.path().string() + ": " + e.message());
  }
  if (e.is(FsErrc::Rename)) return io_error("rename: " + e.message());
  if (e.is(FsErrc::Write) || e.is(FsErrc::PastReaderBound)) return io_error("write tmp: " + e.message());
  return io_error("open tmp: " + e.message());
}

// The journal written whole, in the line shape.
Result<void> store_whole(const platform::fs::HeldFolder& folder, ProvenanceJournal& journal) {
  const std::string name = journal_name(journal.scope);
  const std::filesystem::path path = folder.path_of(name);
  JournalFileState state;
  std::string text = header_line(journal.scope);
  for (const auto& [key, record] : journal.records) {
    const std::string line = record_line(key, record);
    if (line.size() > kMaxLineBytes) return too_long_line(line.size());
    state.line_bytes[key] = line.size();
    state.live_bytes += line.size();
    text += line;
  }
  // A journal too large to be read back would refuse every later command of
  // its scope: the writer does not store it, and the one on disk stays
  // readable.
  warn_if_near_limit(path, text.size());
  // Private and durable, as every state file of the agent's; a folder
  // flush that fails after the rename leaves the new journal in place.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = true;
  options.mode = 0600;
  Result<void> written = folder.replace(name, text, platform::fs::ReaderBound(kMaxJournalBytes), options, true);
  if (!written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
    return replace_failed(folder, written.error());
  }
  Result<platform::fd::UniqueFd> dir = folder.open(false);
  std::optional<struct stat> st = dir.ok() ? file_stat(dir->get(), name) : std::nullopt;
  if (st && static_cast<std::uint64_t>(st->st_size) == text.size()) {
    note_file(state, *st);
    state.whole = false;
  }
  journal.file = std::move(state);
  journal.changed.clear();
  return ok();
}

// The changed records' lines appended to the file the journal was read
// from, flushed; false when that file is not there as it was read (then the
// journal is written whole).
Result<bool> store_appended(const platform::fs::HeldFolder& folder, ProvenanceJournal& journal,
                            const std::string& lines, const std::map<std::string, std::uint64_t>& sizes) {
  const std::string name = journal_name(journal.scope);
  Result<platform::fd::UniqueFd> dir = folder.open(false);
  if (!dir.ok()) return false;
  platform::fd::UniqueFd fd(
      ::openat(dir->get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != journal.file.bytes ||
      static_cast<std::uint64_t>(st.st_dev) != journal.file.device ||
      static_cast<std::uint64_t>(st.st_ino) != journal.file.inode) {
    return false;
  }
  int error_number = platform::fd::write_all(fd.get(), lines.data(), lines.size());
  if (error_number == 0 && ::fdatasync(fd.get()) != 0) error_number = errno;
  if (error_number != 0) {
    // Cut back to the last whole line, which the next store appends after.
    if (::ftruncate(fd.get(), static_cast<off_t>(journal.file.bytes)) != 0) journal.file.whole = true;
    return io_error("write: " + std::string(std::strerror(error_number)));
  }
  journal.file.bytes += lines.size();
  for (const auto& [key, bytes] : sizes) {
    std::uint64_t& held = journal.file.line_bytes[key];
    journal.file.live_bytes = journal.file.live_bytes - held + bytes;
    held = bytes;
  }
  journal.changed.clear();
  return true;
}

}  // namespace

Result<void> store_journal(const platform::fs::HeldFolder& folder, ProvenanceJournal& journal) {
  if (journal.changed.empty() && !journal.file.whole) return ok();
  if (!journal.file.whole) {
    std::string lines;
    std::map<std::string, std::uint64_t> sizes;
    std::uint64_t live = journal.file.live_bytes;
    for (const std::string& key : journal.changed) {
      auto it = journal.records.find(key);
      if (it == journal.records.end()) continue;
      const std::string line = record_line(key, it->second);
      if (line.size() > kMaxLineBytes) return too_long_line(line.size());
      auto held = journal.file.line_bytes.find(key);
      live = live - (held != journal.file.line_bytes.end() ? held->second : 0) + line.size();
      sizes[key] = line.size();
      lines += line;
    }
    // Appended while the lines no longer needed stay fewer than the live
    // ones (or few) and the file within what its reader takes.
    const std::uint64_t after = journal.file.bytes + lines.size();
    const std::uint64_t dead = after > live ? after - live : 0;
    constexpr std::uint64_t kRewriteAtDeadBytes = 64 * 1024;
    if (after <= kMaxJournalBytes && (dead <= live || dead < kRewriteAtDeadBytes)) {
      Result<bool> appended = store_appended(folder, journal, lines, sizes);
      if (!appended.ok()) return std::move(appended).error();
      if (*appended) return ok();
    }
  }
  return store_whole(folder, journal);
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
      existing != journal.records.end() ? existing->second.created_by_command_id : kept_id(command_id);
  record.last_mutation_command_id = kept_id(command_id);
  record.state = {StateKind::Pending, kept_id(mutation_id)};
  journal.records.insert_or_assign(key, std::move(record));
  journal.changed.insert(key);
  return key;
}

void update_record(ProvenanceJournal& journal, std::string_view relative_path, std::optional<std::string> sha256,
                   std::optional<std::uint64_t> size_bytes) {
  auto it = journal.records.find(normalize_key(relative_path));
  if (it == journal.records.end()) return;
  it->second.sha256 = std::move(sha256);
  it->second.size_bytes = size_bytes;
  it->second.state = {StateKind::Active, {}};
  journal.changed.insert(it->first);
}

void update_removed(ProvenanceJournal& journal, std::string_view relative_path, std::string_view mutation_id) {
  auto it = journal.records.find(normalize_key(relative_path));
  if (it == journal.records.end()) return;
  it->second.sha256.reset();
  it->second.size_bytes.reset();
  it->second.state = {StateKind::Tombstone, kept_id(mutation_id)};
  journal.changed.insert(it->first);
}

Result<ProvenanceRecord> read_provenance_record(const json::Value& value) {
  return json::read_value<ProvenanceRecord>(value);
}

}  // namespace vesk::fs_provenance
