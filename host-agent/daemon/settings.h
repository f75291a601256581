#pragma once
// What the process entry hands the daemon: every daemon option as parsed,
// the kernel address already derived, and the coding-agent token captured
// before the environment was scrubbed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/secret/secret_text.h"

namespace vesk::main {

struct DaemonSettings {
  std::string gateway_url;
  std::string device_id;
  // Plain text, as the gateway expects it; never logged.
  std::string bootstrap_token;
  // Always present: the derived address, not the raw option.
  std::string kernel_base_url;
  std::optional<std::string> station;
  std::uint64_t poll_interval_ms = 2000;
  std::uint64_t max_idle_interval_ms = 30000;
  std::string printer_mode;
  std::optional<std::string> printer_tcp_host;
  std::uint16_t printer_tcp_port = 9100;
  std::optional<std::filesystem::path> printer_device_path;
  std::string printer_winspool_queue;
  std::optional<std::filesystem::path> config_file;
  std::optional<std::filesystem::path> health_file;
  std::optional<std::filesystem::path> audit_file;
  std::optional<std::filesystem::path> tray_ipc_socket;
  std::optional<std::filesystem::path> workspace_root;
  std::vector<std::string> llm_allowed_dirs;
  // Null when the variable was unset or not valid UTF-8; may hold an empty text.
  SharedSecretText coding_agent_token;
};

}  // namespace vesk::main
