/*
 * Walks two folder levels with one shared set: the outer walk picks module folders by name, and
 * the helper reads the manifest in each entry below them. The set merges duplicates and holds the
 * order, so the result does not depend on the order in which folders are listed. The awaitable
 * form runs the same walk on the blocking pool, because it is all synchronous disk access.
 */
#include "client-core/module-supervisor/installed_kinds.h"

#include <set>
#include <system_error>

#include "base/runtime/blocking.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-supervisor/supervisor.h"
#include "platform/fs/fs.h"

namespace vesk::module_supervisor {
namespace {

void collect_module(const std::filesystem::path& module_folder, std::set<std::string>& kinds) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(module_folder, ec);
  // An error while listing ends this module folder like the end of its list.
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    auto text = platform::fs::read_file(entries->path() / "module-manifest.json");
    // A stray file or a folder without a manifest fails here and costs only its own entry.
    if (!text.ok()) continue;
    auto manifest = module_manifest::read_signed_manifest(*text);
    if (!manifest.ok()) continue;
    kinds.insert(manifest->command_kinds.begin(), manifest->command_kinds.end());
  }
}

}  // namespace

std::vector<std::string> list_installed_command_kinds(const std::filesystem::path& modules_root) {
  std::set<std::string> kinds;
  std::error_code ec;
  std::filesystem::directory_iterator entries(modules_root, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    // Checked on the module folder's name alone; the entries below it are not filtered by name.
    if (!is_safe_module_token(entries->path().filename().native())) continue;
    collect_module(entries->path(), kinds);
  }
  // Manifests declaring {b, a} and {b} give {a, b}.
  return {kinds.begin(), kinds.end()};
}

boost::asio::awaitable<std::vector<std::string>> installed_command_kinds(runtime::BlockingPool& blocking,
                                                                         std::filesystem::path modules_root) {
  // The closure owns the path, so the walk does not depend on storage of the caller.
  auto walk = [root = std::move(modules_root)] { return list_installed_command_kinds(root); };
  auto walking = runtime::run_blocking(blocking, std::move(walk));
  co_return co_await std::move(walking);
}

}  // namespace vesk::module_supervisor
