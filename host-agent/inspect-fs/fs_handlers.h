#pragma once
// agent.inspect.fs-read and agent.inspect.fs-write: one file of the host,
// read as base64 or written whole, below one of the inspection policy's
// allowed roots. The file work goes through the secure file layer (no link
// is followed below the root) on the blocking pool. A read is bounded in
// size and waited for at most 20 s; a write carries at most 100000 bytes and
// replaces the file in one rename. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/own-places/own_places.h"
#include "client-core/secure-fs/secure_fs.h"
#include "host-agent/inspect/state.h"
#include "json/core/record.h"

namespace vesk::inspect_fs {

inline constexpr std::chrono::seconds kReadWait{20};
inline constexpr std::size_t kMaxWriteBytes = 100000;

struct InspectFsReadPayload {
  std::string path;
  // Null means absent; above the policy's max_read_bytes counts as it.
  std::optional<std::uint64_t> max_bytes;
};
inline auto json_describe(json::Of<InspectFsReadPayload>) {
  return json::record<InspectFsReadPayload>("InspectFsReadPayload",
                                            json::required("path", &InspectFsReadPayload::path),
                                            json::optional("max_bytes", &InspectFsReadPayload::max_bytes));
}

struct InspectFsWritePayload {
  std::string path;
  std::string content_base64;
  // Null means absent; above kMaxWriteBytes counts as it.
  std::optional<std::uint64_t> max_bytes;
};
inline auto json_describe(json::Of<InspectFsWritePayload>) {
  return json::record<InspectFsWritePayload>("InspectFsWritePayload",
                                             json::required("path", &InspectFsWritePayload::path),
                                             json::required("content_base64", &InspectFsWritePayload::content_base64),
                                             json::optional("max_bytes", &InspectFsWritePayload::max_bytes));
}

// The blocking read of the secure file layer (tests: one that hangs).
using SecureRead = std::function<Result<secure_fs::SecureReadOutcome>(
    const std::filesystem::path& root, std::span<const std::string> components, std::uint64_t limit)>;

struct FsContext {
  inspect::SharedInspectState state;
  // Both must outlive the handlers.
  runtime::BlockingPool* blocking = nullptr;
  runtime::Sleeper* sleeper = nullptr;
  // Where fs-write never writes, whatever the allowed roots say: the agent's
  // state folder (its config.json holds the inspection policy itself), its
  // install folder, the health file's folder, and the configuration file,
  // the inspection audit log and the agent's log wherever they are kept.
  // Folders protect all below them; a place need not exist yet.
  std::vector<std::filesystem::path> write_protected;
  // The agent's own places, which the folder of a write's target must be
  // none of, hold none of and lie in none of ("protected-overlap"); null:
  // none.
  own_places::SharedOwnPlaces own_places = nullptr;
  SecureRead read = secure_fs::read_under_root;
};

// The read: preamble, payload, shape, root, then the secure read. Refusals
// are terminal; "path-not-found", "not-a-regular-file", "root-unusable",
// "fs-io-error" and the 20 s wait ("fs-read-timed-out: 20s — ...") are
// retryable.
boost::asio::awaitable<handlers::HandlerOutput> inspect_fs_read_run(const FsContext& context,
                                                                    const command::DeviceCommand& command);

// The write: preamble, payload, content (strict base64), size cap
// ("payload-too-large: <n> > <cap>", retryable), shape, root, then the
// protected places and git's folders ("path-not-allowed"), the agent's own
// places ("protected-overlap: <folder> vs <place>"), then the secure
// write, which leaves no execute bit on the file.
boost::asio::awaitable<handlers::HandlerOutput> inspect_fs_write_run(const FsContext& context,
                                                                     const command::DeviceCommand& command);

// Whether writing `root` + `rest` would land in a protected place, or in a
// folder named ".git" (in any ASCII letter case: what git finds there decides
// which programs it starts). The secure layer follows no link below the root,
// so the target is the root's final form followed by `rest`. Places are
// compared by device and inode, so a second path to a protected folder (a
// link, a bind mount) is refused as well; a place that does not exist yet by
// its deepest existing folder and the names below it. When where the target
// lands cannot be told, the answer is yes.
bool is_write_protected(const std::filesystem::path& root, std::span<const std::string> rest,
                        std::span<const std::filesystem::path> protected_paths);

class InspectFsReadHandler final : public handlers::CommandHandler {
 public:
  explicit InspectFsReadHandler(FsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override {
    return inspect_fs_read_run(context_, command);
  }

 private:
  FsContext context_;
};

class InspectFsWriteHandler final : public handlers::CommandHandler {
 public:
  explicit InspectFsWriteHandler(FsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override {
    return inspect_fs_write_run(context_, command);
  }

 private:
  FsContext context_;
};

}  // namespace vesk::inspect_fs
