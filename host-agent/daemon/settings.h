#pragma once
// What the process entry hands the daemon: every daemon option as parsed,
// the kernel address already derived, the coding-agent token captured
// before the environment was scrubbed, and the other variables as read at
// start (environment.h).

#include <cstdint>
#include <string>

#include "base/secret/secret_text.h"
#include "host-agent/cli/cli.h"
#include "host-agent/daemon/environment.h"

namespace vesk::daemon {

struct DaemonSettings : cli::DaemonCommonOptions {
  // Always present: the derived address, not the raw option.
  std::string kernel_base_url;
  // Null when the variable was unset or not valid UTF-8; may hold an empty text.
  SharedSecretText coding_agent_token;
  // Every ReadBy::Start variable, read once before the daemon ran.
  Environment environment;
  // The capabilities the service host started the process with (its
  // permitted set before the start kept only those it uses).
  std::uint64_t rights_granted = 0;
};

}  // namespace vesk::daemon
