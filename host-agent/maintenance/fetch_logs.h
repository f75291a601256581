#pragma once
// agent.fetch-logs: the last lines of the agent's own log file. The file is
// the one chosen at start; a path sent by the caller is ignored. Only the end
// of the file is read (at most kTailWindow bytes), so a large log costs the
// same as a small one. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::maintenance {

inline constexpr std::size_t kDefaultLogLines = 200;
inline constexpr std::size_t kMaxLogLines = 2000;
// How much of the file's end is read at most.
inline constexpr std::uint64_t kTailWindow = 16u << 20;

// The line count asked for: kDefaultLogLines when absent, else raised to 1
// and cut to kMaxLogLines.
std::size_t line_count(std::optional<std::uint64_t> asked);

// The end of the file: its whole size and at most `window` bytes from its
// end. When the window starts inside the file, the partial first line is
// dropped. Fails with the system's text, or when the bytes are not UTF-8.
struct LogTail {
  std::uint64_t size = 0;
  std::string text;
};
Result<LogTail> read_log_tail(const std::filesystem::path& path, std::uint64_t window = kTailWindow);

// The last `n` lines of `text` joined by "\n": split at "\n", a "\r" before
// it dropped, a final line end starting no extra line. The second member is
// how many lines were kept.
std::pair<std::string, std::size_t> last_lines(std::string_view text, std::size_t n);

std::string empty_log_note(const std::filesystem::path& path);

struct FetchLogsContext {
  std::filesystem::path log_path;
  // Runs the read; must outlive the handler.
  runtime::BlockingPool* blocking = nullptr;
};

// Success with {bytes, empty, lines, log_path, note, tail}; a read failure is
// retryable: "log read failed: <path> — <error>".
boost::asio::awaitable<handlers::HandlerOutput> agent_fetch_logs_run(const FetchLogsContext& context,
                                                                     const command::DeviceCommand& command,
                                                                     log::PeerLog log = {});

class AgentFetchLogsHandler final : public handlers::CommandHandler {
 public:
  explicit AgentFetchLogsHandler(FetchLogsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return agent_fetch_logs_run(context_, command, std::move(dispatch.log));
  }

 private:
  FetchLogsContext context_;
};

}  // namespace vesk::maintenance
