#include "client-core/client-runtime/unreported_outcomes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/runtime/memory.h"
#include "base/text/ascii.h"
#include "base/text/shown_text.h"
#include "base/text/utf8.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/run-journal/run_journal.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "json/core/writer.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "platform/fs/lines.h"
#include "client-core/later-release/later_release.h"
#include "client-core/state-paths/state_paths.h"

namespace vesk::client_runtime {
namespace {

// The first line of every file of this shape.
constexpr std::string_view kHeaderLine = R"({"unreported":"vesk.unreported-outcomes/v2"})";
// The form the header names, and its number this release writes.
constexpr std::string_view kShape = "vesk.unreported-outcomes";
constexpr std::uint32_t kThisForm = 2;

// The form a file's first line names: this release's or a later one's
// (read as this one's, what is not known passed over); none when it is no
// header of this store (a file of the earlier shape, one JSON object).
std::optional<later_release::Form> head_form(std::string_view line) {
  constexpr std::string_view kStart = R"({"unreported":")";
  constexpr std::string_view kEnd = R"("})";
  if (!line.starts_with(kStart) || !line.ends_with(kEnd) || line.size() <= kStart.size() + kEnd.size()) {
    return std::nullopt;
  }
  const std::optional<later_release::Form> form = later_release::form_of(
      line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size()), kShape, kThisForm);
  if (form == later_release::Form::Earlier) return std::nullopt;
  return form;
}
// The longest first line read as a header.
constexpr std::size_t kMaxHeaderBytes = 128;
// What holding an entry costs besides its line: its key, its list and map
// nodes, its strings' own records.
constexpr std::uint64_t kEntryOverhead = 256;
// A file is rewritten once the lines no longer needed outweigh the live
// ones, and are at least this many bytes (a small file is left alone).
constexpr std::uint64_t kRewriteAtDeadBytes = 1024 * 1024;
constexpr std::size_t kKeyChars = 64;

// The report part of an entry. Every member is written; reading refuses
// keys it does not know, so a file of another shape is not half-read.
struct ReportWire {
  bool completed = false;
  json::Value result;
  std::string error;
  bool terminal = false;
  // Whether the failure carries response_payload (a null payload is one).
  bool with_payload = false;
  json::Value response_payload;
};

inline auto json_describe(json::Of<ReportWire>) {
  return json::record<ReportWire>("KeptReport", json::required("completed", &ReportWire::completed),
                                  json::optional("result", &ReportWire::result),
                                  json::optional("error", &ReportWire::error),
                                  json::optional("terminal", &ReportWire::terminal),
                                  json::optional("with_payload", &ReportWire::with_payload),
                                  json::optional("response_payload", &ReportWire::response_payload))
      .refuse_unknown()
      .objects_only();
}

enum class Op { Kept, GivenUp, Forget };

inline auto json_describe(json::Of<Op>) {
  return json::enumeration<Op>("Op", {{"kept", Op::Kept}, {"given_up", Op::GivenUp}, {"forget", Op::Forget}});
}

// One line after the header: a kept outcome under its command's id, a
// given-up one or a forgotten one under the id's key.
struct LineWire {
  Op op = Op::Forget;
  std::optional<std::string> command_id;
  std::optional<std::string> id_sha256;
  std::optional<ReportWire> report;
};

inline auto json_describe(json::Of<LineWire>) {
  return json::record<LineWire>("UnreportedOutcomesLine", json::required("op", &LineWire::op),
                                json::optional("command_id", &LineWire::command_id),
                                json::optional("id_sha256", &LineWire::id_sha256),
                                json::optional("report", &LineWire::report))
      .refuse_unknown()
      .objects_only();
}

// The earlier shape: one object, every outcome beside its id in full.
struct LegacyWire {
  std::string command_id;
  bool completed = false;
  json::Value result;
  std::string error;
  bool terminal = false;
  bool with_payload = false;
  json::Value response_payload;

  ReportWire report() && {
    return ReportWire{completed, std::move(result), std::move(error), terminal, with_payload,
                      std::move(response_payload)};
  }
};

inline auto json_describe(json::Of<LegacyWire>) {
  return json::record<LegacyWire>("KeptOutcome", json::required("command_id", &LegacyWire::command_id),
                                  json::required("completed", &LegacyWire::completed),
                                  json::optional("result", &LegacyWire::result),
                                  json::optional("error", &LegacyWire::error),
                                  json::optional("terminal", &LegacyWire::terminal),
                                  json::optional("with_payload", &LegacyWire::with_payload),
                                  json::optional("response_payload", &LegacyWire::response_payload))
      .refuse_unknown()
      .objects_only();
}

struct LegacyFileWire {
  std::vector<LegacyWire> outcomes;
  std::vector<LegacyWire> given_up;  // reduced
};

inline auto json_describe(json::Of<LegacyFileWire>) {
  return json::record<LegacyFileWire>("UnreportedOutcomes", json::required("outcomes", &LegacyFileWire::outcomes),
                                      json::optional("given_up", &LegacyFileWire::given_up))
      .refuse_unknown()
      .objects_only();
}

// The shape before that, which kept given-up outcomes as bare ids: their
// commands ran, and go into the run journal.
struct BareIdsFileWire {
  std::vector<LegacyWire> outcomes;
  std::vector<std::string> given_up;
};

inline auto json_describe(json::Of<BareIdsFileWire>) {
  return json::record<BareIdsFileWire>("UnreportedOutcomes", json::required("outcomes", &BareIdsFileWire::outcomes),
                                       json::required("given_up", &BareIdsFileWire::given_up))
      .refuse_unknown()
      .objects_only();
}

ReportWire wire_of(const OutcomeReport& report) {
  ReportWire wire;
  wire.completed = report.completed;
  wire.result = report.result;
  wire.error = report.error_text;
  wire.terminal = report.terminal;
  wire.with_payload = report.payload.has_value();
  if (report.payload) wire.response_payload = *report.payload;
  return wire;
}

OutcomeReport report_of(ReportWire wire) {
  OutcomeReport report;
  report.completed = wire.completed;
  report.result = std::move(wire.result);
  report.error_text = std::move(wire.error);
  report.terminal = wire.terminal;
  if (wire.with_payload) report.payload = std::move(wire.response_payload);
  return report;
}

OutcomeReport parse_report(const std::string& text) {
  // Only texts written here, or by a later release, are held: they read
  // back, a later release's members passed over.
  Result<ReportWire> read = json::read_text<ReportWire>(text);
  if (!read.ok() && read.error().has(json::JsonErrc::UnknownField)) {
    if (Result<json::Value> whole = json::parse(text); whole.ok() && whole->is_object()) {
      json::Object known;
      for (json::Member& member : whole->as_object()) {
        if (member.name == "completed" || member.name == "result" || member.name == "error" ||
            member.name == "terminal" || member.name == "with_payload" || member.name == "response_payload") {
          known.push_back(std::move(member.name), std::move(member.value));
        }
      }
      read = json::read_value<ReportWire>(json::Value(std::move(known)));
    }
  }
  return read.ok() ? report_of(std::move(read).value()) : OutcomeReport{};
}

// A report's members but its values: the result and the payload are read
// (checked as JSON and counted) and never built, however many values they
// hold.
const json::Shape& report_shape() {
  static const json::Shape shape = json::Shape::names({"completed", "error", "terminal", "with_payload"});
  return shape;
}

// A line's members, its report as report_shape.
const json::Shape& line_shape() {
  static const json::Shape shape =
      json::Shape::names({"op", "command_id", "id_sha256"}).with("report", report_shape());
  return shape;
}

// How many containers deep `v` goes (0 for a scalar), counted no further
// than `limit`.
std::size_t depth_of(const json::Value& v, std::size_t limit) {
  if (limit == 0) return 0;
  std::size_t below = 0;
  if (v.is_array()) {
    for (const json::Value& item : v.as_array()) below = std::max(below, depth_of(item, limit - 1));
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) below = std::max(below, depth_of(m.value, limit - 1));
  } else {
    return 0;
  }
  return below + 1;
}

// An outcome's result and payload sit inside three containers of a line:
// the line, its report and the value's own.
constexpr std::size_t kEnclosingDepth = 2;

// Whether the loader takes `wire` back as `written`.
bool loads_back(const ReportWire& wire, std::string_view written) {
  constexpr std::size_t room = json::kMaxDepth - kEnclosingDepth;
  return text::is_valid_utf8(written) && depth_of(wire.result, room + 1) <= room &&
         depth_of(wire.response_payload, room + 1) <= room;
}

std::string text_of(const OutcomeReport& report) {
  std::string text = json::to_text(wire_of(report));
  text.shrink_to_fit();
  return text;
}

std::uint64_t quoted_bytes(std::string_view text);
constexpr std::size_t kKeptLineFrame = std::string_view(R"({"op":"kept","command_id":,"report":})").size() + 1;

std::string kept_line(const std::string& id, const std::string& report) {
  // Sized once: an id may be megabytes, and a line grown by doubling would
  // hold up to twice that for as long as it waits to be written.
  std::string line;
  line.reserve(kKeptLineFrame + quoted_bytes(id) + report.size());
  line = R"({"op":"kept","command_id":)";
  json::write_string(id, line);
  line += R"(,"report":)";
  line += report;
  line += "}\n";
  return line;
}

// The length of `text` as a JSON string literal, by the writer's one escape
// table: quotes, backslash and the five named controls take two bytes, other
// controls six, everything else itself.
std::uint64_t quoted_bytes(std::string_view text) {
  std::uint64_t n = 2;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
      n += 2;
    } else if (b < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// The size of kept_line(id, report) without building it.
std::uint64_t kept_line_bytes(const std::string& id, std::size_t report_bytes) {
  return kKeptLineFrame + quoted_bytes(id) + report_bytes;
}

std::string given_up_line(const std::string& key, const std::string& report) {
  return R"({"op":"given_up","id_sha256":")" + key + R"(","report":)" + report + "}\n";
}

std::uint64_t given_up_line_bytes(std::size_t report_bytes) {
  return std::string_view(R"({"op":"given_up","id_sha256":"","report":})").size() + 1 + kKeyChars + report_bytes;
}

std::string forget_line(const std::string& key) { return R"({"op":"forget","id_sha256":")" + key + "\"}\n"; }

// The given-up form of a held report's text: the text itself when it is
// small (read whole: a completion without a result, as earlier agents gave
// up every completion, is no result kept), else its reduced report, its
// values never built.
std::string reduced_text(const std::string& text) {
  if (text.size() <= UnreportedOutcomes::kKeptWholeBytes) {
    if (Result<ReportWire> whole = json::read_text<ReportWire>(text); whole.ok()) {
      if (!whole->completed || !whole->result.is_null()) return text;
      return text_of(reduced_report(report_of(std::move(whole).value())));
    }
  }
  json::ParseOptions options;
  options.shape = report_shape();
  Result<ReportWire> read = json::read_text<ReportWire>(text, options);
  return text_of(reduced_report(read.ok() ? report_of(std::move(read).value()) : OutcomeReport{}));
}

bool is_key(std::string_view text) { return text::is_lower_hex(text, kKeyChars); }

}  // namespace

std::uint64_t entry_bytes(std::uint64_t line_bytes) { return line_bytes + kEntryOverhead; }

OutcomeReport reduced_report(const OutcomeReport& report) {
  OutcomeReport reduced;
  if (report.completed) {
    reduced.error_text = std::string(kResultNotKept);
    reduced.terminal = true;
    return reduced;
  }
  reduced.terminal = report.terminal;
  const std::string whole =
      text::to_utf8_lossy(text::first_chars(report.error_text, UnreportedOutcomes::kReducedErrorChars));
  reduced.error_text = std::string(text::utf8_prefix(whole, UnreportedOutcomes::kReducedErrorChars));
  return reduced;
}

UnreportedOutcomes::UnreportedOutcomes(Limits limits) : limits_(limits) {}

void UnreportedOutcomes::charge_lines_to(log::PeerLog lines) { lines_ = std::move(lines); }

void UnreportedOutcomes::note(log::Level level, std::string_view message, log::Fields fields) const {
  lines_.write(level, kSessionLogTarget, message, fields);
}

UnreportedOutcomes::UnreportedOutcomes(platform::fs::HeldFile file, Limits limits)
    : limits_(limits), file_(std::move(file)) {}

void UnreportedOutcomes::pend_locked(std::string line) {
  if (!file_ || rewrite_) return;
  pending_bytes_ += line.size();
  pending_.push_back(std::move(line));
  // A store no save follows (or whose saves fail) must not hold its file
  // twice over: the next save writes it whole instead.
  if (pending_bytes_ > max_file_bytes()) {
    pending_.clear();
    pending_bytes_ = 0;
    rewrite_ = true;
  }
}

bool UnreportedOutcomes::forget_locked(std::string key, bool written) {
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return false;
  const Entry& entry = *found->second.at;
  held_ -= entry.bytes;
  live_lines_ -= entry.bytes - kEntryOverhead;
  found->second.list->erase(found->second.at);
  by_key_.erase(found);
  if (written) pend_locked(forget_line(key));
  return true;
}

void UnreportedOutcomes::put_locked(Entry entry) {
  // A line of its key replaces the earlier one when the file is read: no
  // line of its own is needed to forget that.
  forget_locked(entry.key, false);
  if (file_ && !rewrite_) {
    std::string line = entry.kept ? kept_line(entry.id, entry.report) : given_up_line(entry.key, entry.report);
    assert(entry_bytes(line.size()) == entry.bytes && "an entry's size is its line's");
    pend_locked(std::move(line));
  }
  held_ += entry.bytes;
  live_lines_ += entry.bytes - kEntryOverhead;
  List& list = entry.kept ? kept_ : given_up_;
  std::string key = entry.key;
  list.push_back(std::move(entry));
  by_key_[std::move(key)] = Where{&list, std::prev(list.end())};
}

void UnreportedOutcomes::give_up_locked(List::iterator it) {
  Entry given;
  given.key = it->key;
  given.report = reduced_text(it->report);
  given.bytes = entry_bytes(given_up_line_bytes(given.report.size()));
  if (given_up_.size() >= kMaxGivenUp && !given_up_.empty()) {
    note(log::Level::Warn, "given-up outcome forgotten: too many given up",
              {{"command_id_sha256", given_up_.front().key}});
    forget_locked(given_up_.front().key, true);
  }
  put_locked(std::move(given));
}

void UnreportedOutcomes::make_room_locked(std::uint64_t cost, bool kept) {
  if (kept && kept_.size() >= kMaxKept) {
    // Its command must not run again either, and its outcome is still
    // owed: it answers the command's next offer.
    note(log::Level::Error, "unreported outcome given up: too many kept",
         {{"command_id", command::logged_id(kept_.front().id)}});
    give_up_locked(kept_.begin());
  }
  // The oldest kept outcomes are given up first: that turns what may be
  // megabytes into a few hundred bytes, and the outcome still answers its
  // command's next offer. A given-up outcome, which frees next to nothing,
  // is forgotten (its command then answered as lost) only once no kept one
  // is left to give up.
  while (held_ + cost > limits_.budget_bytes) {
    if (!kept_.empty()) {
      note(log::Level::Error, "unreported outcome given up: no room",
           {{"command_id", command::logged_id(kept_.front().id)}});
      give_up_locked(kept_.begin());
    } else if (!given_up_.empty()) {
      note(log::Level::Warn, "given-up outcome forgotten: no room", {{"command_id_sha256", given_up_.front().key}});
      forget_locked(given_up_.front().key, true);
    } else {
      break;
    }
  }
}

void UnreportedOutcomes::keep(const std::string& command_id, OutcomeReport report) {
  Entry entry;
  entry.key = run_journal::id_key(command_id);
  entry.kept = true;
  entry.id = command_id;
  entry.id.shrink_to_fit();
  // Its text, sized once: whole when the loader takes it back and it fits
  // the budget, else reduced; given up at once when not even that fits.
  {
    ReportWire wire = wire_of(report);
    std::string whole = json::to_text(wire);
    if (!loads_back(wire, whole)) {
      note(log::Level::Warn, "kept outcome would not load back from its file \u2014 kept without its result",
           {{"command_id", command::logged_id(command_id)}});
    } else if (entry_bytes(kept_line_bytes(command_id, whole.size())) > limits_.budget_bytes) {
      note(log::Level::Warn, "kept outcome too large to keep \u2014 kept without its result",
           {{"command_id", command::logged_id(command_id)}, {"bytes", static_cast<std::uint64_t>(whole.size())}});
    } else {
      whole.shrink_to_fit();
      entry.report = std::move(whole);
    }
  }
  if (entry.report.empty()) entry.report = text_of(reduced_report(report));
  place(std::move(entry));
}

void UnreportedOutcomes::keep_text(const std::string& command_id, std::string text) {
  Entry entry;
  entry.key = run_journal::id_key(command_id);
  entry.kept = true;
  entry.id = command_id;
  // Kept under a larger budget: only its reduced form fits this one.
  if (entry_bytes(kept_line_bytes(command_id, text.size())) > limits_.budget_bytes) text = reduced_text(text);
  entry.report = std::move(text);
  place(std::move(entry));
}

void UnreportedOutcomes::place(Entry entry) {
  entry.bytes = entry_bytes(kept_line_bytes(entry.id, entry.report.size()));
  std::lock_guard lock(mu_);
  forget_locked(entry.key, false);
  // A pulled command's id is UTF-8 (it came in JSON); one that is not could
  // not be written back.
  if (entry.bytes > limits_.budget_bytes || !text::is_valid_utf8(entry.id)) {
    note(log::Level::Error, "unreported outcome given up: its command id cannot be kept",
         {{"command_id", command::logged_id(entry.id)}});
    Entry given;
    given.key = entry.key;
    given.report = reduced_text(entry.report);
    given.bytes = entry_bytes(given_up_line_bytes(given.report.size()));
    make_room_locked(given.bytes, false);
    if (given_up_.size() >= kMaxGivenUp) forget_locked(given_up_.front().key, true);
    put_locked(std::move(given));
    return;
  }
  make_room_locked(entry.bytes, true);
  put_locked(std::move(entry));
}

void UnreportedOutcomes::give_up(const std::string& command_id) {
  const std::string key = run_journal::id_key(command_id);
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  if (found == by_key_.end() || found->second.list != &kept_) return;
  give_up_locked(found->second.at);
}

bool UnreportedOutcomes::kept(const std::string& command_id) const {
  const std::string key = run_journal::id_key(command_id);
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  return found != by_key_.end() && found->second.list == &kept_;
}

bool UnreportedOutcomes::given_up(const std::string& command_id) const {
  const std::string key = run_journal::id_key(command_id);
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  return found != by_key_.end() && found->second.list == &given_up_;
}

std::vector<std::string> UnreportedOutcomes::given_up_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(given_up_.size());
  for (const Entry& entry : given_up_) out.push_back(entry.key);
  return out;
}

std::optional<OutcomeReport> UnreportedOutcomes::find_in(const List& list, const std::string& command_id) const {
  const std::string key = run_journal::id_key(command_id);
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto found = by_key_.find(key);
    if (found == by_key_.end() || found->second.list != &list) return std::nullopt;
    text = found->second.at->report;
  }
  return parse_report(text);
}

std::optional<OutcomeReport> UnreportedOutcomes::find(const std::string& command_id) const {
  return find_in(kept_, command_id);
}

std::optional<OutcomeReport> UnreportedOutcomes::find_given_up(const std::string& command_id) const {
  return find_in(given_up_, command_id);
}

std::vector<std::string> UnreportedOutcomes::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const Entry& entry : kept_) out.push_back(entry.id);
  return out;
}

std::vector<std::string> UnreportedOutcomes::kept_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const Entry& entry : kept_) out.push_back(entry.key);
  return out;
}

std::optional<std::string> UnreportedOutcomes::kept_id(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto found = by_key_.find(key);
  if (found == by_key_.end() || found->second.list != &kept_) return std::nullopt;
  return found->second.at->id;
}

void UnreportedOutcomes::drop(const std::string& command_id) {
  const std::string key = run_journal::id_key(command_id);
  std::lock_guard lock(mu_);
  forget_locked(key, true);
}

bool UnreportedOutcomes::empty() const {
  std::lock_guard lock(mu_);
  return kept_.empty();
}

std::uint64_t UnreportedOutcomes::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::string UnreportedOutcomes::whole_text_locked() const {
  std::string text;
  text.reserve(kHeaderLine.size() + 1 + live_lines_);
  text += kHeaderLine;
  text += '\n';
  // Given-up entries first: the oldest of each list is then read first.
  for (const Entry& entry : given_up_) text += given_up_line(entry.key, entry.report);
  for (const Entry& entry : kept_) text += kept_line(entry.id, entry.report);
  return text;
}

bool UnreportedOutcomes::unsaved() const {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

Result<void> UnreportedOutcomes::save(Durability durability) {
  if (!file_) return ok();
  std::lock_guard saving(save_mu_);
  std::string text;               // a whole file's
  std::vector<std::string> lines;  // or the lines to append, each as it is held
  bool whole = false;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t header = kHeaderLine.size() + 1;
    const std::uint64_t after = file_bytes_ + pending_bytes_;
    const std::uint64_t dead = after > header + live_lines_ ? after - header - live_lines_ : 0;
    const bool crowded = dead > live_lines_ && dead >= kRewriteAtDeadBytes;
    whole = rewrite_ || !fd_ || file_bytes_ < header || after > max_file_bytes() || crowded;
    if (whole && passed_.any()) {
      // Lines no longer needed are left in place; a file that cannot be
      // appended to is left as it is, memory holding the outcomes.
      if (rewrite_ || !fd_ || after > max_file_bytes()) {
        return later_release::may_rewrite_whole(state_paths::kUnreportedOutcomesFile, passed_);
      }
      whole = false;
    }
    if (whole) {
      text = whole_text_locked();
      pending_.clear();
    } else {
      lines.swap(pending_);
    }
    pending_bytes_ = 0;
    rewrite_ = false;
  }
  auto failed = [this, &lines](Error error) -> Result<void> {
    std::lock_guard lock(mu_);
    if (passed_.any() && !lines.empty()) {
      // Not rewritten whole: the lines are appended again by the next save,
      // to the file cut back to where it was.
      for (const std::string& line : lines) pending_bytes_ += line.size();
      lines.insert(lines.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_ = std::move(lines);
      return error;
    }
    rewrite_ = true;
    pending_.clear();
    pending_bytes_ = 0;
    return error;
  };

  if (whole) {
    fd_.reset();
    platform::fs::ReplaceOptions options;  // durable, through "<name>.tmp"
    options.temp_prefix = file_->name + ".tmp";
    options.mode = 0600;
    if (Result<void> written =
            file_->folder.replace(file_->name, text, platform::fs::ReaderBound(max_file_bytes()), options);
        !written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) {
      return failed(std::move(written).error());
    }
    Result<platform::fd::UniqueFd> fd = file_->folder.open_entry(file_->name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!fd) return failed(Error(UnreportedErrc::Write, "kept outcomes file reopened to append: " + fd.error().message()));
    fd_ = std::move(*fd);
    file_bytes_ = text.size();
    return ok();
  }
  const bool synced = durability == Durability::Synced;
  if (lines.empty() && !synced) return ok();
  std::uint64_t appended = 0;
  int error_number = 0;
  for (const std::string& line : lines) {
    error_number = platform::fd::write_all(fd_.get(), line.data(), line.size());
    if (error_number != 0) break;
    appended += line.size();
  }
  if (error_number == 0 && synced && ::fdatasync(fd_.get()) != 0) error_number = errno;
  if (error_number != 0) {
    // Cut back to the last whole line; the next save writes the file whole.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_));
    fd_.reset();
    return failed(Error(UnreportedErrc::Write, "kept outcomes not appended: " + errno_text(error_number)));
  }
  file_bytes_ += appended;
  return ok();
}

namespace {

// What a file's bytes hold, replayed: each report as its text (a kept one
// whole, a given-up one reduced), never as a tree.
struct KeptLine {
  std::string command_id;
  std::string report;
};

struct Replay {
  std::list<std::pair<std::string, KeptLine>> kept;        // key, id and report
  std::list<std::pair<std::string, std::string>> given_up;  // key, reduced report
  std::vector<std::string> bare_keys;                       // the earlier shape's bare ids
  bool legacy = false;
  bool torn = false;
  std::uint64_t good_bytes = 0;  // up to the last whole line
  // What of a later release was passed over (a later form named in the
  // header, an operation or a member this release does not know).
  later_release::PassedOver passed;
};

Error load_error(std::string why) {
  return Error(UnreportedErrc::Load, text::shown_text(why, 300));
}

// The text of a kept line's report, as it stands in the line when the line
// has the writer's own frame around one JSON value; else (a line written
// otherwise) rendered afresh from the line read whole, one line's tree at a
// time.
Result<std::string> kept_report_text(std::string_view line, const std::string& command_id) {
  std::string frame = R"({"op":"kept","command_id":)";
  json::write_string(command_id, frame);
  frame += R"(,"report":)";
  if (line.size() > frame.size() && line.starts_with(frame) && line.ends_with('}')) {
    const std::string_view report = line.substr(frame.size(), line.size() - frame.size() - 1);
    json::ParseOptions options;
    options.shape = json::Shape::none();
    if (json::parse(report, options).ok()) return std::string(report);
  }
  Result<LineWire> whole = json::read_text<LineWire>(line);
  if (!whole.ok()) return std::move(whole).error();
  if (!whole->report) return load_error("not a kept outcome");
  return json::to_text(*whole->report);
}

// A file's lines replayed one by one as the reader hands them on.
class LineReplay {
 public:
  Result<void> take(std::string_view line, std::size_t number) {
    number_ = number;
    if (number_ == 1) {
      const std::optional<later_release::Form> form = head_form(line);
      if (!form) return load_error("line 1 is not the header");
      if (*form == later_release::Form::Later) out_.passed.add("the header of a later release: " + std::string(line));
      return ok();
    }
    auto failed = [this](std::string_view why) {
      return load_error("line " + std::to_string(number_) + ": " + std::string(why));
    };
    // Checked whole, its report's values never built.
    json::ParseOptions options;
    options.shape = line_shape();
    // A later release's line (a kind or a member this release does not
    // know): its outcome is not one this release can post; its command
    // stays in the run journal, so an offer of it is answered, never run
    // again.
    const auto later_release = [](const Error& error) {
      return error.has(json::JsonErrc::UnknownField) || error.has(json::JsonErrc::UnknownVariant);
    };
    const auto pass_over = [this](const Error& error) -> Result<void> {
      out_.passed.add("line " + std::to_string(number_) + ": " + error.message());
      return ok();
    };
    Result<LineWire> read = json::read_text<LineWire>(line, options);
    if (!read.ok() && later_release(read.error())) return pass_over(read.error());
    if (!read.ok()) return failed(read.error().message());
    LineWire& wire = *read;
    std::string key;
    if (wire.op == Op::Kept) {
      if (!wire.command_id || wire.id_sha256 || !wire.report) return failed("not a kept outcome");
      key = run_journal::id_key(*wire.command_id);
    } else {
      if (wire.command_id || !wire.id_sha256 || !is_key(*wire.id_sha256) ||
          (wire.op == Op::GivenUp) != wire.report.has_value()) {
        return failed("not an entry of its kind");
      }
      key = *wire.id_sha256;
    }
    remove(key);
    if (wire.op == Op::Kept) {
      Result<std::string> report = kept_report_text(line, *wire.command_id);
      if (!report.ok() && later_release(report.error())) return pass_over(report.error());
      if (!report.ok()) return failed(report.error().message());
      report->shrink_to_fit();
      out_.kept.emplace_back(key, KeptLine{std::move(*wire.command_id), std::move(*report)});
      index_[key] = Where{true, std::prev(out_.kept.end()), {}};
    } else if (wire.op == Op::GivenUp) {
      // Written small; read whole when it still is (its values were not
      // built above).
      std::string report = text_of(reduced_report(report_of(std::move(*wire.report))));
      if (line.size() <= 2 * UnreportedOutcomes::kKeptWholeBytes) {
        Result<LineWire> whole = json::read_text<LineWire>(line);
        if (whole.ok() && whole->report) report = reduced_text(json::to_text(*whole->report));
      }
      out_.given_up.emplace_back(key, std::move(report));
      index_[key] = Where{false, {}, std::prev(out_.given_up.end())};
    }
    return ok();
  }

  Replay finish(const platform::fs::LinesRead& read) && {
    out_.good_bytes = read.whole_bytes;
    out_.torn = !read.torn.empty();
    return std::move(out_);
  }

 private:
  struct Where {
    bool kept;
    std::list<std::pair<std::string, KeptLine>>::iterator kept_at;
    std::list<std::pair<std::string, std::string>>::iterator given_up_at;
  };
  void remove(const std::string& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    if (found->second.kept) {
      out_.kept.erase(found->second.kept_at);
    } else {
      out_.given_up.erase(found->second.given_up_at);
    }
    index_.erase(found);
  }

  Replay out_;
  std::unordered_map<std::string, Where> index_;
  std::size_t number_ = 0;
};

Result<Replay> replay_legacy(std::string_view bytes) {
  Replay out;
  out.legacy = true;
  Result<LegacyFileWire> wire = json::read_text<LegacyFileWire>(bytes);
  std::vector<LegacyWire> given_up;
  if (wire.ok()) {
    given_up = std::move(wire->given_up);
  } else {
    Result<BareIdsFileWire> bare = json::read_text<BareIdsFileWire>(bytes);
    if (!bare.ok()) return load_error("not a list of kept outcomes: " + wire.error().message());
    log::info(kSessionLogTarget, "kept outcomes file of an earlier shape: its given-up ids go into the run journal",
              {{"count", static_cast<std::uint64_t>(bare->given_up.size())}});
    wire = LegacyFileWire{std::move(bare->outcomes), {}};
    for (const std::string& id : bare->given_up) out.bare_keys.push_back(run_journal::id_key(id));
  }
  if (wire->outcomes.size() > UnreportedOutcomes::kMaxKept) {
    return load_error("more than " + std::to_string(UnreportedOutcomes::kMaxKept) + " kept outcomes");
  }
  if (given_up.size() > UnreportedOutcomes::kMaxGivenUp) {
    return load_error("more than " + std::to_string(UnreportedOutcomes::kMaxGivenUp) + " given-up outcomes");
  }
  std::set<std::string> seen;
  for (LegacyWire& entry : wire->outcomes) {
    if (!seen.insert(entry.command_id).second) return load_error("command id kept twice: " + entry.command_id);
    std::string key = run_journal::id_key(entry.command_id);
    std::string id = entry.command_id;
    out.kept.emplace_back(std::move(key), KeptLine{std::move(id), json::to_text(std::move(entry).report())});
  }
  std::set<std::string> given;
  for (LegacyWire& entry : given_up) {
    if (!given.insert(entry.command_id).second) return load_error("command id given up twice: " + entry.command_id);
    out.given_up.emplace_back(run_journal::id_key(entry.command_id),
                              text_of(reduced_report(report_of(std::move(entry).report()))));
  }
  return out;
}

// Reads the file: one of this shape line by line; one of the earlier shape
// whole.
Result<Replay> read_file(const platform::fs::HeldFile& file, std::uint64_t max_file, std::uint64_t max_line,
                         bool& missing, bool& later_head) {
  // Without waiting: a named pipe at the name has no writer, and opening it
  // to read would wait for one.
  Result<platform::fd::UniqueFd> opened = file.folder.open_entry(file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    const int* err = opened.error().detail<int>();
    missing = opened.error().is(platform::fs::FsErrc::NotFound);
    return load_error(err != nullptr && *err == ELOOP ? "symbolic link not followed" : opened.error().message());
  }
  const platform::fd::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return load_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return load_error("not a regular file");
  // The shape is told by the first line, looked at no further than a
  // header's bound.
  Result<std::optional<std::string>> first = platform::fs::LinesReader::first_line(fd.get(), kMaxHeaderBytes);
  if (!first.ok()) return load_error(first.error().message());
  const std::optional<later_release::Form> form = *first ? head_form(**first) : std::nullopt;
  later_head = form == later_release::Form::Later;
  if (!form) {
    Result<std::string> whole = platform::fs::read_open_file(fd, max_file);
    if (!whole.ok()) return load_error(whole.error().message());
    return replay_legacy(*whole);
  }
  LineReplay replay;
  platform::fs::LinesReader reader({max_file, static_cast<std::size_t>(max_line)});
  Result<platform::fs::LinesRead> read =
      reader.read(fd.get(), [&](std::string_view line, std::size_t number) { return replay.take(line, number); });
  if (!read.ok()) {
    if (read.error().is(platform::fs::LinesErrc::LineTooLong)) return load_error("a line longer than any entry");
    if (read.error().is(platform::fs::LinesErrc::TooLarge) || read.error().is(platform::fs::LinesErrc::Read)) {
      return load_error(read.error().message());
    }
    return std::move(read).error();
  }
  return std::move(replay).finish(*read);
}

}  // namespace

std::vector<std::string> UnreportedOutcomes::load() {
  if (!file_) return {};
  bool missing = false;
  bool later_head = false;
  Result<Replay> read = read_file(*file_, max_file_bytes(), limits_.budget_bytes, missing, later_head);
  const bool read_ok = read.ok();
  Replay replay;
  if (read_ok) {
    replay = std::move(read).value();
  } else if (later_head) {
    // A later release's file this one cannot read: left as it is.
    replay.passed.add("a file of a later release, unread: " + read.error().message());
  }
  if (!read_ok && !missing) {
    // Their outcomes are lost; that their commands ran is in the run
    // journal, so an offer of one is answered as lost, not run again.
    log::warn(kSessionLogTarget, "kept outcomes file unreadable (" + read.error().message() + ") in " +
                                     file_->path().string() + ": starting with none");
  }
  if (replay.torn) {
    log::warn(kSessionLogTarget, "kept outcomes file: a last line cut short by a crash was dropped");
  }
  // Their commands stay in the run journal: an offer of one is answered,
  // never run again.
  later_release::warn_passed_over(state_paths::kUnreportedOutcomesFile, "lines", replay.passed);
  std::vector<std::string> ran = std::move(replay.bare_keys);
  for (const auto& [key, entry] : replay.kept) ran.push_back(key);
  for (const auto& [key, report] : replay.given_up) ran.push_back(key);

  {
    std::lock_guard lock(mu_);
    kept_.clear();
    given_up_.clear();
    by_key_.clear();
    pending_.clear();
    pending_bytes_ = 0;
    held_ = 0;
    live_lines_ = 0;
    // Taken in their order under the rules of keep and give_up: a file of
    // the earlier shape, or one written under a larger budget, is brought
    // within this one's bounds.
    for (auto& [key, report] : replay.given_up) {
      Entry entry;
      entry.key = key;
      entry.report = std::move(report);
      entry.bytes = entry_bytes(given_up_line_bytes(entry.report.size()));
      if (given_up_.size() >= kMaxGivenUp) forget_locked(given_up_.front().key, false);
      if (held_ + entry.bytes > limits_.budget_bytes) break;
      put_locked(std::move(entry));
    }
  }
  // Each text goes over as it is, and is let go of here as it goes.
  const std::size_t replayed_kept = replay.kept.size();
  const std::size_t replayed_given_up = replay.given_up.size();
  replay.given_up.clear();
  while (!replay.kept.empty()) {
    KeptLine line = std::move(replay.kept.front().second);
    replay.kept.pop_front();
    keep_text(line.command_id, std::move(line.report));
  }
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      log::info(kSessionLogTarget, "kept outcomes loaded", {{"count", static_cast<std::uint64_t>(kept_.size())}});
    }
    pending_.clear();
    pending_bytes_ = 0;
    // What the file holds beyond these bounds, or in another shape, goes
    // when it is written whole; a file holding what a later release wrote
    // is only appended to.
    passed_ = std::move(replay.passed);
    rewrite_ = !passed_.any() && (!read_ok || replay.legacy || kept_.size() != replayed_kept ||
                                  given_up_.size() != replayed_given_up);
  }

  std::lock_guard saving(save_mu_);
  fd_.reset();
  file_bytes_ = 0;
  if (read_ok && !replay.legacy) {
    // Appended to from here; a torn tail is cut off first.
    Result<platform::fd::UniqueFd> fd = file_->folder.open_entry(file_->name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd && (!replay.torn || ::ftruncate(fd->get(), static_cast<off_t>(replay.good_bytes)) == 0)) {
      fd_ = std::move(*fd);
      file_bytes_ = replay.good_bytes;
    }
  }
  // The read's pieces and each line's parse were freed in small blocks the
  // allocator would otherwise keep for the process's life.
  runtime::hand_back_memory();
  return ran;
}

}  // namespace vesk::client_runtime
