#pragma once
// The command line of vesk-drovane-host-agent-nq: the `daemon` and `doctor`
// subcommands, every option with its environment variable and default.
// Numbers are taken as text and parsed by numbers.h, never by the parser
// library's own conversion.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::cli {

inline constexpr std::string_view kCommandName = "vesk-drovane-host-agent-nq";
inline constexpr std::string_view kVersion = "1.8.18";

// The options of `daemon` that reach the daemon's settings unchanged, as
// parsed (defaults applied).
struct DaemonCommonOptions {
  std::string gateway_url;
  std::string device_id;
  // Plain text, as the gateway expects it; never logged.
  std::string bootstrap_token;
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
};

// Every option of `daemon`: the common ones and the kernel address as given
// (the daemon gets the derived one instead).
struct DaemonOptions : DaemonCommonOptions {
  std::optional<std::string> kernel_base_url;
};

struct DoctorOptions {
  std::optional<std::filesystem::path> health_file;
  bool print_only = false;
};

using CliCommand = std::variant<DaemonOptions, DoctorOptions>;

struct Cli {
  CliCommand command;
};

// The process must end here without running anything: help, version or a
// usage error. `out` goes to standard output, `err` to standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Environment variables are
// read during this call (an empty variable counts as unset).
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args);

}  // namespace vesk::cli
