#include "client-core/module-supervisor/module_status.h"

#include <chrono>

#include "base/rfc3339/rfc3339.h"
#include "base/text/shown_text.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/module-supervisor/supervisor.h"

namespace vesk::module_supervisor {

std::string_view status_text(ModuleErrc code) {
  switch (code) {
    case ModuleErrc::InstallFailed: return "install_failed";
    case ModuleErrc::Quarantined: return "quarantined";
    case ModuleErrc::ModuleNotInstalled: return "module_not_installed";
    case ModuleErrc::SignatureInvalid: return "signature_invalid";
    case ModuleErrc::RootKeyNotConfigured: return "root_key_not_configured";
    case ModuleErrc::HashMismatch: return "hash_mismatch";
    case ModuleErrc::SpawnFailed: return "spawn_failed";
    case ModuleErrc::HandshakeFailed: return "handshake_failed";
  }
  return "install_failed";
}

std::string_view failure_status(const Error& error) {
  for (ModuleErrc code : {ModuleErrc::InstallFailed, ModuleErrc::Quarantined, ModuleErrc::ModuleNotInstalled,
                          ModuleErrc::SignatureInvalid, ModuleErrc::RootKeyNotConfigured, ModuleErrc::HashMismatch,
                          ModuleErrc::SpawnFailed, ModuleErrc::HandshakeFailed}) {
    if (error.is(code)) return status_text(code);
  }
  return status_text(ModuleErrc::InstallFailed);
}

boost::asio::awaitable<void> store_module_status(ModuleSupervisor& supervisor, const ModuleKey& key,
                                                 ModuleHealthEntry entry) {
  // A detail may quote a peer at any length (an artifact server's answer, a
  // workspace root as long as the gateway made it): the map, copied into
  // every health write and state report, keeps what those show of it, cut
  // in its middle to the bound of a status, which keeps the report's first
  // 500 characters and the health file's first and last ones whole.
  if (entry.detail) entry.detail = text::shown_text_middle(*entry.detail, health::kShownStatusChars);
  auto store = [text = key.text(), &entry](ModuleHealthMap& map) { map.insert_or_assign(text, std::move(entry)); };
  auto storing = supervisor.health->update(std::move(store));
  co_await std::move(storing);
}

boost::asio::awaitable<void> set_module_status(ModuleSupervisor& supervisor, const ModuleKey& key,
                                               std::string version, std::string_view status,
                                               std::optional<std::string> detail, bool is_signed) {
  ModuleHealthEntry entry;
  entry.status = std::string(status);
  entry.version = std::move(version);
  entry.detail = std::move(detail);
  entry.since = format_rfc3339(std::chrono::floor<std::chrono::seconds>(supervisor.clock().now()));
  entry.is_signed = is_signed;
  entry.proposals_admitted = 0;
  entry.proposals_dropped = 0;
  entry.module_id = key.module_id;
  entry.project = key.project_id;
  auto storing = store_module_status(supervisor, key, std::move(entry));
  co_await std::move(storing);
}

}  // namespace vesk::module_supervisor
