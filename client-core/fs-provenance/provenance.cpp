#include "client-core/fs-provenance/provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "client-core/fs-provenance/last_lines.h"
#include "json/core/record.h"
#include "json/core/writer.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "platform/fs/lines.h"
#include "client-core/later-release/later_release.h"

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
// The shape the header names, and the number of its form this release
// writes; a file whose header begins so is of the line shape, of this form
// or a later one.
constexpr std::string_view kShapeName = "vesk.provenance";
constexpr std::uint32_t kThisForm = 2;
constexpr std::string_view kLineShapeStart = R"({"journal":"vesk.provenance/v)";
// The journals as the warning about a later release's additions names them.
constexpr std::string_view kStoreName = "provenance/provenance-*.json";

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

using platform::fs::LinesRead;

// The lines of the open file `fd`, from its start, each whole one handed to
// `each` with its number (which may end the read with an error); at most
// `max_lines` of them. A last line without its line end (an append a crash
// cut short) is not handed on: read.torn holds it.
Result<LinesRead> read_lines(int fd, const std::filesystem::path& path, const platform::fs::TakeLine& each,
                             std::size_t max_lines = platform::fs::LinesReader::kAllLines) {
  using platform::fs::LinesErrc;
  platform::fs::LinesReader reader({kMaxJournalBytes, kMaxLineBytes});
  Result<LinesRead> read = reader.read(fd, each, max_lines);
  if (read.ok()) return read;
  const Error& error = read.error();
  if (error.is(LinesErrc::LineTooLong)) {
    return corrupt(path, "line " + std::to_string(error.detail<platform::fs::LongLine>()->number) + " is too long");
  }
  if (error.is(LinesErrc::Read) || error.is(LinesErrc::TooLarge)) {
    return io_error("read " + path.string() + ": " + error.message());
  }
  return read;
}

// A header of this form, or of a later one: its lines are read as this
// form's, what is not known passed over (noted in `passed`).
Result<void> check_header(const std::filesystem::path& path, std::string_view line, const JournalScope& scope,
                          later_release::PassedOver* passed = nullptr) {
  Result<HeaderLine> header = json::read_text<HeaderLine>(line);
  if (!header.ok()) return corrupt(path, "line 1: " + header.error().message());
  const std::optional<later_release::Form> form = later_release::form_of(header->journal, kShapeName, kThisForm);
  if (form != later_release::Form::This && form != later_release::Form::Later) {
    return corrupt(path, "line 1: not a provenance journal of this shape");
  }
  if (form == later_release::Form::Later && passed != nullptr) {
    passed->add("the header of a later release: " + header->journal);
  }
  if (header->scope != scope) {
    return corrupt(path, "journal of another scope (project, lease reference, root or generation)");
  }
  return ok();
}

// The key of a record line. A line as this journal writes it begins with
// its key, which is taken from there without reading the record: a command
// goes through every line of its scope for the one key it serves. A key
// with an escape in it, or a line of another layout, is read whole (`owned`
// then holds the key).
constexpr std::string_view kKeyPrefix = R"({"key":")";

Result<std::string_view> line_key(const std::filesystem::path& path, std::string_view line, std::size_t number,
                                  std::string& owned) {
  if (line.starts_with(kKeyPrefix)) {
    // Two scans of the key's bytes: this runs for every line of the file.
    const char* from = line.data() + kKeyPrefix.size();
    const std::size_t rest = line.size() - kKeyPrefix.size();
    const auto* end = static_cast<const char*>(std::memchr(from, '"', rest));
    if (end != nullptr && std::memchr(from, '\\', static_cast<std::size_t>(end - from)) == nullptr) {
      return std::string_view(from, static_cast<std::size_t>(end - from));
    }
  }
  Result<RecordLine> read = json::read_text<RecordLine>(line);
  if (!read.ok()) return corrupt(path, "line " + std::to_string(number) + ": " + read.error().message());
  owned = std::move(read->key);
  return std::string_view(owned);
}

using LastLines = detail::LastLines<>;

// The records of a file of the line shape, replayed line by line from the
// open file `fd`: every record, or the one of the key `only`. A last line
// without its line end (an append a crash cut short) is dropped.
Result<void> replay_lines(const std::filesystem::path& path, int fd, const JournalScope& scope,
                          const std::optional<std::string>& only, ProvenanceJournal& journal) {
  LastLines last;
  std::string owned;
  Result<LinesRead> scanned = read_lines(fd, path, [&](std::string_view line, std::size_t number) -> Result<void> {
    if (number == 1) return check_header(path, line, scope, &journal.file.passed);
    std::string_view key;
    if (only) {
      VESK_ASSIGN_OR_RETURN(key, line_key(path, line, number, owned));
      last.add(key, number, line.size() + 1);
      if (key != *only) return ok();
    }
    Result<RecordLine> read = json::read_text<RecordLine>(line);
    if (!read.ok()) return corrupt(path, "line " + std::to_string(number) + ": " + read.error().message());
    if (!only) last.add(read->key, number, line.size() + 1);
    journal.file.line_bytes[read->key] = line.size() + 1;
    journal.records.insert_or_assign(std::move(read->key), std::move(read->record));
    return ok();
  });
  if (!scanned.ok()) return std::move(scanned).error();
  if (scanned->lines == 0) return corrupt(path, "no header line");
  journal.file.live_bytes = last.live();
  journal.file.bytes = scanned->bytes();
  journal.file.whole = !scanned->torn.empty();
  if (journal.file.whole) {
    log::warn(kLogTarget, "provenance journal: a last line cut short by a crash was dropped", {{"path", path.string()}});
  }
  return ok();
}

// Where the file `name` of the held folder is, and its size; none when it
// cannot be looked at.
std::optional<struct stat> file_stat(const platform::fs::HeldFolder& folder, const std::string& name) {
  Result<struct stat> st = folder.look(name);
  if (!st.ok() || !S_ISREG(st->st_mode)) return std::nullopt;
  return *st;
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

namespace {

Result<ProvenanceJournal> load(const platform::fs::HeldFolder& folder, const JournalScope& scope,
                               std::optional<std::string> only) {
  const std::string name = journal_name(scope);
  const std::filesystem::path path = folder.path_of(name);
  ProvenanceJournal journal;
  journal.scope = scope;
  std::vector<std::string> passed_on;

  Result<platform::fd::UniqueFd> opened = folder.open_file(name, kMaxJournalBytes);
  if (!opened.ok()) {
    if (opened.error().is(platform::fs::FsErrc::NotFound)) return journal;
    return io_error("read " + path.string() + ": " + opened.error().message());
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("read " + path.string() + ": " + std::strerror(errno));
  warn_if_near_limit(path, static_cast<std::uint64_t>(st.st_size));
  Result<std::string> head = platform::fs::LinesReader::start(fd, kLineShapeStart.size());
  if (!head.ok()) return io_error("read " + path.string() + ": " + head.error().message());

  if (*head == kLineShapeStart) {
    journal.only = std::move(only);
    {
      // Members of a later release, noted for this file as well as for
      // the read's one warning.
      json::PassedOverMembers members;
      VESK_TRY(replay_lines(path, fd, scope, journal.only, journal));
      if (members.count() > 0) {
        journal.file.passed.add(later_release::members_text(members));
        passed_on = members.names();
      }
    }
    for (const std::string& name : passed_on) json::PassedOverMembers::note(name);
    // The file read is the one the next store appends to.
    if (!journal.file.whole) {
      if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == journal.file.bytes) {
        note_file(journal.file, st);
      } else {
        journal.file.whole = true;
      }
    }
    return journal;
  }

  // The earlier shape is read whole, once: its first store rewrites it in
  // the line shape.
  Result<std::string> text = folder.read(name, kMaxJournalBytes);
  if (!text.ok()) return io_error("read " + path.string() + ": " + text.error().message());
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
  for (auto& [key, record] : journal.records) keep_ids_short(record);
  journal.file.bytes = text->size();
  journal.file.whole = true;  // rewritten in the line shape at the next store
  return journal;
}

}  // namespace

Result<ProvenanceJournal> load_journal(const platform::fs::HeldFolder& folder, const JournalScope& scope) {
  return later_release::read_store(kStoreName, [&] { return load(folder, scope, std::nullopt); });
}

Result<ProvenanceJournal> load_journal_entry(const platform::fs::HeldFolder& folder, const JournalScope& scope,
                                             std::string_view relative_path) {
  return later_release::read_store(kStoreName, [&] { return load(folder, scope, normalize_key(relative_path)); });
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


// A journal that holds one key's record is written whole from its file:
// each other key's last line copied as it stands, in the file's order, in
// two passes over the file (the first finds the last lines), so the
// journal is never held. The lines of the keys it holds are left for the
// caller to write.
Result<void> copy_live_lines(const platform::fs::HeldFolder& folder, const ProvenanceJournal& journal,
                             platform::fd::PieceWriter& writer, std::uint64_t& live, int& error_number) {
  const std::string name = journal_name(journal.scope);
  const std::filesystem::path path = folder.path_of(name);
  Result<platform::fd::UniqueFd> opened = folder.open_file(name, kMaxJournalBytes);
  if (!opened.ok()) {
    if (opened.error().is(platform::fs::FsErrc::NotFound)) return ok();
    return io_error("read " + path.string() + ": " + opened.error().message());
  }
  const int fd = opened->get();
  const auto held = [&](std::string_view key) {
    return std::any_of(journal.records.begin(), journal.records.end(), [&](const auto& kv) { return kv.first == key; });
  };
  LastLines last;
  std::string owned;
  Result<LinesRead> first = read_lines(fd, path, [&](std::string_view line, std::size_t number) -> Result<void> {
    if (number == 1) return check_header(path, line, journal.scope);
    VESK_ASSIGN_OR_RETURN(std::string_view key, line_key(path, line, number, owned));
    if (!held(key)) last.add(key, number, line.size() + 1);
    return ok();
  });
  if (!first.ok()) return std::move(first).error();
  const std::vector<bool> is_last = last.last_of(first->lines);
  Result<LinesRead> second = read_lines(
      fd, path,
      [&](std::string_view line, std::size_t number) -> Result<void> {
        if (number == 1 || !is_last[number]) return ok();
        error_number = writer.add(line);
        if (error_number == 0) error_number = writer.add("\n");
        if (error_number != 0) return io_error("write tmp: " + std::string(std::strerror(error_number)));
        live += line.size() + 1;
        return ok();
      },
      first->lines);
  if (!second.ok()) return std::move(second).error();
  return ok();
}

// The journal written whole, in the line shape, through a flushed
// temporary renamed over the file.
Result<void> store_whole(const platform::fs::HeldFolder& folder, ProvenanceJournal& journal) {
  const std::string name = journal_name(journal.scope);
  const std::filesystem::path path = folder.path_of(name);
  JournalFileState state;
  std::optional<Error> failed;  // why the filling stopped, other than its own write
  const platform::fs::ReplaceFill fill = [&](int out) -> int {
    platform::fd::PieceWriter writer(out);
    int error_number = writer.add(header_line(journal.scope));
    if (error_number != 0) return error_number;
    if (journal.only) {
      if (Result<void> copied = copy_live_lines(folder, journal, writer, state.live_bytes, error_number);
          !copied.ok()) {
        if (error_number != 0) return error_number;
        failed = std::move(copied).error();
        return EIO;
      }
    }
    for (const auto& [key, record] : journal.records) {
      const std::string line = record_line(key, record);
      if (line.size() > kMaxLineBytes) {
        failed = too_long_line(line.size());
        return EFBIG;
      }
      state.line_bytes[key] = line.size();
      state.live_bytes += line.size();
      if ((error_number = writer.add(line)) != 0) return error_number;
    }
    state.bytes = writer.added();
    return writer.flush();
  };
  // Private and durable, as every state file of the agent's; a folder
  // flush that fails after the rename leaves the new journal in place. A
  // journal too large to be read back would refuse every later command of
  // its scope: it is not stored, and the one on disk stays readable.
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = true;
  options.mode = 0600;
  Result<void> written = folder.replace(name, fill, platform::fs::ReaderBound(kMaxJournalBytes), options, true);
  if (failed) return std::move(*failed);
  if (!written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
    return replace_failed(folder, written.error());
  }
  warn_if_near_limit(path, state.bytes);
  std::optional<struct stat> st = file_stat(folder, name);
  if (st && static_cast<std::uint64_t>(st->st_size) == state.bytes) {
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
  Result<platform::fd::UniqueFd> opened = folder.open_entry(name, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return false;
  const platform::fd::UniqueFd fd = std::move(*opened);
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
  // A file holding what a later release wrote is only appended to.
  const bool append_only = journal.file.passed.any();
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
    if (after <= kMaxJournalBytes && (append_only || dead <= live || dead < kRewriteAtDeadBytes)) {
      Result<bool> appended = store_appended(folder, journal, lines, sizes);
      if (!appended.ok()) return std::move(appended).error();
      if (*appended) return ok();
    }
  }
  if (Result<void> whole = later_release::may_rewrite_whole(kStoreName, journal.file.passed); !whole.ok()) {
    return io_error("write: " + whole.error().message());
  }
  return store_whole(folder, journal);
}

namespace {

// A journal of one key's record knows nothing of the others.
std::string held_key([[maybe_unused]] const ProvenanceJournal& journal, std::string_view relative_path) {
  std::string key = normalize_key(relative_path);
  assert(!journal.only || *journal.only == key);
  return key;
}

}  // namespace

const ProvenanceRecord* get_record(const ProvenanceJournal& journal, std::string_view relative_path) {
  auto it = journal.records.find(held_key(journal, relative_path));
  return it == journal.records.end() ? nullptr : &it->second;
}

std::string insert_record(ProvenanceJournal& journal, std::string_view relative_path, EntryType entry_type,
                          std::string_view mutation_id, std::string_view command_id) {
  std::string key = held_key(journal, relative_path);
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
  auto it = journal.records.find(held_key(journal, relative_path));
  if (it == journal.records.end()) return;
  it->second.sha256 = std::move(sha256);
  it->second.size_bytes = size_bytes;
  it->second.state = {StateKind::Active, {}};
  journal.changed.insert(it->first);
}

void update_removed(ProvenanceJournal& journal, std::string_view relative_path, std::string_view mutation_id) {
  auto it = journal.records.find(held_key(journal, relative_path));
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
