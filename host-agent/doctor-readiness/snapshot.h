#pragma once
// Everything the readiness diagnosis looks at, gathered when a report is
// requested: the health file, the cached device policy, the agent's own
// configuration and the outcomes of the probes run just before. Collection
// never fails: what cannot be read becomes absent, empty, zero or false.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "json/core/value.h"
#include "platform/fs/held_folder.h"

namespace vesk::doctor {

// What the daemon hands the doctor endpoint at start.
struct DoctorContext {
  std::filesystem::path health_file;
  // The health file's folder, held since the agent's start: the health file
  // is read there (by its name in the held folder), and the endpoint and
  // nonce files are written there. Not held: nothing is read (the page says
  // the health file is unreadable); the endpoint's start opens the folder of
  // `health_file` by name when it is not held (tests and tools).
  platform::fs::HeldFolder health_folder;
  std::filesystem::path policy_cache;
  std::string gateway_url;
  std::string kernel_url;
  std::string binary_version;
  std::uint16_t preferred_port = 3011;
  // Set when a gateway on this computer is intended (tests, demos).
  bool allow_loopback = false;
};

// Collection only ever gives Present or Unknown; the diagnosis maps all four.
enum class TokenState : std::uint8_t { Present, Missing, Expired, Unknown };
std::string_view wire_name(TokenState t);

enum class GatewayOutcome : std::uint8_t { Reachable, HttpStatus, Unreachable, NotAttempted };

// The cloud probe's finding; `status_code` is meaningful for Reachable and
// HttpStatus only.
struct GatewayProbe {
  GatewayOutcome outcome = GatewayOutcome::NotAttempted;
  std::uint16_t status_code = 0;
};

enum class LinkKind : std::uint8_t { Up, NoRoute, NotVerified };
struct LinkState {
  LinkKind kind = LinkKind::NotVerified;
  std::string address;  // Up only
  bool no_dhcp = false;  // Up only: an IPv4 link-local address (169.254.0.0/16)
};

enum class DnsKind : std::uint8_t { Resolved, Failed, NotVerified };
struct DnsState {
  DnsKind kind = DnsKind::NotVerified;
  std::uint32_t ipv4 = 0;  // Resolved only
  std::uint32_t ipv6 = 0;
};

enum class TcpProbeResult : std::uint8_t { Open, Refused, Timeout, Unknown };
enum class ProbeResult : std::uint8_t { Ok, Failed, Unknown };
std::string_view display_name(TcpProbeResult r);
std::string_view display_name(ProbeResult r);

// What the network probe found; the defaults are "not measured", which is
// also the result when the gateway answered and the probe did not run.
struct NetworkProbeResult {
  // Local clock minus the connectivity check's Date, truncated toward zero.
  std::optional<std::int64_t> clock_skew_sec;
  DnsState dns;
  // The first proxy setting found, redacted.
  std::optional<std::string> proxy;
  LinkState link;
  bool captive_portal = false;
  // Failed only when port 443 opened although the health request failed.
  ProbeResult tls = ProbeResult::Unknown;
  TcpProbeResult tcp443 = TcpProbeResult::Unknown;
};

struct DoctorSnapshot {
  std::string generated_at;
  std::string binary_version;
  std::string gateway_url;  // redacted
  std::string kernel_url;   // redacted
  bool allow_loopback = false;

  bool health_readable = false;
  bool connected = false;
  std::optional<std::int64_t> poll_age_sec;
  std::uint32_t consecutive_poll_failures = 0;
  TokenState token_state = TokenState::Unknown;
  std::optional<std::string> device_id;
  std::vector<std::string> allowed_project_ids;
  std::map<std::string, std::string> policy_status_by_project;
  std::optional<std::string> degraded_reason;
  // Why the run journal cannot be used ("damaged", "unwritable"), and its
  // file; absent when it can.
  std::optional<std::string> run_journal_fault;
  std::optional<std::string> run_journal_file;
  std::optional<std::string> last_command_ts;
  std::optional<std::int64_t> last_command_age_sec;
  std::uint64_t commands_processed_total = 0;
  std::uint64_t commands_failed_total = 0;
  std::uint64_t modules_desired = 0;
  std::uint64_t modules_running = 0;
  std::vector<std::string> unsatisfiable_password_capabilities;
  std::vector<std::string> unsatisfiable_consent_capabilities;

  std::vector<std::string> capabilities;  // ascending, disabled ones left out
  bool kill_switch = false;

  GatewayProbe gateway_probe;
  LinkState link;
  DnsState dns;
  TcpProbeResult tcp443 = TcpProbeResult::Unknown;
  ProbeResult tls = ProbeResult::Unknown;
  std::optional<std::string> proxy;
  bool captive_portal = false;
  std::optional<std::int64_t> clock_skew_sec;
};

// The whole file parsed as JSON; nothing when it cannot be read or parsed.
std::optional<json::Value> read_json_value(const std::filesystem::path& path);

// Scheme, "//", host and port, and path; user information, query, fragment
// and trailing slashes dropped. A text without "//" gains a leading "//".
std::string redact_url(std::string_view url);

// Reads the health file (by its name in the held folder) and the policy
// cache (whole-file reads) and folds in the probe findings. `clock` gives
// the report time and the ages.
DoctorSnapshot collect_snapshot(const DoctorContext& context, const GatewayProbe& cloud,
                                const NetworkProbeResult& network, const Clock& clock);

}  // namespace vesk::doctor
