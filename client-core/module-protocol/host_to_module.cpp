/*
 * Converts the agent's messages to a module to and from JSON text. Each json_describe overload
 * ties one struct to its keys, and the one for HostToModule joins them under the "type" tag.
 * Writing and reading both go through these descriptions, so a key changed here changes in both
 * directions at once.
 */
#include "client-core/module-protocol/host_to_module.h"

#include "json/core/record.h"

namespace vesk::module_protocol {

inline auto json_describe(json::Of<HostStart>) {
  return json::record<HostStart>("Start", json::required("config", &HostStart::config)).objects_only();
}

inline auto json_describe(json::Of<HostStop>) {
  return json::record<HostStop>("Stop", json::required("reason", &HostStop::reason)).objects_only();
}

// Declaration order is the wire order.
inline auto json_describe(json::Of<HostCommand>) {
  using C = HostCommand;
  // A command without operation_ref or capability is still read, while a missing key among the
  // other four refuses the line.
  return json::record<C>("Command", json::required("id", &C::id), json::required("kind", &C::kind),
                         json::optional("operation_ref", &C::operation_ref),
                         json::optional("capability", &C::capability), json::required("payload", &C::payload),
                         json::required("deadline_unix_ms", &C::deadline_unix_ms))
      .objects_only();
}

inline auto json_describe(json::Of<HostHealthCheck>) {
  return json::record<HostHealthCheck>("HealthCheck").objects_only();
}

inline auto json_describe(json::Of<HostToModule>) {
  // Each alternative of the variant needs its tag here.
  return json::internally_tagged<HostToModule>("HostToModule", "type", json::alt<HostStart>("start"),
                                               json::alt<HostStop>("stop"), json::alt<HostCommand>("command"),
                                               json::alt<HostHealthCheck>("health_check"))
      .objects_only();
}

std::string write_host_to_module_text(const HostToModule& message) { return json::to_text(message); }

Result<HostToModule> read_host_to_module(std::string_view line) { return json::read_text<HostToModule>(line); }

}  // namespace vesk::module_protocol
