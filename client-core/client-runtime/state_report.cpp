/*
 * Builds the device state report as compact JSON and posts it. The sending coroutine copies the
 * push status, turns the health map into lines under its read lock, then has the body builder
 * sort, cap and serialise them; when that yields no body, no request is made. The line and body
 * builders take what they need as arguments, so they work without a runtime.
 */
#include "client-core/client-runtime/state_report.h"

#include <algorithm>
#include <atomic>

#include "base/text/utf8.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/dev-light/watch/watch_assignment.h"
#include "client-core/transport/state.h"
#include "json/core/writer.h"

namespace vesk::client_runtime {
namespace {

// A missing member and one of another type both read as empty text, so sorting works on an
// incomplete line too.
std::string text_member(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

// The byte length of the first `chars` characters of `text`, and whether
// there was more. A byte that starts no character counts as one.
std::pair<std::size_t, bool> prefix_of_chars(std::string_view text, std::size_t chars) {
  // Walks one character at a time and stops at the count or at the end of the text, whichever
  // comes first. For "a€b" and 2 characters it gives 4 bytes and true; for 3 it gives 5 and false,
  // since nothing is left over.
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars; ++n) {
    if (at == text.size()) return {at, false};
    const std::size_t len = text::utf8_sequence_length(text.substr(at));
    at += len == 0 ? 1 : len;
  }
  return {at, at < text.size()};
}

// The dev-light watch module's detail gains its project's push status.
std::optional<std::string> reported_detail(const health::ModuleHealthEntry& entry,
                                           const std::map<std::string, std::string>& push_status) {
  if (entry.module_id == dev_light::watch::kModuleId && entry.project) {
    // The table keeps a project by its shown id.
    const auto pushed = push_status.find(health::shown_project_id(*entry.project));
    if (pushed != push_status.end()) {
      const std::string detail = entry.detail.value_or("");
      // A detail of nothing but white space is dropped, so the separator never follows blank text.
      if (!text::trim_unicode_white_space(detail).empty()) return detail + " \u00B7 ultimo push: " + pushed->second;
      return "ultimo push: " + pushed->second;
    }
  }
  return entry.detail;
}

}  // namespace

std::pair<std::string, std::string> module_sort_key(const json::Value& entry) {
  return {text_member(entry, "moduleId"), text_member(entry, "projectId")};
}

bool module_sort_less(const json::Value& a, const json::Value& b) {
  // std::string compares as unsigned bytes: "B" < "a", "a" < "ab".
  return module_sort_key(a) < module_sort_key(b);
}

std::string cut_detail(std::string_view detail) {
  // The first pass only asks whether there are more than 500 characters; a text of exactly 500 is
  // returned whole. At 501 the second pass keeps 499, which leaves room for the ellipsis, so the
  // result is 500 again.
  if (!prefix_of_chars(detail, kMaxDetailChars).second) return std::string(detail);
  const std::size_t kept = prefix_of_chars(detail, kMaxDetailChars - 1).first;
  return std::string(detail.substr(0, kept)) + "\u2026";
}

std::vector<json::Value> module_lines(const ModuleHealthMap& modules,
                                      const std::map<std::string, std::string>& push_status) {
  std::vector<json::Value> lines;
  for (const auto& [key, entry] : modules) {
    (void)key;
    if (!entry.module_id || !entry.project) continue;
    json::Object line;
    // The cut comes after the push status is appended, so a long detail can crowd that status out
    // of the line.
    if (auto detail = reported_detail(entry, push_status)) line.set("detail", cut_detail(*detail));
    line.set("moduleId", *entry.module_id);
    line.set("projectId", *entry.project);
    line.set("signed", entry.is_signed);
    if (entry.since) line.set("since", *entry.since);
    line.set("status", entry.status);
    line.set("version", entry.version);
    lines.emplace_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> state_report_body(std::optional<json::Value> hardware,
                                             std::optional<session::ModelInventory> local_models,
                                             std::vector<json::Value> lines, bool supervisor_passed) {
  // Sorting before the cut makes the surviving lines depend on their ids, not on the order they
  // came in. The total is taken before the resize: 70 lines give 64 entries and a total of 70.
  std::stable_sort(lines.begin(), lines.end(), module_sort_less);
  const std::size_t total = lines.size();
  if (lines.size() > kMaxReportedModules) lines.resize(kMaxReportedModules);
  const bool with_modules = total > 0 || supervisor_passed;
  if (!hardware && !local_models && !with_modules) return std::nullopt;

  // A generic object is written as a map: members in ascending key order.
  json::Object body;
  if (hardware) body.set("hardware", std::move(*hardware));
  if (local_models) {
    body.set("localModels", json::Array(std::move(local_models->entries)));
    body.set("localModelsTotal", local_models->total);
  }
  if (with_modules) {
    body.set("moduleHealth", json::Array(std::move(lines)));
    body.set("moduleHealthTotal", static_cast<std::uint64_t>(total));
  }
  return json::write_compact(json::Value(std::move(body)));
}

boost::asio::awaitable<Result<StateReportOutcome>> send_state_report(const ClientRuntime& rt,
                                                                     std::string capability_token) {
  LocalModelFacts facts;
  if (rt.local_models) {
    auto gathering = gather_local_model_facts(*rt.local_models);
    facts = co_await std::move(gathering);
  }
  auto sending = send_state_report(rt, std::move(capability_token), std::move(facts));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<StateReportOutcome>> send_state_report(const ClientRuntime& rt,
                                                                     std::string capability_token,
                                                                     LocalModelFacts facts) {
  // One lock at a time: the push-status copy first, then the module lines
  // built under the health map's read lock.
  const std::map<std::string, std::string> push_status = rt.push_status->copy();
  // The lambda borrows push_status, which lives in this coroutine's frame and so outlasts the
  // awaited read.
  auto reading = rt.module_health->read(
      [&push_status](const ModuleHealthMap& modules) { return module_lines(modules, push_status); });
  std::vector<json::Value> lines = co_await std::move(reading);

  // While no flag is there yet, the first pass counts as unfinished; testing the pointer first
  // keeps an empty one from being dereferenced.
  const auto first_pass = rt.supervisor_first_pass->get();
  const bool supervisor_passed = first_pass && first_pass->load();

  auto body =
      state_report_body(std::move(facts.hardware), std::move(facts.models), std::move(lines), supervisor_passed);
  if (!body) co_return StateReportOutcome::NothingToReport;
  auto posting = transport::post_device_state(rt.transport, std::move(capability_token), std::move(*body));
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  co_return StateReportOutcome::Sent;
}

}  // namespace vesk::client_runtime
