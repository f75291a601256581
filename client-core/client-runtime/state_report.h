#pragma once
// The device state report: the local models the agent can serve, the state
// of the local model host and one health line per installed module, posted
// to the gateway when the session loop finds a report due. One-way: the
// gateway's answer carries nothing the agent uses.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "client-core/client-runtime/client_runtime.h"
#include "client-core/client-runtime/local_model_facts.h"
#include "client-core/client-runtime/session_vocabulary.h"
#include "json/core/value.h"

namespace vesk::client_runtime {

// At most this many module lines go into one report; the total says how
// many there were.
inline constexpr std::size_t kMaxReportedModules = 64;
// A module's detail longer than this many characters (Unicode scalar
// values) keeps its first 499 and gains "…".
inline constexpr std::size_t kMaxDetailChars = 500;

enum class StateReportOutcome {
  Sent,
  // No local models, no model host state and no module lines: no request.
  NothingToReport,
};

// The sort key of a module line: its moduleId and projectId texts, each
// empty when missing or not a text.
std::pair<std::string, std::string> module_sort_key(const json::Value& entry);
// a before b when a's moduleId is smaller in plain byte order, or the
// moduleIds are equal and a's projectId is smaller; equal keys are not.
bool module_sort_less(const json::Value& a, const json::Value& b);

// `detail` cut to kMaxDetailChars characters as described above.
std::string cut_detail(std::string_view detail);

// The module lines of the report, in the health map's order: entries
// without a module id or a project id are left out; the dev-light watch
// module's detail gains its project's push status when `push_status` has
// one; details are cut.
std::vector<json::Value> module_lines(const ModuleHealthMap& modules,
                                      const std::map<std::string, std::string>& push_status);

// The request body (compact JSON, members in ascending key order), or none
// when there is nothing to report. The local models are written as the
// hosts listed them (each host's list bounded), with their total beside. `lines` are sorted (stably) and cut to
// kMaxReportedModules here. With no line at all, moduleHealth [] and
// moduleHealthTotal 0 are written only once the module supervisor finished
// a reconcile pass (`supervisor_passed`).
std::optional<std::string> state_report_body(std::optional<json::Value> hardware,
                                             std::optional<session::ModelInventory> local_models,
                                             std::vector<json::Value> lines, bool supervisor_passed);

// Posts the report with `capability_token`: the local-model `facts` as
// given, the module lines from the runtime (the module health map under its
// read lock, the push-status table). A failed post is the transport's
// CoreError; what to do about it is the loop's business.
boost::asio::awaitable<Result<StateReportOutcome>> send_state_report(const ClientRuntime& rt,
                                                                     std::string capability_token,
                                                                     LocalModelFacts facts);
// The same with the facts asked of the runtime's local-model host first
// (none without one), waiting for its answers.
boost::asio::awaitable<Result<StateReportOutcome>> send_state_report(const ClientRuntime& rt,
                                                                     std::string capability_token);

}  // namespace vesk::client_runtime
