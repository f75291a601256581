#pragma once
// After a successful connect the session copies into its health snapshot
// what the runtime now knows: the home project, the projects served and the
// state of their device policies, the consent capabilities this installation
// cannot satisfy, the modules' health, the event outbox counters and the
// dev-light push status.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/health/health_snapshot.h"
#include "client-core/client-runtime/client_runtime.h"

namespace vesk::client_runtime {

// Consent modes this installation may be unable to satisfy: the password
// flow needs a password component and a tray link, a live prompt the link.
inline constexpr std::string_view kPasswordConsentMode = "unattended_with_password";
inline constexpr std::string_view kPromptConsentMode = "always_prompt";

// Replaces home_project_id, allowed_project_ids, policy_status_by_project,
// the two unsatisfiable lists, module_health_by_id, the outbox counters (only
// while an outbox exists) and the dev-light fields; leaves every other field
// alone. Takes each lock only for its copy, never two at once. Cannot fail.
boost::asio::awaitable<void> refresh_health_from_session(const ClientRuntime& rt, health::HealthSnapshot& health);

}  // namespace vesk::client_runtime
