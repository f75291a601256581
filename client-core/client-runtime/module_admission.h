#pragma once
// Desired-module admission: the consent filter between the desired module
// set the gateway sends (with every connect and every module.reconcile) and
// the module supervisor that acts on it. A module new to this device whose
// capability policies ask for a live operator prompt is held back until the
// server records a grant for it; modules already admitted stay admitted
// while the desired set keeps them.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client-core/client-runtime/session_vocabulary.h"
#include "client-core/records/desired_module.h"

namespace vesk::client_runtime {

struct ClientRuntime;

// The module's reference text: module id, "@", version. Two desired modules
// are the same for admission only when both match, so a new version of an
// admitted module is a new module.
std::string fmt_module_ref(const records::DesiredModule& module);

// True when `capability_policies` (an object of policy objects, or an array
// of them) holds a policy object whose "consentMode" is the text
// "always_prompt". Any other form holds no demand; nothing nested deeper is
// looked at.
bool demands_live_prompt(const json::Value& capability_policies);

// Filters `modules` (in the gateway's order) and installs the result in the
// device-policy state: the admitted list (modules admitted by the previous
// call, then new ones without a live-prompt demand or with an
// admissionGrant), the modules held back (by reference text), the revision
// raised to `revision` when that is higher, the digest replaced when one is
// given. Each held-back module gets the module health entry
// "consent_required" and a warning; the supervisor is woken unless
// `wake_supervisor` is false (connect wakes it itself, once the new
// capability token is in place for the installs). Returns how many modules
// were admitted. Cannot fail.
boost::asio::awaitable<std::size_t> admit_desired_modules(std::vector<records::DesiredModule> modules,
                                                          std::optional<std::string> digest, const ClientRuntime& rt,
                                                          std::int64_t revision, bool wake_supervisor = true);

}  // namespace vesk::client_runtime
