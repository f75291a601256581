#include "client-core/audit/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest/digest.h"
#include "base/rfc3339/rfc3339.h"
#include "client-core/transport/core_error.h"
#include "client-core/command/command.h"
#include "json/core/writer.h"
#include "platform/fs/fs.h"

namespace vesk::audit {
namespace {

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
  return transport::core_error::io(std::string(what) + ": " + std::strerror(err));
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
  r.command_id = cmd.id;
  r.kind = std::string(command::wire_name(cmd.kind));
  r.correlation_id = cmd.correlation_id;
  r.policy_allowed = policy_allowed;
  r.args_sha256 = payload_sha256(cmd.payload);
  r.exit_code = exit_code;
  r.duration_ms = duration_ms;
  r.error = std::move(error);
  return r;
}

AuditRecord consent_record(const command::DeviceCommand& cmd, std::string ts, bool granted,
                           std::string decision_text) {
  AuditRecord r;
  r.ts = std::move(ts);
  r.command_id = cmd.id;
  r.kind = std::string(granted ? "consent.granted::" : "consent.denied::") +
           std::string(command::wire_name(cmd.kind));
  r.correlation_id = cmd.correlation_id;
  r.policy_allowed = granted;
  r.args_sha256 = std::string(granted ? kConsentGrantMarker : kConsentDenyMarker);
  r.error = std::move(decision_text);
  return r;
}

Result<void> append_record(const std::filesystem::path& path, const AuditRecord& record) {
  // The log sits in the agent's state folder, which must stay closed to
  // other users however it comes to be created.
  if (Result<void> created = platform::fs::create_folders(path.parent_path()); !created.ok()) {
    return transport::core_error::io(created.error().message());
  }
  std::string line = render_audit_line(record);
  line.push_back('\n');

  // Read access only to look at the last byte; every write appends.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error("cannot open " + path.string(), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error("cannot stat " + path.string(), errno);
  if (st.st_size > 0) {
    char last = '\n';
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0) return errno_error("cannot read " + path.string(), errno);
    // An earlier append was cut short after its JSON: end that line first.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }

  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot write " + path.string(), errno);
    }
    if (n == 0) return transport::core_error::io("cannot write " + path.string() + ": no progress");
    rest.remove_prefix(static_cast<std::size_t>(n));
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
