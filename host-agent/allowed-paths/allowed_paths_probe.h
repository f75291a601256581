#pragma once
// The one-shot look at the folders the inspection policy allows: shortly
// after the start, one log line per path says whether the agent can list it,
// so an operator learns early that a permitted path is missing, unreadable
// or held up by the operating system. It changes nothing and ends after the
// last path; a policy reloaded later is not looked at again. Include only
// from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "base/error/result.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/inspection-policy/policy_handle.h"

namespace vesk::allowed_paths {

enum class AllowedPathsErrc { NotListable, CheckFailed };
constexpr std::string_view error_domain(AllowedPathsErrc) { return "allowed_paths"; }

// The start delay: the agent's own start-up has settled by then.
inline constexpr std::chrono::seconds kStartDelay{20};
// How long one path's answer is waited for. A listing that hangs (a network
// share out of reach, a permission prompt) is left to finish on its own.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// Blocking: whether `path` opens as a folder listing. The error's text is the
// system's ("No such file or directory", "Not a directory", ...).
using FolderCheck = std::function<Result<void>(const std::string& path)>;

// Opens `path` as a folder listing and reads its first entry (whose outcome
// does not count).
Result<void> check_listable(const std::string& path);

// Sleeps kStartDelay, copies the policy's allowed_paths (whatever its enabled
// flag says), then checks each path in order on `pool`, waiting at most
// kAnswerLimit for each, and logs one line per path (target
// "vesk_drovane_host_agent_nq", field percorso):
//   INFO "sonda percorsi consentiti: leggibile"
//   WARN "sonda percorsi consentiti: esiste ma NON e' leggibile" (errore)
//   WARN "sonda percorsi consentiti: errore interno" (errore) when the
//        blocking job itself failed or was dropped
//   WARN "sonda percorsi consentiti: NESSUNA RISPOSTA in 5s — ..." on time-out.
// An empty list logs nothing. Spawn it once and drop its handle.
boost::asio::awaitable<void> allowed_paths_probe(inspection_policy::SharedInspectionPolicy policy,
                                                 runtime::BlockingPool& pool, runtime::Sleeper& sleeper);

// The same with the check handed in (tests: a check that hangs or fails).
boost::asio::awaitable<void> allowed_paths_probe(inspection_policy::SharedInspectionPolicy policy,
                                                 runtime::BlockingPool& pool, runtime::Sleeper& sleeper,
                                                 FolderCheck check);

}  // namespace vesk::allowed_paths
