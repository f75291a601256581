#include "client-core/client-runtime/unreported_outcomes.h"

#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "platform/fs/fs.h"

namespace vesk::client_runtime {
namespace {

constexpr std::string_view kTarget = "client_core::session";

// One kept outcome in the file. Every member is written; reading refuses
// keys it does not know, so a file of another shape is not half-read.
struct KeptWire {
  std::string command_id;
  bool completed = false;
  json::Value result;
  std::string error;
  bool terminal = false;
  // Whether the failure carries response_payload (a null payload is one).
  bool with_payload = false;
  json::Value response_payload;
};

inline auto json_describe(json::Of<KeptWire>) {
  return json::record<KeptWire>("KeptOutcome", json::required("command_id", &KeptWire::command_id),
                                json::required("completed", &KeptWire::completed),
                                json::optional("result", &KeptWire::result),
                                json::optional("error", &KeptWire::error),
                                json::optional("terminal", &KeptWire::terminal),
                                json::optional("with_payload", &KeptWire::with_payload),
                                json::optional("response_payload", &KeptWire::response_payload))
      .refuse_unknown()
      .objects_only();
}

// Files written before outcomes were given up have no "given_up" member, and
// one without given-up outcomes is written without it.
struct FileWire {
  std::vector<KeptWire> outcomes;
  std::vector<KeptWire> given_up;  // reduced
};

inline auto json_describe(json::Of<FileWire>) {
  return json::record<FileWire>("UnreportedOutcomes", json::required("outcomes", &FileWire::outcomes),
                                json::optional("given_up", &FileWire::given_up).omit_empty())
      .refuse_unknown()
      .objects_only();
}

// The earlier shape that kept given-up outcomes as bare ids. Its kept
// outcomes still load; its ids hold no outcome to answer an offer with, but
// their commands ran: they go into the run journal.
struct BareIdsFileWire {
  std::vector<KeptWire> outcomes;
  std::vector<std::string> given_up;
};

inline auto json_describe(json::Of<BareIdsFileWire>) {
  return json::record<BareIdsFileWire>("UnreportedOutcomes", json::required("outcomes", &BareIdsFileWire::outcomes),
                                       json::required("given_up", &BareIdsFileWire::given_up))
      .refuse_unknown()
      .objects_only();
}

Error load_error(std::string text) { return Error(UnreportedErrc::Load, std::move(text)); }

KeptWire wire_of(const std::string& id, const OutcomeReport& report) {
  KeptWire entry;
  entry.command_id = id;
  entry.completed = report.completed;
  entry.result = report.result;
  entry.error = report.error_text;
  entry.terminal = report.terminal;
  entry.with_payload = report.payload.has_value();
  if (report.payload) entry.response_payload = *report.payload;
  return entry;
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

// An outcome's result and payload sit inside three containers of the file:
// its object, the list and the entry.
constexpr std::size_t kEnclosingDepth = 3;

// Whether the loader takes `entry` back as `written`.
bool loads_back(const KeptWire& entry, std::string_view written) {
  constexpr std::size_t room = json::kMaxDepth - kEnclosingDepth;
  return text::is_valid_utf8(written) && depth_of(entry.result, room + 1) <= room &&
         depth_of(entry.response_payload, room + 1) <= room;
}

KeptWire reduced_wire(const std::string& id, const OutcomeReport& report) {
  return wire_of(id, reduced_report(report));
}

OutcomeReport report_of(KeptWire& entry) {
  OutcomeReport report;
  report.completed = entry.completed;
  report.result = std::move(entry.result);
  report.error_text = std::move(entry.error);
  report.terminal = entry.terminal;
  if (entry.with_payload) report.payload = std::move(entry.response_payload);
  return report;
}

// `outcomes` as the loader takes them: only the latest outcome of an id, at
// most `most` of them, the newest; an id that is not UTF-8 cannot be written
// at all. What is left out is logged under `what`.
std::vector<const KeptOutcome*> writable(const std::vector<KeptOutcome>& outcomes, std::size_t most,
                                         std::string_view what) {
  std::vector<const KeptOutcome*> out;
  std::set<std::string_view> seen;
  for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
    if (!seen.insert(it->first).second) continue;
    if (!text::is_valid_utf8(it->first)) {
      log::error(kTarget, std::string(what) + " left out of its file: its command id is not UTF-8");
      continue;
    }
    if (out.size() >= most) {
      log::error(kTarget, std::string(what) + " left out of its file: too many",
                 {{"command_id", vesk::command::shown_id(it->first)}});
      continue;
    }
    out.push_back(&*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

OutcomeReport reduced_report(const OutcomeReport& report) {
  OutcomeReport reduced;
  reduced.completed = report.completed;
  reduced.terminal = report.terminal;
  const std::string whole = text::to_utf8_lossy(report.error_text);
  reduced.error_text = std::string(text::utf8_prefix(whole, UnreportedOutcomes::kReducedErrorChars));
  return reduced;
}

std::string render_unreported(const KeptFile& kept, std::uint64_t max_bytes) {
  const std::vector<const KeptOutcome*> outcomes =
      writable(kept.outcomes, UnreportedOutcomes::kMaxKept, "kept outcome");
  FileWire wire;
  wire.outcomes.reserve(outcomes.size());
  std::vector<std::size_t> sizes;
  std::vector<bool> reduced(outcomes.size(), false);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& [id, report] = *outcomes[i];
    KeptWire entry = wire_of(id, report);
    std::string text = json::to_text(entry);
    if (!loads_back(entry, text)) {
      log::warn(kTarget, "kept outcome would not load back from its file \u2014 kept there without its result",
                {{"command_id", vesk::command::shown_id(id)}});
      entry = reduced_wire(id, report);
      text = json::to_text(entry);
      reduced[i] = true;
    }
    sizes.push_back(text.size());
    wire.outcomes.push_back(std::move(entry));
  }
  for (const KeptOutcome* given_up : writable(kept.given_up, UnreportedOutcomes::kMaxGivenUp, "given-up outcome")) {
    wire.given_up.push_back(reduced_wire(given_up->first, given_up->second));
  }

  // The compact text of a list is its items joined, so the file's size
  // follows each entry's own.
  std::uint64_t total = json::to_text(wire).size();
  while (total > max_bytes) {
    std::optional<std::size_t> largest;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (!reduced[i] && (!largest || sizes[i] > sizes[*largest])) largest = i;
    }
    if (!largest) break;
    const auto& [id, report] = *outcomes[*largest];
    log::warn(kTarget, "kept outcome too large for its file \u2014 kept there without its result",
              {{"command_id", vesk::command::shown_id(id)}, {"bytes", static_cast<std::uint64_t>(sizes[*largest])}});
    KeptWire entry = reduced_wire(id, report);
    const std::size_t size = json::to_text(entry).size();
    total = total - sizes[*largest] + size;
    sizes[*largest] = size;
    reduced[*largest] = true;
    wire.outcomes[*largest] = std::move(entry);
  }
  // Only ids so long that even the reduced outcomes do not fit are left:
  // the oldest go first, given-up ones before kept ones.
  std::string text = json::to_text(wire);
  while (text.size() > max_bytes && (!wire.given_up.empty() || !wire.outcomes.empty())) {
    if (!wire.given_up.empty()) {
      log::error(kTarget, "given-up outcome left out of its file: no room",
                 {{"command_id", vesk::command::shown_id(wire.given_up.front().command_id)}});
      wire.given_up.erase(wire.given_up.begin());
    } else {
      log::error(kTarget, "kept outcome left out of its file: no room",
                 {{"command_id", vesk::command::shown_id(wire.outcomes.front().command_id)}});
      wire.outcomes.erase(wire.outcomes.begin());
    }
    text = json::to_text(wire);
  }
  return text;
}

Result<KeptFile> load_unreported(std::string_view bytes) {
  std::vector<std::string> bare_ids;
  Result<FileWire> wire = json::read_text<FileWire>(bytes);
  if (!wire.ok()) {
    Result<BareIdsFileWire> bare = json::read_text<BareIdsFileWire>(bytes);
    if (!bare.ok()) return load_error("not a list of kept outcomes: " + wire.error().message());
    log::info(kTarget, "kept outcomes file of an earlier shape: its given-up ids go into the run journal",
              {{"count", static_cast<std::uint64_t>(bare->given_up.size())}});
    wire = FileWire{std::move(bare->outcomes), {}};
    bare_ids = std::move(bare->given_up);
  }
  if (wire->outcomes.size() > UnreportedOutcomes::kMaxKept) {
    return load_error("more than " + std::to_string(UnreportedOutcomes::kMaxKept) + " kept outcomes");
  }
  if (wire->given_up.size() > UnreportedOutcomes::kMaxGivenUp) {
    return load_error("more than " + std::to_string(UnreportedOutcomes::kMaxGivenUp) + " given-up outcomes");
  }
  KeptFile out;
  std::set<std::string> seen;
  for (KeptWire& entry : wire->outcomes) {
    if (!seen.insert(entry.command_id).second) return load_error("command id kept twice: " + entry.command_id);
    OutcomeReport report = report_of(entry);
    out.outcomes.emplace_back(std::move(entry.command_id), std::move(report));
  }
  std::set<std::string> given_up;
  for (KeptWire& entry : wire->given_up) {
    if (!given_up.insert(entry.command_id).second) return load_error("command id given up twice: " + entry.command_id);
    OutcomeReport report = reduced_report(report_of(entry));
    out.given_up.emplace_back(std::move(entry.command_id), std::move(report));
  }
  out.given_up_ids = std::move(bare_ids);
  return out;
}

namespace {

template <typename List>
auto find_id(List& list, const std::string& command_id) {
  return std::find_if(list.begin(), list.end(), [&](const KeptOutcome& e) { return e.first == command_id; });
}

}  // namespace

void UnreportedOutcomes::remember_given_up_locked(std::string command_id, const OutcomeReport& report) {
  auto same = find_id(given_up_, command_id);
  if (same != given_up_.end()) given_up_.erase(same);
  if (given_up_.size() >= kMaxGivenUp) given_up_.pop_front();
  given_up_.emplace_back(std::move(command_id), reduced_report(report));
}

void UnreportedOutcomes::keep(const std::string& command_id, OutcomeReport report) {
  std::optional<std::string> given_up;
  {
    std::lock_guard lock(mu_);
    auto same = find_id(kept_, command_id);
    if (same != kept_.end()) kept_.erase(same);
    auto was_given_up = find_id(given_up_, command_id);
    if (was_given_up != given_up_.end()) given_up_.erase(was_given_up);
    if (kept_.size() >= kMaxKept) {
      // Its command must not run again either, and its outcome is still
      // owed: it answers the command's next offer.
      given_up = kept_.front().first;
      remember_given_up_locked(std::move(kept_.front().first), kept_.front().second);
      kept_.pop_front();
    }
    kept_.emplace_back(command_id, std::move(report));
  }
  if (given_up) {
    log::error(kTarget, "unreported outcome given up: too many kept",
               {{"command_id", vesk::command::shown_id(*given_up)}});
  }
}

void UnreportedOutcomes::give_up(const std::string& command_id) {
  std::lock_guard lock(mu_);
  auto same = find_id(kept_, command_id);
  if (same == kept_.end()) return;
  remember_given_up_locked(std::move(same->first), same->second);
  kept_.erase(same);
}

bool UnreportedOutcomes::given_up(const std::string& command_id) const {
  std::lock_guard lock(mu_);
  return find_id(given_up_, command_id) != given_up_.end();
}

std::vector<std::string> UnreportedOutcomes::given_up_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(given_up_.size());
  for (const auto& entry : given_up_) out.push_back(entry.first);
  return out;
}

std::optional<OutcomeReport> UnreportedOutcomes::find_given_up(const std::string& command_id) const {
  std::lock_guard lock(mu_);
  auto same = find_id(given_up_, command_id);
  if (same == given_up_.end()) return std::nullopt;
  return same->second;
}

std::optional<OutcomeReport> UnreportedOutcomes::find(const std::string& command_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, report] : kept_) {
    if (id == command_id) return report;
  }
  return std::nullopt;
}

std::vector<std::string> UnreportedOutcomes::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const auto& entry : kept_) out.push_back(entry.first);
  return out;
}

void UnreportedOutcomes::drop(const std::string& command_id) {
  std::lock_guard lock(mu_);
  auto same = find_id(kept_, command_id);
  if (same != kept_.end()) kept_.erase(same);
  auto given_up = find_id(given_up_, command_id);
  if (given_up != given_up_.end()) given_up_.erase(given_up);
}

bool UnreportedOutcomes::empty() const {
  std::lock_guard lock(mu_);
  return kept_.empty();
}

std::vector<std::string> UnreportedOutcomes::load() {
  if (!file_) return {};
  KeptFile loaded;
  Result<std::string> bytes = platform::fs::read_file(*file_, kMaxFileBytes);
  if (bytes.ok()) {
    auto read = load_unreported(*bytes);
    if (read.ok()) {
      loaded = std::move(read).value();
    } else {
      // Their outcomes are lost; that their commands ran is in the run
      // journal, so an offer of one is answered as lost, not run again.
      log::warn(kTarget, "kept outcomes file unreadable (" + read.error().message() + ") in " + file_->string() +
                             ": starting with none");
    }
  } else if (!bytes.error().is(platform::fs::FsErrc::NotFound)) {
    log::warn(kTarget, "kept outcomes file unreadable (" + bytes.error().message() + ") in " + file_->string() +
                           ": starting with none");
  }
  if (!loaded.outcomes.empty()) {
    log::info(kTarget, "kept outcomes loaded", {{"count", static_cast<std::uint64_t>(loaded.outcomes.size())}});
  }
  std::vector<std::string> ran = std::move(loaded.given_up_ids);
  for (const auto& [id, report] : loaded.outcomes) ran.push_back(id);
  for (const auto& [id, report] : loaded.given_up) ran.push_back(id);
  std::lock_guard lock(mu_);
  kept_.assign(std::make_move_iterator(loaded.outcomes.begin()), std::make_move_iterator(loaded.outcomes.end()));
  given_up_.assign(std::make_move_iterator(loaded.given_up.begin()), std::make_move_iterator(loaded.given_up.end()));
  return ran;
}

Result<void> UnreportedOutcomes::save() const {
  if (!file_) return ok();
  std::lock_guard saving(save_mu_);
  KeptFile copy;
  {
    std::lock_guard lock(mu_);
    copy.outcomes.assign(kept_.begin(), kept_.end());
    copy.given_up.assign(given_up_.begin(), given_up_.end());
  }
  return platform::fs::write_private_state_file(*file_, render_unreported(copy));
}

}  // namespace vesk::client_runtime
