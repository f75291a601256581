/*
 * Carries one data-operation command to a module and turns the answer into a report of fixed
 * shape. The free function run() reads the payload, looks the operation up in the catalog the
 * command names, compares lanes, works out a deadline and only then asks for the supervisor and
 * routes. Each step can end the run early, so a later one may rely on what the earlier ones
 * proved. A payload that can't be read, or a write without its key, comes back as Invalid; the
 * other refusals and the module's own answers come back as Completed, built by build_outcome().
 */
#include "host-agent/data-operation-handler/data_operation_handler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/data-operation-catalog/data_operation_catalog.h"
#include "client-core/module-supervisor/route.h"

namespace vesk::data_operation_handler {

namespace asio = boost::asio;
using module_protocol::ModuleCommandOutcome;

namespace {

constexpr std::string_view kLogTarget = "host_agent::data_operation_handler";

// The escapes are the UTF-8 bytes of the two quotation marks; the value goes between them
// unescaped.
std::string guillemets(std::string_view value) { return "\xC2\xAB" + std::string(value) + "\xC2\xBB"; }

handlers::HandlerOutput completed(json::Value result) { return handlers::Completed{std::move(result)}; }

// Refused before routing: nothing reached a module.
handlers::HandlerOutput refuse(std::string code, std::string result_outcome, std::string detail) {
  // A refusal is still a Completed output: what went wrong is told by the code and the outcome
  // fields, and without module data the nested result holds its outcome alone.
  return completed(build_outcome({std::move(code), std::move(detail), "rejected", "after_fix",
                                  std::move(result_outcome), std::nullopt}));
}

// What the checks under the catalog lock copy out.
struct Resolved {
  // Owned strings, because run() goes on using them after the catalog read has ended and across
  // later suspensions.
  std::string operation_ref;
  std::string kind;
  std::string module_id;
};

// The catalog checks, in their order; the refusal when one fails.
std::variant<Resolved, handlers::HandlerOutput> resolve(const session::CatalogTable& catalogs,
                                                        const OperationPayload& payload) {
  const auto found = catalogs.find(payload.catalog_id);
  // An entry whose pointer is null is treated like a missing one, which keeps the dereference
  // below valid.
  if (found == catalogs.end() || !found->second) {
    return refuse("data.catalog_unknown", "unknown_operation",
                  "nessun catalogo " + guillemets(payload.catalog_id) + " su questo device");
  }
  const data_operation_catalog::DataOperationCatalogV2& catalog = *found->second;
  // Only an exact match passes, whether the device's version is older or newer, so the operation
  // is never looked up in a version the command did not name.
  if (catalog.version != payload.catalog_version) {
    return refuse("data.catalog_version_mismatch", "catalog_version_mismatch",
                  "il device ha la versione " + guillemets(catalog.version) + ", il comando nomina " +
                      guillemets(payload.catalog_version));
  }
  const data_operation_catalog::OperationCodec* operation =
      data_operation_catalog::find_operation(catalog, payload.operation);
  if (operation == nullptr) {
    return refuse("data.operation_unknown", "unknown_operation",
                  guillemets(payload.operation) + " non e' nel catalogo " + guillemets(payload.catalog_id));
  }
  return Resolved{operation->operation_ref, operation->kind, catalog.target.module_id};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // Stops at the maximum instead of wrapping: the maximum plus 5 stays the maximum, where plain
  // addition would give 4 and a huge timeout would become a deadline long past.
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The module's outcome in the fixed shape, logged as each kind asks.
json::Value map_outcome(std::string_view kind, ModuleCommandOutcome outcome, const log::PeerLog& log) {
  const std::string k(kind);
  const bool mutate = kind == module_supervisor::kLaneMutate;
  if (auto* ok = std::get_if<module_protocol::OutcomeOk>(&outcome)) {
    // The code ends in ".applied" for reads too; the nested outcome is what tells a write
    // ("applied") from the rest ("ok").
    return build_outcome({k + ".applied", std::nullopt, "confirmed", "none", mutate ? "applied" : "ok",
                          std::move(ok->result)});
  }
  if (auto* refused = std::get_if<module_protocol::OutcomeRefused>(&outcome)) {
    log.warn(kLogTarget, "operazione RIFIUTATA prima dell'esecuzione", {{"code", refused->code}});
    return build_outcome({k + ".refused", refused->code + ": " + refused->detail, "rejected", "after_fix", "denied",
                          std::nullopt});
  }
  if (auto* failed = std::get_if<module_protocol::OutcomeFailed>(&outcome)) {
    return build_outcome({k + ".rejected_by_target", failed->code + ": " + failed->detail, "rejected", "after_fix",
                          "rejected_by_target", std::nullopt});
  }
  // The last alternative left: std::get throws if the variant ever gains another one that is not
  // handled above.
  auto& unknown = std::get<module_protocol::OutcomeUnknown>(outcome);
  log.warn(kLogTarget, "esito IGNOTO: l'effetto puo' essere avvenuto \xE2\x80\x94 nessun reinvio automatico");
  // The effect may already have happened, so this is neither confirmed nor rejected, and the retry
  // field warns that sending it again could apply it twice.
  return build_outcome({k + ".effect_unknown", std::move(unknown.detail), "uncertain", "danger_duplicate", "unknown",
                        std::nullopt});
}

}  // namespace

json::Value build_outcome(OutcomeFields fields) {
  json::Object result{{"outcome", std::move(fields.result_outcome)}};
  // A result that is not an object is dropped, leaving only the outcome in the nested result.
  if (fields.result && fields.result->is_object()) {
    // The module sizes its result: each name once (its last value), found by
    // one sort, not by a search of what was copied so far for every member.
    for (const json::Member* member : fields.result->as_object().sorted()) {
      // The name is already taken by the first member. With "applied" given, a module's
      // {"outcome":"x","rows":2} becomes {"outcome":"applied","rows":2}.
      if (member->name == "outcome") continue;
      result.push_back(member->name, member->value);
    }
  }
  json::Object top;
  top.set("code", std::move(fields.code));
  // Without a detail the key is left out, not written as null.
  if (fields.detail) top.set("detail", std::move(*fields.detail));
  top.set("outcome", std::move(fields.outcome));
  top.set("result", std::move(result));
  top.set("retry", std::move(fields.retry));
  return top;
}

handlers::HandlerOutput deny_outcome(std::string code, std::string detail) {
  return refuse(std::move(code), "denied", std::move(detail));
}

// The stores and the log are held by value in the coroutine's frame; the clock and the command are
// references and must outlive the whole run.
asio::awaitable<handlers::HandlerOutput> run(DataOperationStores stores, const Clock& clock,
                                             const command::DeviceCommand& command, log::PeerLog log) {
  // The kind, the payload, and the key every write must carry.
  const std::string kind(command::wire_name(command.kind));
  const bool mutate = kind == module_supervisor::kLaneMutate;
  Result<OperationPayload> read = json::read_value<OperationPayload>(command.payload);
  if (!read.ok()) {
    co_return handlers::Invalid{"payload di " + kind + " non conforme: " + read.error().message()};
  }
  OperationPayload payload = std::move(*read);
  // A key of blanks counts as given: the module judges it.
  if (mutate && (!payload.idempotency_key || payload.idempotency_key->empty())) {
    co_return handlers::Invalid{"data.mutate senza idempotencyKey: rifiutato"};
  }

  // The catalog, under its read lock only for the look-up.
  const OperationPayload& wanted = payload;
  // The lambda refers to the payload in this frame, which stays alive while the read is awaited.
  auto look_up = [&wanted](const session::CatalogTable& table) { return resolve(table, wanted); };
  auto resolving = stores.catalogs->read(look_up);
  std::variant<Resolved, handlers::HandlerOutput> resolved = co_await std::move(resolving);
  if (auto* refusal = std::get_if<handlers::HandlerOutput>(&resolved)) co_return std::move(*refusal);
  Resolved target = std::get<Resolved>(std::move(resolved));

  // The catalog's lane must be the lane the command came on.
  const std::optional<std::string_view> lane = module_supervisor::claim_lane(target.kind);
  if (!lane) {
    co_return deny_outcome("data.lane_unknown",
                           "il catalogo dichiara kind " + guillemets(target.kind) + ", che non e' una corsia");
  }
  // The key check above went by the command's kind. This equality extends it to the catalog's: an
  // operation classed as a write can't arrive on another lane and so escape the key.
  if (*lane != kind) {
    co_return deny_outcome("data.lane_mismatch", "il catalogo classifica " + guillemets(payload.operation) + " come " +
                                                     guillemets(*lane) + ", il comando e' arrivato su " + guillemets(kind));
  }

  // The deadline and what the module gets.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // An absolute time in milliseconds since the epoch: now 1000 with a timeout of 500 gives 1500. A
  // clock before the epoch is raised to 0 first, since a negative count cast to unsigned would
  // become enormous.
  const std::uint64_t deadline = saturating_add(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)),
                                                payload.timeout_ms);
  json::Object module_payload;
  // The module finds this member in every payload, null when the command gave no key.
  module_payload.set("idempotencyKey",
                     payload.idempotency_key ? json::Value(*payload.idempotency_key) : json::Value(nullptr));
  module_payload.set("operationRef", target.operation_ref);
  // Only the params are moved out; the log line below still reads the payload's operation.
  module_payload.set("params", std::move(payload.params));

  log.info(kLogTarget, "instrado l'operazione al modulo firmato",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"corsia", kind},
            {"operation", payload.operation},
            {"module", target.module_id}});

  // The supervisor, if the runtime has started one.
  auto taking = stores.supervisor->snapshot();
  // The shared pointer keeps the supervisor alive until routing takes it over, even if the store
  // changes meanwhile.
  std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor = co_await std::move(taking);
  if (!supervisor) {
    co_return deny_outcome("data.module_supervisor_absent", "il supervisore dei moduli non e' attivo su questo device");
  }

  // Routed, awaited, reported.
  auto routing = module_supervisor::route_command(std::move(supervisor), command.id, kind, target.module_id,
                                                  target.operation_ref, std::move(module_payload), deadline, log);
  ModuleCommandOutcome outcome = co_await std::move(routing);
  co_return completed(map_outcome(kind, std::move(outcome), log));
}

DataOperationHandler::DataOperationHandler(DataOperationStores stores, const Clock& clock)
    : stores_(std::move(stores)), clock_(clock) {}

asio::awaitable<handlers::HandlerOutput> DataOperationHandler::handle(const command::DeviceCommand& command,
                                                                      handlers::Dispatch dispatch) {
  // Each command runs on its own copy of the stores, while the command itself is passed on by
  // reference and must last until this await ends.
  auto running = run(stores_, clock_, command, std::move(dispatch.log));
  co_return co_await std::move(running);
}

}  // namespace vesk::data_operation_handler
