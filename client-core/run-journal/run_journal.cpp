#include "client-core/run-journal/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/shown_text.h"
#include "base/text/utf8.h"
#include "json/core/record.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "platform/fs/lines.h"
#include "client-core/later-release/later_release.h"

namespace vesk::run_journal {
namespace {

constexpr std::string_view kTarget = "client_core::run_journal";
// The journal as the warning about a later release's additions names it.
constexpr std::string_view kStoreName = "run-journal.jsonl";

// A file is rewritten once it holds this many entry lines and more than
// twice as many as there are entries: rarely, and never for a small file.
constexpr std::size_t kCompactAtLines = 1024;
// Or once it holds half the bytes its reader takes. With at most kMaxEntries
// lines of at most kMaxLineBytes, the rewritten file is a quarter of that.
constexpr std::uint64_t kCompactAtBytes = kMaxFileBytes / 2;

enum class Op { Ran, Seen, Released, Finished };

inline auto json_describe(json::Of<Op>) {
  return json::enumeration<Op>(
      "Op", {{"ran", Op::Ran}, {"seen", Op::Seen}, {"released", Op::Released}, {"finished", Op::Finished}});
}

// Whether a command's handler finished is written as the release before
// this one wrote it, so a roll-back to it reads it as meant: a "ran" line
// before the handler starts, a "finished" line once it returned, and in a
// rewrite a "ran" line with "finished": true. A bare "ran" line is a
// command not known to have finished in every form: so that release meant
// it; the one before it knew nothing of a handler's end; and a build
// between, which marked the end in "seen" lines (kStartedMark,
// kFinishedMark, still read), wrote bare lines of both meanings.
//
// The head names the file's form, in lines every release since this header
// reads as nothing: after the header, a "released" line of kFormKey, which
// names no command, its "at" the form (kThisForm). The form is decided for
// the whole file by its head: this one's, a later one's (its lines read as
// this form's, what is not known passed over, the file never rewritten
// whole), or one named by none (an earlier release's, read as above and
// rewritten with its head at the first open).
constexpr std::string_view kFormKey = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::int64_t kThisForm = 3;
constexpr std::string_view kStartedMark = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kFinishedMark = "0000000000000000000000000000000000000000000000000000000000000002";
// The shape the header names, and its number this release writes.
constexpr std::string_view kShape = "vesk.run-journal";
constexpr std::uint32_t kThisShape = 2;

// One line after the header. Members it does not know (a later release's)
// are skipped with a warning; so is a line of an operation it does not know.
struct LineWire {
  Op op = Op::Ran;
  std::string id_sha256;  // id_key of the command's id
  std::int64_t at = 0;    // Unix milliseconds (ran, seen); the form (the head's "released" line)
  std::string sha256;     // ran: the command's digest, when known; seen: a mark, if any
  // ran: its handler finished (absent: not known to have).
  std::optional<bool> finished;
};

inline auto json_describe(json::Of<LineWire>) {
  return json::record<LineWire>("RunJournalLine", json::required("op", &LineWire::op),
                                json::required("id_sha256", &LineWire::id_sha256), json::optional("at", &LineWire::at),
                                json::optional("sha256", &LineWire::sha256).omit_empty(),
                                json::optional("finished", &LineWire::finished).omit_empty())
      .refuse_unknown()
      .objects_only();
}

// The same line as a later release may write it: any operation, and
// members this release does not know passed over.
struct LaterLineWire {
  std::string op;
  std::string id_sha256;
  std::int64_t at = 0;
  std::string sha256;
  std::optional<bool> finished;
};

inline auto json_describe(json::Of<LaterLineWire>) {
  return json::record<LaterLineWire>(
             "RunJournalLine", json::required("op", &LaterLineWire::op),
             json::required("id_sha256", &LaterLineWire::id_sha256), json::optional("at", &LaterLineWire::at),
             json::optional("sha256", &LaterLineWire::sha256).omit_empty(),
             json::optional("finished", &LaterLineWire::finished).omit_empty())
      .objects_only();
}

// {"journal":"vesk.run-journal/vN"} with N above this release's.
bool is_later_header(std::string_view line) {
  constexpr std::string_view kStart = R"({"journal":")";
  constexpr std::string_view kEnd = R"("})";
  if (!line.starts_with(kStart) || !line.ends_with(kEnd) || line.size() <= kStart.size() + kEnd.size()) return false;
  const std::string_view named = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
  return later_release::form_of(named, kShape, kThisShape) == later_release::Form::Later;
}

std::optional<Op> op_named(std::string_view name) {
  if (name == "ran") return Op::Ran;
  if (name == "seen") return Op::Seen;
  if (name == "released") return Op::Released;
  if (name == "finished") return Op::Finished;
  return std::nullopt;
}

// A line of the earlier shape: the id in full.
struct LegacyLineWire {
  Op op = Op::Ran;
  std::string id;
  std::int64_t at = 0;
  std::string sha256;
};

inline auto json_describe(json::Of<LegacyLineWire>) {
  return json::record<LegacyLineWire>("RunJournalLegacyLine", json::required("op", &LegacyLineWire::op),
                                      json::required("id", &LegacyLineWire::id),
                                      json::optional("at", &LegacyLineWire::at),
                                      json::optional("sha256", &LegacyLineWire::sha256).omit_empty())
      .refuse_unknown()
      .objects_only();
}

constexpr std::size_t kSha256HexChars = 64;

bool is_digest_text(std::string_view text) { return text.empty() || text::is_lower_hex(text, kSha256HexChars); }

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string line_of(Op op, const std::string& key, std::int64_t at, std::string_view digest = {},
                    bool finished = false) {
  LineWire wire{op, key, at, std::string(digest), finished ? std::optional<bool>(true) : std::nullopt};
  std::string text = json::to_text(wire);
  text += '\n';
  return text;
}

// The header and the line naming the form: what a new or rewritten file
// begins with.
std::string head_lines() {
  return std::string(kHeaderLine) + "\n" + line_of(Op::Released, std::string(kFormKey), kThisForm);
}

// The line of an entry as a rewrite writes it: "ran", finished or not.
std::string lines_of(const Entry& entry) {
  return line_of(Op::Ran, entry.key, entry.at_ms, entry.digest, entry.finished);
}

constexpr std::string_view kDamagedPrefix = "run journal damaged: ";
// The most characters of a reason shown: a reader's error quotes what it
// found, and a line of the earlier shape may be megabytes long.
constexpr std::size_t kShownReasonChars = 300;
Error damage_error(std::string_view why) {
  return Error(JournalErrc::Damaged, std::string(kDamagedPrefix) + text::shown_text(why, kShownReasonChars));
}
// The reason alone of an error made by damage_error.
std::string reason_of(const Error& error) {
  std::string_view text = error.message();
  if (text.starts_with(kDamagedPrefix)) text.remove_prefix(kDamagedPrefix.size());
  return std::string(text);
}
Error not_written(std::string why) { return Error(JournalErrc::Write, "run journal not written: " + std::move(why)); }

// Best effort: the entries themselves are flushed whatever this does.
void sync_folder(const platform::fs::HeldFolder& folder) {
  if (Result<void> synced = folder.sync(); !synced.ok()) {
    log::warn(kTarget, "run journal: its folder entry not flushed: " + synced.error().message(),
              {{"folder", folder.path().string()}});
  }
}

// The file's identity, size and times, to tell whether it changed; absent
// when it cannot be looked at.
std::optional<std::string> stamp_of(const platform::fs::HeldFile& file) {
  Result<struct stat> looked = file.folder.look(file.name);
  if (!looked) return std::nullopt;
  const struct stat& st = *looked;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// The errno a held folder's error carries (EIO when none).
int errno_of(const Error& error) {
  const int* err = error.detail<int>();
  return err != nullptr ? *err : EIO;
}

// Errors of the process's own state (descriptors, memory, a signal), not
// of the file.
bool lacks_resources(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM || error_number == EINTR ||
         error_number == EAGAIN;
}

Limits bounded(Limits limits) {
  limits.max_entries = std::min(limits.max_entries, kMaxEntries);
  return limits;
}

}  // namespace

std::string id_key(std::string_view id) { return sha256_hex(id); }

void EntryTable::put(Entry entry) {
  erase(entry.key);
  std::string key = entry.key;
  order_.push_back(std::move(entry));
  by_key_.emplace(std::move(key), std::prev(order_.end()));
  while (by_key_.size() > max_entries_) {
    by_key_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool EntryTable::touch(const std::string& key, std::int64_t at_ms) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  it->second->at_ms = at_ms;
  order_.splice(order_.end(), order_, it->second);
  return true;
}

bool EntryTable::erase(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  order_.erase(it->second);
  by_key_.erase(it);
  return true;
}

void EntryTable::mark_started(const std::string& key) {
  auto it = by_key_.find(key);
  if (it != by_key_.end()) it->second->finished = false;
}

bool EntryTable::mark_finished(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second->finished) return false;
  it->second->finished = true;
  return true;
}

const Entry* EntryTable::find(const std::string& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &*it->second;
}

std::size_t EntryTable::forget_seen_before(std::int64_t at_ms) {
  // Not in time order throughout: a clock set back gives later entries
  // earlier times. Every entry is looked at.
  std::size_t forgotten = 0;
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->at_ms < at_ms) {
      by_key_.erase(it->key);
      it = order_.erase(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  return forgotten;
}

namespace {

// A journal's lines replayed one by one as the reader hands them on; the
// head decides the bounds of the lines after it.
class Replay {
 public:
  explicit Replay(std::size_t max_entries) {
    out_.entries = EntryTable(std::min(max_entries, kMaxEntries));
  }

  Result<Replayed> over(int fd, std::uint64_t& size) {
    return finish(reader_.read(fd, taker()), size);
  }
  Result<Replayed> over(std::span<const std::string_view> pieces) {
    std::uint64_t size = 0;
    return finish(reader_.read(pieces, taker()), size);
  }

 private:
  // Up to its head a file may be of the earlier shape; a head's line is
  // bounded as a line of this one, so a later release's longer head is
  // read as well.
  static constexpr platform::fs::LineBounds kHeadBounds{kMaxLegacyFileBytes, kMaxLineBytes};

  platform::fs::TakeLine taker() {
    return [this](std::string_view line, std::size_t number) { return take(line, number); };
  }
  Result<void> take(std::string_view line, std::size_t number);
  Result<Replayed> finish(Result<platform::fs::LinesRead> read, std::uint64_t& size);

  platform::fs::LinesReader reader_{kHeadBounds};
  Replayed out_;
  std::size_t number_ = 0;  // lines taken, header included
  bool legacy_ = false;
};

Result<void> Replay::take(std::string_view line, std::size_t number) {
  number_ = number;
  out_.good_bytes += line.size() + 1;
  if (number_ == 1) {
    if (line == kLegacyHeaderLine) {
      legacy_ = true;
      out_.legacy = true;
      reader_.bound_rest({kMaxLegacyFileBytes, kMaxLegacyLineBytes});
      return ok();
    }
    reader_.bound_rest({kMaxFileBytes, kMaxLineBytes});
    if (line == kHeaderLine) return ok();
    if (is_later_header(line)) {
      // A later release's file: its lines are read as this release's, what
      // it does not know passed over.
      out_.form = later_release::Form::Later;
      out_.passed.add("the header of a later release: " + std::string(line));
      return ok();
    }
    return damage_error("not a run journal");
  }
  const std::string where = "line " + std::to_string(number_) + ": ";
  Op op = Op::Ran;
  Entry entry;
  std::optional<bool> finished;
  Result<LineWire> wire = json::read_text<LineWire>(line);
  if (!wire.ok() && !legacy_ &&
      (wire.error().is(json::JsonErrc::UnknownField) || wire.error().is(json::JsonErrc::UnknownVariant))) {
    // A later release's line: what of it this release knows is taken, the
    // rest passed over with a warning (once per reading).
    Result<LaterLineWire> later = json::read_text<LaterLineWire>(line);
    if (!later.ok()) return damage_error(where + wire.error().message());
    if (!text::is_lower_hex(later->id_sha256, kSha256HexChars)) {
      return damage_error(where + "a digest that is not SHA-256 hexadecimal");
    }
    out_.passed.add(where + wire.error().message());
    const std::optional<Op> known = op_named(later->op);
    if (!known) {
      ++out_.lines;
      return ok();
    }
    wire = LineWire{*known, std::move(later->id_sha256), later->at, std::move(later->sha256), later->finished};
  }
  if (wire.ok()) {
    if (!text::is_lower_hex(wire->id_sha256, kSha256HexChars) || !is_digest_text(wire->sha256)) {
      return damage_error(where + "a digest that is not SHA-256 hexadecimal");
    }
    op = wire->op;
    finished = wire->finished;
    if (number_ == 2 && !legacy_ && op == Op::Released && wire->id_sha256 == kFormKey) {
      // The head's second line: the form, for the whole file.
      if (out_.form != later_release::Form::Later) {
        out_.form = wire->at == kThisForm ? later_release::Form::This
                    : wire->at > kThisForm ? later_release::Form::Later
                                           : later_release::Form::Earlier;
      }
      if (wire->at > kThisForm) out_.passed.add("the form of a later release: " + std::to_string(wire->at));
      ++out_.lines;
      return ok();
    }
    entry = Entry{std::move(wire->id_sha256), std::move(wire->sha256), wire->at};
  } else if (legacy_) {
    Result<LegacyLineWire> legacy = json::read_text<LegacyLineWire>(line);
    if (!legacy.ok()) return damage_error(where + legacy.error().message());
    op = legacy->op;
    // A digest of another form than this shape's is kept as unknown.
    std::string digest = is_digest_text(legacy->sha256) ? std::move(legacy->sha256) : std::string();
    entry = Entry{id_key(legacy->id), std::move(digest), legacy->at};
  } else {
    return damage_error(where + wire.error().message());
  }
  ++out_.lines;
  switch (op) {
    case Op::Ran:
      // A bare line: not known to have finished (see kFormKey).
      entry.finished = finished.value_or(false);
      out_.entries.put(std::move(entry));
      break;
    case Op::Seen:
      out_.entries.touch(entry.key, entry.at_ms);
      if (entry.digest == kStartedMark) out_.entries.mark_started(entry.key);
      if (entry.digest == kFinishedMark) out_.entries.mark_finished(entry.key);
      break;
    case Op::Released:
      out_.entries.erase(entry.key);
      break;
    case Op::Finished:
      out_.entries.mark_finished(entry.key);
      break;
  }
  return ok();
}

Result<Replayed> Replay::finish(Result<platform::fs::LinesRead> read, std::uint64_t& size) {
  using platform::fs::LinesErrc;
  if (!read.ok()) {
    const Error& error = read.error();
    if (error.is(LinesErrc::LineTooLong) && error.detail<platform::fs::LongLine>()->number == 1) {
      return damage_error("not a run journal");
    }
    if (error.is(LinesErrc::LineTooLong) || error.is(LinesErrc::TooLarge) || error.is(LinesErrc::Read)) {
      return damage_error(error.message());
    }
    return std::move(read).error();  // a line's own fault, named by take
  }
  size = read->bytes();
  if (number_ == 0) {
    // Nothing whole: an empty file, or its header cut short at creation.
    if (!kHeaderLine.starts_with(read->torn) && !kLegacyHeaderLine.starts_with(read->torn)) {
      return damage_error("not a run journal");
    }
  }
  out_.torn_tail = !read->torn.empty();
  return std::move(out_);
}

}  // namespace

Result<Replayed> replay(std::string_view bytes, std::size_t max_entries) {
  const std::string_view pieces[] = {bytes};
  return replay(pieces, max_entries);
}

Result<Replayed> replay(std::span<const std::string_view> pieces, std::size_t max_entries) {
  return Replay(max_entries).over(pieces);
}

RunJournal::RunJournal(Limits limits) : limits_(bounded(limits)), entries_(limits_.max_entries) {}

RunJournal::RunJournal(platform::fs::HeldFile file, Limits limits)
    : limits_(bounded(limits)), file_(std::move(file)), entries_(limits_.max_entries) {}

void RunJournal::damage_locked(std::string why) {
  log::error(kTarget, "run journal damaged (" + why + ") in " + file_->path().string() +
                          ": no command runs until it is repaired or moved aside");
  damage_ = std::move(why);
  damaged_stamp_ = stamp_of(*file_);
  unwritable_.reset();
  fd_.reset();
}

void RunJournal::unwritable_locked(std::string why) {
  log::error(kTarget, "run journal cannot be written (" + why + ") in " + file_->path().string() +
                          ": no command runs until it can; tried again at the next command");
  unwritable_ = std::move(why);
  fd_.reset();
}

Result<void> RunJournal::open(std::chrono::system_clock::time_point now) {
  if (!file_) return ok();
  std::lock_guard lock(mu_);
  return open_locked(now);
}

Result<void> RunJournal::reopen(std::chrono::system_clock::time_point now) {
  if (!file_) return ok();
  std::lock_guard lock(mu_);
  if (!damage_ && !unwritable_ && fd_) return ok();
  if (damage_ && damaged_stamp_ && stamp_of(*file_) == damaged_stamp_) return damage_error(*damage_);
  return open_locked(now);
}

Result<void> RunJournal::open_locked(std::chrono::system_clock::time_point now) {
  fd_.reset();
  auto damaged = [this](const Error& error) -> Result<void> {
    const std::string why = reason_of(error);
    if (damage_ != why) {
      damage_locked(why);
    } else {
      damaged_stamp_ = stamp_of(*file_);
      fd_.reset();
    }
    return error;
  };
  auto unwritable = [this](std::string why) -> Result<void> {
    damage_.reset();
    if (unwritable_ != why) unwritable_locked(why);
    fd_.reset();
    return not_written(std::move(why));
  };
  if (Result<platform::fd::UniqueFd> folder = file_->folder.open(true); !folder.ok()) {
    return unwritable("its folder cannot be made: " + folder.error().message());
  }
  // A missing file is made; one that is there must read back. Both in the
  // folder held since the start, never by a path again.
  Result<platform::fd::UniqueFd> opened = file_->folder.open_entry(file_->name, O_RDWR | O_APPEND);
  bool made = false;
  if (!opened && errno_of(opened.error()) == ENOENT) {
    opened = file_->folder.open_entry(file_->name, O_RDWR | O_APPEND | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (!opened) return unwritable("cannot be made: " + errno_text(errno_of(opened.error())));
    made = true;
  }
  // The process out of descriptors or memory says nothing of the file: it
  // is tried again (at the next command, at every cycle) as one that could
  // not be made, though it has not changed since.
  if (!opened) {
    const int err = errno_of(opened.error());
    if (lacks_resources(err)) return unwritable("cannot be opened: " + errno_text(err));
    return damaged(damage_error(err == ELOOP ? "symbolic link not followed" : errno_text(err)));
  }
  platform::fd::UniqueFd fd = std::move(*opened);
  std::uint64_t size = 0;
  Result<Replayed> replayed = Replay(limits_.max_entries).over(fd.get(), size);
  if (!replayed.ok()) return damaged(replayed.error());

  // What memory holds beyond the file (ids adopted while it could not be
  // written) goes into it as well.
  std::vector<Entry> only_in_memory;
  for (const Entry& entry : entries_.in_order()) {
    if (replayed->entries.find(entry.key) == nullptr) only_in_memory.push_back(entry);
  }
  damage_.reset();
  fd_ = std::move(fd);
  file_bytes_ = replayed->good_bytes;
  file_lines_ = replayed->lines;
  legacy_file_ = replayed->legacy;
  entries_ = std::move(replayed->entries);
  for (const Entry& entry : only_in_memory) entries_.put(entry);
  std::string releases;
  for (const std::string& key : unwritten_releases_) {
    if (entries_.erase(key)) releases += line_of(Op::Released, key, 0);
  }
  later_release::warn_passed_over(kStoreName, "lines or members", replayed->passed);
  // A file holding what a later release wrote is only appended to.
  passed_ = replayed->passed;
  if (replayed->torn_tail) {
    log::warn(kTarget, "run journal: an entry cut short by a crash was dropped (its command never started)",
              {{"bytes", size - replayed->good_bytes}});
    if (::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_)) != 0) {
      return damaged(damage_error("cannot drop the cut-short entry: " + errno_text(errno)));
    }
  }
  bool named_form = replayed->form != later_release::Form::Earlier;
  if (file_bytes_ == 0) {
    const std::string head = head_lines();
    if (Result<void> written = append_locked(head, true); !written.ok()) {
      if (damage_) return damage_error(*damage_);
      return unwritable("its first lines: " + written.error().message());
    }
    file_lines_ = 1;
    named_form = true;
    // A new file's name must outlive a power cut as well as its lines.
    if (made) sync_folder(file_->folder);
  }
  if (!only_in_memory.empty()) {
    std::string text;
    for (const Entry& entry : only_in_memory) text += lines_of(entry);
    if (Result<void> written = append_locked(text, true); !written.ok()) {
      if (damage_) return damage_error(*damage_);
      return unwritable("entries held in memory: " + written.error().message());
    }
    file_lines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  if (!releases.empty()) {
    if (Result<void> written = append_locked(releases, true); !written.ok()) {
      if (damage_) return damage_error(*damage_);
      return unwritable("releases held in memory: " + written.error().message());
    }
    file_lines_ += static_cast<std::size_t>(std::count(releases.begin(), releases.end(), '\n'));
  }
  unwritten_releases_.clear();
  const std::size_t forgotten = forget_old_locked(now);
  // A file of an earlier form is rewritten with its head naming this one,
  // each entry's meaning kept.
  compact_locked(forgotten > 0 || legacy_file_ || !named_form);
  if (damage_) return damage_error(*damage_);
  if (!fd_) return not_written(unwritable_.value_or("not open"));
  if (unwritable_) {
    log::info(kTarget, "run journal can be written again", {{"file", file_->path().string()}});
    unwritable_.reset();
  }
  log::info(kTarget, "run journal loaded",
            {{"entries", static_cast<std::uint64_t>(entries_.size())},
             {"forgotten", static_cast<std::uint64_t>(forgotten)}});
  return ok();
}

std::size_t RunJournal::forget_old_locked(std::chrono::system_clock::time_point now) {
  return entries_.forget_seen_before(unix_ms(now - limits_.max_age));
}

Seen RunJournal::seen(const std::string& id) const {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_) return Seen::Unknown;
  return entries_.find(key) != nullptr ? Seen::Ran : Seen::No;
}

std::optional<std::string> RunJournal::digest_of(const std::string& id) const {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_) return std::nullopt;
  const Entry* entry = entries_.find(key);
  if (entry == nullptr) return std::nullopt;
  return entry->digest;
}

Result<void> RunJournal::append_locked(const std::string& text, bool flush) {
  if (!file_) return ok();
  if (!fd_) return not_written(damage_.value_or(unwritable_.value_or("not open")));
  // Never write what the reader would refuse.
  if (file_bytes_ + text.size() > kMaxFileBytes) {
    compact_locked(true);
    if (!fd_) return damage_ ? damage_error(*damage_) : not_written(unwritable_.value_or("not open"));
    if (file_bytes_ + text.size() > kMaxFileBytes) {
      Result<void> whole = later_release::may_rewrite_whole(kStoreName, passed_);
      return not_written("no room under the file's size bound" +
                         (whole.ok() ? std::string() : " (" + whole.error().message() + ")"));
    }
  }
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
  const bool crowded = file_lines_ >= kCompactAtLines && file_lines_ > 2 * entries_.size();
  if (!force && !legacy_file_ && !crowded && file_bytes_ < kCompactAtBytes) return;
  // What a later release wrote and this one passed over would be lost.
  if (!later_release::may_rewrite_whole(kStoreName, passed_).ok()) return;
  std::string text = head_lines();
  for (const Entry& entry : entries_.in_order()) text += lines_of(entry);
  platform::fs::ReplaceOptions options;
  options.temp_prefix = file_->name + ".tmp";
  options.durable = true;
  options.mode = 0600;
  if (Result<void> written =
          file_->folder.replace(file_->name, text, platform::fs::ReaderBound(kMaxFileBytes), options);
      !written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
    // The old file is whole and still appended to (a file of the earlier
    // shape reads lines of this one too); the next append tries again.
    log::warn(kTarget, "run journal not compacted: " + written.error().message());
    return;
  }
  Result<platform::fd::UniqueFd> fd = file_->folder.open_entry(file_->name, O_WRONLY | O_APPEND);
  if (!fd) {
    // The file in place is the whole one just written: opened again (and
    // read back) at the next command or cycle, it serves; nothing runs
    // meanwhile, since the old descriptor names the file replaced.
    unwritable_locked("cannot reopen after compaction: " + errno_text(errno_of(fd.error())));
    return;
  }
  if (legacy_file_) log::info(kTarget, "run journal of the earlier shape rewritten with digests of the ids");
  fd_ = std::move(*fd);
  file_bytes_ = text.size();
  file_lines_ = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  legacy_file_ = false;
}

Result<void> RunJournal::record(const std::string& id, std::string digest, std::chrono::system_clock::time_point now) {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_) return damage_error(*damage_);
  if (!is_digest_text(digest)) return not_written("the command's digest is not SHA-256 hexadecimal");
  if (file_ && (unwritable_ || !fd_)) VESK_TRY(open_locked(now));
  const std::int64_t at = unix_ms(now);
  Entry entry{key, std::move(digest), at, false};
  VESK_TRY(append_locked(lines_of(entry), true));
  unwritten_releases_.erase(key);
  entries_.put(std::move(entry));
  ++file_lines_;
  compact_locked(false);
  return ok();
}

Result<void> RunJournal::adopt(const std::vector<std::string>& ids, std::chrono::system_clock::time_point now) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(id_key(id));
  return adopt_keys(keys, now);
}

Result<void> RunJournal::adopt_keys(const std::vector<std::string>& keys, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (damage_) return damage_error(*damage_);
  const std::int64_t at = unix_ms(now);
  std::string text;
  std::size_t added = 0;
  for (std::string key : keys) {
    // A key that is no id's digest names no command.
    if (!text::is_lower_hex(key, kSha256HexChars) || entries_.find(key) != nullptr) continue;
    // Their outcomes were kept: their handlers finished.
    text += lines_of(Entry{key, {}, at, true});
    unwritten_releases_.erase(key);
    // On record in memory at once: nothing else holds these ids any more.
    entries_.put(Entry{std::move(key), {}, at, true});
    ++added;
  }
  if (added == 0) return ok();
  log::info(kTarget, "ids of commands that ran before the run journal knew them were added",
            {{"count", static_cast<std::uint64_t>(added)}});
  if (!file_) return ok();
  // An unwritable file takes them with the rest of memory when it opens.
  if (unwritable_ || !fd_) return open_locked(now);
  if (Result<void> written = append_locked(text, true); !written.ok()) {
    if (damage_) return written;
    unwritable_locked("the ids of an earlier store could not be added: " + written.error().message());
    return written;
  }
  file_lines_ += added;
  compact_locked(false);
  return ok();
}

void RunJournal::refresh(const std::string& id, std::chrono::system_clock::time_point now) {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_ || entries_.find(key) == nullptr) return;
  const std::int64_t at = unix_ms(now);
  entries_.touch(key, at);
  if (!fd_) return;
  if (Result<void> written = append_locked(line_of(Op::Seen, key, at), false); !written.ok()) {
    log::warn(kTarget, written.error().message(), {{"command_id_sha256", key}});
  } else {
    ++file_lines_;
  }
  compact_locked(false);
}

void RunJournal::finish(const std::string& id) {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_ || !entries_.mark_finished(key)) return;
  if (!fd_) return;
  if (Result<void> written = append_locked(line_of(Op::Finished, key, 0), false); !written.ok()) {
    log::warn(kTarget, written.error().message(), {{"command_id_sha256", key}});
  } else {
    ++file_lines_;
  }
  compact_locked(false);
}

bool RunJournal::finished(const std::string& id) const {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  const Entry* entry = damage_ ? nullptr : entries_.find(key);
  return entry != nullptr && entry->finished;
}

void RunJournal::release(const std::string& id) {
  const std::string key = id_key(id);
  std::lock_guard lock(mu_);
  if (damage_ || entries_.find(key) == nullptr) return;
  bool written_out = false;
  if (fd_) {
    if (Result<void> written = append_locked(line_of(Op::Released, key, 0), false); !written.ok()) {
      log::warn(kTarget, written.error().message(), {{"command_id_sha256", key}});
    } else {
      ++file_lines_;
      written_out = true;
    }
  }
  // At most one per entry there was: bounded as the entries are.
  if (file_ && !written_out && unwritten_releases_.size() < limits_.max_entries) unwritten_releases_.insert(key);
  // No compaction here: a release follows a record, whose own compaction
  // takes its line along.
  entries_.erase(key);
}

bool RunJournal::damaged() const {
  std::lock_guard lock(mu_);
  return damage_.has_value();
}

std::string RunJournal::damage() const {
  std::lock_guard lock(mu_);
  return damage_.value_or("");
}

std::string RunJournal::unwritable() const {
  std::lock_guard lock(mu_);
  return unwritable_.value_or("");
}

std::size_t RunJournal::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> RunJournal::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_.in_order()) out.push_back(entry.key);
  return out;
}

}  // namespace vesk::run_journal
