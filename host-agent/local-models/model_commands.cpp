#include "host-agent/local-models/model_commands.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/local-models/endpoints.h"
#include "host-agent/local-models/log_target.h"
#include "host-agent/system-info/system_info.h"
#include "platform/env/env.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"

namespace vesk::local_models {
namespace {

bool is_white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  length = text::utf8_sequence_length(text.substr(at));
  if (length == 0) {
    length = 1;
    return false;
  }
  return text::trim_unicode_white_space(text.substr(at, length)).empty();
}

// The tokens of a line between runs of Unicode white space.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  std::size_t start = std::string_view::npos;
  while (at < line.size()) {
    std::size_t length = 0;
    const bool space = is_white_space_at(line, at, length);
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, optional exponent; the whole token.
std::optional<double> decimal_number(std::string_view token) {
  std::string_view digits = token;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!allowed) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A well-formed number beyond a double's range still has a size: the
    // system's reading rounds it to infinity (saturated below) or to zero.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string owned(digits);
    return ::strtod_l(owned.c_str(), nullptr, c_locale);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> unit_factor(std::string_view token) {
  constexpr std::pair<std::string_view, double> kUnits[] = {
      {"B", 1.0}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
  for (const auto& [name, factor] : kUnits) {
    if (text::ascii_iequals(token, name)) return factor;
  }
  return std::nullopt;
}

std::uint64_t saturated_bytes(double bytes) {
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (!(bytes < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(bytes));
}

std::optional<std::uint64_t> size_of(const std::vector<std::string_view>& tokens) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::optional<double> number = decimal_number(tokens[i]);
    if (!number || !(*number >= 0)) continue;
    if (const std::optional<double> factor = unit_factor(tokens[i + 1])) return saturated_bytes(*number * *factor);
  }
  return std::nullopt;
}

json::Value install_result(std::string status, const std::string& runtime, const std::string& model_id,
                           std::optional<std::string> error) {
  json::Object result;
  if (error) result.set("error", std::move(*error));
  result.set("modelId", model_id);
  result.set("runtime", runtime);
  result.set("status", std::move(status));
  return result;
}

// The registry host a model name names. The model runtime reads a name of
// three components or more ("host/namespace/model") as a pull from the host
// its first component names, whatever that looks like ("evilhost/ns/m",
// "LOCALHOST/ns/m"); a name of two holds a host when its first component
// holds "." or ":" or is "localhost" ("registry.example.com/llama3",
// "host:5000/m"). Nothing for a name of the library ("llama3:latest",
// "user/model:tag").
std::optional<std::string_view> registry_host_of(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view first = name.substr(0, slash);
  if (name.find('/', slash + 1) != std::string_view::npos) return first;
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return first;
  return std::nullopt;
}

// The refusal of an install before anything starts, or nothing.
std::optional<std::string> install_refusal(const InstallPayload& payload, std::string_view trimmed) {
  if (payload.runtime != "ollama") {
    return "install not yet supported for runtime '" + payload.runtime + "' (ollama only in this slice)";
  }
  if (payload.source && *payload.source != "ollama") {
    return "install source '" + *payload.source + "' not yet supported (ollama library only)";
  }
  // `ollama pull` takes a name whose first component names a registry host
  // as a pull from that host; only the model library is allowed.
  if (const std::optional<std::string_view> host = registry_host_of(trimmed)) {
    return "install source '" + std::string(*host) + "' not yet supported (ollama library only)";
  }
  if (trimmed.empty()) return "empty modelId";
  // A name starting with "-" would reach `ollama pull` as an option.
  if (trimmed.starts_with('-')) return "invalid modelId";
  if (!system_info::find_on_path("ollama")) return "ollama runtime not installed on this host";
  return std::nullopt;
}

// The model runtime's own variable: where its command-line program finds
// the local server, as the adapters do (the small environment besides).
std::vector<std::string> runtime_environment() {
  std::vector<std::string> env = platform::process::small_environment();
  if (const std::optional<std::string> host = platform::env::get("OLLAMA_HOST")) env.push_back("OLLAMA_HOST=" + *host);
  return env;
}

}  // namespace

Result<ListPayload> read_list_payload(const json::Value& payload) {
  if (payload.is_null()) return ListPayload{};
  return json::read_value<ListPayload>(payload);
}

json::Array parse_ollama_list(std::string_view output) {
  json::Array models;
  std::string_view rest = text::trim_unicode_white_space(output);
  // The first line is the column header, whatever it holds.
  for (bool header = true;; header = false) {
    const std::size_t end = rest.find('\n');
    const std::vector<std::string_view> tokens =
        header ? std::vector<std::string_view>{} : tokens_of(rest.substr(0, end));
    if (!tokens.empty()) {
      json::Object entry;
      entry.set("installed", true);
      entry.set("modelId", std::string(tokens[0]));
      entry.set("runtime", "ollama");
      entry.set("served", false);
      if (const auto size = size_of(tokens)) entry.set("sizeBytes", *size);
      models.emplace_back(std::move(entry));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return models;
}

boost::asio::awaitable<handlers::HandlerOutput> llm_model_list_run(const ListContext& context,
                                                                   const command::DeviceCommand& command,
                                                                   log::PeerLog log) {
  Result<ListPayload> read = read_list_payload(command.payload);
  if (!read.ok()) co_return handlers::Invalid{"llm.model.list payload invalid: " + read.error().message()};

  json::Array models;
  if (!read->runtime || *read->runtime == "ollama") {
    auto capture = [bound = context.bound] {
      return system_info::run_capture("ollama", {"list"}, bound, runtime_environment());
    };
    auto running = runtime::run_blocking_or_here(context.blocking, capture);
    const std::optional<std::string> output = co_await std::move(running);
    if (output) models = parse_ollama_list(*output);
  }

  log.info(kLogTarget, "llm.model.list done",
           {{"command_id", vesk::command::logged_id(command.id)}, {"models", models.size()}});
  co_return handlers::Completed{json::Object{{"models", std::move(models)}}};
}

Result<pid_t> start_ollama_pull(const std::string& model_id, const platform::process::StartSlots& slots) {
  // Each runs beyond the command that asked for it, and beyond the agent's
  // life; a gateway asking for more at once would take every start nobody
  // waits for (the remote-assist invitation's among them). Counted by what
  // still runs of each, whichever life of the agent started it.
  Result<std::optional<platform::fd::UniqueFd>> slot = slots.take();
  if (!slot.ok()) return Error(LocalModelsErrc::Spawn, "failed to spawn `ollama pull`: " + slot.error().message());
  if (!*slot) {
    return Error(LocalModelsErrc::Spawn, "failed to spawn `ollama pull`: " + std::to_string(slots.count()) +
                                             " model downloads already run, the most at once; ask again once one "
                                             "has ended");
  }
  // Judged and held as every program the agent starts as its own user is:
  // one in a folder another user may change is not started.
  const std::optional<std::string> search = platform::env::get("PATH");
  Result<platform::process::HeldProgram> judged = platform::process::trusted_program(
      "ollama", search ? std::optional<std::string_view>(*search) : std::nullopt, ::geteuid());
  if (!judged.ok() && judged.error().is(platform::process::TrustedProgramErrc::NotFound)) {
    return Error(LocalModelsErrc::Spawn, "failed to spawn `ollama pull`: No such file or directory");
  }
  if (!judged.ok()) return Error(LocalModelsErrc::Spawn, "failed to spawn `ollama pull`: " + judged.error().message());
  // Nobody waits for the pull's outcome, and a download the gateway asked
  // for goes on through a restart of the agent: an unattended start.
  platform::process::SpawnOptions options(platform::process::StartKind::Unattended);
  options.program = judged->path().string();
  options.held = std::move(judged).value();
  options.env = runtime_environment();
  options.args = {"pull", model_id};
  // Its slot, held by every process of it while any runs.
  options.stdin_mode = platform::process::Stdio::Borrowed;
  options.stdin_fd = (*slot)->get();
  options.stdout_mode = platform::process::Stdio::Null;
  options.stderr_mode = platform::process::Stdio::Null;
  options.new_session = true;
  Result<pid_t> started = platform::process::spawn_unattended(options);
  if (!started.ok()) {
    const Error& e = started.error();
    const std::string why = e.cause() != nullptr ? e.cause()->message() : e.message();
    return Error(LocalModelsErrc::Spawn, "failed to spawn `ollama pull`: " + why);
  }
  return *started;
}

boost::asio::awaitable<handlers::HandlerOutput> llm_model_install_run(const InstallContext& context,
                                                                      const command::DeviceCommand& command,
                                                                      log::PeerLog log) {
  Result<InstallPayload> read = json::read_value<InstallPayload>(command.payload);
  if (!read.ok()) co_return handlers::Invalid{"llm.model.install payload invalid: " + read.error().message()};
  const InstallPayload& payload = *read;
  const std::string trimmed(text::trim_unicode_white_space(payload.model_id));

  if (auto refusal = install_refusal(payload, trimmed)) {
    co_return handlers::Completed{install_result("failed", payload.runtime, payload.model_id, std::move(refusal))};
  }
  if (!context.slots) {
    co_return handlers::Completed{install_result("failed", "ollama", trimmed,
                                                 std::string("failed to spawn `ollama pull`: no folder of the agent's "
                                                             "own to count the running downloads in"))};
  }
  const platform::process::StartSlots& slots = *context.slots;
  const auto start = [&trimmed, &slots] { return start_ollama_pull(trimmed, slots); };
  auto starting = runtime::run_blocking_or_here(context.blocking, start);
  const Result<pid_t> started = co_await std::move(starting);
  if (!started.ok()) {
    co_return handlers::Completed{install_result("failed", "ollama", trimmed, started.error().message())};
  }
  log.info(kLogTarget, "llm.model.install started (async ollama pull)",
           {{"command_id", vesk::command::logged_id(command.id)}, {"model", trimmed}});
  co_return handlers::Completed{install_result("started", "ollama", trimmed, std::nullopt)};
}

}  // namespace vesk::local_models
