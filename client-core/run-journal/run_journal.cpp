#include "client-core/run-journal/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "json/core/record.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"

namespace vesk::run_journal {
namespace {

constexpr std::string_view kTarget = "client_core::run_journal";

// A file is rewritten once it holds this many entry lines and more than
// twice as many as there are entries: rarely, and never for a small file.
constexpr std::size_t kCompactAtLines = 1024;

enum class Op { Ran, Seen, Released };

inline auto json_describe(json::Of<Op>) {
  return json::enumeration<Op>("Op", {{"ran", Op::Ran}, {"seen", Op::Seen}, {"released", Op::Released}});
}

// One line after the header. Reading refuses keys it does not know, so a
// line of another shape is damage, not half-read.
struct LineWire {
  Op op = Op::Ran;
  std::string id;
  std::int64_t at = 0;     // Unix milliseconds (ran, seen)
  std::string sha256;      // ran: the command's digest, when known
};

inline auto json_describe(json::Of<LineWire>) {
  return json::record<LineWire>("RunJournalLine", json::required("op", &LineWire::op),
                                json::required("id", &LineWire::id), json::optional("at", &LineWire::at),
                                json::optional("sha256", &LineWire::sha256).omit_empty())
      .refuse_unknown()
      .objects_only();
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string line_of(Op op, const std::string& id, std::int64_t at, const std::string& digest = {}) {
  LineWire wire{op, id, at, digest};
  std::string text = json::to_text(wire);
  text += '\n';
  return text;
}

constexpr std::string_view kDamagedPrefix = "run journal damaged: ";
Error damage_error(std::string why) {
  return Error(JournalErrc::Damaged, std::string(kDamagedPrefix) + std::move(why));
}
// The reason alone of an error made by damage_error.
std::string reason_of(const Error& error) {
  std::string_view text = error.message();
  if (text.starts_with(kDamagedPrefix)) text.remove_prefix(kDamagedPrefix.size());
  return std::string(text);
}
Error not_written(std::string why) { return Error(JournalErrc::Write, "run journal not written: " + std::move(why)); }

std::string errno_text(int error_number) { return std::strerror(error_number); }

// The whole regular file behind `fd`, at most kMaxFileBytes.
Result<std::string> read_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return damage_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return damage_error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return damage_error("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return damage_error(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Best effort: the entries themselves are flushed whatever this does.
void sync_folder(const std::filesystem::path& folder) {
  platform::fd::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    log::warn(kTarget, "run journal: its folder entry not flushed: " + errno_text(errno),
              {{"folder", folder.string()}});
  }
}

}  // namespace

void EntryTable::put(Entry entry) {
  erase(entry.id);
  std::string id = entry.id;
  order_.push_back(std::move(entry));
  by_id_.emplace(std::move(id), std::prev(order_.end()));
  while (by_id_.size() > max_entries_) {
    by_id_.erase(order_.front().id);
    order_.pop_front();
  }
}

bool EntryTable::touch(const std::string& id, std::int64_t at_ms) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  it->second->at_ms = at_ms;
  order_.splice(order_.end(), order_, it->second);
  return true;
}

bool EntryTable::erase(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  order_.erase(it->second);
  by_id_.erase(it);
  return true;
}

const Entry* EntryTable::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &*it->second;
}

std::size_t EntryTable::forget_seen_before(std::int64_t at_ms) {
  // Not in time order throughout: a clock set back gives later entries
  // earlier times. Every entry is looked at.
  std::size_t forgotten = 0;
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->at_ms < at_ms) {
      by_id_.erase(it->id);
      it = order_.erase(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  return forgotten;
}

Result<Replayed> replay(std::string_view bytes, std::size_t max_entries) {
  Replayed out;
  out.entries = EntryTable(max_entries);
  const std::size_t last_end = bytes.rfind('\n');
  const std::size_t good = last_end == std::string_view::npos ? 0 : last_end + 1;
  out.good_bytes = good;
  out.torn_tail = good < bytes.size();
  if (good == 0) {
    // Nothing whole: an empty file, or its header cut short at creation.
    if (!bytes.empty() && !kHeaderLine.starts_with(bytes)) return damage_error("not a run journal");
    return out;
  }
  std::string_view rest = bytes.substr(0, good);
  std::size_t number = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++number;
    if (number == 1) {
      if (line != kHeaderLine) return damage_error("not a run journal");
      continue;
    }
    Result<LineWire> wire = json::read_text<LineWire>(line);
    if (!wire.ok()) return damage_error("line " + std::to_string(number) + ": " + wire.error().message());
    ++out.lines;
    switch (wire->op) {
      case Op::Ran:
        out.entries.put(Entry{std::move(wire->id), std::move(wire->sha256), wire->at});
        break;
      case Op::Seen:
        out.entries.touch(wire->id, wire->at);
        break;
      case Op::Released:
        out.entries.erase(wire->id);
        break;
    }
  }
  return out;
}

RunJournal::RunJournal(std::filesystem::path file, Limits limits)
    : limits_(limits), file_(std::move(file)), entries_(limits.max_entries) {}

void RunJournal::damage_locked(std::string why) {
  log::error(kTarget, "run journal damaged (" + why + ") in " + file_->string() +
                          ": no command runs until it is repaired or moved aside and the agent started again");
  damage_ = std::move(why);
  fd_.reset();
}

Result<void> RunJournal::open(std::chrono::system_clock::time_point now) {
  if (!file_) return ok();
  std::lock_guard lock(mu_);
  auto fail = [this](const Error& error) -> Result<void> {
    if (!damage_) damage_locked(reason_of(error));
    return error;
  };
  if (Result<void> folder = platform::fs::create_folders(file_->parent_path()); !folder.ok()) {
    return fail(damage_error(folder.error().message()));
  }
  platform::fd::UniqueFd fd(
      ::open(file_->c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) return fail(damage_error(errno == ELOOP ? "symbolic link not followed" : errno_text(errno)));
  Result<std::string> bytes = read_whole(fd.get());
  if (!bytes.ok()) return fail(bytes.error());
  Result<Replayed> replayed = replay(*bytes, limits_.max_entries);
  if (!replayed.ok()) return fail(replayed.error());

  fd_ = std::move(fd);
  file_bytes_ = replayed->good_bytes;
  file_lines_ = replayed->lines;
  entries_ = std::move(replayed->entries);
  if (replayed->torn_tail) {
    log::warn(kTarget, "run journal: an entry cut short by a crash was dropped (its command never started)",
              {{"bytes", static_cast<std::uint64_t>(bytes->size() - replayed->good_bytes)}});
    if (::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_)) != 0) {
      return fail(damage_error("cannot drop the cut-short entry: " + errno_text(errno)));
    }
  }
  if (file_bytes_ == 0) {
    const std::string header = std::string(kHeaderLine) + "\n";
    if (Result<void> written = append_locked(header, true); !written.ok()) {
      return fail(damage_error(written.error().message()));
    }
    // A new file's name must outlive a power cut as well as its lines.
    sync_folder(file_->parent_path());
  }
  const std::size_t forgotten = forget_old_locked(now);
  compact_locked(forgotten > 0);
  if (damage_) return damage_error(*damage_);
  log::info(kTarget, "run journal loaded",
            {{"entries", static_cast<std::uint64_t>(entries_.size())},
             {"forgotten", static_cast<std::uint64_t>(forgotten)}});
  return ok();
}

std::size_t RunJournal::forget_old_locked(std::chrono::system_clock::time_point now) {
  return entries_.forget_seen_before(unix_ms(now - limits_.max_age));
}

Seen RunJournal::seen(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (damage_) return Seen::Unknown;
  return entries_.find(id) != nullptr ? Seen::Ran : Seen::No;
}

std::optional<std::string> RunJournal::digest_of(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (damage_) return std::nullopt;
  const Entry* entry = entries_.find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->digest;
}

Result<void> RunJournal::append_locked(const std::string& text, bool flush) {
  if (!file_) return ok();
  if (!fd_) return damage_error(damage_.value_or("not open"));
  int error_number = platform::fd::write_all(fd_.get(), text.data(), text.size());
  if (error_number == 0 && flush && ::fdatasync(fd_.get()) != 0) error_number = errno;
  if (error_number == 0) {
    file_bytes_ += text.size();
    return ok();
  }
  // Cut back to the last whole entry, so the file still reads back and the
  // next append starts on a line of its own.
  if (::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_)) != 0) {
    damage_locked("an append failed (" + errno_text(error_number) + ") and could not be undone (" +
                  errno_text(errno) + ")");
  }
  return not_written(errno_text(error_number));
}

void RunJournal::compact_locked(bool force) {
  if (!file_ || !fd_) return;
  if (!force && (file_lines_ < kCompactAtLines || file_lines_ <= 2 * entries_.size())) return;
  std::string text = std::string(kHeaderLine) + "\n";
  for (const Entry& entry : entries_.in_order()) text += line_of(Op::Ran, entry.id, entry.at_ms, entry.digest);
  platform::fs::AtomicWriteOptions options;
  options.temp_path = file_->string() + ".tmp";
  options.durable = true;
  options.mode = 0600;
  if (Result<void> written = platform::fs::write_atomic(*file_, text, options);
      !written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
    // The old file is whole and still appended to; the next append tries again.
    log::warn(kTarget, "run journal not compacted: " + written.error().message());
    return;
  }
  platform::fd::UniqueFd fd(::open(file_->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    damage_locked("cannot reopen after compaction: " + errno_text(errno));
    return;
  }
  fd_ = std::move(fd);
  file_bytes_ = text.size();
  file_lines_ = entries_.size();
}

Result<void> RunJournal::record(const std::string& id, std::string digest, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (damage_) return damage_error(*damage_);
  // The file is read back as JSON, which holds only UTF-8 (every pulled
  // command's id is).
  if (!text::is_valid_utf8(id) || !text::is_valid_utf8(digest)) return not_written("command id is not UTF-8");
  const std::int64_t at = unix_ms(now);
  VESK_TRY(append_locked(line_of(Op::Ran, id, at, digest), true));
  entries_.put(Entry{id, std::move(digest), at});
  ++file_lines_;
  compact_locked(false);
  return ok();
}

Result<void> RunJournal::adopt(const std::vector<std::string>& ids, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (damage_) return damage_error(*damage_);
  const std::int64_t at = unix_ms(now);
  std::string text;
  std::vector<const std::string*> added;
  for (const std::string& id : ids) {
    if (entries_.find(id) != nullptr || !text::is_valid_utf8(id)) continue;
    if (std::find_if(added.begin(), added.end(), [&](const std::string* a) { return *a == id; }) != added.end()) {
      continue;
    }
    text += line_of(Op::Ran, id, at);
    added.push_back(&id);
  }
  if (added.empty()) return ok();
  if (Result<void> written = append_locked(text, true); !written.ok()) {
    // Nothing else holds these ids any more: failing closed is all that
    // keeps their commands from running again.
    if (!damage_) damage_locked("the ids of an earlier store could not be added: " + written.error().message());
    return written;
  }
  for (const std::string* id : added) entries_.put(Entry{*id, {}, at});
  file_lines_ += added.size();
  log::info(kTarget, "ids of commands that ran before the run journal knew them were added",
            {{"count", static_cast<std::uint64_t>(added.size())}});
  compact_locked(false);
  return ok();
}

void RunJournal::refresh(const std::string& id, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (damage_ || entries_.find(id) == nullptr) return;
  const std::int64_t at = unix_ms(now);
  if (Result<void> written = append_locked(line_of(Op::Seen, id, at), false); !written.ok()) {
    log::warn(kTarget, written.error().message(), {{"command_id", id}});
  } else {
    ++file_lines_;
  }
  entries_.touch(id, at);
  compact_locked(false);
}

void RunJournal::release(const std::string& id) {
  std::lock_guard lock(mu_);
  if (damage_ || entries_.find(id) == nullptr) return;
  if (Result<void> written = append_locked(line_of(Op::Released, id, 0), false); !written.ok()) {
    log::warn(kTarget, written.error().message(), {{"command_id", id}});
  } else {
    ++file_lines_;
  }
  // No compaction here: a release follows a record, whose own compaction
  // takes its line along.
  entries_.erase(id);
}

bool RunJournal::damaged() const {
  std::lock_guard lock(mu_);
  return damage_.has_value();
}

std::string RunJournal::damage() const {
  std::lock_guard lock(mu_);
  return damage_.value_or("");
}

std::size_t RunJournal::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> RunJournal::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_.in_order()) out.push_back(entry.id);
  return out;
}

}  // namespace vesk::run_journal
