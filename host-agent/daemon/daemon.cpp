#include "host-agent/daemon/daemon.h"

#include <string>

#include "base/log/log.h"
#include "client-core/http/url.h"

namespace vesk::daemon {
namespace {

constexpr const char* kTarget = "vesk_drovane_host_agent_nq";

std::string or_none(const std::optional<std::string>& v) { return v ? *v : "(none)"; }
std::string or_none(const std::optional<std::filesystem::path>& v) { return v ? v->string() : "(none)"; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> run_daemon(DaemonSettings settings, runtime::Runtime& runtime) {
  log::info(kTarget, "daemon settings",
            {{"gateway", http::redact_url(settings.gateway_url)},
             {"kernel", http::redact_url(settings.kernel_base_url)},
             {"device", settings.device_id},
             {"station", or_none(settings.station)},
             {"bootstrap_token", settings.bootstrap_token.empty() ? "(empty)" : "(set, redacted)"},
             {"coding_agent_token", settings.coding_agent_token ? "(set, redacted)" : "(none)"},
             {"poll_interval_ms", settings.poll_interval_ms},
             {"max_idle_interval_ms", settings.max_idle_interval_ms},
             {"printer_mode", settings.printer_mode},
             {"printer_tcp_host", or_none(settings.printer_tcp_host)},
             {"printer_tcp_port", settings.printer_tcp_port},
             {"printer_device_path", or_none(settings.printer_device_path)},
             {"printer_winspool_queue", settings.printer_winspool_queue},
             {"config_file", or_none(settings.config_file)},
             {"health_file", or_none(settings.health_file)},
             {"audit_file", or_none(settings.audit_file)},
             {"tray_ipc_socket", or_none(settings.tray_ipc_socket)},
             {"workspace_root", or_none(settings.workspace_root)},
             {"llm_allowed_dirs", joined(settings.llm_allowed_dirs)},
             {"workers", runtime.workers()}});
  log::info(kTarget, "daemon body not built yet: nothing to run, stopping");
  co_return ok();
}

}  // namespace vesk::daemon
