#include "client-core/client-runtime/connect.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/data-operation-catalog/data_operation_catalog.h"
#include "client-core/http/url.h"
#include "client-core/policy-cache/policy_cache_async.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/session/core_error.h"
#include "client-core/client-runtime/module_admission.h"
#include "client-core/transport/connect.h"
#include "json/core/writer.h"

namespace vesk::client_runtime {
namespace {

void write_kinds(json::Writer& w, const std::vector<command::DeviceCommandKind>& kinds) {
  w.begin_array();
  for (const command::DeviceCommandKind kind : kinds) w.string(command::wire_name(kind));
  w.end_array();
}

void write_installed_module(json::Writer& w, const InstalledModuleEntry& m) {
  w.begin_object();
  w.key("module_id");
  w.string(m.module_id);
  w.key("version");
  w.string(m.version);
  if (m.sha256) {
    w.key("sha256");
    w.string(*m.sha256);
  }
  w.key("running");
  w.boolean(m.running);
  if (m.healthy) {
    w.key("healthy");
    w.boolean(*m.healthy);
  }
  if (m.detail) {
    w.key("detail");
    w.string(*m.detail);
  }
  w.end_object();
}

// The policies to install: the reply's map when it has any; else the
// deployment's profile policy under the home project, when both exist.
std::map<std::string, records::DevicePolicy> policies_of(const records::ConnectResponse& reply,
                                                         const std::optional<std::string>& home) {
  if (!reply.policy_by_project.empty()) return reply.policy_by_project;
  std::map<std::string, records::DevicePolicy> policies;
  if (home && reply.config && reply.config->deployment && reply.config->deployment->device_profile &&
      reply.config->deployment->device_profile->policy) {
    policies.emplace(*home, *reply.config->deployment->device_profile->policy);
  }
  return policies;
}

std::set<std::string> missing_projects_of(const records::ConnectResponse& reply) {
  std::set<std::string> missing;
  for (const auto& [project, status] : reply.policy_status_by_project) {
    if (status != "ok") missing.insert(project);
  }
  return missing;
}

// The kernel address of the reply, trailing "/" removed; none when the reply
// carries none, nothing is left, or it is no address the agent may send
// requests to (it would be used with the device's credentials).
std::optional<std::string> kernel_base_url_of(const records::ConnectResponse& reply) {
  if (!reply.config || !reply.config->kernel_base_url) return std::nullopt;
  const std::string_view trimmed = http::trim_trailing_slashes(*reply.config->kernel_base_url);
  if (trimmed.empty()) return std::nullopt;
  if (const auto problem = http::base_url_problem(trimmed)) {
    log::warn(kSessionLogTarget, "kernel_base_url of the connect reply ignored: " + std::string(*problem),
              {{"kernel_base_url", http::redact_url(trimmed)}});
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::string connect_request_body(const AgentManifest& manifest) {
  json::Writer w;
  w.begin_object();
  w.key("client_version");
  w.string(manifest.binary_version);
  w.key("manifest");
  w.begin_object();
  w.key("agent_kind");
  w.string(manifest.agent_kind);
  w.key("binary_version");
  w.string(manifest.binary_version);
  w.key("core_version");
  w.string(manifest.core_version);
  w.key("contracts_version");
  w.string(manifest.contracts_version);
  w.key("build_hash");
  if (manifest.build_hash) {
    w.string(*manifest.build_hash);
  } else {
    w.null();
  }
  w.key("supported_kinds");
  write_kinds(w, manifest.supported_kinds);
  w.key("inspect_capabilities");
  write_kinds(w, manifest.inspect_capabilities);
  w.key("metadata");
  w.value(manifest.metadata);
  if (!manifest.installed_modules.empty()) {
    w.key("installed_modules");
    w.begin_array();
    for (const InstalledModuleEntry& m : manifest.installed_modules) write_installed_module(w, m);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

boost::asio::awaitable<Result<std::string>> connect(const ClientRuntime& rt, std::string bootstrap_token) {
  std::string body = connect_request_body(rt.manifest);
  auto posting = transport::post_connect(rt.transport, std::move(bootstrap_token), std::move(body));
  auto decoded = co_await std::move(posting);
  if (!decoded.ok()) co_return std::move(decoded).error();
  // The reply instant: trusted time runs on from here.
  const decision_gate::AnchorTime reply_instant = rt.clock().boot_now();
  records::ConnectResponse reply = std::move(decoded).value();
  if (reply.capability_token.empty()) {
    co_return core_error::json("connect reply carries no capability_token");
  }

  // 1. Admission trust; it writes the floor file, so it runs on the
  // blocking pool (the admission lock is only held inside, for computation).
  const decision_gate::ConnectTrustOffer offer{
      reply.policy_decision_keyset ? &*reply.policy_decision_keyset : nullptr, reply.server_time_iso, reply_instant};
  auto refresh_trust = [&rt, &offer] {
    return decision_gate::refresh_connect_trust(*rt.admission, *rt.floor_store, offer, rt.keyset_root_key, rt.clock());
  };
  auto trusting = runtime::run_blocking(rt.services.blocking, refresh_trust);
  co_await std::move(trusting);

  // 2 to 6. Home project, policies, missing projects; replaced, not merged.
  const std::optional<std::string> home = records::home_project_id(reply);
  std::map<std::string, records::DevicePolicy> policies = policies_of(reply, home);
  std::optional<records::DevicePolicy> home_policy;
  if (home) {
    if (auto it = policies.find(*home); it != policies.end()) home_policy = it->second;
  }
  std::set<std::string> missing = missing_projects_of(reply);
  const std::size_t project_count = policies.size();
  const std::size_t missing_count = missing.size();
  auto install_policies = [&](DevicePolicyState& state) {
    state.home_project = home;
    state.policy_by_project = std::move(policies);
    state.missing_projects = std::move(missing);
    state.cached_policy.reset();
  };
  auto installing = rt.policy_state->update(std::move(install_policies));
  co_await std::move(installing);

  // 7. Desired modules.
  // The supervisor is woken at the end, once the new token is in place: a
  // pass woken now would install with no token (first connect) or with the
  // one just refused (reconnect after a 401).
  auto admitting = admit_desired_modules(reply.desired_modules, reply.module_set_digest, rt,
                                         reply.module_set_revision.value_or(0), /*wake_supervisor=*/false);
  const std::size_t desired_module_count = co_await std::move(admitting);

  // 8. The data-operation catalogs: the accepted ones replace the table as a
  // whole, also when none was accepted.
  data_operation_catalog::LoadedCatalogs catalogs =
      data_operation_catalog::load_catalogs(reply.data_operation_catalogs);
  const std::size_t active_catalogs = catalogs.accepted.size();
  CatalogTable table;
  for (auto& [id, catalog] : catalogs.accepted) {
    table.emplace(id, std::make_shared<const data_operation_catalog::DataOperationCatalogV2>(std::move(catalog)));
  }
  auto replacing = rt.operation_catalogs->replace(std::move(table));
  co_await std::move(replacing);
  data_operation_catalog::log_catalog_load(active_catalogs, catalogs.rejected);

  // 9. The home policy for an offline restart.
  if (home_policy) {
    auto caching = policy_cache::write_policy_cache_async(rt.services.blocking, rt.policy_cache, *home_policy,
                                                          rt.clock(), rt.policy_cache_written);
    auto cached = co_await std::move(caching);
    if (!cached.ok()) log::warn(kSessionLogTarget, "policy cache write failed: " + cached.error().message());
  }

  // 10. The session, last: the new token stands for everything above.
  std::optional<std::string> kernel_base_url = kernel_base_url_of(reply);
  auto install_session = [&](GatewaySession& session) {
    session.capability_token = reply.capability_token;
    if (session.device_id.empty()) session.device_id = rt.config.device_id;
    session.kernel_base_url = std::move(kernel_base_url);
  };
  auto binding = rt.session->update(std::move(install_session));
  co_await std::move(binding);
  rt.supervisor_wake->notify();

  const std::string none = "none";
  log::info(kSessionLogTarget, "connected \u2014 device policy refreshed",
            {{"session_id", reply.session_id},
             {"token_expires_at", reply.token_expires_at},
             {"policy_revision", home_policy ? home_policy->policy_revision : none},
             {"home_project", home.value_or(none)},
             {"project_count", project_count},
             {"missing_count", missing_count},
             {"desired_module_count", desired_module_count}});
  co_return std::move(reply.capability_token);
}

}  // namespace vesk::client_runtime
