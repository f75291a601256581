#include "client-core/client-runtime/unreported_outcomes.h"

#include <algorithm>
#include <set>

#include "base/log/log.h"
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

struct FileWire {
  std::vector<KeptWire> outcomes;
};

inline auto json_describe(json::Of<FileWire>) {
  return json::record<FileWire>("UnreportedOutcomes", json::required("outcomes", &FileWire::outcomes))
      .refuse_unknown()
      .objects_only();
}

Error load_error(std::string text) { return Error(UnreportedErrc::Load, std::move(text)); }

}  // namespace

std::string render_unreported(const std::vector<std::pair<std::string, OutcomeReport>>& kept) {
  FileWire wire;
  wire.outcomes.reserve(kept.size());
  for (const auto& [id, report] : kept) {
    KeptWire entry;
    entry.command_id = id;
    entry.completed = report.completed;
    entry.result = report.result;
    entry.error = report.error_text;
    entry.terminal = report.terminal;
    entry.with_payload = report.payload.has_value();
    if (report.payload) entry.response_payload = *report.payload;
    wire.outcomes.push_back(std::move(entry));
  }
  return json::to_text(wire);
}

Result<std::vector<std::pair<std::string, OutcomeReport>>> load_unreported(std::string_view bytes) {
  Result<FileWire> wire = json::read_text<FileWire>(bytes);
  if (!wire.ok()) return load_error("not a list of kept outcomes: " + wire.error().message());
  if (wire->outcomes.size() > UnreportedOutcomes::kMaxKept) {
    return load_error("more than " + std::to_string(UnreportedOutcomes::kMaxKept) + " kept outcomes");
  }
  std::vector<std::pair<std::string, OutcomeReport>> out;
  std::set<std::string> seen;
  for (KeptWire& entry : wire->outcomes) {
    if (entry.command_id.empty()) return load_error("a kept outcome without a command id");
    if (!seen.insert(entry.command_id).second) return load_error("command id kept twice: " + entry.command_id);
    OutcomeReport report;
    report.completed = entry.completed;
    report.result = std::move(entry.result);
    report.error_text = std::move(entry.error);
    report.terminal = entry.terminal;
    if (entry.with_payload) report.payload = std::move(entry.response_payload);
    out.emplace_back(std::move(entry.command_id), std::move(report));
  }
  return out;
}

void UnreportedOutcomes::keep(const std::string& command_id, OutcomeReport report) {
  std::optional<std::string> given_up;
  {
    std::lock_guard lock(mu_);
    auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == command_id; });
    if (same != kept_.end()) kept_.erase(same);
    if (kept_.size() >= kMaxKept) {
      given_up = std::move(kept_.front().first);
      kept_.pop_front();
    }
    kept_.emplace_back(command_id, std::move(report));
  }
  if (given_up) {
    log::error(kTarget, "unreported outcome given up: too many kept", {{"command_id", *given_up}});
  }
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
  auto same = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == command_id; });
  if (same != kept_.end()) kept_.erase(same);
}

bool UnreportedOutcomes::empty() const {
  std::lock_guard lock(mu_);
  return kept_.empty();
}

void UnreportedOutcomes::load() {
  if (!file_) return;
  std::vector<std::pair<std::string, OutcomeReport>> loaded;
  Result<std::string> bytes = platform::fs::read_file(*file_);
  if (bytes.ok()) {
    auto read = load_unreported(*bytes);
    if (read.ok()) {
      loaded = std::move(read).value();
    } else {
      // Failing closed here means a redelivered command may run again; the
      // alternative, trusting a damaged file's answers, is worse.
      log::warn(kTarget, "kept outcomes file unreadable (" + read.error().message() + ") in " + file_->string() +
                             ": starting with none");
    }
  } else if (!bytes.error().is(platform::fs::FsErrc::NotFound)) {
    log::warn(kTarget, "kept outcomes file unreadable (" + bytes.error().message() + ") in " + file_->string() +
                           ": starting with none");
  }
  if (!loaded.empty()) {
    log::info(kTarget, "kept outcomes loaded", {{"count", static_cast<std::uint64_t>(loaded.size())}});
  }
  std::lock_guard lock(mu_);
  kept_.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
}

Result<void> UnreportedOutcomes::save() const {
  if (!file_) return ok();
  std::lock_guard saving(save_mu_);
  std::vector<std::pair<std::string, OutcomeReport>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(kept_.begin(), kept_.end());
  }
  return platform::fs::write_private_state_file(*file_, render_unreported(copy));
}

}  // namespace vesk::client_runtime
