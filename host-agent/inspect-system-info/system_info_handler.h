#pragma once
// agent.inspect.system-info: after the inspection gate, the host snapshot
// (host-agent/system-info) with an `inspection` block showing how the
// policy looks from this host: its lists, which allowed paths are missing,
// and whether the agent's state folder lies under an allowed path. Include
// only from async code.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/runtime/blocking_pool.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "host-agent/inspect/state.h"
#include "json/core/value.h"

namespace vesk::inspect_system_info {

inline constexpr std::string_view kPayloadRefusal = "agent.inspect.system-info payload must be {} or null";

struct SystemInfoContext {
  inspect::SharedInspectState state;
  // The snapshot and the metadata queries run here; must not be null.
  runtime::BlockingPool* blocking = nullptr;
  // The agent's state folder (state_paths::resolve of the empty name).
  std::filesystem::path state_dir;
  // Empty: system_info::collect_system_info of the running system.
  std::function<json::Value()> collect;
};

// Whether `state_dir` lies at or below one of `allowed_paths`, comparing
// path keys (trailing separators dropped, ASCII lower case, "\" as "/")
// component by component. False for an empty state folder.
bool state_dir_reachable(std::string_view state_dir, std::span<const std::string> allowed_paths);

// The gate's refusal unchanged; "agent.inspect.system-info payload must be
// {} or null" for any other payload; else the snapshot with its block.
boost::asio::awaitable<handlers::HandlerOutput> inspect_system_info_run(const SystemInfoContext& context,
                                                                        const command::DeviceCommand& command,
                                                                        log::PeerLog log = {});

class InspectSystemInfoHandler final : public handlers::CommandHandler {
 public:
  explicit InspectSystemInfoHandler(SystemInfoContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return inspect_system_info_run(context_, command, std::move(dispatch.log));
  }

 private:
  SystemInfoContext context_;
};

}  // namespace vesk::inspect_system_info
