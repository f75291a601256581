/*
 * Turns a HealthSnapshot into JSON text and puts that text in place of the health file.
 * render_snapshot opens one object, calls a SnapshotWriter helper for each field and closes the
 * object, so the order of the calls is the order of the keys. The helper picked for a field
 * decides what an absent or empty value becomes: null, an empty array or no key at all.
 * write_snapshot renders the whole text in memory first and only then asks the held folder to
 * replace the file.
 */
#include "client-core/health/health_file.h"

#include "client-core/session/core_error.h"
#include "json/core/writer.h"
#include "platform/fs/fs.h"

namespace vesk::health {
namespace {

// Each helper writes a key followed by exactly one complete value, or nothing at all, so calls can
// be chained in any order inside an open object. Opening and closing the outermost object is left
// to the caller, through raw().
class SnapshotWriter {
 public:
  SnapshotWriter() : w_(json::Style::Pretty) {}

  void text(std::string_view key, std::string_view value) {
    w_.key(key);
    w_.string(value);
  }
  // The key goes out before the value is looked at, so readers find it whether or not there is a
  // value.
  void text_or_null(std::string_view key, const std::optional<std::string>& value) {
    w_.key(key);
    if (value) {
      w_.string(*value);
    } else {
      w_.null();
    }
  }
  // Only absence drops the key: an optional that holds an empty string is still written, as "".
  void text_if_present(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void flag(std::string_view key, bool value) {
    w_.key(key);
    w_.boolean(value);
  }
  void count(std::string_view key, std::uint64_t value) {
    w_.key(key);
    w_.number(value);
  }
  void count_if_present(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) count(key, *value);
  }
  // An empty vector gives an empty array, not a missing key.
  void list(std::string_view key, const std::vector<std::string>& items) {
    w_.key(key);
    w_.begin_array();
    for (const std::string& item : items) w_.string(item);
    w_.end_array();
  }
  void list_if_not_empty(std::string_view key, const std::vector<std::string>& items) {
    if (!items.empty()) list(key, items);
  }
  // std::map iterates in key order, so equal maps give equal text however they were filled.
  void texts_if_not_empty(std::string_view key, const std::map<std::string, std::string>& items) {
    if (items.empty()) return;
    w_.key(key);
    w_.begin_object();
    for (const auto& [k, v] : items) text(k, v);
    w_.end_object();
  }
  // The empty check has to come before the key: a key written with no value after it would break
  // the JSON. Inside a module's object, the absent optionals are left out, while the flag and both
  // counters are written even when false or 0.
  void modules_if_not_empty(const std::map<std::string, ModuleHealthEntry>& modules) {
    if (modules.empty()) return;
    w_.key("module_health_by_id");
    w_.begin_object();
    for (const auto& [key, m] : modules) {
      w_.key(key);
      w_.begin_object();
      text("status", m.status);
      text("version", m.version);
      text_if_present("detail", m.detail);
      text_if_present("since", m.since);
      flag("signed", m.is_signed);
      count("proposals_admitted", m.proposals_admitted);
      count("proposals_dropped", m.proposals_dropped);
      text_if_present("module_id", m.module_id);
      text_if_present("project", m.project);
      w_.end_object();
    }
    w_.end_object();
  }

  json::Writer& raw() { return w_; }

 private:
  json::Writer w_;
};

}  // namespace

std::string render_snapshot(const HealthSnapshot& s) {
  SnapshotWriter w;
  w.raw().begin_object();
  w.text("schema_version", s.schema_version);
  w.text("agent_kind", s.agent_kind);
  w.text("binary_version", s.binary_version);
  w.text("core_version", s.core_version);
  w.text_or_null("device_id", s.device_id);
  w.text_or_null("station", s.station);
  w.flag("connected", s.connected);
  w.text_or_null("last_poll_ts", s.last_poll_ts);
  w.text_if_present("last_successful_poll_ts", s.last_successful_poll_ts);
  // The field is a plain integer, so 0 stands for "absent" and is tested here. After three failed
  // pulls the key is written with 3; after record_pull_ok it is gone.
  if (s.consecutive_poll_failures != 0) {
    w.count("consecutive_poll_failures", s.consecutive_poll_failures);
  }
  w.text_if_present("degraded_reason", s.degraded_reason);
  w.text_or_null("last_command_ts", s.last_command_ts);
  w.text_or_null("last_command_id", s.last_command_id);
  w.text_or_null("last_command_kind", s.last_command_kind);
  w.text_or_null("last_command_status", s.last_command_status);
  w.text_or_null("last_error_ts", s.last_error_ts);
  w.text_or_null("last_error_msg", s.last_error_msg);
  w.count("commands_processed_total", s.commands_processed_total);
  w.count("commands_failed_total", s.commands_failed_total);
  w.flag("inspection_enabled", s.inspection_enabled);
  w.list_if_not_empty("allowed_project_ids", s.allowed_project_ids);
  w.texts_if_not_empty("policy_status_by_project", s.policy_status_by_project);
  w.text_if_present("home_project_id", s.home_project_id);
  w.list_if_not_empty("unsatisfiable_password_capabilities", s.unsatisfiable_password_capabilities);
  // Uses list, not list_if_not_empty like the field above: with nothing to report the file still
  // shows an empty array.
  w.list("unsatisfiable_consent_capabilities", s.unsatisfiable_consent_capabilities);
  w.modules_if_not_empty(s.module_health_by_id);
  w.text_if_present("dev_light_push_status", s.dev_light_push_status);
  w.texts_if_not_empty("dev_light_push_status_by_project", s.dev_light_push_status_by_project);
  w.count_if_present("dev_light_push_status_not_shown", s.dev_light_push_status_not_shown);
  w.count_if_present("outbox_overflow_dropped_total", s.outbox_overflow_dropped_total);
  w.count_if_present("outbox_pending_len", s.outbox_pending_len);
  w.text_if_present("run_journal_fault", s.run_journal_fault);
  w.text_if_present("run_journal_file", s.run_journal_file);
  w.raw().end_object();
  return w.raw().take();
}

Result<void> write_snapshot(const platform::fs::HeldFolder& folder, const std::string& name,
                            const HealthSnapshot& snapshot) {
  const std::string text = render_snapshot(snapshot);
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = false;
  options.mode = 0600;  // like every state file of the agent: its owner only
  // The doctor reads it back as a whole file of the default size.
  Result<void> written =
      folder.replace(name, text, platform::fs::ReaderBound(platform::fs::kDefaultReadLimit), options);
  // Only the message of the file system error is carried over; callers see an I/O core error
  // whatever made the replace fail.
  if (!written.ok()) return session::core_error::io(written.error().message());
  return ok();
}

}  // namespace vesk::health
