#pragma once
// agent.inspect.fs-read and agent.inspect.fs-write: one file of the host,
// read as base64 or written whole, below one of the inspection policy's
// allowed roots. The root is reached by the trusted walk and held; the file
// work goes through the secure file layer below it (no link is followed
// below the root), as the root's owner, on the blocking pool. A read is bounded in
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
#include "platform/held-root/held_root.h"
#include "client-core/secure-fs/secure_fs.h"
#include "host-agent/inspect/state.h"
#include "platform/fd/unique_fd.h"
#include "platform/identity/identity.h"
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

// The blocking read of the secure file layer below a held root (tests: one
// that hangs).
using SecureRead = std::function<Result<secure_fs::SecureReadOutcome>(
    const platform::fs::PlacesRoot& root, std::span<const std::string> components, std::uint64_t limit)>;

// Holds the allowed root `root` by the one way of platform/fs
// (hold_places_root): the read or the write go through the root's own way
// below it, which walks as the root's owner and judges every landing against
// the agent's own places. The root may hold places of the agent's own (the administrator
// may allow "/" or a home), but is none and lies in none. Refused as
// RootUnusable "root-unusable: root {root} refused: {why}", `why` naming the
// step: a folder on the way another user owns or anyone may write, a link
// root (or the way's user) does not own, a root itself writable by group or
// others (sticky or not), a root owned by another user than the one the way
// belongs to, a root that is missing; as "protected-overlap: {root} vs
// {place}" where it is or lies in an own place.
Result<platform::fs::PlacesRoot> hold_allowed_root(const std::filesystem::path& root);

struct FsContext {
  inspect::SharedInspectState state;
  // Both must outlive the handlers.
  runtime::BlockingPool* blocking = nullptr;
  runtime::Sleeper* sleeper = nullptr;
  SecureRead read = secure_fs::read_below;
};

// The read: preamble, payload, shape, root, then the secure read. Refusals
// are terminal; "path-not-found", "not-a-regular-file", "root-unusable",
// "fs-io-error" and the 20 s wait ("fs-read-timed-out: 20s — ...") are
// retryable.
boost::asio::awaitable<handlers::HandlerOutput> inspect_fs_read_run(const FsContext& context,
                                                                    const command::DeviceCommand& command,
                                                                    log::PeerLog log = {});

// The write: preamble, payload, content (strict base64), size cap
// ("payload-too-large: <n> > <cap>", retryable), shape, root, then the
// protected places and git's folders ("path-not-allowed"), the agent's own
// places where the write lands ("protected-overlap: <folder> vs <place>"),
// then the secure write, which leaves no execute bit on the file.
boost::asio::awaitable<handlers::HandlerOutput> inspect_fs_write_run(const FsContext& context,
                                                                     const command::DeviceCommand& command,
                                                                     log::PeerLog log = {});

// Whether writing `rest` below the held `root` would land in a folder named
// ".git" (in any ASCII letter case: what git finds there decides which
// programs it starts).
bool writes_into_git(const platform::fs::PlacesRoot& root, std::span<const std::string> rest);

class InspectFsReadHandler final : public handlers::CommandHandler {
 public:
  explicit InspectFsReadHandler(FsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return inspect_fs_read_run(context_, command, std::move(dispatch.log));
  }

 private:
  FsContext context_;
};

class InspectFsWriteHandler final : public handlers::CommandHandler {
 public:
  explicit InspectFsWriteHandler(FsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return inspect_fs_write_run(context_, command, std::move(dispatch.log));
  }

 private:
  FsContext context_;
};

}  // namespace vesk::inspect_fs
