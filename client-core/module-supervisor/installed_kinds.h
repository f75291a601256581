#pragma once
// The command kinds that the modules installed on this PC declare, for the
// kinds the agent advertises at connect. Read from the manifests under the
// modules root alone: nothing is started, fetched or verified; a manifest
// counts as soon as it reads as a signed-manifest record.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::module_supervisor {

// Walks modules_root/<module id>/<entry>/module-manifest.json, where the
// module id passes is_safe_module_token (so staging folders never count)
// and every entry below it is tried. Returns the union of the commandKinds
// of every manifest that reads (a leading byte order mark skipped), each
// text once, in ascending byte order. Cannot fail: anything unreadable is
// passed over, and a missing modules root gives an empty list.
std::vector<std::string> list_installed_command_kinds(const std::filesystem::path& modules_root);

// The same on the blocking pool.
boost::asio::awaitable<std::vector<std::string>> installed_command_kinds(runtime::BlockingPool& blocking,
                                                                         std::filesystem::path modules_root);

}  // namespace vesk::module_supervisor
