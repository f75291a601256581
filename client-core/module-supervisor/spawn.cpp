/*
 * Turns one module assignment into a running, supervised process, or returns an error. The checks
 * on disk run first, on the blocking pool, and leave a VerifiedInstall whose open descriptor
 * carries the hashed entrypoint on to the spawn. The child must then send its own manifest and
 * take the start message before its side tasks, its running record and its session are created, in
 * that order. Grants narrow at each step: the assignment must fit in the signed manifest, and what
 * the process declares must fit in the assignment. Until the session is launched, spawn_module
 * owns the child, so a start that fails takes the process with it.
 */
#include "client-core/module-supervisor/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/sleep.h"
#include "client-core/module-manifest/verify.h"
#include "client-core/module-supervisor/fingerprint.h"
#include "client-core/module-supervisor/module_status.h"
#include "client-core/module-supervisor/quarantine.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/module-supervisor/install.h"
#include "platform/env/env.h"
#include "platform/fs/file_digest.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/async_child.h"

namespace vesk::module_supervisor {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using module_manifest::ManifestErrc;
using module_manifest::ManifestError;
using module_manifest::SignedDrovaneModuleManifest;
using platform::fd::UniqueFd;
using platform::fs::HeldFolder;
using platform::process::AsyncChild;
using platform::process::SpawnOptions;
using platform::process::Stdio;

namespace {

constexpr std::string_view kManifestFileName = "module-manifest.json";
constexpr std::string_view kStartWriteTimedOut =
    "failed to send Start: not taken within the handshake time (the module does not read its input)";
// Used when the open meets a link and also when the opened entry is a folder, FIFO, socket or
// device, so this text alone does not tell which of them it was.
constexpr std::string_view kSymlinkRejected = "entrypoint is not a regular file (symlink rejected)";
// Copied from the agent's environment when set; nothing else is inherited.
constexpr std::array<std::string_view, 4> kPassedVariables = {"SystemRoot", "SystemDrive", "TEMP", "TMP"};

Error fail(ModuleErrc code, std::string message) { return Error(code, std::move(message)); }

// Whether `inner` is `outer` or below it, component by component.
bool is_within(const stdfs::path& inner, const stdfs::path& outer) {
  // Whole components are compared, so /m/ab is not within /m/a, which a plain string prefix would
  // accept. Nothing is resolved here: both paths must already be canonical.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // Running out of `inner` first means it lies above `outer`: /m tested against /m/a gives
    // false.
    if (i == inner.end() || *i != *o) return false;
  }
  // Equal paths end here too and count as within; a caller that needs a path strictly below must
  // test for equality itself.
  return true;
}

// What the checks leave for the process start.
struct VerifiedInstall {
  stdfs::path install_folder;  // canonical
  stdfs::path entry_path;      // canonical
  UniqueFd entry;              // the open entrypoint: what was hashed is what runs
  SignedDrovaneModuleManifest manifest;
};

// Looks at the open descriptor, not at a path, so the answer holds for the very object that is
// used afterwards. A failed fstat counts as not installed, an ownership that is refused as
// quarantine; `what` only names the object in the message.
Result<void> check_ownership(int fd, std::string_view what) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(ModuleErrc::ModuleNotInstalled, errno_text(errno));
  if (auto unsafe = unsafe_ownership(info, what, ::geteuid())) return fail(ModuleErrc::Quarantined, std::move(*unsafe));
  return ok();
}

// Opens the install folder from the modules root down, one folder at a
// time without following links, and checks who may change each of them.
Result<HeldFolder> open_install_folder(const stdfs::path& root, const stdfs::path& install,
                                     const stdfs::path& shown_install) {
  const std::string not_present =
      shown_install.string() + " not present (no signed artifact installed for this host \u2014 never fetch-and-run)";
  // The root arrives already canonical, so a link found in its last place appeared after it was
  // resolved, and O_NOFOLLOW makes the open fail. O_CLOEXEC keeps the descriptor out of the
  // programs the agent starts.
  UniqueFd opened(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return fail(ModuleErrc::ModuleNotInstalled, "modules dir missing: " + errno_text(errno));
  VESK_TRY(check_ownership(opened.get(), "folder '" + root.string() + "'"));
  HeldFolder folder(std::move(opened), root);
  stdfs::path walked = root;
  // With root /m and install /m/foo/1.2 the steps are foo, then 1.2. When both are the same folder
  // the relative path is ".", which is skipped, and the root itself is returned.
  for (const stdfs::path& name : install.lexically_relative(root)) {
    if (name == ".") continue;
    walked /= name;
    Result<UniqueFd> next = folder.open_entry(name.string(), O_RDONLY | O_DIRECTORY);
    if (!next) {
      // A folder swapped for a link since it was resolved.
      const int* err = next.error().detail<int>();
      // Opening a link as a folder without following it can fail with either code, so both mean
      // quarantine. A plain file standing where the folder was gives ENOTDIR and gets the same
      // answer.
      if (err != nullptr && (*err == ELOOP || *err == ENOTDIR)) {
        return fail(ModuleErrc::Quarantined, "install dir escapes modules root");
      }
      return fail(ModuleErrc::ModuleNotInstalled, not_present);
    }
    // Each folder is checked before the next name is looked up inside it; checking only the last
    // one would miss a parent whose entries others may replace.
    VESK_TRY(check_ownership(next->get(), "folder '" + walked.string() + "'"));
    folder = HeldFolder(std::move(next).value(), walked);
  }
  return folder;
}

// A root key that is not configured keeps its own code, so a host still to be provisioned can be
// told from a bad module. Every other verification error, whatever its kind, comes out as
// SignatureInvalid.
Error verification_failure(const Error& error) {
  if (error.is(ManifestErrc::RootKeyNotConfigured)) {
    return fail(ModuleErrc::RootKeyNotConfigured, "module root not provisioned \u2014 release fails closed");
  }
  if (error.is(ManifestErrc::SignatureInvalid)) {
    // The start reports the signature error's own text, without its prefix.
    const auto* detail = error.detail<ManifestError>();
    return fail(ModuleErrc::SignatureInvalid, detail != nullptr ? detail->detail : error.message());
  }
  return fail(ModuleErrc::SignatureInvalid, error.message());
}

// Every check before the process start, on the blocking pool.
Result<VerifiedInstall> verify_install(const stdfs::path& modules_root, const records::DesiredModule& module,
                                       std::string_view root_key, std::int64_t now_ms) {
  // The path as the assignment names it, with links unresolved; it is kept beside the canonical
  // one because the error messages show it.
  const stdfs::path shown_install = modules_root / module.module_id / module.version;
  std::error_code ec;
  // canonical() needs every component to exist, so a module that was never installed ends here. It
  // also resolves links, which lets the is_within test below judge where the folder really is.
  stdfs::path install = stdfs::canonical(shown_install, ec);
  if (ec) {
    return fail(ModuleErrc::ModuleNotInstalled,
                shown_install.string() +
                    " not present (no signed artifact installed for this host \u2014 never fetch-and-run)");
  }
  // The root has to be resolved as well. If /data is a link to /mnt/d, an install resolves to
  // /mnt/d/mods/x/1 and would seem to lie outside an unresolved /data/mods.
  const stdfs::path root = stdfs::canonical(modules_root, ec);
  if (ec) return fail(ModuleErrc::ModuleNotInstalled, "modules dir missing: " + ec.message());
  if (!is_within(install, root)) return fail(ModuleErrc::Quarantined, "install dir escapes modules root");
  VESK_ASSIGN_OR_RETURN(const HeldFolder folder, open_install_folder(root, install, shown_install));

  // Read like any file others may have put there: no link followed, no
  // FIFO or device waited on, and no more than an install would have taken.
  auto text = platform::fs::read_file_at(folder.descriptor(), std::string(kManifestFileName), kManifestBlobCap);
  if (!text.ok()) return fail(ModuleErrc::ModuleNotInstalled, "manifest missing: " + text.error().message());
  auto manifest = load_installed_manifest(*text);
  if (!manifest.ok()) {
    return fail(ModuleErrc::SignatureInvalid, "manifest malformed: " + manifest.error().message());
  }
  // A reference into `manifest`, not a copy: it must not be used once the manifest is moved into
  // the result at the end.
  const SignedDrovaneModuleManifest& m = *manifest;
  if (auto verified = module_manifest::verify_signed_manifest_with_key(
          m, module.module_id, module.version, module_manifest::host_platform(now_ms), root_key);
      !verified.ok()) {
    return verification_failure(verified.error());
  }
  // The verifier is given the id, the version and the platform to hold the manifest to, but not
  // the origin, so the origin is compared here, after the signature has been accepted.
  if (m.origin != module.origin) {
    return fail(ModuleErrc::SignatureInvalid,
                "manifest origin '" + m.origin + "' != assignment origin '" + module.origin + "'");
  }
  // The assignment may use less than the manifest declares, never more: desired [a] against signed
  // [a, b] passes, desired [a, c] is refused for c.
  VESK_TRY(check_manifest_grants("deviceKindRef", module.device_kind_refs, m.device_kind_refs));
  VESK_TRY(check_manifest_grants("capabilityRef", module.capability_refs, m.capability_refs));
  VESK_TRY(check_manifest_grants("eventKind", module.event_kinds, m.event_kinds));
  VESK_TRY(check_manifest_grants("commandKind", module.command_kinds, m.command_kinds));

  // Opened once, never through a link: this descriptor is checked, hashed
  // and executed. O_NONBLOCK: a FIFO does not hold the open.
  Result<UniqueFd> opened_entry = folder.open_entry(m.entrypoint, O_RDONLY | O_NONBLOCK);
  if (!opened_entry) {
    const int* detail = opened_entry.error().detail<int>();
    // EIO stands in when the error carries no errno, so the message below always has a code to
    // describe.
    const int err = detail != nullptr ? *detail : EIO;
    if (err == ELOOP) return fail(ModuleErrc::Quarantined, std::string(kSymlinkRejected));
    return fail(ModuleErrc::ModuleNotInstalled, "entrypoint missing: " + errno_text(err));
  }
  UniqueFd entry = std::move(opened_entry).value();
  struct stat info {};
  if (::fstat(entry.get(), &info) != 0) return fail(ModuleErrc::ModuleNotInstalled, "entrypoint missing: " + errno_text(errno));
  // A folder, FIFO, socket or device is no program to run.
  if (!S_ISREG(info.st_mode)) return fail(ModuleErrc::Quarantined, std::string(kSymlinkRejected));
  if (auto unsafe = unsafe_ownership(info, "entrypoint", ::geteuid())) {
    return fail(ModuleErrc::Quarantined, std::move(*unsafe));
  }

  // The descriptor is already open; this path serves as the program's name and shows where the
  // entrypoint leads once links and ".." in the manifest's value are resolved.
  const stdfs::path entry_path = stdfs::canonical(install / m.entrypoint, ec);
  if (ec) return fail(ModuleErrc::ModuleNotInstalled, "entrypoint canonicalize: " + ec.message());
  // is_within accepts equal paths, so an entrypoint such as ".", which resolves to the install
  // folder itself, needs the second test.
  if (!is_within(entry_path, install) || entry_path == install) {
    return fail(ModuleErrc::Quarantined, "entrypoint escapes the install dir");
  }

  // Read through the descriptor that will be run.
  Result<std::string> digest = platform::fs::sha256_of(entry.get());
  if (!digest.ok()) return fail(ModuleErrc::ModuleNotInstalled, "entrypoint missing: " + digest.error().message());
  // A plain text comparison: the manifest must spell the digest exactly as sha256_of does, letter
  // case included.
  if (*digest != m.binary_sha256) {
    return fail(ModuleErrc::HashMismatch, "binary sha256 " + *digest + " != manifest " + m.binary_sha256);
  }
  return VerifiedInstall{std::move(install), entry_path, std::move(entry), std::move(*manifest)};
}

// Must be called while install.entry is still open, since the program to run is held through that
// descriptor. A failure to hold it is returned before anything has been started.
Result<SpawnOptions> process_options(const VerifiedInstall& install, const records::DesiredModule& module) {
  // Attended: the worker, and whatever it starts, ends with the agent and
  // with its own stop.
  SpawnOptions options(platform::process::StartKind::Attended);
  options.program = install.entry_path.string();
  // What was opened and checked against the manifest's digest is what runs.
  VESK_ASSIGN_OR_RETURN(options.held, platform::process::hold_opened(install.entry_path, install.entry.get(), ::geteuid()));
  std::vector<std::string> env{"VESK_MODULE_ID=" + module.module_id, "VESK_MODULE_VERSION=" + module.version};
  for (std::string_view name : kPassedVariables) {
    // A variable the agent does not have is left out, not passed on empty.
    if (auto value = platform::env::get_unicode(std::string(name))) env.push_back(std::string(name) + "=" + *value);
  }
  options.env = std::move(env);
  options.cwd = install.install_folder;
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  // In a group of its own the module does not receive signals sent to the agent's group, such as
  // an interrupt typed at the terminal.
  options.new_process_group = true;
  return options;
}

// The process declares structured refs while the assignment lists text; both must be in the same
// written form before they can be compared as strings.
std::vector<std::string> formatted(const std::vector<module_manifest::ModuleRef>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) out.push_back(module_manifest::format_module_ref(ref));
  return out;
}

// Ends a started process that failed its handshake: kills it and waits
// until it is gone.
asio::awaitable<void> end_process(AsyncChild& child) {
  // `child` is a reference held across the wait, so the caller must keep it alive, and must not
  // move it, until this has been awaited to its end.
  child.kill();
  auto waiting = child.wait();
  (void)co_await std::move(waiting);
}

}  // namespace

// What this returns is not to be relied on until verify_signed_manifest_with_key has accepted it,
// as verify_install does right after loading.
Result<SignedDrovaneModuleManifest> load_installed_manifest(std::string_view text) {
  return module_manifest::read_signed_manifest(text);
}

Result<void> check_manifest_grants(std::string_view list, const std::vector<std::string>& desired,
                                   const std::vector<std::string>& signed_list) {
  // A subset test by exact text. An empty desired list passes, duplicates do no harm, and the
  // first entry that is not signed is the one named in the error.
  for (const auto& entry : desired) {
    if (std::find(signed_list.begin(), signed_list.end(), entry) == signed_list.end()) {
      return fail(ModuleErrc::SignatureInvalid,
                  "desired " + std::string(list) + " '" + entry + "' not declared by the signed manifest");
    }
  }
  return ok();
}

// Keeps the order and the duplicates of `desired`: [a, b, a] against signed [a] gives [a, a]. In
// spawn_module nothing is dropped, because verify_install has already refused an assignment with a
// kind that is not signed.
std::vector<std::string> declared_command_kinds(const std::vector<std::string>& desired,
                                                const std::vector<std::string>& signed_list) {
  std::vector<std::string> out;
  for (const auto& kind : desired) {
    if (std::find(signed_list.begin(), signed_list.end(), kind) != signed_list.end()) out.push_back(kind);
  }
  return out;
}

// The same subset test one level down, on what the running process declares. Declaring fewer
// entries than were granted passes; an excess is a failed handshake, not a signature error.
Result<void> check_desired_grant(std::string_view list, const std::vector<std::string>& runtime_entries,
                                 const std::vector<std::string>& desired) {
  for (const auto& entry : runtime_entries) {
    if (std::find(desired.begin(), desired.end(), entry) == desired.end()) {
      return fail(ModuleErrc::HandshakeFailed,
                  std::string(list) + " '" + entry + "' not granted by the desired module set");
    }
  }
  return ok();
}

Result<void> check_desired_identity(const module_protocol::ModuleManifest& manifest,
                                    const records::DesiredModule& module) {
  if (manifest.id != module.module_id) {
    return fail(ModuleErrc::HandshakeFailed, "module id '" + manifest.id + "' != desired '" + module.module_id + "'");
  }
  if (manifest.version != module.version) {
    return fail(ModuleErrc::HandshakeFailed,
                "version '" + manifest.version + "' != desired '" + module.version + "'");
  }
  // The signed manifest is not needed here: the assignment's lists were already found to lie
  // within it, so whatever fits in the assignment fits in the manifest too.
  VESK_TRY(check_desired_grant("deviceKindRef", formatted(manifest.device_kind_refs), module.device_kind_refs));
  VESK_TRY(check_desired_grant("capabilityRef", formatted(manifest.capability_refs), module.capability_refs));
  VESK_TRY(check_desired_grant("eventKind", formatted(manifest.event_kinds), module.event_kinds));
  VESK_TRY(check_desired_grant("commandKind", manifest.command_kinds, module.command_kinds));
  return ok();
}

// `module` is taken by reference and read after many suspensions, so the caller must keep it alive
// and unchanged until the returned awaitable has completed.
asio::awaitable<Result<void>> spawn_module(std::shared_ptr<ModuleSupervisor> supervisor,
                                           const records::DesiredModule& module) {
  ModuleSupervisor& sup = *supervisor;
  // The id and the version become folder names and environment values, so they are checked before
  // either is joined to a path or the disk is touched.
  if (!is_safe_module_token(module.module_id) || !is_safe_module_token(module.version)) {
    co_return fail(ModuleErrc::Quarantined,
                   "unsafe module id/version '" + module.module_id + "'/'" + module.version + "'");
  }

  const std::int64_t now_ms = now_unix_ms(sup);
  // The lambda holds references to the supervisor and the module, so both must outlive the
  // blocking job. The time was read beforehand, and the pool thread gets a plain number.
  auto verify = [&sup, &module, now_ms] { return verify_install(sup.modules_root, module, sup.module_root_key, now_ms); };
  auto verifying = runtime::run_blocking(sup.blocking, std::move(verify));
  Result<VerifiedInstall> verified = co_await std::move(verifying);
  if (!verified.ok()) co_return std::move(verified).error();
  VerifiedInstall install = std::move(*verified);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<SpawnOptions> options = process_options(install, module);
  // Closed only after process_options has read the descriptor; from here on options.held stands
  // for the checked file.
  install.entry.reset();
  // Options that could not be built are turned into a failed start, so both kinds of failure share
  // the SpawnFailed report below.
  Result<AsyncChild> started = options.ok() ? AsyncChild::spawn(executor, *options) : Result<AsyncChild>(options.error());
  if (!started.ok()) {
    const Error& error = started.error();
    const std::string cause = error.cause() != nullptr ? error.cause()->message() : error.message();
    co_return fail(ModuleErrc::SpawnFailed, "spawn " + install.entry_path.string() + ": " + cause);
  }
  AsyncChild child = std::move(*started);
  // The start message must be through by the end of the handshake time too.
  const auto handshake_ends = sup.clock().steady_now() + handshake_deadline;
  // The pid and the three pipe ends are taken out now, because `child` is later moved into the
  // session while the writer and relay tasks own their own ends.
  const pid_t pid = child.pid();
  AsyncPipe input = child.take_stdin();
  AsyncPipe error_stream = child.take_stderr();
  OutputReader reader(child.take_stdout());

  // The first line, within the handshake deadline.
  auto first_line = read_module_line(reader);
  auto deadline = runtime::until_passed(sup.sleeper, handshake_deadline);
  auto first = co_await runtime::first_of(std::move(first_line), std::move(deadline));
  // ModuleToHost, EndOfStream, LineError, deadline.
  std::optional<std::string> refused;
  std::optional<module_protocol::ModuleManifest> runtime_manifest;
  // A refusal is only noted here, not returned, so that every refused handshake passes through the
  // one place below that ends the process. A closed stream (1) and an unreadable line (2) share
  // one text.
  if (first.index() == 3) {
    refused = "Manifest handshake timeout";
  } else if (first.index() != 0) {
    refused = "child closed/garbled stdout before Manifest";
  } else if (auto* manifest = std::get_if<module_protocol::ModuleManifest>(&std::get<0>(first))) {
    runtime_manifest = std::move(*manifest);
  } else {
    refused = "first message was not Manifest \u2014 killed";
  }
  if (!refused) {
    // With no refusal noted, the last branch but one was taken, so runtime_manifest holds a value
    // here.
    if (auto identity = check_desired_identity(*runtime_manifest, module); !identity.ok()) {
      refused = "manifest exceeds desired grants: " + identity.error().message();
    }
  }
  if (refused) {
    auto ending = end_process(child);
    co_await std::move(ending);
    co_return fail(ModuleErrc::HandshakeFailed, std::move(*refused));
  }

  // The start message goes first, before the writer task takes the input.
  const HostToModule start = module_protocol::HostStart{module.module_config};
  // A module that answered the handshake but does not read its input would
  // hold a large start message (and every later pass) for good.
  const auto left =
      std::max(handshake_ends - sup.clock().steady_now(), std::chrono::steady_clock::duration::zero());
  // The handshake and this write share one time limit: were it 10 s and the manifest took 4, the
  // write would have 6 left. A limit already passed gives zero, not a negative wait.
  auto writing = write_host_to_module(input, start);
  auto write_expiry = runtime::until_passed(sup.sleeper, left);
  auto written = co_await runtime::first_of(std::move(writing), std::move(write_expiry));
  // On failure the process goes with `child`, killed and reaped.
  if (written.index() != 0) co_return fail(ModuleErrc::SpawnFailed, std::string(kStartWriteTimedOut));
  if (!std::get<0>(written).ok()) {
    co_return fail(ModuleErrc::SpawnFailed, "failed to send Start: " + std::get<0>(written).error().message());
  }

  // The sending half goes into the running record and the receiving half to the writer task, which
  // is started only now so that nothing queued can come before the start message.
  auto queue = make_input_queue();
  asio::co_spawn(executor, stdin_writer_task(std::move(input), std::move(queue.second)),
                 log_task_failure("input writer of " + module.module_id));
  const ModuleKey key = ModuleKey::of(module);
  // The assignment's one share of the log, kept across its restarts.
  std::shared_ptr<LogBudget> log_budget = sup.log_shares->budget_for(key.text());
  asio::co_spawn(executor, stderr_relay_task(module.module_id, std::move(error_stream), sup.sleeper, log_budget),
                 log_task_failure("error relay of " + module.module_id));

  auto shutdown = std::make_shared<runtime::WakeSignal>();
  // Shared by the record and the session: commands sent to the module are entered through the one,
  // and their results are matched through the other.
  auto in_flight = std::make_shared<InFlightTable>();
  // Copies of the handle share one state, so the copy stored in the record sees the launch made
  // further down on this one.
  SessionTask io_task(executor);
  auto record = std::make_shared<RunningModule>(RunningModule{
      module.version, declared_command_kinds(module.command_kinds, install.manifest.command_kinds),
      install.manifest.operation_claims, desired_fingerprint(module),
      pid > 0 ? std::optional<pid_t>(pid) : std::nullopt, in_flight, std::move(queue.first), io_task, shutdown});

  // "running" is written before the session runs: a module that ends at
  // once must not be shown as running after its session recorded the end.
  auto setting = set_module_status(sup, key, module.version, status::kRunning, std::nullopt, true);
  co_await std::move(setting);
  auto locking = sup.running.lock.lock();
  auto guard = co_await std::move(locking);
  // A record left under the same key from an earlier run is replaced, not kept beside the new one.
  sup.running.modules.insert_or_assign(key, std::move(record));
  guard.unlock();
  // No wait between the insertion and the launch: a record in the running
  // map always has a session that runs or has ended.
  io_task.launch(module_session_task(supervisor, std::move(child), std::move(reader), module, shutdown, in_flight,
                                     std::move(log_budget)));

  log::info(kLogTarget, "module spawned + handshaked",
            {{"module", module.module_id},
             {"version", module.version},
             {"pid", pid > 0 ? std::to_string(pid) : std::string("None")},
             {"signed", "true"}});
  // Success means that the process passed its handshake, took the start message and had its
  // session launched; the session may already have ended by the time the caller looks.
  co_return ok();
}

}  // namespace vesk::module_supervisor
