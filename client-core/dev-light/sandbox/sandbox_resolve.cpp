/*
 * Reads the sandbox service's reply, checks its values against each other and against the local
 * pin, and decides what kind of checkpoint may follow. The order is read_resolve_response,
 * validate_resolve_response, then sandbox_lifecycle_gate, which relies on the checks before it. A
 * rebase verdict carries the sandbox's id, version and base hash onward for the completion
 * request. The functions keep no state between calls.
 */
#include "client-core/dev-light/sandbox/sandbox_resolve.h"

#include "json/core/bounded.h"

#include <cstdint>
#include <limits>

#include "base/text/ascii.h"
#include "base/text/decimal.h"

namespace vesk::dev_light::sandbox {
namespace {

Error invalid(std::string text) { return Error(SandboxErrc::Invalid, std::move(text)); }

bool is_known_state(std::string_view s) {
  return s == "active" || s == "archived" || s == "conflicted" || s == "rebase_pending";
}

std::optional<std::uint64_t> decimal_value(std::string_view text) {
  if (!is_canonical_decimal(text)) return std::nullopt;
  return vesk::text::whole_decimal(text);
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t n) { return vesk::text::is_lower_hex(text, n); }

bool is_uuid(std::string_view text) { return vesk::text::is_uuid(text); }

bool is_canonical_decimal(std::string_view text) {
  // The limit 9223372036854775807 has 19 digits, so a longer text is surely too big. A 19-digit
  // text can still exceed it, up to 9999999999999999999, but that fits in 64 unsigned bits, so it
  // parses and the comparison below refuses it.
  if (text.empty() || text.size() > 19) return false;
  if (text[0] == '0') return false;
  const std::optional<std::uint64_t> v = vesk::text::whole_decimal(text);
  return v && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Compared as numbers, so "9" is followed by "10". A text that is not canonical, such as "010",
// fails on either side.
bool is_next_version(std::string_view expected, std::string_view got) {
  const auto e = decimal_value(expected);
  const auto g = decimal_value(got);
  if (!e || !g) return false;
  // expected <= 2^63 - 1, so expected + 1 fits in u64; got never exceeds
  // 2^63 - 1, so a maximal expected is never followed.
  return *g == *e + 1;
}

Result<SandboxResolveResponse> read_resolve_response(std::string_view body) {
  // Within the bound of the ride's answers (kRideAnswer there).
  return json::read_bounded<SandboxResolveResponse>(body, 1 << 20);
}

Result<void> validate_resolve_response(const SandboxResolveResponse& r, const base::BaseRef& pin) {
  if (r.api_version != kSandboxApiVersion) {
    return invalid("sandbox/resolve apiVersion '" + r.api_version + "' != '" + std::string(kSandboxApiVersion) +
                   "' (version skew — fail closed)");
  }
  if (r.kind != "primary") return invalid("sandbox/resolve kind '" + r.kind + "' is not 'primary'");
  if (!is_known_state(r.state)) {
    return invalid("sandbox/resolve state '" + r.state + "' is not a known lifecycle state");
  }
  if (!is_uuid(r.sandbox_id)) return invalid("sandbox/resolve sandboxId is not a UUID");
  if (!is_lower_hex(r.current_base.canonical_manifest_hash, 64)) {
    return invalid("sandbox/resolve currentBase.canonicalManifestHash is not 64-hex");
  }
  if (!is_lower_hex(r.current_base.canonical_commit_sha, 40)) {
    return invalid("sandbox/resolve currentBase.canonicalCommitSha is not 40-hex");
  }
  if (!is_canonical_decimal(r.version)) {
    return invalid("sandbox/resolve version '" + r.version + "' is not a canonical decimal");
  }
  if (r.target_base_manifest_hash && !is_lower_hex(*r.target_base_manifest_hash, 64)) {
    return invalid("sandbox/resolve targetBaseManifestHash is not 64-hex");
  }
  if (r.checkpoint && (!is_lower_hex(r.checkpoint->composed_hash, 64) || !is_uuid(r.checkpoint->builder_job_id))) {
    return invalid("sandbox/resolve checkpoint is malformed (composedHash/builderJobId)");
  }
  // Only a claimed match is tested here; a reply that admits a mismatch passes and is refused by
  // sandbox_lifecycle_gate. A pin without a commit cannot satisfy the claim, unlike in
  // pin_still_binds, where two absent commits are equal.
  if (r.pin_matches_current_base) {
    const bool same = pin.canonical_manifest_hash == r.current_base.canonical_manifest_hash &&
                      pin.canonical_commit_sha && *pin.canonical_commit_sha == r.current_base.canonical_commit_sha;
    if (!same) {
      return invalid("sandbox/resolve claims pinMatchesCurrentBase but returned a different base — fail closed");
    }
  }
  return ok();
}

LifecycleVerdict sandbox_lifecycle_gate(const SandboxResolveResponse& r,
                                        const std::optional<std::string>& latest_base_hash) {
  // Comes before the states, so a diverging pin is the reason given even when the sandbox is also
  // archived or conflicted.
  if (!r.pin_matches_current_base) {
    return LifecycleRefused{"local base pin diverges from the server sandbox base — recover before pushing"};
  }
  const auto rebase = [&](const std::string& target) {
    return LifecycleRebaseNeeded{r.sandbox_id, r.version, r.current_base.canonical_manifest_hash, target};
  };
  if (r.state == "active") {
    // Drift can be seen only when a latest hash was given; without one, an active sandbox proceeds
    // on its current base.
    if (latest_base_hash && *latest_base_hash != r.current_base.canonical_manifest_hash) {
      return rebase(*latest_base_hash);
    }
    return LifecycleProceed{};
  }
  if (r.state == "archived") return LifecycleRefused{"sandbox is archived"};
  if (r.state == "conflicted") return LifecycleRefused{"sandbox is conflicted — manual resolution required"};
  if (r.state == "rebase_pending") {
    // Validation checks the target's form only if there is one and does not tie it to the state,
    // so its absence has to be caught before it is dereferenced.
    if (!r.target_base_manifest_hash) {
      return LifecycleRefused{"sandbox is rebase_pending but carries no target base"};
    }
    // The target is the one the server recorded; latest_base_hash plays no part in this state.
    return rebase(*r.target_base_manifest_hash);
  }
  // Unreachable after validation; refuse rather than guess.
  return LifecycleRefused{"sandbox/resolve state '" + r.state + "' is not a known lifecycle state"};
}

}  // namespace vesk::dev_light::sandbox
