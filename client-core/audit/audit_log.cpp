#include "client-core/audit/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/text/shown_text.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/session/core_error.h"
#include "json/core/writer.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"

namespace vesk::audit {
namespace {

constexpr std::string_view kTarget = "client_core::audit";

void optional_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

template <typename T>
void optional_number(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}

Error errno_error(std::string_view what, int err) {
  return session::core_error::io(std::string(what) + ": " + std::strerror(err));
}

// The gateway sizes a command's ids and a refusal may quote what it sent:
// a line shows each as the health file does, so a line stays a few hundred
// bytes whatever the command carried.
constexpr std::size_t kShownTextChars = 300;
std::optional<std::string> shown_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return command::logged_id(*id);
}
std::optional<std::string> shown_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return text::shown_text(*text, kShownTextChars);
}

}  // namespace

std::string render_audit_line(const AuditRecord& r) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("ts");
  w.string(r.ts);
  w.key("command_id");
  w.string(r.command_id);
  w.key("kind");
  w.string(r.kind);
  w.key("correlation_id");
  optional_string(w, r.correlation_id);
  w.key("policy_allowed");
  w.boolean(r.policy_allowed);
  w.key("args_sha256");
  w.string(r.args_sha256);
  w.key("exit_code");
  optional_number(w, r.exit_code.has_value()
                         ? std::optional<std::int64_t>(static_cast<std::int64_t>(*r.exit_code))
                         : std::nullopt);
  w.key("stdout_bytes");
  optional_number(w, r.stdout_bytes);
  w.key("stderr_bytes");
  optional_number(w, r.stderr_bytes);
  w.key("duration_ms");
  optional_number(w, r.duration_ms);
  w.key("error");
  optional_string(w, r.error);
  w.end_object();
  return w.take();
}

std::string payload_sha256(const json::Value& payload) {
  // A generic value is always written with its members sorted by bytes.
  return sha256_hex(json::write_compact(payload));
}

AuditRecord command_record(const command::DeviceCommand& cmd, std::string ts, bool policy_allowed,
                           std::optional<std::int32_t> exit_code, std::uint64_t duration_ms,
                           std::optional<std::string> error) {
  AuditRecord r;
  r.ts = std::move(ts);
  r.command_id = command::logged_id(cmd.id);
  r.kind = std::string(command::wire_name(cmd.kind));
  r.correlation_id = shown_id(cmd.correlation_id);
  r.policy_allowed = policy_allowed;
  r.args_sha256 = payload_sha256(cmd.payload);
  r.exit_code = exit_code;
  r.duration_ms = duration_ms;
  r.error = shown_text(std::move(error));
  return r;
}

AuditRecord consent_record(const command::DeviceCommand& cmd, std::string ts, bool granted,
                           std::string decision_text) {
  AuditRecord r;
  r.ts = std::move(ts);
  r.command_id = command::logged_id(cmd.id);
  r.kind = std::string(granted ? "consent.granted::" : "consent.denied::") +
           std::string(command::wire_name(cmd.kind));
  r.correlation_id = shown_id(cmd.correlation_id);
  r.policy_allowed = granted;
  r.args_sha256 = std::string(granted ? kConsentGrantMarker : kConsentDenyMarker);
  r.error = shown_text(std::move(decision_text));
  return r;
}

Result<void> append_record(const std::filesystem::path& path, const AuditRecord& record) {
  // The log sits in the agent's state folder, which must stay closed to
  // other users however it comes to be created.
  if (Result<void> created = platform::fs::create_folders(path.parent_path()); !created.ok()) {
    return session::core_error::io(created.error().message());
  }
  std::string line = render_audit_line(record);
  line.push_back('\n');

  // Never through a link at the log's name (the record would land wherever
  // it points), and never waiting: O_NONBLOCK keeps a named pipe from
  // holding the open, and the type check below refuses it.
  const int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The log and its predecessor are reached through their folder, held.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  platform::fd::UniqueFd opened(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return errno_error("cannot open " + parent.string(), errno);
  const platform::fs::HeldFolder folder(std::move(opened), parent);
  const auto error_number = [](const Error& e) {
    const int* err = e.detail<int>();
    return err != nullptr ? *err : EIO;
  };
  // Read access is only for the torn-line check. A log the agent may append
  // to but not read (locked down that way on purpose) still takes records;
  // only the check is skipped.
  bool readable = true;
  platform::fd::UniqueFd fd;
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    readable = true;
    Result<platform::fd::UniqueFd> entry = folder.open_entry(name, O_RDWR | flags, 0644);
    if (!entry && error_number(entry.error()) == EACCES) {
      entry = folder.open_entry(name, O_WRONLY | flags, 0644);
      readable = false;
    }
    if (!entry) {
      const int err = error_number(entry.error());
      Result<struct stat> link = folder.look(name);
      if (err == ELOOP && link && S_ISLNK(link->st_mode)) {
        return session::core_error::io("cannot open " + path.string() + ": symbolic link not followed");
      }
      return errno_error("cannot open " + path.string(), err);
    }
    fd = std::move(entry).value();
    if (::fstat(fd.get(), &st) != 0) return errno_error("cannot stat " + path.string(), errno);
    if (!S_ISREG(st.st_mode)) {
      return session::core_error::io("cannot open " + path.string() + ": not a regular file");
    }
    // Past its bound the log becomes its one predecessor ("<name>.1", an
    // older one replaced) and a new one starts: the two hold the latest
    // records within twice the bound, whatever any other rotation does.
    if (attempt > 0 || static_cast<std::uint64_t>(st.st_size) + line.size() <= kAuditLogMaxBytes) break;
    fd.reset();
    if (Result<void> moved = folder.move_over(name, name + std::string(kAuditLogPredecessorSuffix)); !moved) {
      return errno_error("cannot move " + path.string() + " aside", error_number(moved.error()));
    }
  }
  if (!readable) {
    log::warn(kTarget, "audit log not readable: appending without checking for a torn last line",
              {{"path", path.string()}});
  } else if (st.st_size > 0) {
    char last = '\n';
    const ssize_t n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (n < 0) return errno_error("cannot read " + path.string(), errno);
    // An earlier append was cut short after its JSON: end that line first.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }

  if (const int err = platform::fd::write_all(fd.get(), line.data(), line.size()); err != 0) {
    return errno_error("cannot write " + path.string(), err);
  }
  return ok();
}

Result<void> write_audit_line(const std::filesystem::path& path, const command::DeviceCommand& cmd,
                              bool policy_allowed, std::optional<std::int32_t> exit_code,
                              std::uint64_t duration_ms, std::optional<std::string> error,
                              const Clock& clock) {
  return append_record(path, command_record(cmd, now_rfc3339(clock), policy_allowed, exit_code,
                                            duration_ms, std::move(error)));
}

}  // namespace vesk::audit
