/*
 * Maps the text of a failure to a fixed short code by walking a table of prefixes from the top. In
 * most rows prefix and code are the same word; five rows turn a message with spaces into a code.
 * The views returned point at string literals, so they stay valid after the failure text is gone.
 */
#include "client-core/inspection-policy/public_codes.h"

#include <array>
#include <utility>

namespace vesk::inspection_policy {
namespace {

// Checked in this order; the first prefix the text begins with decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kCodes = {{
    {"path-not-allowed", "path-not-allowed"},
    {"cwd-not-allowed", "cwd-not-allowed"},
    {"arg-path-not-allowed", "arg-path-not-allowed"},
    {"arg-path-traversal", "arg-path-traversal"},
    {"command-not-allowed", "command-not-allowed"},
    {"arg-deny-matched", "arg-deny-matched"},
    {"probe-target-not-allowed", "probe-target-not-allowed"},
    {"path-empty", "path-empty"},
    {"path-not-absolute", "path-not-absolute"},
    {"path-traversal", "path-traversal"},
    {"path-not-canonical", "path-not-canonical"},
    {"path-drive-relative", "path-drive-relative"},
    {"path-alternate-data-stream", "path-alternate-data-stream"},
    {"path-special-namespace", "path-special-namespace"},
    {"path-reserved-device-name", "path-reserved-device-name"},
    {"path-segment-not-canonical", "path-segment-not-canonical"},
    {"path-network-root", "path-network-root"},
    {"path-link-in-chain", "path-link-in-chain"},
    {"path-escapes-root", "path-escapes-root"},
    {"path-is-root", "path-is-root"},
    {"path-not-found", "path-not-found"},
    {"not-a-regular-file", "not-a-regular-file"},
    {"root-unusable", "root-unusable"},
    {"fs-io-error", "fs-io-error"},
    {"symlink-rejected", "symlink-rejected"},
    {"fs-open-error", "fs-open-error"},
    {"fs-stat-error", "fs-stat-error"},
    {"fs-read-error", "fs-read-error"},
    {"fs-write-error", "fs-write-error"},
    {"not-a-file", "not-a-file"},
    {"exec-spawn-error", "exec-spawn-error"},
    {"exec-wait-error", "exec-wait-error"},
    {"exec-timed-out", "exec-timed-out"},
    {"tcp-connect-error", "tcp-connect-error"},
    {"http-head-error", "http-head-error"},
    {"ping method not implemented", "probe-ping-unimplemented"},
    {"policy denied capability", "policy-denied"},
    {"no device policy available", "no-policy"},
    {"inspect kind", "inspect-not-in-manifest"},
    {"inspection-disabled", "inspection-disabled"},
    {"rate-exceeded", "rate-exceeded"},
    {"handler error", "handler-error"},
}};

}  // namespace

// The size of kCodes must equal its number of rows: a spare element would hold an empty prefix,
// which matches any text, and would return an empty code.
std::string_view public_deny_code(std::string_view failure_text) {
  for (const auto& [prefix, code] : kCodes) {
    // "cwd-not-allowed: /tmp" fails on the first row and matches the second. No prefix in the
    // table begins another one, so the order decides nothing yet; a longer prefix added below a
    // shorter one it starts with would never be reached.
    if (failure_text.starts_with(prefix)) return code;
  }
  // Text with a leading space or a different case ends here as well.
  return "handler-error";
}

}  // namespace vesk::inspection_policy
