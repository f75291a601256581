#pragma once
// The environment variables that configure the agent besides the options'
// own (cli.h): every one with its default, in one table, and the one read of
// them at start. The README's "Other variables" table lists the same names
// in the same order (a test holds the two together).
//
// The process entry reads them once (read_environment) and the values travel
// down in the daemon's settings; nothing below the daemon looks at the
// environment while commands run. The rows marked otherwise are read by their
// own folder, each once at start, except the artifact cap, which the module
// installer reads for every download, and the local model servers'
// addresses, read for every command and state report (a changed server
// needs no restart).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::daemon {

// Who reads a variable.
enum class ReadBy {
  Start,       // read_environment, into Environment
  Entry,       // the process entry itself (logging, threads, the token)
  StatePaths,  // client-core/state-paths, at start
  Installer,   // the module installer, at every binary download
  LocalModels, // the local-model commands and inventory, at every command and state report
};

struct VariableRow {
  std::string_view name;
  std::string_view fallback;  // what unset means
  ReadBy read_by = ReadBy::Start;
};

inline constexpr VariableRow kVariables[] = {
    {"ProgramData", "/var/lib", ReadBy::StatePaths},
    {"VESK_LOG", "info", ReadBy::Entry},
    {"NO_COLOR", "colour on", ReadBy::Entry},
    {"VESK_WORKER_THREADS", "the logical processors", ReadBy::Entry},
    {"VESK_POLICY_CACHE_PATH", "<state>/drovane-policy-cache.json", ReadBy::StatePaths},
    {"CLAUDE_CODE_OAUTH_TOKEN", "none", ReadBy::Entry},
    {"VESK_EDGE_PDP_V2_ENFORCE", "off"},
    {"VESK_TRAY_TRUSTED_UIDS", "none"},
    {"VESK_VLLM_PROTECTED_DIRS", "none"},
    {"VESK_DEVLIGHT_MAX_PATH_DEPTH", "128"},
    {"VESK_DEVLIGHT_MAX_PATH_BYTES", "4096"},
    {"VESK_DEVLIGHT_SECRET_PATTERNS", "none"},
    {"VESK_DEVLIGHT_MAX_FILE_BYTES", "1073741824"},
    {"HOME", "none"},
    {"VESK_GRID_G0_IDENTITY", "off"},
    {"VESK_MODULE_ROOT_KEY", "none"},
    {"VESK_MODULE_MAX_ARTIFACT_BYTES", "67108864", ReadBy::Installer},
    {"PRINTER_LANG", "escpos"},
    {"ZPL_LABEL_WIDTH_DOTS", "320"},
    {"ZPL_LABEL_HEIGHT_DOTS", "200"},
    {"ZPL_MARGIN_DOTS", "16"},
    {"ZPL_BASE_FONT_DOTS", "28"},
    {"ZPL_BARCODE_HEIGHT_DOTS", "60"},
    {"LOG_FILE", "<state>/logs/agent.log"},
    {"VESK_DOCTOR_DISABLED", "off"},
    {"VESK_DOCTOR_ALLOW_LOOPBACK", "off"},
    {"VESK_INSPECT_USER", "vesk-inspect"},
    {"VESK_INSPECT_MAX_MEMORY_BYTES", "536870912"},
    {"VESK_INSPECT_MAX_FILE_BYTES", "67108864"},
    {"XDG_RUNTIME_DIR", "a new private folder under /tmp", ReadBy::Entry},
    {"HTTPS_PROXY", "none"},
    {"https_proxy", "none"},
    {"ALL_PROXY", "none"},
    {"all_proxy", "none"},
    {"HTTP_PROXY", "none"},
    {"http_proxy", "none"},
    {"CLAUDE_BIN", "claude"},
    {"CLAUDE_CONFIG_DIR", "$HOME/.claude"},
    {"VESK_VLLM_MAX_TURNS", "20"},
    {"VESK_VLLM_MAX_BUDGET_USD", "5.0"},
    {"VESK_VLLM_TOOL_CEILING", "the default tools"},
    {"VESK_VLLM_ALLOWED_PERMISSION_MODES", "acceptEdits, plan, ask"},
    {"VESK_VLLM_TURN_TIMEOUT_MS", "600000"},
    {"VESK_VLLM_PREFLIGHT_AUTH", "on"},
    {"OLLAMA_HOST", "http://127.0.0.1:11434", ReadBy::LocalModels},
    {"VESK_MLX_VLM_BASE_URL", "http://127.0.0.1:8106", ReadBy::LocalModels},
};

// The raw value of a variable; nullopt when unset.
using RawLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variables of kVariables read by the start (ReadBy::Start), as they
// were when read_environment ran.
class Environment {
 public:
  // Empty: every variable unset.
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

  // The value as set (an empty value is set); nullopt when unset.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when it is set and valid UTF-8.
  std::optional<std::string> text(std::string_view name) const;
  // A switch: on exactly when the value is the single character "1"
  // ("true", " 1", "1 ", "01", empty and unset are all off).
  bool flag(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads every ReadBy::Start variable of kVariables through `lookup` once.
Environment read_environment(const RawLookup& lookup);

}  // namespace vesk::daemon
