#pragma once
// Connect: the one call that binds the device to the gateway. It presents
// the bootstrap token and the agent's self-description, and from the reply,
// in this order: re-anchors the admission trust (the policy-decision keyset
// and trusted time), installs the device policies by project, admits the
// desired modules, replaces the data-operation catalogs, writes the home
// policy to the policy cache, and last installs the new capability token in
// the gateway session, so the token becomes visible after everything it
// stands for.
//
// A connect that fails changes none of these. Once the reply is read the
// call cannot fail: every later problem (trust, floor file, catalogs, cache
// file, kernel address) is logged and the connect goes on. No lock is held
// across the exchange or a file write, and never two at a time.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/error/result.h"
#include "client-core/client-runtime/session_vocabulary.h"

namespace vesk::client_runtime {

struct AgentManifest;
struct ClientRuntime;

// The request body: {"client_version": <binary_version>, "manifest": {...}}
// as compact JSON, the manifest's members in their fixed order, build_hash
// null when absent, installed_modules left out when empty.
std::string connect_request_body(const AgentManifest& manifest);

// Connects with `bootstrap_token`; the capability token on success, else the
// CoreError of the exchange (transport/connect.h), or CoreErrc::Json when a
// 2xx reply carries no capability token (an empty bearer would make every
// later call fail as unauthenticated, far from the cause). Only the session
// loop calls it, one call at a time.
boost::asio::awaitable<Result<std::string>> connect(const ClientRuntime& rt, std::string bootstrap_token);

}  // namespace vesk::client_runtime
