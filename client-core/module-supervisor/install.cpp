/*
 * Fetches a module, checks it and lays it down in its own folder per version. The chosen artifact
 * entry pins the hash of a signed manifest, and the verified manifest pins the hash of the binary,
 * so each download is checked against something already accepted. Only then are both files written
 * to a staging folder below the modules root and moved into place in one step, which keeps
 * half-written installs from showing under the final name. Missing credentials come back as a
 * deferral, other failures as InstallFailed with a reason word before the first colon.
 */
#include "client-core/module-supervisor/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/transport/module_artifact.h"
#include "platform/env/env.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"

namespace vesk::module_supervisor {
namespace {

constexpr std::string_view kSupervisorLog = "client_core::module_supervisor";
constexpr std::string_view kManifestFileName = "module-manifest.json";
// Octal permissions: the group may read the manifest and run the binary, others get nothing. The
// files get these bits exactly; for folders the process umask can still take some away.
constexpr unsigned kManifestMode = 0640;
constexpr unsigned kEntrypointMode = 0750;
constexpr unsigned kFolderMode = 0750;

// Numbers the staging folders of this process, so that two installs started
// in the same millisecond never share one.
std::atomic<std::uint64_t> staging_counter{0};

// Awaitables are made first and then awaited throughout: GCC 12 mishandles
// temporaries (argument copies included) inside a co_await expression.

Error install_failed(std::string message) { return Error(ModuleErrc::InstallFailed, std::move(message)); }

// The entry to install from, or why there is none.
struct Choice {
  std::optional<DrovaneModuleArtifactRef> entry;
  // Set even when another entry is usable; it matters only when none was chosen.
  bool saw_expired = false;
  // The entries that could not be used at all, and why the first could not.
  std::size_t ignored = 0;
  std::string first_ignored;
};

// Counts every unusable entry but keeps the text of the first alone, which bounds the log line
// however long the list is.
void ignore_entry(Choice& choice, std::string why) {
  if (choice.ignored++ == 0) choice.first_ignored = std::move(why);
}

// The first entry that fits this host wins, in list order. The loop still runs to the end so that
// the ignored count covers the whole list. Entries for another platform or a newer agent are
// passed over without being counted, as they are normal in a shared list.
Choice choose_artifact(const records::DesiredModule& module, const module_manifest::HostPlatform& host) {
  Choice choice;
  const auto host_version = module_manifest::parse_semver(host.agent_version);
  for (const json::Value& raw : module.artifacts) {
    auto read = json::read_value<DrovaneModuleArtifactRef>(raw);
    if (!read.ok()) {
      ignore_entry(choice, "malformed: " + read.error().message());
      continue;
    }
    DrovaneModuleArtifactRef& entry = *read;
    // Digests are later compared as text with lower-case hex, so an upper-case pin could never
    // match. This comes before the platform test, so a bad hash is counted for other platforms
    // too.
    if (!text::is_lower_hex(entry.sha256, 64)) {
      ignore_entry(choice, "sha256 is not 64 lowercase hex");
      continue;
    }
    // Comes before the expiry test, so an expired entry for another platform does not make the
    // install report an expiry.
    if (entry.os != host.os || entry.arch != host.arch) continue;
    if (entry.min_host_agent_version) {
      const auto minimum = module_manifest::parse_semver(*entry.min_host_agent_version);
      // A version that cannot be read, on either side, rules the entry out. A minimum of 1.5.0
      // skips a 1.4.0 host and admits a 1.5.0 one.
      if (!minimum || !host_version || *host_version < *minimum) continue;
    }
    if (entry.expires_at) {
      const auto expires_ms = rfc3339_to_unix_ms(*entry.expires_at);
      // An expiry time that cannot be parsed counts as expired. The entry is still usable in the
      // very millisecond it names.
      if (!expires_ms || host.now_ms > *expires_ms) {
        choice.saw_expired = true;
        continue;
      }
    }
    if (!choice.entry) choice.entry = std::move(entry);
  }
  return choice;
}

// Sorts a verification error into the reason words used in the module's status: expiry gets its
// own, everything else is a signature failure, with a fixed text when no root key is configured.
Error verification_failure(const Error& error) {
  if (error.is(module_manifest::ManifestErrc::RootKeyNotConfigured)) {
    return install_failed("signature_invalid: module root not provisioned \u2014 release fails closed");
  }
  if (error.is(module_manifest::ManifestErrc::Expired)) {
    return install_failed("artifact_expired: signed manifest past expiresAt");
  }
  return install_failed("signature_invalid: " + error.message());
}

// Everything a staged install needs, computed on the supervisor's task.
struct StagingPlan {
  std::filesystem::path modules_root;
  std::string staging_name;
  std::string module_id;
  std::string version;
  std::string entrypoint;
  std::string manifest_blob;
  std::string binary;
};

// Errors are dropped because the caller already has the result it must report, and a failed
// cleanup must not replace it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// "Its metadata can be read": an install folder of another writer.
bool present(const std::filesystem::path& path) {
  // Any answer but a definite yes counts as absent. The publish step then still declines to
  // replace a folder that turns out to be there.
  return platform::fs::existence(path) == platform::fs::Existence::Yes;
}

// Creates the one folder `path` (its parent exists); 0 when it is there
// afterwards, else the errno.
int make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) return 0;
  // Saved at once, since the stat call below may overwrite errno.
  const int err = errno;
  struct stat st {};
  // A folder made by someone else in the meantime is as good as our own. A plain file of that name
  // is not, and yields EEXIST.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Steps on the blocking pool: stage both files, then move the staging
// folder into place unless another install got there first.
Result<void> stage_and_publish(const StagingPlan& plan) {
  // Kept below the modules root, beside the module folders, because a rename cannot cross file
  // systems.
  const std::filesystem::path staging = plan.modules_root / plan.staging_name;
  const std::filesystem::path module_folder = plan.modules_root / plan.module_id;
  const std::filesystem::path install_folder = module_folder / plan.version;

  // The texts name no local folder: they travel to the gateway in the
  // module's status.
  if (!plan.modules_root.parent_path().empty()) {
    (void)platform::fs::create_folders(plan.modules_root.parent_path(), kFolderMode);
  }
  // Also reports what the ignored parent creation above could not do: with a parent missing, mkdir
  // fails with ENOENT.
  if (const int err = make_folder(plan.modules_root); err != 0) {
    return install_failed("staging_failed: create modules dir: " + errno_text(err));
  }
  // A leftover folder of the same name passes here, but the exclusive create in write_staged_file
  // refuses any file still in it.
  if (const int err = make_folder(staging); err != 0) {
    return install_failed("staging_failed: create staging dir: " + errno_text(err));
  }
  auto written = write_staged_file(staging / kManifestFileName, plan.manifest_blob, kManifestMode);
  // Skipped when the manifest failed, so the first error is the one reported. An entrypoint named
  // like the manifest file fails with EEXIST instead of overwriting it.
  if (written.ok()) written = write_staged_file(staging / plan.entrypoint, plan.binary, kEntrypointMode);
  if (!written.ok()) {
    remove_quietly(staging);
    return install_failed("staging_failed: write staged files: " + written.error().message());
  }
  {
    // The entries of the two files reach the disk before the folder is published.
    platform::fd::UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) (void)::fsync(folder.get());
  }

  // Another install of this version got there first. Its folder stays, the staged copy goes, and
  // the call succeeds.
  if (present(install_folder)) {
    remove_quietly(staging);
    return ok();
  }
  // Must exist before publishing, which opens the module folder and does not create it.
  if (const int err = make_folder(module_folder); err != 0) {
    remove_quietly(staging);
    return install_failed("staging_failed: create module parent dir: " + errno_text(err));
  }
  const int err = publish_install_folder(plan.modules_root, plan.staging_name, plan.module_id, plan.version);
  if (err != 0) {
    remove_quietly(staging);
    // The other install may also have finished between the check above and the move, so a failed
    // move with the folder in place is a success.
    if (present(install_folder)) return ok();
    return install_failed("staging_failed: atomic rename to final dir: " + errno_text(err));
  }
  return ok();
}

}  // namespace

// Unset, unreadable and zero values all give the default, so a mistyped setting neither blocks
// every download nor lifts the limit. " 4096 " gives 4096.
std::uint64_t binary_artifact_cap(const std::optional<std::string>& value) {
  if (!value) return kDefaultBinaryCap;
  const std::optional<std::uint64_t> cap = text::plus_whole_decimal(text::trim_unicode_white_space(*value));
  if (!cap || *cap == 0) return kDefaultBinaryCap;
  return *cap;
}

std::uint64_t binary_artifact_cap_from_env() {
  return binary_artifact_cap(platform::env::get_unicode(std::string(kMaxArtifactBytesVariable)));
}

// Creates the file, fills it and forces it to disk. Errors carry only the errno text, without the
// path, since they end up in the module's status. A failure can leave a partial file behind, and
// the caller removes the folder.
Result<void> write_staged_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto failure = [](int err) { return Error(StagingErrc::Io, errno_text(err)); };
  // Only a new file will do: an existing one, or a symbolic link at that name, makes the open fail
  // instead of being written through.
  platform::fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return failure(errno);
  // Exactly `mode`, whatever the process umask took away.
  if (::fchmod(fd.get(), mode) != 0) return failure(errno);
  if (const int err = platform::fd::write_all(fd.get(), bytes.data(), bytes.size()); err != 0) return failure(err);
  // The content must be on disk before the folder is renamed, or a crash could leave the final
  // name with empty or short files.
  if (::fsync(fd.get()) != 0) return failure(errno);
  // Closing can still report a delayed write error, so its result counts.
  if (const int err = fd.close_checked(); err != 0) return failure(err);
  return ok();
}

// Moves the staging folder to the module's folder under the version's name and returns 0 or an
// errno. Both ends are held open as folders during the move. The caller cleans up the staging
// folder on failure.
int publish_install_folder(const std::filesystem::path& modules_root, std::string_view staging_name,
                           std::string_view module_id, std::string_view version) {
  platform::fd::UniqueFd opened(::open(modules_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return errno;
  const platform::fs::HeldFolder root(std::move(opened), modules_root);
  const auto errno_of = [](const Error& error) {
    const int* err = error.detail<int>();
    // EIO stands in when the error carries no number, since 0 would read as success.
    return err != nullptr ? *err : EIO;
  };
  Result<platform::fd::UniqueFd> parent_fd = root.open_entry(std::string(module_id), O_RDONLY | O_DIRECTORY);
  if (!parent_fd.ok()) return errno_of(parent_fd.error());
  const platform::fs::HeldFolder parent(std::move(parent_fd).value(), modules_root / module_id);
  // A plain rename would silently replace an empty folder of the same name.
  if (Result<void> moved = root.move_into(std::string(staging_name), parent, std::string(version)); !moved.ok()) {
    return errno_of(moved.error());
  }
  // Makes the new name itself durable; the earlier syncs covered only the files and the staging
  // folder's entries.
  if (::fsync(parent.descriptor()) != 0) return errno;
  return 0;
}

// Tells an install put off for lack of credentials from one that was tried and failed.
// install_module passes these two errors on unwrapped so that this test still recognises them.
bool is_install_deferral(const Error& error) {
  return error.is(transport::ModuleArtifactErrc::NoCapabilitySession) ||
         error.is(transport::ModuleArtifactErrc::NoDeviceId);
}

// Success does not prove that a folder is in place: it also covers no installer, unsafe names and
// no entry for this host, where there is nothing to do. Steps run from cheap to costly, and
// nothing touches the disk until both hashes and the signature have passed.
boost::asio::awaitable<Result<void>> install_module(ModuleSupervisor& supervisor,
                                                    const records::DesiredModule& module) {
  // Without the installer nothing is fetched; the start reports the module
  // as not installed.
  if (!supervisor.installer) co_return ok();
  // The names become folder names below the modules root; the start refuses
  // unsafe ones, so there is nothing to install for them.
  if (!is_safe_module_token(module.module_id) || !is_safe_module_token(module.version)) co_return ok();
  const Installer& installer = *supervisor.installer;
  const ModuleKey key = ModuleKey::of(module);
  // One reading of the clock serves the entry's expiry, the manifest's check and the staging name,
  // so the two expiry checks cannot disagree about the time.
  const std::int64_t now_ms = now_unix_ms(supervisor);
  const auto host = module_manifest::host_platform(now_ms);

  Choice choice = choose_artifact(module, host);
  // One line for the module's whole list, however many entries it holds.
  if (choice.ignored > 0) {
    supervisor.gateway_log.warn(
        kSupervisorLog, std::to_string(choice.ignored) + " artifact entries ignored, first: " + choice.first_ignored,
        {{"module", module.module_id}, {"version", module.version}});
  }
  // An expired list is a failure worth reporting. A list with nothing for this host is not one
  // here, and the start then finds the module missing.
  if (!choice.entry) {
    if (choice.saw_expired) {
      co_return install_failed("artifact_expired: every artifact targeting this host is past expiresAt");
    }
    co_return ok();
  }
  const DrovaneModuleArtifactRef entry = std::move(*choice.entry);

  // Before the first connect there are no credentials to fetch with: the
  // install is put off, not tried (no status, no failure).
  auto reading_credentials = installer.session->read([](const session::GatewaySession& s) {
    return std::make_pair(s.capability_token.has_value(), !s.device_id.empty());
  });
  const auto [has_token, has_device] = co_await std::move(reading_credentials);
  if (!has_token) {
    co_return Error(transport::ModuleArtifactErrc::NoCapabilitySession,
                    "no capability session yet (pre-connect) \u2014 install deferred");
  }
  if (!has_device) {
    co_return Error(transport::ModuleArtifactErrc::NoDeviceId, "device id empty \u2014 install deferred (fail-closed)");
  }

  std::optional<std::string> fetching = "fetching signed manifest " + entry.sha256;
  auto noting = set_module_status(supervisor, key, module.version, status::kInstalling, std::move(fetching), false);
  co_await std::move(noting);

  auto fetching_manifest =
      transport::download_module_artifact(*installer.transport, *installer.session, entry.sha256, kManifestBlobCap);
  auto manifest_blob = co_await std::move(fetching_manifest);
  if (!manifest_blob.ok()) {
    // The credentials can vanish between the check above and the download, so a deferral can
    // surface here as well and must not be counted as a failed download.
    if (is_install_deferral(manifest_blob.error())) co_return std::move(manifest_blob).error();
    co_return install_failed("download_failed: manifest blob: " + manifest_blob.error().message());
  }
  // Checked before parsing, so the reader below sees only the exact bytes the assignment pinned.
  if (const std::string digest = sha256_hex(*manifest_blob); digest != entry.sha256) {
    co_return install_failed("hash_mismatch: manifest blob sha256 " + digest + " != artifact pin " + entry.sha256);
  }
  auto manifest = module_manifest::read_signed_manifest_blob(*manifest_blob);
  if (!manifest.ok()) co_return install_failed("signature_invalid: manifest malformed: " + manifest.error().message());
  // The assignment names the expected signer separately, so a manifest that names another one is
  // refused before its signature is looked at.
  if (manifest->signer_kid != entry.signer) {
    co_return install_failed("signer_mismatch: manifest signer_kid '" + manifest->signer_kid +
                             "' != artifact signer '" + entry.signer + "' \u2014 fail-closed");
  }
  // Has to pass before the manifest's fields are used: they decide which binary is fetched and the
  // file name it gets.
  if (auto verified = module_manifest::verify_signed_manifest_with_key(*manifest, module.module_id, module.version,
                                                                       host, supervisor.module_root_key);
      !verified.ok()) {
    co_return verification_failure(verified.error());
  }

  const std::uint64_t binary_cap = binary_artifact_cap_from_env();
  auto fetching_binary = transport::download_module_artifact(*installer.transport, *installer.session,
                                                             manifest->binary_sha256, binary_cap);
  auto binary = co_await std::move(fetching_binary);
  if (!binary.ok()) {
    if (is_install_deferral(binary.error())) co_return std::move(binary).error();
    co_return install_failed("download_failed: binary blob: " + binary.error().message());
  }
  // Closes the chain from assignment to manifest to binary. A mismatch ends the install with
  // nothing written.
  if (const std::string digest = sha256_hex(*binary); digest != manifest->binary_sha256) {
    co_return install_failed("hash_mismatch: binary sha256 " + digest + " != manifest pin " +
                             manifest->binary_sha256);
  }

  // With process 4242, time 1700000000000 and counter 0 the staging folder is
  // ".staging-4242-1700000000000-0".
  StagingPlan plan;
  plan.modules_root = supervisor.modules_root;
  // Of a bounded length whatever the module's id and version (a name holds
  // 255 bytes at most).
  plan.staging_name = ".staging-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms) + "-" +
                      std::to_string(staging_counter.fetch_add(1));
  plan.module_id = module.module_id;
  plan.version = module.version;
  plan.entrypoint = manifest->entrypoint;
  plan.manifest_blob = std::move(*manifest_blob);
  plan.binary = std::move(*binary);
  // Holds the plan by reference, which works because the plan lives in this coroutine until the
  // blocking step has been awaited. The writes and syncs would otherwise stall the supervisor's
  // task.
  auto stage = [&plan] { return stage_and_publish(plan); };
  auto staging = runtime::run_blocking(supervisor.blocking, std::move(stage));
  auto published = co_await std::move(staging);
  if (!published.ok()) co_return std::move(published).error();

  supervisor.gateway_log.info(kSupervisorLog,
                              "module installed (manifest + binary pins verified) \u2014 spawn path re-verifies from disk",
                              {{"module", module.module_id}, {"version", module.version}});
  co_return ok();
}

}  // namespace vesk::module_supervisor
