#pragma once
// The Italian sentences the diagnosis shows the operator for the network
// findings, a negative enablement test and the age of the last command.

#include <cstdint>
#include <optional>
#include <string>

#include "host-agent/doctor-readiness/snapshot.h"

namespace vesk::doctor {

struct NetworkFailureText {
  std::string headline;
  std::string action;
  bool ambiguous = false;
};

// The most likely cause, walking the findings from the link upwards;
// nothing when no finding names one.
std::optional<NetworkFailureText> network_failure_text(const DoctorSnapshot& s);

// Why a connected agent is not enabled.
std::string status_text(const DoctorSnapshot& s);

// Whether some project's policy status is "active" or "ok" (ASCII case
// ignored).
bool has_active_project(const DoctorSnapshot& s);

// `seconds` ago in words; a negative age warns about the clock.
std::string relative_age(std::int64_t seconds);

}  // namespace vesk::doctor
