#pragma once
// Which folder a command's rootId stands for, and whether the command may
// touch it. The gateway assigns the roots per project through the desired
// module "vesk.file-deliver"; its moduleConfig lists them:
//
//   {"roots": [{"rootId": "docs", "path": "/srv/docs", "enabled": true,
//               "permissions": ["deliver", "mkdir"]}]}
//
// The admitted desired module set of the device-policy state is read at each
// command, so a changed assignment takes effect with the next one. Every refusal looks the same to callers
// (they answer with their own root-not-authorised result), so none carries a
// reason: no assignment or two of them for the project, an unreadable
// moduleConfig, a rootId missing or listed twice, a disabled root, a missing
// grant word (case-sensitive), or a path that is not absolute.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/records/desired_module.h"
#include "client-core/session/state.h"
#include "json/core/value.h"

namespace vesk::file_ops {

inline constexpr std::string_view kFileDeliverModuleId = "vesk.file-deliver";

// file.deliver and file.remove need "deliver"; file.mkdir needs "mkdir".
enum class Grant { Deliver, Mkdir };

struct RootEntry {
  std::string root_id;
  std::string path;             // as written; not canonicalised
  std::optional<bool> enabled;  // absent or null: enabled
  std::vector<std::string> permissions;  // absent: none
};

// The roots list of a moduleConfig (an object with an optional "roots"
// array, or an array holding at most that list). Unknown keys are ignored;
// a repeated key, a missing rootId or path, or a value of another type fails
// the whole config.
Result<std::vector<RootEntry>> read_root_entry(const json::Value& module_config);

// Granted when the root is not disabled, lists the grant word and has an
// absolute path.
bool check_root_grant(const RootEntry& entry, Grant grant);

// The lookup over a list of desired modules: the root's path, or nullopt
// for any refusal.
std::optional<std::string> find_authorized_root(std::span<const records::DesiredModule> modules,
                                                std::string_view project_id, std::string_view root_id, Grant grant);

// The lookup over the admitted desired modules, holding the state's read lock
// only while scanning.
boost::asio::awaitable<std::optional<std::string>> authorized_roots(const session::SharedDevicePolicyState& live,
                                                                    std::string project_id, std::string root_id,
                                                                    Grant grant);
// The same with the deliver grant (file.deliver, file.remove).
boost::asio::awaitable<std::optional<std::string>> authorized_roots_poll(const session::SharedDevicePolicyState& live,
                                                                         std::string project_id, std::string root_id);

}  // namespace vesk::file_ops
