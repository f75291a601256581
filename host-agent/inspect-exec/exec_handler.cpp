#include "host-agent/inspect-exec/exec_handler.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/secret/random.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/inspect/codes.h"
#include "platform/env/env.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/beneath.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/own_places.h"
#include "platform/fs/trusted_walk.h"
#include "platform/identity/rights.h"
#include "platform/process/capped_run.h"

namespace vesk::inspect_exec {
namespace {

namespace asio = boost::asio;
using handlers::HandlerOutput;
using inspection_policy::InspectionPolicy;

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq::handlers";

// Where git's empty homes are made, and their names.
constexpr std::string_view kParent = "/tmp";
constexpr std::string_view kHomePrefix = "vesk-inspect-home.";

constexpr std::string_view kNoGroupText = "no control group can bound the run as a whole";

constexpr std::string_view kNothingStarted = "; nothing was started";

constexpr std::string_view kOwnNetworkNote =
    "the program ran in a network namespace of its own: no network, not even loopback (its lo is down); before "
    "Linux 6.12 the kernel cannot otherwise keep a run's abstract unix sockets in";

// A signal has no exit code; it is reported as shells do, 128 + the signal.
std::int32_t exit_code_of(const platform::process::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// Every check before the start; the program and the arguments it gets.
struct Admitted {
  Program program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit{0};
};

// The folder the program starts in: the payload's, else the agent's own;
// empty when that cannot be told.
std::string start_folder(const InspectExecPayload& payload) {
  if (payload.cwd) return *payload.cwd;
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string() : here.string();
}

Result<Admitted> admit(const InspectionPolicy& policy, const InspectExecPayload& payload, const ExecContext& context) {
  Admitted out;
  VESK_ASSIGN_OR_RETURN(out.program, admit_command(policy.allowed_commands, payload.command, payload.args));
  VESK_TRY(check_deny_patterns(payload.args, policy.arg_deny_patterns));
  // The agent's own places, whatever the allowed roots say.
  const PathRules rules{policy.allowed_paths, platform::fs::installed_own_places(), context.canonicalise};
  if (payload.cwd) VESK_TRY(check_cwd(*payload.cwd, rules));
  VESK_TRY(check_arguments(payload.args, rules, start_folder(payload)));
  VESK_ASSIGN_OR_RETURN(out.args, screen_git_args(payload.command, payload.args));
  const std::uint64_t asked = payload.timeout_ms.value_or(static_cast<std::uint64_t>(kMaxRunTime.count()));
  out.limit = std::chrono::milliseconds(std::min<std::uint64_t>(asked, kMaxRunTime.count()));
  return out;
}

json::Value result_of(const InspectExecPayload& payload, const platform::process::CappedOutput& output,
                      std::int64_t duration_ms) {
  json::Array args;
  for (const std::string& arg : payload.args) args.emplace_back(arg);
  json::Object result;
  result.push_back("command", payload.command);
  result.push_back("args", std::move(args));
  result.push_back("exit_code", exit_code_of(output.status));
  result.push_back("duration_ms", duration_ms);
  result.push_back("stdout", output_text(output.out, kStdoutCap));
  result.push_back("stderr", output_text(output.err, kStderrCap));
  // What a program shows of the network in a namespace of its own is not
  // the host's: said beside the fields a gateway reads, only where it was so.
  if (output.own_network) result.push_back("network_note", std::string(kOwnNetworkNote));
  return json::Value(std::move(result));
}

// The shared folder git's homes are made in, held by the trusted walk (root's
// and sticky: nobody but an entry's owner can move or replace the entry).
Result<platform::fs::HeldFolder> hold_homes_parent() {
  VESK_ASSIGN_OR_RETURN(platform::fs::TrustedFolder walked, platform::fs::walk_trusted_folder(std::string(kParent)));
  return platform::fs::HeldFolder(std::move(walked.folder), walked.path);
}

// A fresh empty folder of the agent's for as long as the run lasts, which
// anyone may read and only the agent could write (mode 0555): git's home,
// where it finds no user configuration and the inspection user can leave
// nothing. Handing it to that user would take a right (CAP_CHOWN) the
// inspection set-up does not grant. Removed by descriptor, links never
// followed.
class EmptyFolder {
 public:
  // `key`: this agent instance's (RunGroups::instance_key).
  explicit EmptyFolder(const std::string& key) {
    Result<platform::fs::HeldFolder> parent = hold_homes_parent();
    if (!parent.ok()) {
      error_ = std::move(parent).error();
      return;
    }
    parent_ = std::move(parent).value();
    // Named for this agent instance, so that a later life of it tells what
    // an earlier one left behind (remove_left_homes), and no other agent
    // takes it for its own.
    Result<std::string> name = parent_.make_fresh_folder(std::string(kHomePrefix) + key + "." +
                                                         std::to_string(::getpid()) + ".");
    if (!name.ok()) {
      error_ = std::move(name).error();
      return;
    }
    name_ = std::move(name).value();
    path_ = std::string(kParent) + "/" + name_;
    // Made by the agent in a sticky folder: nobody else can have put
    // anything under the name since.
    Result<platform::fd::UniqueFd> folder = parent_.open_entry(name_, O_RDONLY | O_DIRECTORY);
    if (!folder.ok()) {
      error_ = std::move(folder).error();
      remove();
    } else if (::fchmod(folder->get(), 0555) != 0) {
      const int err = errno;
      error_ = Error::plain(std::strerror(err)).with_detail(err);
      remove();
    }
  }
  EmptyFolder(const EmptyFolder&) = delete;
  EmptyFolder& operator=(const EmptyFolder&) = delete;
  ~EmptyFolder() { remove(); }
  // Empty when none could be made.
  const std::string& path() const { return path_; }
  // Why none could be made: the step's own error (the trusted walk's reason
  // for refusing the folder, or the system's text), with this context.
  Error failure() const {
    const std::string context = "cannot make git's empty home folder in " + std::string(kParent);
    if (!error_) return Error::plain(context);
    return error_->context(context + ": " + error_->message());
  }

 private:
  void remove() {
    if (path_.empty()) return;
    (void)platform::fs::remove_tree_beneath(parent_.descriptor(), name_);
    path_.clear();
  }

  // The folder the homes are made in, held since the home was made.
  platform::fs::HeldFolder parent_;
  std::string name_;
  std::string path_;
  std::optional<Error> error_;
};

// PATH of the agent's environment, as a bare name is looked up on it.
std::optional<std::string> search_path_of(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return std::nullopt;
}

// The allowed folders, each held by the trusted walk: the rule the kernel
// gets is the folder the walk found, never one a name leads to later. A
// folder that does not exist gets no rule (nothing can be written there); a
// way someone else could change refuses the run, naming the step, and so
// does a folder that is one of the agent's own places or lies in one, judged
// on the folder held (one that merely holds a place may be allowed: the
// run's user cannot write the agent's private folders).
Result<std::vector<platform::fs::TrustedFolder>> hold_allowed_folders(const InspectionPolicy& policy) {
  std::vector<platform::fs::TrustedFolder> held;
  platform::fs::TrustedWalkOptions options;
  options.allow_missing = true;
  const platform::fs::SharedOwnPlaces own = platform::fs::installed_own_places();
  for (const std::string& folder : policy.allowed_paths) {
    Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(folder, options);
    if (walked.ok() && walked->missing.empty() && own) {
      if (Result<void> clear = own->check_within(walked->folder.get(), folder); !clear.ok()) {
        walked = std::move(clear).error();
      }
    }
    if (!walked.ok()) {
      return Error(platform::process::ProcessErrc::Confine,
                   "the allowed folder " + folder + " cannot be held: " + walked.error().message());
    }
    if (walked->missing.empty()) held.push_back(std::move(walked).value());
  }
  return held;
}

// What the kernel lets the program do: execute what the allow-list names
// (a bare name as PATH finds it) and write beneath the allowed folders held
// in `writable`, which must stay open until the start returns. A listed
// program starts nothing more; a listed script's interpreter (and the loader
// it executes) can start any program the inspection user may run.
platform::process::Confinement confinement_of(const InspectionPolicy& policy, const std::optional<std::string>& search,
                                              const ExecContext& context,
                                              const std::vector<platform::fs::TrustedFolder>& writable) {
  platform::process::Confinement confine;
  confine.max_memory_bytes = context.max_memory_bytes;
  confine.max_file_bytes = context.max_file_bytes;
  for (const std::string& entry : policy.allowed_commands) {
    const std::string_view first = std::string_view(entry).substr(0, entry.find_first_of(" \t\n\v\f\r"));
    if (auto found = platform::process::find_program(first, search)) confine.executables.push_back(std::move(*found));
  }
  for (const platform::fs::TrustedFolder& folder : writable) {
    confine.writable_folders.push_back(platform::process::WritableFolder{folder.folder.get(), folder.path});
  }
  return confine;
}

// Everything a confined run needs of the kernel, the agent's rights, the
// namespaces the service lets it make, the inspection user and the control
// groups, each missing one named with the setting that withholds it: one
// refusal tells all there is to mend. Absent when nothing is missing.
std::optional<std::string> missing_for_a_run(const ExecContext& context,
                                             const Result<platform::process::RunAs>& user) {
  std::vector<std::string> missing;
  if (platform::process::landlock_abi() < platform::process::kMinConfinementAbi) {
    missing.emplace_back(platform::process::kNoLandlockText);
  }
  if (std::optional<std::string> rights = platform::process::missing_confinement_rights()) {
    missing.push_back(std::move(*rights));
  }
  if (std::optional<std::string> namespaces = platform::process::refused_namespaces()) {
    missing.push_back(std::move(*namespaces));
  }
  if (!user.ok()) missing.push_back("the inspection " + user.error().message());
  if (!context.run_groups) {
    missing.emplace_back(kNoGroupText);
  } else if (const std::optional<std::string>& why = context.run_groups->unavailable()) {
    missing.push_back(std::string(kNoGroupText) + ": " + *why);
  }
  if (missing.empty()) return std::nullopt;
  std::string text;
  for (const std::string& one : missing) text += (text.empty() ? "" : "; ") + one;
  return text;
}

// A decimal number of bytes from `least` to `most`; absent for anything
// else (unset, empty, a sign, blanks, too large).
std::optional<std::uint64_t> bytes_from(const std::optional<std::string>& setting, std::uint64_t least,
                                        std::uint64_t most) {
  const std::optional<std::uint64_t> value = setting ? text::whole_decimal(*setting) : std::nullopt;
  if (!value || *value < least || *value > most) return std::nullopt;
  return value;
}

// The inspection user `name` names (platform::process::lookup_user), and
// only a user that is the runs' alone: never root, never the agent's own (a
// run as that user would read every file of the agent's), never an account
// someone logs in with, and none that runs processes outside the agent's
// run groups when a run starts (a service's or a person's account: a run
// could signal, trace or read what they run, and its bounds would count
// their processes).
Result<platform::process::RunAs> inspection_user(const std::string& name,
                                                 const std::shared_ptr<platform::process::RunGroups>& groups) {
  VESK_ASSIGN_OR_RETURN(platform::process::RunAs user, platform::process::lookup_user(name));
  if (user.uid == ::getuid() || user.uid == ::geteuid()) {
    return Error(platform::process::ProcessErrc::Identity,
                 "user " + name + " is the agent's own (uid " + std::to_string(user.uid) + ")");
  }
  if (std::optional<std::string> shell = platform::process::login_shell(user.uid)) {
    return Error(platform::process::ProcessErrc::Identity,
                 "user " + name + " has a login shell (" + *shell + "): an account someone logs in with");
  }
  // Without groups no run starts, and none can be told apart.
  const std::vector<pid_t> others = groups ? groups->processes_outside_runs(user.uid) : std::vector<pid_t>{};
  if (!others.empty()) {
    return Error(platform::process::ProcessErrc::Identity,
                 "user " + name + " runs " + std::to_string(others.size()) +
                     " process(es) outside the agent's runs (process " + std::to_string(others.front()) +
                     "): an account others use");
  }
  return user;
}

// The name and home folder of the account of `uid`; the uid in decimal
// and "/" for a uid with no account.
std::pair<std::string, std::string> account_of(uid_t uid) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return {found->pw_name, found->pw_dir != nullptr && *found->pw_dir != '\0' ? found->pw_dir : "/"};
  }
  return {std::to_string(uid), "/"};
}

// A run's environment, from an allow-list: never the agent's own, which
// holds the service's settings (the gateway's address, the device id, a
// proxy's password, the state paths) that code the gateway chose has no
// business reading. PATH and LANG as the agent has them, the user's name
// and its home (git's empty one for git).
std::vector<std::string> run_environment(const std::vector<std::string>& agent, uid_t uid) {
  std::vector<std::string> env;
  for (const std::string& e : agent) {
    if (e.starts_with("PATH=") || e.starts_with("LANG=")) env.push_back(e);
  }
  const auto [name, home] = account_of(uid);
  env.push_back("HOME=" + home);
  env.push_back("USER=" + name);
  env.push_back("LOGNAME=" + name);
  return env;
}

// Removes the git homes an earlier life of this agent instance left in /tmp:
// the agent's own folders named with the instance's `key`, whatever process
// id they name. Another instance's homes stay, its agent running or not, and
// so do homes named in the form without a key.
void remove_left_homes(const std::string& key) {
  if (!platform::process::valid_instance_key(key)) return;
  const std::string own = std::string(kHomePrefix) + key + ".";
  Result<platform::fs::HeldFolder> parent = hold_homes_parent();
  if (!parent.ok()) return;
  Result<platform::fd::UniqueFd> listing = parent->open();
  if (!listing.ok()) return;
  std::vector<std::string> names;
  if (platform::fs::list_names(listing->get(), names) != 0) return;
  for (const std::string& name : names) {
    if (!name.starts_with(own)) continue;
    Result<struct stat> st = parent->look(name);
    if (!st.ok() || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) continue;
    (void)platform::fs::remove_tree_beneath(parent->descriptor(), name);
  }
}

}  // namespace

std::uint64_t max_memory_from(const std::optional<std::string>& setting) {
  return bytes_from(setting, kLeastMaxMemoryBytes, kMostMaxMemoryBytes).value_or(kDefaultMaxMemoryBytes);
}

std::uint64_t max_file_from(const std::optional<std::string>& setting) {
  return bytes_from(setting, kLeastMaxFileBytes, kMostMaxFileBytes).value_or(kDefaultMaxFileBytes);
}

// A key with its line end, and room to see that a longer file is none.
constexpr std::uint64_t kRunGroupKeyMaxBytes = 80;

Result<std::string> run_group_key(const platform::fs::HeldFolder& state_folder) {
  const std::string name(kRunGroupKeyName);
  if (!state_folder.held()) return Error(platform::fs::FsErrc::OpenFolder, "the state folder is not held");
  Result<std::string> kept = state_folder.read(name, kRunGroupKeyMaxBytes);
  if (kept.ok()) {
    std::string key = *kept;
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (platform::process::valid_instance_key(key)) return key;
  } else if (!kept.error().is(platform::fs::FsErrc::NotFound) && !kept.error().is(platform::fs::FsErrc::TooLarge)) {
    return Error(platform::fs::FsErrc::Read,
                 "cannot read " + state_folder.path_of(name).string() + ": " + kept.error().message());
  }
  // None yet (or none that could mark a group, which then marks none): a
  // new one, this instance's alone.
  std::array<std::uint8_t, 16> bytes{};
  if (!system_random(bytes)) {
    return Error(platform::fs::FsErrc::Write, "no random bytes for " + state_folder.path_of(name).string());
  }
  std::string key = hex_encode(bytes);
  platform::fs::ReplaceOptions options;
  options.temp_prefix = name + ".tmp";
  options.durable = true;
  options.mode = 0600;
  Result<void> written =
      state_folder.replace(name, key + "\n", platform::fs::ReaderBound(kRunGroupKeyMaxBytes), options);
  // A failed flush of the folder comes after the rename: the key is there.
  if (!written.ok() && !written.error().is(platform::fs::FsErrc::SyncFolder)) return std::move(written).error();
  return key;
}

std::shared_ptr<platform::process::RunGroups> prepare_inspection(const platform::fs::HeldFolder& state_folder,
                                                                const std::filesystem::path& cgroup_root) {
  Result<std::string> key = run_group_key(state_folder);
  if (!key.ok()) {
    log::warn(kTarget, "agent.inspect.exec: no key marks this agent's run groups",
              {{"error", key.error().message()}});
  } else {
    remove_left_homes(*key);
  }
  std::shared_ptr<platform::process::RunGroups> groups =
      platform::process::RunGroups::prepare(key.ok() ? *key : std::string(), cgroup_root);
  groups->remove_left_behind();
  if (groups->unavailable()) {
    log::info(kTarget, "agent.inspect.exec: no control group can bound a run; every run is refused",
              {{"errore", *groups->unavailable()}});
  }
  return groups;
}

std::string output_text(std::string_view bytes, std::size_t cap) {
  std::string text = text::to_utf8_lossy(bytes);
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

asio::awaitable<HandlerOutput> inspect_exec_run(const ExecContext& context, const command::DeviceCommand& command,
                                                log::PeerLog log) {
  auto admitting = inspect::inspect_preamble(*context.state);
  inspect::PreambleOutcome gate = co_await std::move(admitting);
  if (gate.refusal) co_return std::move(*gate.refusal);
  const InspectionPolicy policy = std::move(*gate.policy);

  Result<InspectExecPayload> payload = json::read_value<InspectExecPayload>(command.payload);
  if (!payload.ok()) {
    co_return handlers::Invalid{"agent.inspect.exec payload invalid: " + payload.error().message()};
  }
  Result<Admitted> admitted = admit(policy, *payload, context);
  if (!admitted.ok()) {
    co_return handlers::Denied{admitted.error().message(), std::string(refusal_code(admitted.error()))};
  }

  // The screens above are the readable refusal; the kernel enforces them.
  Result<platform::process::RunAs> user = inspection_user(context.inspect_user, context.run_groups);
  if (std::optional<std::string> missing = missing_for_a_run(context, user)) {
    co_return inspect::coded<handlers::Denied>("exec-unconfined", *missing + std::string(kNothingStarted));
  }
  Result<std::vector<platform::fs::TrustedFolder>> writable = hold_allowed_folders(policy);
  if (!writable.ok()) {
    co_return inspect::coded<handlers::Denied>("exec-unconfined",
                                               writable.error().message() + std::string(kNothingStarted));
  }
  // The run's processes, and its first one, which is the agent's (the
  // run's keeper, process.h).
  const platform::process::GroupBounds bounds{context.max_memory_bytes * kWholeRunMemoryShares,
                                              platform::process::kMaxConfinedProcesses + 1, kRunCpuQuotaUs};
  Result<platform::process::RunGroup> group = context.run_groups->make(bounds);
  if (!group.ok()) {
    co_return inspect::coded<handlers::Denied>(
        "exec-unconfined", std::string(kNoGroupText) + ": " + group.error().message() + "; nothing was started");
  }
  std::vector<std::string> env = run_environment(platform::env::entries(), user->uid);
  const std::optional<std::string> search = search_path_of(env);
  // Attended: the run (its whole process namespace) ends when the agent
  // does, however it ends.
  platform::process::SpawnOptions options(platform::process::StartKind::Attended);
  // The listed program through the one judge: a bare name on the run's
  // PATH as the run gets it (judged: only folders root alone may change),
  // every folder and link on the way judged before anything is opened.
  const uid_t rule = platform::process::judge_rule(user->uid);
  const std::string run_search =
      search ? platform::process::child_search(*search, rule) : std::string("/bin:/usr/bin");
  Result<platform::process::HeldProgram> held =
      platform::process::trusted_program(admitted->program.path, run_search, rule);
  if (!held.ok() && held.error().is(platform::process::TrustedProgramErrc::NotFound)) {
    co_return inspect::coded<handlers::Failed>("exec-spawn-error", std::strerror(ENOENT));
  }
  if (!held.ok() && held.error().is(platform::process::TrustedProgramErrc::Exposed)) {
    co_return inspect::coded<handlers::Denied>("exec-unconfined", held.error().message() + std::string(kNothingStarted));
  }
  if (!held.ok()) {
    const Error& e = held.error();
    co_return inspect::coded<handlers::Failed>("exec-spawn-error", e.cause() != nullptr ? e.cause()->message() : e.message());
  }
  options.program = held->path().string();
  options.held = std::move(held).value();
  options.args = std::move(admitted->args);
  if (payload->cwd) options.cwd = *payload->cwd;
  options.stdin_mode = platform::process::Stdio::Null;
  options.new_process_group = true;
  options.confine = confinement_of(policy, search, context, *writable);
  options.confine->control_groups = group->entry_descriptors();
  options.run_as = *user;
  std::optional<EmptyFolder> git_home;
  if (is_git(payload->command)) {
    git_home.emplace(context.run_groups->instance_key());
    if (git_home->path().empty()) {
      co_return inspect::coded<handlers::Denied>("exec-unconfined",
                                                 git_home->failure().message() + "; nothing was started");
    }
    env = git_environment(std::move(env), git_home->path());
  }
  options.env = std::move(env);

  const Clock& clock = context.sleeper->clock();
  const auto started = clock.steady_now();
  auto running = platform::process::run_capped(std::move(options), {kStdoutCap, kStderrCap}, *context.sleeper,
                                               admitted->limit);
  Result<platform::process::CappedRun> run = co_await std::move(running);
  // Every process of the run has ended with its first one, so its group
  // goes now; one that stays is removed at the agent's next start.
  if (Result<void> removed = group->remove(); !removed.ok()) {
    log.warn(kTarget, "agent.inspect.exec: the run's control group stays",
             {{"command_id", vesk::command::logged_id(command.id)}, {"errore", removed.error().message()}});
  }
  if (!run.ok()) {
    const Error& e = run.error();
    if (e.is(platform::process::ProcessErrc::Io)) {
      co_return inspect::coded<handlers::Failed>("exec-wait-error", e.message());
    }
    const std::string& why = e.cause() != nullptr ? e.cause()->message() : e.message();
    if (e.is(platform::process::ProcessErrc::Confine) || e.is(platform::process::ProcessErrc::Exposed)) {
      co_return inspect::coded<handlers::Denied>("exec-unconfined", why + "; nothing was started");
    }
    if (e.is(platform::process::ProcessErrc::ProcessBound)) {
      co_return inspect::coded<handlers::Denied>("exec-process-bound", why + "; nothing was started");
    }
    co_return inspect::coded<handlers::Failed>("exec-spawn-error", why);
  }
  if (run->timed_out()) {
    const std::string cap = "cap=" + std::to_string(admitted->limit.count()) + "ms";
    co_return inspect::coded<handlers::Failed>("exec-timed-out", cap);
  }
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
  const platform::process::CappedOutput& output = *run->output;
  log.info(kTarget, "agent.inspect.exec done",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"command", payload->command},
            {"exit_code", exit_code_of(output.status)},
            {"duration_ms", static_cast<std::int64_t>(duration_ms)}});
  co_return handlers::Completed{result_of(*payload, output, duration_ms)};
}

}  // namespace vesk::inspect_exec
