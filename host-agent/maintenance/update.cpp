#include "host-agent/maintenance/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/http/http_client.h"
#include "client-core/http/status.h"
#include "host-agent/maintenance/log_target.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/process/capped_run.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using handlers::HandlerOutput;

// What the probe's output may cost; the marker must come within the first
// of these bytes.
constexpr std::size_t kProbeOutputBytes = 64 * 1024;

enum class UpdateErrc { Refused };
constexpr std::string_view error_domain(UpdateErrc) { return "agent_update"; }

// The display text is the operator's message, without the command's name.
Error refused(std::string message) { return Error(UpdateErrc::Refused, std::move(message)); }

// Where the install stands once the download has been written.
struct Install {
  fs::path exe;
  fs::path dir;
  fs::path temp;
};

// The temporary file is removed on every failure from the body on; the
// result of the removal adds nothing.
void remove_temp(const fs::path& temp) { ::unlink(temp.c_str()); }

bool digest_matches(std::string_view expected, std::string_view computed) {
  return expected.size() == computed.size() && text::ascii_iequals(expected, computed);
}

// The body, chunk by chunk: counted against the cap, hashed and written
// before the next is read. On success the file is flushed and closed, and
// the returned descriptor reads the very inode that was written (reopened
// through /proc, not by name), for the probe to run.
struct Downloaded {
  std::uint64_t bytes = 0;
  platform::fd::UniqueFd exec_fd;
};

asio::awaitable<Result<Downloaded>> download(const UpdateContext& context, const UpdatePayload& payload,
                                             const fs::path& temp) {
  auto client = http::Client::create();
  if (!client.ok()) co_return refused("download: " + client.error().message());
  http::Request request = http::Request::get(payload.url);
  request.timeout = context.download_limit;
  request.stall_timeout = context.stall_window;
  request.stall_min_rate = context.stall_rate;
  // One byte above the cap, so that our own checks of the declared length
  // and of the running count speak first, with their own texts.
  request.max_body_bytes = kUpdateDownloadCap + 1;
  auto opening = client->open(std::move(request));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) co_return refused("download: " + opened.error().message());
  http::ResponseStream stream = std::move(opened).value();

  const int status = stream.head().status;
  if (!http::is_success(status)) co_return refused("download HTTP " + http::status_line(status));
  if (auto declared = stream.head().content_length(); declared && *declared > kUpdateDownloadCap) {
    co_return refused("il download dichiara " + std::to_string(*declared) + " byte, oltre il tetto di " +
                      std::to_string(kUpdateDownloadCap));
  }

  // Never through a link planted under the temporary name; not executable
  // until the digest and the size have passed (an earlier, refused download
  // may have left the file with the probe's mode).
  platform::fd::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0 || ::fchmod(file.get(), 0600) != 0) {
    co_return refused("apertura del temporaneo: " + errno_text(errno));
  }

  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto pulling = stream.next();
    Result<std::optional<std::string>> piece = co_await std::move(pulling);
    if (!piece.ok()) {
      remove_temp(temp);
      co_return refused("corpo del download: " + piece.error().message());
    }
    if (!piece->has_value()) break;
    std::string chunk = std::move(**piece);
    count += chunk.size();
    if (count > kUpdateDownloadCap) {
      remove_temp(temp);
      co_return refused("il download ha superato il tetto di " + std::to_string(kUpdateDownloadCap) +
                        " byte — interrotto");
    }
    hash.update(chunk);
    if (const int err = platform::fd::write_all(file.get(), chunk.data(), chunk.size()); err != 0) {
      remove_temp(temp);
      co_return refused("scrittura del temporaneo: " + errno_text(err));
    }
    stream.recycle(std::move(chunk));
  }
  if (::fsync(file.get()) != 0) {
    const int err = errno;
    remove_temp(temp);
    co_return refused("sync del temporaneo: " + errno_text(err));
  }
  // A second description of the same inode, read-only, taken before the
  // writer is closed: a program cannot run while a writer is open.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  Downloaded out;
  out.exec_fd = platform::fd::UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  const int reopen_err = errno;
  if (const int err = file.close_checked(); err != 0) {
    remove_temp(temp);
    co_return refused("sync del temporaneo: " + errno_text(err));
  }

  const std::string computed = hash.finish_hex();
  if (!digest_matches(payload.sha256, computed)) {
    remove_temp(temp);
    co_return refused("sha256 non combacia: atteso " + payload.sha256 + ", ottenuto " + computed);
  }
  if (out.exec_fd.get() < 0) {
    remove_temp(temp);
    co_return refused("il binario scaricato non e' eseguibile su questa macchina: " + errno_text(reopen_err));
  }
  out.bytes = count;
  co_return out;
}

std::string exit_word(const platform::process::ExitStatus& status) {
  // A program ended by a signal has no exit code.
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

// Runs the download with "--version", by its descriptor, and wants the
// marker on its standard output and exit code 0. The file is removed on
// every refusal.
asio::awaitable<Result<void>> probe(const UpdateContext& context, const fs::path& temp,
                                    const platform::fd::UniqueFd& exe) {
  const std::string not_runnable = "il binario scaricato non e' eseguibile su questa macchina: ";
  if (::fchmod(exe.get(), 0755) != 0) {
    const int err = errno;
    remove_temp(temp);
    co_return refused(not_runnable + errno_text(err));
  }
  // Attended, with the small environment: the probe needs no setting of the
  // agent's, and a download not yet trusted gets none of its secrets.
  platform::process::SpawnOptions options(platform::process::StartKind::Attended);
  options.program = temp.string();
  options.args = {"--version"};
  // The file the agent wrote and checked, by its descriptor.
  Result<platform::process::HeldProgram> held = platform::process::hold_opened(temp, exe.get(), ::geteuid());
  if (!held.ok()) {
    remove_temp(temp);
    const Error& e = held.error();
    co_return refused(not_runnable + (e.cause() ? e.cause()->message() : e.message()));
  }
  options.held = std::move(held).value();
  options.stdin_mode = platform::process::Stdio::Null;
  auto running = platform::process::run_capped(std::move(options), {kProbeOutputBytes, kProbeOutputBytes},
                                               *context.sleeper, context.probe_limit);
  Result<platform::process::CappedRun> ran = co_await std::move(running);
  if (!ran.ok()) {
    remove_temp(temp);
    const Error& e = ran.error();
    co_return refused(not_runnable + (e.cause() ? e.cause()->message() : e.message()));
  }
  if (ran->timed_out()) {
    remove_temp(temp);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.probe_limit).count();
    co_return refused("il binario scaricato non risponde a --version entro " + std::to_string(seconds) +
                      " s — non lo installo");
  }
  const platform::process::CappedOutput& output = *ran->output;
  if (output.status.code != 0 || text::to_utf8_lossy(output.out).find(kAgentVersionMarker) == std::string::npos) {
    remove_temp(temp);
    co_return refused("il binario scaricato non risponde a --version (exit " + exit_word(output.status) +
                      ") — non lo installo");
  }
  co_return ok();
}

// The folder's entries (the two renames) reach the disk; the swap itself
// has already happened, so a failure here is only worth a warning.
void sync_folder(const fs::path& dir) {
  platform::fd::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0 && ::fsync(folder.get()) == 0) return;
  log::warn(kLogTarget, "agent.update: la cartella di installazione non e' stata scritta su disco",
            {{"error", errno_text(errno)}});
}

// The running program goes to the backup name, the download to the
// program's name; a failed second move puts the program back.
Result<fs::path> swap_in(const UpdateContext& context, const Install& install) {
  const auto now = context.sleeper->clock().now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const fs::path backup =
      install.dir / (text::to_utf8_lossy(install.exe.filename().string()) + ".bak-" + std::to_string(ms));
  if (std::error_code ec = context.rename(install.exe, backup)) {
    // The download stays under its temporary name; the next update reuses it.
    return refused("rinomina del binario corrente: " + ec.message());
  }
  if (std::error_code ec = context.rename(install.temp, install.exe)) {
    (void)context.rename(backup, install.exe);
    remove_temp(install.temp);
    return refused("installazione del nuovo binario fallita, ripristinato il precedente: " + ec.message());
  }
  sync_folder(install.dir);
  return backup;
}

// Steps from the program's path to the swap; the backup's path on success.
asio::awaitable<Result<fs::path>> apply_update(const UpdateContext& context, const UpdatePayload& payload) {
  Result<fs::path> exe = context.current_exe();
  if (!exe.ok()) co_return refused("current_exe: " + exe.error().message());
  Install install;
  install.exe = std::move(exe).value();
  install.dir = install.exe.parent_path();
  if (install.dir.empty()) co_return refused("il binario non ha una cartella padre");
  install.temp = install.dir / update_temp_name(static_cast<long>(::getpid()));

  auto downloading = download(context, payload, install.temp);
  Result<Downloaded> downloaded = co_await std::move(downloading);
  if (!downloaded.ok()) co_return std::move(downloaded).error();
  if (downloaded->bytes < kUpdateMinBinaryBytes) {
    remove_temp(install.temp);
    co_return refused("dimensione implausibile per un agent: " + std::to_string(downloaded->bytes) + " byte");
  }
  auto probing = probe(context, install.temp, downloaded->exec_fd);
  Result<void> probed = co_await std::move(probing);
  if (!probed.ok()) co_return std::move(probed).error();
  downloaded->exec_fd.reset();

  Result<fs::path> backup = swap_in(context, install);
  if (!backup.ok()) co_return std::move(backup).error();
  remove_update_backups(install.dir, text::to_utf8_lossy(install.exe.filename().string()));
  co_return std::move(backup).value();
}

}  // namespace

std::string update_temp_name(long pid) { return "vesk-agent-update-" + std::to_string(pid) + ".exe"; }

std::vector<UpdateBackup> list_update_backups(const fs::path& dir, std::string_view prefix) {
  std::vector<UpdateBackup> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = text::to_utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    out.push_back(UpdateBackup{written, it->path()});
  }
  return out;
}

void remove_update_backups(const fs::path& dir, std::string_view exe_name) {
  const std::string prefix = std::string(exe_name) + ".bak-";
  std::vector<UpdateBackup> backups = list_update_backups(dir, prefix);
  if (backups.size() <= kUpdateBackupsKept) return;
  std::stable_sort(backups.begin(), backups.end(),
                   [](const UpdateBackup& a, const UpdateBackup& b) { return a.last_write > b.last_write; });
  for (std::size_t i = kUpdateBackupsKept; i < backups.size(); ++i) {
    if (::unlink(backups[i].path.c_str()) != 0) {
      log::warn(kLogTarget, "backup non rimosso: " + errno_text(errno), {{"file", backups[i].path.string()}});
    }
  }
}

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::system_category());
  return {};
}

Result<fs::path> own_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return refused(ec.message());
  return path;
}

asio::awaitable<HandlerOutput> agent_update_run(const UpdateContext& context, const command::DeviceCommand& command,
                                                log::PeerLog log) {
  Result<UpdatePayload> read = json::read_value<UpdatePayload>(command.payload);
  if (!read.ok()) co_return handlers::Invalid{"agent.update payload invalid: " + read.error().message()};

  // A second swap before the exit would move the first download aside as a
  // backup of a program that never ran, and would answer "applied" for a
  // program the restart does not start.
  Result<fs::path> backup = refused(std::string(kUpdatePendingExit));
  if (!context.applied->load()) {
    auto applying = apply_update(context, *read);
    backup = co_await std::move(applying);
  }
  if (!backup.ok()) {
    const std::string& message = backup.error().message();
    log.warn(kLogTarget, "agent.update fallito: " + message, {{"command_id", vesk::command::logged_id(command.id)}});
    co_return handlers::Failed{"agent.update: " + message};
  }

  context.applied->store(true);
  const std::string backup_text = backup->string();
  log.info(kLogTarget, "agent.update applied — uscita per il respawn di NSSM", {{"backup", backup_text}});
  std::optional<runtime::OneshotReceiver<bool>> posted;
  if (context.outcome_posted) posted.emplace(context.outcome_posted->arm(command.id));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, exit_after_report(*context.sleeper, std::move(posted), context.exit_process, ""),
                 asio::detached);

  json::Object result;
  result.push_back("applied", true);
  result.push_back("backup", backup_text);
  result.push_back("exit_in_ms", static_cast<std::int64_t>(kExitDelay.count()));
  co_return handlers::Completed{json::Value(std::move(result))};
}

}  // namespace vesk::maintenance
