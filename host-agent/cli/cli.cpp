/*
 * Turns the argument list into either the options of the chosen subcommand or an exit code with
 * the texts to print. `define` describes both subcommands to CLI11 and binds their options to
 * plain strings, which the validators check while parsing. Only after a successful parse does
 * `daemon_options` convert those strings to numbers, paths and optionals. Arguments pass through
 * `split_empty_values` before CLI11 sees them, while the original list is kept so that an error
 * can tell a command-line value from one set in the environment. CLI11 reports help, version and
 * errors by throwing, and `usage_exit` turns all of these into a result.
 */
#include "host-agent/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "host-agent/cli/numbers.h"

namespace vesk::cli {
namespace {

constexpr const char* kAbout = "Vesk Drovane host agent (v2)";

constexpr const char* kDoctorLongHelp =
    "The fallback for an unattended server with no tray program. It runs as the invoking user, reads the "
    "running daemon's endpoint and nonce sidecar files (beside the health file) and hands the one-shot nonce "
    "over in the URL fragment, never in a query string, so it cannot land in a request log or in browser "
    "history (CWE-598).";

// Every value is kept as text by the parser and checked here, by our rules.
// A poll interval outside 100 ms .. 24 h or an idle cap above 24 h would
// make the loop spin or sleep for ever (and huge values overflow the clock).
constexpr std::uint64_t kMinPollIntervalMs = 100;
// 24 h in milliseconds: 24 x 60 x 60 x 1000.
constexpr std::uint64_t kMaxIntervalMs = 86'400'000;

// Both bounds are inclusive. With `least` at 100, "99" and "86400001" are refused while "100" and
// "86400000" pass. A CLI11 validator accepts by returning an empty string, and any other text
// becomes the error message. `least` is captured by value because the validator outlives this
// call.
CLI::Validator interval_rule(std::uint64_t least) {
  return CLI::Validator(
      [least](std::string& v) -> std::string {
        const auto value = parse_decimal_u64(v);
        if (!value) return "value " + v + " is not a decimal integer (digits, optional +)";
        if (*value < least || *value > kMaxIntervalMs) {
          return "value " + v + " is outside " + std::to_string(least) + ".." + std::to_string(kMaxIntervalMs) +
                 " ms (at most 24 h)";
        }
        return std::string();
      },
      "", "interval");
}

// Only judges the text; the parsed number is discarded here and `daemon_options` parses the same
// string again.
CLI::Validator port_rule() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return parse_port(v) ? std::string() : "value " + v + " is not a port number in 0..65535";
      },
      "", "port");
}

// The transports the agent has. A mode it does not know would only fail at
// the first print, long after the operator left: it is a usage error.
CLI::Validator printer_mode_rule() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        // Normalises a copy only. " USB " is accepted but stays stored as typed, so code that
        // reads the mode from the options has to trim and lower-case it as well.
        const std::string mode = text::ascii_lower(text::trim_unicode_white_space(v));
        for (const char* known : {"winspool", "usb", "tcp", "file", "artifact"}) {
          if (mode == known) return std::string();
        }
        return "value " + v + " is not a printer mode (winspool, usb, tcp, file or artifact)";
      },
      "", "printer mode");
}

// Refuses a path that was given but is empty, for example `--config-file=`. Text options without
// this rule keep the empty string as a given value.
CLI::Validator path_rule() {
  return CLI::Validator(
      [](std::string& v) -> std::string { return v.empty() ? std::string("a path must not be empty") : std::string(); },
      "", "path");
}

// The parsed texts, with defaults already in place.
struct Raw {
  std::string gateway_url = "http://127.0.0.1:3010";
  std::string device_id;
  std::string bootstrap_token;
  std::string kernel_base_url;
  std::string station;
  // CLI11 runs validators on supplied values and not on these initial ones, so a new default must
  // satisfy its rule by itself. The numeric defaults are repeated as fallbacks in `daemon_options`
  // and have to change together.
  std::string poll_interval_ms = "2000";
  std::string max_idle_interval_ms = "30000";
  std::string printer_mode = "winspool";
  std::string printer_tcp_host;
  std::string printer_tcp_port = "9100";
  std::string printer_device_path;
  std::string printer_winspool_queue = "POS891";
  std::string config_file;
  std::string health_file;
  std::string audit_file;
  std::string tray_ipc_socket;
  std::string workspace_root;
  // One element per occurrence of the option, with its commas still inside; `daemon_options`
  // splits them.
  std::vector<std::string> llm_allowed_dirs;
  // Kept apart from `health_file` because each subcommand registers its own `--health-file`
  // option.
  std::string doctor_health_file;
  bool print_only = false;
};

// The app stores references to the strings in `raw`, and the option pointers refer to objects the
// app owns. The whole object therefore has to stay where it is from `define` until the last read.
struct Definition {
  CLI::App app{kAbout, std::string(kCommandName)};
  CLI::App* daemon = nullptr;
  CLI::App* doctor = nullptr;
  Raw raw;
  std::map<std::string, CLI::Option*> given;  // by option id
  CLI::Option* doctor_health = nullptr;
};

void define(Definition& d) {
  auto& app = d.app;
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion));
  // Exactly one subcommand must be named. `parse` relies on this when it treats "not daemon" as
  // "doctor".
  app.require_subcommand(1);

  d.daemon = app.add_subcommand(
      "daemon", "Run as long-running daemon: connect to gateway, poll for commands, dispatch to handlers, ack/fail");
  d.doctor = app.add_subcommand("doctor", "Open the local readiness diagnosis in a browser (or just print its URL)");
  d.doctor->footer(kDoctorLongHelp);

  Raw& r = d.raw;
  // Registers one single-value daemon option and returns it, so that the caller can chain
  // `required` or `check`. The id serves twice: as the key in `given`, which the `given_text` and
  // `given_path` lookups must spell identically, and in upper case as the placeholder in the help,
  // so "device_id" shows as DEVICE_ID.
  auto text = [&](const char* id, const char* name, const char* env, std::string& var, const char* help,
                  bool has_default) {
    auto* opt = d.daemon->add_option(std::string("--") + name, var, help)->envname(env);
    std::string type = id;
    // The cast to unsigned char is needed because `std::toupper` is undefined for negative char
    // values.
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    opt->type_name(type);
    // Takes the text the variable holds at this moment for the help output, so the defaults must
    // already be in `raw`.
    if (has_default) opt->capture_default_str();
    d.given[id] = opt;
    return opt;
  };

  text("gateway_url", "gateway-url", "DROVANE_GATEWAY_URL", r.gateway_url, "Base URL of the gateway", true);
  // A value from the environment variable also satisfies `required`; the parse fails only when
  // both sources lack one.
  text("device_id", "device-id", "DEVICE_ID", r.device_id, "The device's id at the gateway", false)->required();
  text("bootstrap_token", "bootstrap-token", "DEVICE_REGISTER_TOKEN", r.bootstrap_token,
       "The device's bootstrap token", false)
      ->required();
  text("kernel_base_url", "kernel-base-url", "KERNEL_BASE_URL", r.kernel_base_url,
       "Kernel base URL for the `file.deliver` download-token redemption "
       "(`/api/p/:projectId/project-drive/delivery/redeem`). The ONLY direct host-agent→kernel call; every "
       "other call goes to the gateway. No default value: when absent the address is derived from the "
       "gateway's origin (the same value the installer writes), so a wrong value is repaired by an ordinary "
       "update without touching the service host's environment.",
       false);
  text("station", "station", "STATION", r.station, "Station name sent with command pulls", false);
  text("poll_interval_ms", "poll-interval-ms", "POLL_INTERVAL_MS", r.poll_interval_ms,
       "First sleep after an empty pull, in milliseconds (100 to 86400000)", true)
      ->check(interval_rule(kMinPollIntervalMs));
  // The rule's floor is 0 because the real lower bound is the poll interval, another option whose
  // value is not known to this validator. `parse` compares the two once both are available.
  text("max_idle_interval_ms", "max-idle-interval-ms", "MAX_IDLE_INTERVAL_MS", r.max_idle_interval_ms,
       "Cap of the idle back-off, in milliseconds. After consecutive empty pulls the sleep doubles from "
       "POLL_INTERVAL_MS (x2, x4, ...) up to this cap and resets on the next command picked. The default of "
       "30 s brings an idle device from 30 requests per minute to about 2 without losing burst latency; lower "
       "values (e.g. 5000) suit development, higher ones cost-constrained operation.",
       true)
      ->check(interval_rule(0));
  text("printer_mode", "printer-mode", "PRINTER_MODE", r.printer_mode,
       "Printer transport: winspool (Windows queue), usb (POS891/libusb), tcp (network), file (capture/device "
       "file), or artifact (EMULATED — no hardware: writes one durable artifact per command into "
       "PRINTER_DEVICE_PATH, and acks `print.emulated_artifact_created`, never a printer's outcome)",
       true)
      ->check(printer_mode_rule());
  text("printer_tcp_host", "printer-tcp-host", "PRINTER_TCP_HOST", r.printer_tcp_host,
       "`PRINTER_MODE=tcp`: hostname/IP of the printer", false);
  text("printer_tcp_port", "printer-tcp-port", "PRINTER_TCP_PORT", r.printer_tcp_port, "TCP port of the printer",
       true)
      ->check(port_rule());
  text("printer_device_path", "printer-device-path", "PRINTER_DEVICE_PATH", r.printer_device_path,
       "`PRINTER_MODE=file`: path to device file or capture target. `PRINTER_MODE=artifact`: DIRECTORY that "
       "collects one artifact per command (created if absent)",
       false)
      ->check(path_rule());
  text("printer_winspool_queue", "printer-winspool-queue", "PRINTER_WINSPOOL_QUEUE", r.printer_winspool_queue,
       "`PRINTER_MODE=winspool`: Windows print queue name", true);
  text("config_file", "config-file", "CONFIG_FILE", r.config_file, "Configuration file of the agent", false)
      ->check(path_rule());
  text("health_file", "health-file", "HEALTH_FILE", r.health_file,
       "Health file; the doctor sidecar files sit beside it", false)
      ->check(path_rule());
  text("audit_file", "audit-file", "INSPECTION_AUDIT_FILE", r.audit_file, "Inspection audit log", false)
      ->check(path_rule());
  text("tray_ipc_socket", "tray-ipc-socket", "VESK_TRAY_IPC_SOCKET", r.tray_ipc_socket,
       "When set, the daemon runs in WithTray mode: consent prompts of always_prompt capabilities are forwarded "
       "to the tray over this socket instead of being denied. When absent it runs Headless (point-of-sale and "
       "kiosk machines) and every prompt is denied. A daemon running as a system service and a tray started by "
       "the logged-on user share this socket, so consent works across the privilege boundary.",
       false)
      ->check(path_rule());
  text("workspace_root", "workspace-root", "VESK_WORKSPACE_ROOT", r.workspace_root,
       "Workspace root, the folder that contains projects/<slug>/... Required to enable llm.agentic_turn: when "
       "set the daemon advertises the kind and registers the coding-agent handler; when absent the kind is not "
       "advertised.",
       false)
      ->check(path_rule());

  // Bound to a vector, so it does not go through `text`. `expected(1)` makes each occurrence take
  // one argument; a vector option would otherwise go on collecting the arguments after it.
  // `TakeAll` keeps the values of repeated occurrences instead of reporting an error or picking
  // one.
  auto* dirs = d.daemon
                   ->add_option("--llm-allowed-dirs", r.llm_allowed_dirs,
                                "Extra folders the coding-agent tool may be granted through "
                                "payload.additionalAllowedDirs, comma-separated, may be repeated. Each requested "
                                "folder must match an entry string for string; an empty list refuses every "
                                "request (fail-closed). Mirrors the device's allowedDirs; most turns need only "
                                "projectDir.")
                   ->envname("VESK_VLLM_ALLOWED_DIRS")
                   ->type_name("LLM_ALLOWED_DIRS")
                   ->expected(1)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  d.given["llm_allowed_dirs"] = dirs;

  // The pointer is kept so that `parse` can ask whether a value was given, as `given` holds daemon
  // options only.
  d.doctor_health = d.doctor
                        ->add_option("--health-file", r.doctor_health_file,
                                     "Same override the daemon takes; the sidecars sit beside this file")
                        ->envname("HEALTH_FILE")
                        ->type_name("HEALTH_FILE")
                        ->check(path_rule());
  d.doctor->add_flag("--print-only", r.print_only, "Print the URL instead of launching a browser (headless servers)");
}

// `count` covers values from the command line and from the environment. An option given as empty
// text thus yields an empty string, while an absent one yields nullopt. An id that was not
// registered makes `at` throw.
std::optional<std::string> given_text(const Definition& d, const char* id, const std::string& value) {
  if (d.given.at(id)->count() == 0) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> given_path(const Definition& d, const char* id, const std::string& value) {
  if (d.given.at(id)->count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

// Call it only after a parse that succeeded: the texts are then known to have passed their rules,
// and the counts behind the optional fields are final.
DaemonOptions daemon_options(const Definition& d) {
  const Raw& r = d.raw;
  DaemonOptions o;
  o.gateway_url = r.gateway_url;
  o.device_id = r.device_id;
  o.bootstrap_token = r.bootstrap_token;
  o.kernel_base_url = given_text(d, "kernel_base_url", r.kernel_base_url);
  o.station = given_text(d, "station", r.station);
  // The validators already accepted these texts.
  o.poll_interval_ms = parse_decimal_u64(r.poll_interval_ms).value_or(2000);
  o.max_idle_interval_ms = parse_decimal_u64(r.max_idle_interval_ms).value_or(30000);
  o.printer_mode = r.printer_mode;
  o.printer_tcp_host = given_text(d, "printer_tcp_host", r.printer_tcp_host);
  o.printer_tcp_port = parse_port(r.printer_tcp_port).value_or(9100);
  o.printer_device_path = given_path(d, "printer_device_path", r.printer_device_path);
  o.printer_winspool_queue = r.printer_winspool_queue;
  o.config_file = given_path(d, "config_file", r.config_file);
  o.health_file = given_path(d, "health_file", r.health_file);
  o.audit_file = given_path(d, "audit_file", r.audit_file);
  o.tray_ipc_socket = given_path(d, "tray_ipc_socket", r.tray_ipc_socket);
  o.workspace_root = given_path(d, "workspace_root", r.workspace_root);
  // "/a,/b" gives "/a" from positions 0 to 1, then starts again at 3 and gives "/b". Empty items
  // are kept, so "/a," yields "/a" and an empty entry. Spaces around a comma stay part of the
  // entry, which matters because entries are matched string for string.
  for (const auto& occurrence : r.llm_allowed_dirs) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = occurrence.find(',', start);
      // Without a further comma the length is npos minus `start`, which `substr` cuts to the end
      // of the text. `start` can at most equal the size, so the call does not throw.
      o.llm_allowed_dirs.push_back(occurrence.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return o;
}

// The parser reads "--name=" as "--name" and then takes the next argument as
// the value. An empty text after "=" is a given value, so it is handed over
// as a separate empty argument: text options take it, path options refuse it
// by their own rule. An argument that is itself the value of the option
// before it, flags, and everything after "--" are left as they are.
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // True while the previous argument was a long option still waiting for its value. In `--station
  // --x=` the second argument is that value and must pass whole.
  bool is_value = false;
  bool rest_verbatim = false;
  for (const std::string& a : args) {
    if (rest_verbatim || is_value || !a.starts_with("--")) {
      is_value = false;
      out.push_back(a);
      continue;
    }
    if (a == "--") {
      rest_verbatim = true;
      out.push_back(a);
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(0, eq);
    // These names must match the long flags set up in `define` and CLI11's own help flag. A flag
    // missing here would be taken to expect a value, and the argument after it would be copied
    // without being examined.
    const bool flag = name == "--print-only" || name == "--help" || name == "--version";
    if (eq == std::string::npos) {
      // "--name" alone: a value follows unless the option is a flag.
      is_value = !flag;
      out.push_back(a);
    } else if (eq + 1 == a.size() && !flag) {
      // For "--station=" the sign is at index 9 and the size is 10, so "--station" and an empty
      // argument are passed on. "--station=a" has text after the sign and goes through unchanged.
      out.push_back(a.substr(0, eq));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// A usage error names the option; when its value came from the
// environment (the option is not on the command line), or a required one is
// missing from both, the text names the variable the operator sets, with
// the option beside it.
std::string name_the_variable(std::string text, const Definition& d, const std::vector<std::string>& args) {
  // Only daemon options are walked. The doctor's `--health-file` has the same name and variable as
  // the daemon's, so its errors are matched here too.
  for (const CLI::Option* opt : d.daemon->get_options()) {
    const std::string env = opt->get_envname();
    if (env.empty() || opt->get_lnames().empty()) continue;
    const std::string flag = "--" + opt->get_lnames().front();
    // Looks for the whole name or the name followed by "=", so that an option which merely begins
    // with the same letters does not count.
    const bool on_command_line = std::any_of(args.begin(), args.end(), [&flag](const std::string& a) {
      return a == flag || a.starts_with(flag + "=");
    });
    if (on_command_line || !(text.starts_with(flag + ":") || text.starts_with(flag + " is required"))) continue;
    return env + " (" + flag + ")" + text.substr(flag.size());
  }
  return text;
}

ParseExit usage_exit(const Definition& d, const CLI::Error& e, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // CLI11 writes help and version text to `out` and returns 0, and writes errors to `err` with a
  // code that depends on the error class. Every nonzero code becomes 2, the same status as the
  // usage errors built by hand in `parse`.
  const int code = d.app.exit(e, out, err);
  return ParseExit{code == 0 ? 0 : 2, out.str(), name_the_variable(err.str(), d, args)};
}

}  // namespace

std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
  Definition d;
  define(d);

  // No arguments at all: help on standard error, as a usage error.
  if (args.empty()) return ParseExit{2, "", d.app.help()};

  // `help [subcommand]`: the help of the command or of the named subcommand.
  if (args[0] == "help") {
    if (args.size() == 1) return ParseExit{0, d.app.help(), ""};
    for (CLI::App* sub : {d.daemon, d.doctor}) {
      if (args.size() == 2 && args[1] == sub->get_name()) return ParseExit{0, sub->help(), ""};
    }
    return ParseExit{2, "", "help: unrecognized subcommand '" + args[1] + "'\nRun with --help for more information.\n"};
  }

  // CLI11 takes the arguments in reverse order.
  const std::vector<std::string> split = split_empty_values(args);
  // A separate list is needed because CLI11 consumes the vector it is given, while the original
  // `args` is still read when an error is worded.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    // Fills `d.raw` and the option counts. Help and version requests also leave through the
    // exception, so the handler below is not only for errors.
    d.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return usage_exit(d, e, args);
  }

  if (d.daemon->parsed()) {
    DaemonOptions options = daemon_options(d);
    // Equal values pass. With only `--poll-interval-ms 60000` given, the default cap of 30000 is
    // lower and the start is refused, so both have to be raised together. The message begins with
    // the option name and a colon because `name_the_variable` recognises it by that prefix.
    if (options.max_idle_interval_ms < options.poll_interval_ms) {
      return ParseExit{2, "",
                       name_the_variable("--max-idle-interval-ms: value " +
                                             std::to_string(options.max_idle_interval_ms) +
                                             " is below the poll interval of " +
                                             std::to_string(options.poll_interval_ms) +
                                             " ms\nRun with --help for more information.\n",
                                         d, args)};
    }
    return Cli{std::move(options)};
  }
  DoctorOptions doctor;
  // Set only when a value was given, so that an absent option stays distinguishable from any path.
  if (d.doctor_health->count() > 0) doctor.health_file = d.raw.doctor_health_file;
  doctor.print_only = d.raw.print_only;
  return Cli{doctor};
}

}  // namespace vesk::cli
