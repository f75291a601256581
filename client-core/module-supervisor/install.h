#pragma once
// Module install: a desired module runs from its install folder, modules
// root / module id / version, which holds exactly two files: the signed
// manifest as "module-manifest.json" and the module binary under the
// manifest's entrypoint name. When the folder is missing, install_module
// fills it from the gateway: it picks the artifact entry for this host,
// downloads the signed manifest and checks it against the entry's pin, its
// signer and the module root key, downloads the binary and checks it
// against the manifest's pin, writes both into a fresh staging folder and
// moves that folder into place in one rename that never replaces anything.
// A half-written install never takes the final name; an installed folder is
// never changed or fetched again (a new version gets a new folder). The
// start verifies the folder again from disk before every start.
//
// On this system the files are created exclusively without following links
// and flushed before the rename: the manifest 0640, the entrypoint 0750 (it
// must be executable), the folders 0750, all owned by the agent.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/records/desired_module.h"
#include "json/core/record.h"

namespace vesk::module_supervisor {

class ModuleSupervisor;

// One entry of a desired module's "artifacts": where a build of the module
// for one platform can be fetched. Read as an object or as an array of the
// six values in this order; unknown keys are ignored.
struct DrovaneModuleArtifactRef {
  std::string os;
  std::string arch;
  std::string signer;  // must equal the manifest's signerKid
  std::optional<std::string> min_host_agent_version;  // "X.Y.Z"
  std::string sha256;  // of the signed manifest blob, 64 lower-case hex characters
  std::optional<std::string> expires_at;  // RFC 3339; the entry is not used after it
  bool operator==(const DrovaneModuleArtifactRef&) const = default;
};

inline auto json_describe(json::Of<DrovaneModuleArtifactRef>) {
  using A = DrovaneModuleArtifactRef;
  return json::record<A>("DrovaneModuleArtifactRef", json::required("os", &A::os),
                         json::required("arch", &A::arch), json::required("signer", &A::signer),
                         json::optional("minHostAgentVersion", &A::min_host_agent_version),
                         json::required("sha256", &A::sha256), json::optional("expiresAt", &A::expires_at));
}

// The cap of the signed manifest blob.
inline constexpr std::uint64_t kManifestBlobCap = 1048576;
// The cap of a module binary unless VESK_MODULE_MAX_ARTIFACT_BYTES says otherwise.
inline constexpr std::uint64_t kDefaultBinaryCap = 67108864;
inline constexpr std::string_view kMaxArtifactBytesVariable = "VESK_MODULE_MAX_ARTIFACT_BYTES";

// The binary cap from the variable's value: trimmed of white space, then a
// decimal unsigned 64-bit number with an optional leading "+". Absent,
// empty, anything else, an overflow or 0 give kDefaultBinaryCap.
std::uint64_t binary_artifact_cap(const std::optional<std::string>& value);
// The same, read afresh from the environment (unset or not UTF-8: default).
std::uint64_t binary_artifact_cap_from_env();

enum class StagingErrc { Io };
constexpr std::string_view error_domain(StagingErrc) { return "module_supervisor::staging"; }

// Creates `path` (nothing may exist there, a link included), writes all of
// `bytes`, gives it exactly `mode` and flushes data and metadata to disk. The
// error's message is the system's text.
Result<void> write_staged_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Moves the staging folder `staging_name` (directly under `modules_root`) to
// modules_root/module_id/version in one rename that fails with EEXIST when
// anything is there already (an empty folder too), then flushes the module
// folder. The module folder must exist and is not followed when it is a
// link. Returns 0 or the errno of the failing step.
[[nodiscard]] int publish_install_folder(const std::filesystem::path& modules_root, std::string_view staging_name,
                           std::string_view module_id, std::string_view version);

// Whether an install error only means "not yet": no capability session or
// no device id before the first connect.
bool is_install_deferral(const Error& error);

// Installs `module` when an artifact entry targets this host. Call it only
// when the supervisor has its installer, the module id and version are safe
// names and the install folder is missing. Success also when no entry
// targets this host (nothing to install). A failure is ModuleErrc::
// InstallFailed with the message "<sub-code>: <detail>", the sub-code one of
// artifact_expired, download_failed, hash_mismatch, signature_invalid,
// signer_mismatch, staging_failed. Sets the status "installing" once an
// entry is chosen; the caller records the outcome. Before the session has a
// capability token and a device id the install is deferred instead: the
// error is the artifact call's own refusal (is_install_deferral), nothing
// was tried and nothing is to be recorded.
boost::asio::awaitable<Result<void>> install_module(ModuleSupervisor& supervisor,
                                                    const records::DesiredModule& module);

}  // namespace vesk::module_supervisor
