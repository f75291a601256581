#include "host-agent/maintenance/fetch_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/maintenance/log_target.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
using handlers::HandlerOutput;

enum class LogReadErrc { Io, Refused, NotUtf8 };
constexpr std::string_view error_domain(LogReadErrc) { return "log_read"; }

struct FetchLogsPayload {
  std::optional<std::uint64_t> lines;
  std::optional<std::string> log_path;
};
auto json_describe(json::Of<FetchLogsPayload>) {
  return json::record<FetchLogsPayload>("AgentFetchLogsPayload", json::optional("lines", &FetchLogsPayload::lines),
                                        json::optional("log_path", &FetchLogsPayload::log_path));
}

// A log the agent may not read stays closed to it however often it is asked;
// so does a link at its name, which the agent never writes through.
Error io_error(int code) {
  return Error(code == EACCES || code == EPERM || code == ELOOP ? LogReadErrc::Refused : LogReadErrc::Io,
               std::strerror(code));
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::size_t line_count(std::optional<std::uint64_t> asked) {
  if (!asked) return kDefaultLogLines;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*asked, 1, kMaxLogLines));
}

Result<LogTail> read_log_tail(const std::filesystem::path& path, std::uint64_t window) {
  // Never waits at the open: a fifo at the log's name would hold a worker
  // until some writer came.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return io_error(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(LogReadErrc::Refused, "not a regular file");
  // The agent's log is a file of its own (it makes and appends it as its
  // own user); a file another user placed at that name holds lines the
  // agent never wrote.
  if (st.st_uid != ::geteuid()) return Error(LogReadErrc::Refused, "not a file of the agent's own");
  LogTail out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = out.size > window ? out.size - window : 0;
  // The file may grow while it is read; only what was there at the fstat
  // is taken, so the last line may be incomplete.
  out.text.resize(static_cast<std::size_t>(out.size - start));
  std::size_t have = 0;
  while (have < out.text.size()) {
    const ssize_t n = ::pread(file.fd, out.text.data() + have, out.text.size() - have,
                              static_cast<off_t>(start + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;  // truncated meanwhile
    have += static_cast<std::size_t>(n);
  }
  out.text.resize(have);
  if (start > 0) {
    // The window began inside a line (maybe inside a character): that line
    // is not whole, so it is not returned.
    const std::size_t nl = out.text.find('\n');
    out.text.erase(0, nl == std::string::npos ? out.text.size() : nl + 1);
  }
  if (!text::is_valid_utf8(out.text)) return Error(LogReadErrc::NotUtf8, "stream did not contain valid UTF-8");
  return out;
}

std::pair<std::string, std::size_t> last_lines(std::string_view text, std::size_t n) {
  if (text.empty() || n == 0) return {std::string(), 0};
  // Walk back from the end: each "\n" found starts one more line.
  std::string_view body = text;
  if (body.back() == '\n') body.remove_suffix(1);
  std::size_t end = body.size();
  std::size_t begin = 0;
  std::size_t kept = 0;
  while (kept < n) {
    const std::size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    ++kept;
    if (nl == std::string_view::npos) {
      begin = 0;
      break;
    }
    begin = nl + 1;
    end = nl;
  }
  const std::string_view tail = body.substr(begin);
  std::string out;
  out.reserve(tail.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = tail.find('\n', pos);
    std::string_view line = tail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return {std::move(out), kept};
}

std::string empty_log_note(const std::filesystem::path& path) {
  return "il file esiste ma e' VUOTO (" + text::to_utf8_lossy(path.native()) +
         "): su un agent in esecuzione questo indica quasi sempre il PERCORSO sbagliato, non un log tranquillo. "
         "Controlla la variabile LOG_FILE nell'ambiente del servizio e il redirect stdout/stderr (NSSM "
         "AppStdout/AppStderr) — il log in uso puo' essere un altro file.";
}

asio::awaitable<HandlerOutput> agent_fetch_logs_run(const FetchLogsContext& context,
                                                    const command::DeviceCommand& command, log::PeerLog log) {
  // Read leniently: anything unreadable counts as no fields at all.
  Result<FetchLogsPayload> read = json::read_value<FetchLogsPayload>(command.payload);
  const FetchLogsPayload payload = read.ok() ? std::move(read).value() : FetchLogsPayload{};
  const std::size_t n = line_count(payload.lines);
  if (payload.log_path) {
    log.warn(kLogTarget, "ignoring client log_path — using binary default",
             {{"command_id", vesk::command::logged_id(command.id)}});
  }
  const std::string shown = text::to_utf8_lossy(context.log_path.native());

  auto reading = runtime::run_blocking(*context.blocking, [path = context.log_path] { return read_log_tail(path); });
  Result<LogTail> tail = co_await std::move(reading);
  if (!tail.ok()) {
    std::string text = "log read failed: " + shown + " — " + tail.error().message();
    if (tail.error().is(LogReadErrc::Refused)) co_return handlers::Denied{std::move(text)};
    co_return handlers::Failed{std::move(text)};
  }

  auto [joined, kept] = last_lines(tail->text, n);
  const bool empty = tail->size == 0;
  json::Object result;
  result.push_back("bytes", static_cast<std::uint64_t>(tail->size));
  result.push_back("empty", empty);
  result.push_back("lines", static_cast<std::uint64_t>(kept));
  result.push_back("log_path", shown);
  if (empty) {
    std::string note = empty_log_note(context.log_path);
    log.warn(kLogTarget, note, {{"command_id", vesk::command::logged_id(command.id)}, {"log_path", shown}});
    result.push_back("note", std::move(note));
  } else {
    result.push_back("note", json::Value());
  }
  result.push_back("tail", std::move(joined));
  log.info(kLogTarget, "agent.fetch-logs done",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"log_path", shown},
            {"lines", static_cast<std::int64_t>(kept)}});
  co_return handlers::Completed{json::Value(std::move(result))};
}

}  // namespace vesk::maintenance
