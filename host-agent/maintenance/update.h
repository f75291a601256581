#pragma once
// agent.update: the gateway sends the address of a new agent binary and its
// SHA-256. The agent streams it into a temporary file beside its own
// program, checks digest, size and that it answers "--version" with the
// product marker, moves the running program aside as a timestamped backup,
// moves the download into its place, keeps the two newest backups, answers,
// and ends with status 0 so that the service host starts the new binary.
//
// No signature of the binary is verified: the digest the admitted command
// carries is the only proof of what it is. So nothing of the download runs
// before the digest, the size floor and the cap have passed, and the probe
// runs the very inode that was written and hashed (by its descriptor).
//
// Bounds of our own: the download fails when it moves fewer than
// kDownloadStallRate bytes per second for kDownloadStallWindow, or when it
// takes longer than kDownloadLimit as a whole; a probe still running after
// kProbeLimit is killed and the binary refused. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/handlers/outcome_posted.h"
#include "host-agent/maintenance/restart.h"
#include "json/core/record.h"

namespace vesk::maintenance {

// Both a declared length and the running count may equal the cap.
inline constexpr std::uint64_t kUpdateDownloadCap = 67'108'864;
// Anything smaller cannot be the agent; exactly this many bytes pass.
inline constexpr std::uint64_t kUpdateMinBinaryBytes = 1'000'000;
// What "--version" of a real agent binary prints on its standard output.
inline constexpr std::string_view kAgentVersionMarker = "vesk-drovane-host-agent";
inline constexpr std::size_t kUpdateBackupsKept = 2;
inline constexpr std::chrono::seconds kDownloadStallWindow{60};
inline constexpr std::uint32_t kDownloadStallRate = 1024;
inline constexpr std::chrono::minutes kDownloadLimit{15};
inline constexpr std::chrono::seconds kProbeLimit{30};

// The payload; the address and the digest are checked by the run.
struct UpdatePayload {
  std::string url;
  std::string sha256;
  std::optional<std::string> description;  // read and not used
};
inline auto json_describe(json::Of<UpdatePayload>) {
  return json::record<UpdatePayload>("AgentUpdatePayload", json::required("url", &UpdatePayload::url),
                                     json::required("sha256", &UpdatePayload::sha256),
                                     json::optional("description", &UpdatePayload::description));
}

// The temporary download's name in the install folder.
std::string update_temp_name(long pid);

struct UpdateBackup {
  std::filesystem::file_time_type last_write;
  std::filesystem::path path;
};

// The entries of `dir` whose name (read as UTF-8, invalid sequences
// replaced) begins with `prefix`, byte for byte, in listing order. A folder
// that cannot be listed gives nothing; an entry that cannot be read is
// skipped.
std::vector<UpdateBackup> list_update_backups(const std::filesystem::path& dir, std::string_view prefix);

// Keeps the kUpdateBackupsKept backups of `exe_name` (entries named
// "<exe_name>.bak-...") with the newest last-write times and deletes the
// rest; a deletion that fails is logged and the walk goes on. Never fails.
void remove_update_backups(const std::filesystem::path& dir, std::string_view exe_name);

// Moves `from` to `to`, replacing it; the system's error, or none.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The running program's path as the kernel knows it (/proc/self/exe); the
// error's text is the system's. Once the program file has been moved aside
// this names the backup, so it is read once, at start, never per update.
Result<std::filesystem::path> own_executable();

// What a later update is told while an applied one waits for the process to
// end (retryable: the new program answers it once it runs).
inline constexpr std::string_view kUpdatePendingExit =
    "un aggiornamento e' gia' stato applicato e l'agent sta per riavviarsi — riprova dopo il riavvio";

struct UpdateContext {
  // The binary being replaced: by default the program's path as it was when
  // the context was built (at start).
  std::function<Result<std::filesystem::path>()> current_exe = [program = own_executable()] { return program; };
  RenameFile rename = rename_file;
  // Null: the exit waits only kExitDelay.
  handlers::SharedOutcomePosted outcome_posted;
  // The probe's limit, the exit's delay and the backup's timestamp (its
  // clock). Must outlive the exit task.
  runtime::Sleeper* sleeper = nullptr;
  ExitProcess exit_process = exit_process_now;
  std::chrono::seconds stall_window = kDownloadStallWindow;
  std::uint32_t stall_rate = kDownloadStallRate;
  std::chrono::milliseconds download_limit = kDownloadLimit;
  std::chrono::milliseconds probe_limit = kProbeLimit;
  // Set by an applied update and never cleared: the program under its name
  // is already the new one, and the process is about to end. Shared by the
  // copies of the context.
  std::shared_ptr<std::atomic<bool>> applied = std::make_shared<std::atomic<bool>>(false);
};

// Success with {applied: true, backup, exit_in_ms: 500} and the exit task
// started on the caller's executor; an unreadable payload is terminal
// ("agent.update payload invalid: ..."); every other failure is logged and
// retryable ("agent.update: <message>"), among them every update after an
// applied one (kUpdatePendingExit), which touches nothing.
boost::asio::awaitable<handlers::HandlerOutput> agent_update_run(const UpdateContext& context,
                                                                 const command::DeviceCommand& command,
                                                                 log::PeerLog log = {});

class AgentUpdateHandler final : public handlers::CommandHandler {
 public:
  explicit AgentUpdateHandler(UpdateContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return agent_update_run(context_, command, std::move(dispatch.log));
  }

 private:
  UpdateContext context_;
};

}  // namespace vesk::maintenance
