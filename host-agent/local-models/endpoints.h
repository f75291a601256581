#pragma once
// Where the local model servers listen. Both address functions read the
// environment afresh on every call and keep nothing, so a changed variable
// takes effect at the next command or report without a restart.
//
// The Ollama address must name this machine: work marked `local_only` is
// sent there, and a daemon on another host could not keep that promise. A
// refused address is an error value (LocalModelsErrc::Refused) whose text
// each caller reports in its own way; nothing is logged here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::local_models {

enum class LocalModelsErrc {
  Refused,   // OLLAMA_HOST names another machine
  Client,    // the HTTP client could not be built
  Request,   // the exchange failed before a usable answer
  Status,    // the server answered outside 200..299
  NotJson,   // the body could not be read or is no JSON
  TooLarge,  // the body holds more values than an answer of its kind may
  BadAnswer,    // a JSON answer without the member relied on
  Unsupported,  // a request this runtime cannot take
  Spawn,        // an outside program could not be started
};
constexpr std::string_view error_domain(LocalModelsErrc) { return "local_models"; }

inline constexpr std::string_view kDefaultOllamaBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultMlxBase = "http://127.0.0.1:8106";
inline constexpr std::uint16_t kDefaultOllamaPort = 11434;
inline constexpr std::uint16_t kDefaultMlxPort = 8106;

// The host part of an Ollama address as written: after the first "://", up
// to the first "/", after the last "@"; the text inside "[...]" when it
// starts with a bracket; else before a last ":" followed by digits only.
std::string_view ollama_host_of(std::string_view prepared);

// The Ollama base address for an OLLAMA_HOST value (nothing: unset or not
// UTF-8). Digits alone are a port on 127.0.0.1; otherwise "http://" is added
// unless the value starts with "http://" or "https://", and the address is
// kept as written when its host is a loopback host (http::is_loopback_host,
// strict rule) both by ollama_host_of (trimmed) and as the HTTP library reads
// the address (the host its requests go to).
// Refused otherwise, naming the first host found not to be loopback:
// "OLLAMA_HOST nomina un host non-loopback (<host>): rifiutato — ...".
// An address the library cannot read is refused too, saying so:
// "OLLAMA_HOST non e' un indirizzo leggibile (<host>): rifiutato".
Result<std::string> ollama_base_url_from(const std::optional<std::string>& value);
// The same over the environment's OLLAMA_HOST, read now.
Result<std::string> ollama_base_url();

// The vision-language server's base address for a VESK_MLX_VLM_BASE_URL
// value: trimmed, trailing "/" removed, the default when nothing remains.
// No scheme is added and the host is not checked.
std::string mlx_base_url_from(const std::optional<std::string>& value);
// The same over the environment, read now.
std::string mlx_base_url();

// The port of an address text: after "://", before the first "/", after the
// last ":"; decimal with one optional leading "+", at most 65535. Nothing
// otherwise.
std::optional<std::uint16_t> base_url_port(std::string_view address);

// The port the Ollama inventory reports, taken from OLLAMA_HOST itself (not
// from the base address): 11434 when unset, blank or without a port.
std::uint16_t ollama_port_from(const std::optional<std::string>& value);
std::uint16_t ollama_port();

}  // namespace vesk::local_models
