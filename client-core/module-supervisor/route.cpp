#include "client-core/module-supervisor/route.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/sleep.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/module-supervisor/in_flight.h"
#include "client-core/module-supervisor/line_protocol.h"
#include "client-core/module-supervisor/spawn.h"
#include "client-core/module-supervisor/supervisor.h"

namespace vesk::module_supervisor {

namespace asio = boost::asio;
using module_protocol::OutcomeFailed;
using module_protocol::OutcomeRefused;
using module_protocol::OutcomeUnknown;

namespace {

using Duration = std::chrono::steady_clock::duration;

constexpr std::string_view kChannelClosed = "il canale verso il modulo era chiuso: il comando non e' partito";

// « and », around quoted values.
std::string guillemets(std::string_view value) { return "\xC2\xAB" + std::string(value) + "\xC2\xBB"; }

ModuleCommandOutcome refuse(std::string_view code, std::string detail) {
  OutcomeRefused refused;
  refused.code = std::string(code);
  refused.detail = std::move(detail);
  return refused;
}

// The one instance a command may go to.
struct Candidate {
  ModuleKey key;
  InputQueueSender input;
  std::shared_ptr<InFlightTable> in_flight;
};

std::int64_t now_ms_not_negative(const ModuleSupervisor& supervisor) {
  return std::max<std::int64_t>(now_unix_ms(supervisor), 0);
}

// Takes the entry of a command that never left back out of the table.
asio::awaitable<void> take_back(InFlightTable& table, const std::string& key) {
  auto guard = co_await table.lock.lock();
  table.entries.erase(key);
  guard.unlock();
}

}  // namespace

std::optional<std::string_view> claim_lane(std::string_view claim_kind) {
  if (claim_kind == "query") return kLaneQuery;
  if (claim_kind == "mutate") return kLaneMutate;
  return std::nullopt;
}

std::string format_claim_error(const ClaimError& error) {
  struct Text {
    std::string operator()(const claim_error::NotClaimed&) const {
      return "l'operazione non e' rivendicata dal manifest firmato: un catalogo puo' SELEZIONARE un'operazione "
             "implementata da codice firmato, non inventarne una";
    }
    std::string operator()(const claim_error::KindMismatch& e) const {
      return "la firma classifica l'operazione come " + guillemets(e.lane) +
             ": una scrittura presentata come lettura scavalcherebbe `external_data_write`";
    }
    std::string operator()(const claim_error::UnknownKind& e) const {
      return "rivendicazione con kind ignoto " + guillemets(e.kind) + " \xE2\x80\x94 si rifiuta, non si indovina";
    }
    std::string operator()(const claim_error::LaneNotServed&) const {
      return "il modulo non serve questa corsia (assente da commandKinds firmati \xE2\x88\xA9 assegnati)";
    }
  };
  return std::visit(Text{}, error);
}

namespace {

// The running instances of a module and what each says about an operation.
struct CandidateSearch {
  std::vector<Candidate> candidates;  // the instances that may serve it
  std::size_t matching = 0;           // instances of the module
  std::optional<ClaimError> last_error;
};

// Why one instance cannot serve `operation_ref` on lane `kind`; nothing when
// it can.
std::optional<ClaimError> claim_problem(const RunningModule& module, std::string_view kind,
                                        std::string_view operation_ref) {
  const auto& claims = module.operation_claims;
  const auto claim = std::find_if(claims.begin(), claims.end(),
                                  [&](const module_manifest::OperationClaim& c) { return c.ref == operation_ref; });
  if (claim == claims.end()) return claim_error::NotClaimed{};
  const std::optional<std::string_view> lane = claim_lane(claim->kind);
  if (!lane) return claim_error::UnknownKind{claim->kind};
  if (*lane != kind) return claim_error::KindMismatch{std::string(*lane)};
  const auto& served = module.served_command_kinds;
  if (std::find(served.begin(), served.end(), kind) == served.end()) return claim_error::LaneNotServed{};
  return std::nullopt;
}

asio::awaitable<CandidateSearch> find_candidates(ModuleSupervisor& sup, const std::string& kind,
                                                 const std::string& module_id, const std::string& operation_ref) {
  CandidateSearch out;
  auto locking = sup.running.lock.lock();
  auto guard = co_await std::move(locking);
  for (const auto& [key, module] : sup.running.modules) {
    if (key.module_id != module_id) continue;
    ++out.matching;
    if (auto problem = claim_problem(*module, kind, operation_ref)) {
      out.last_error = std::move(*problem);
      continue;
    }
    Candidate candidate;
    candidate.key = key;
    candidate.input = module->input;
    candidate.in_flight = module->in_flight;
    out.candidates.push_back(std::move(candidate));
  }
  guard.unlock();
  co_return out;
}

// The refusal unless exactly one instance may serve the operation.
std::optional<ModuleCommandOutcome> refuse_unless_one(const CandidateSearch& search, const std::string& module_id,
                                                      const std::string& operation_ref) {
  if (search.candidates.empty()) {
    if (search.matching == 0 || !search.last_error) {
      return refuse("OPERATION_NOT_ROUTABLE", "il modulo " + guillemets(module_id) +
                                                  " nominato dal catalogo non e' in esecuzione: nessun altro "
                                                  "modulo lo sostituisce");
    }
    return refuse("OPERATION_NOT_ROUTABLE", "il modulo " + guillemets(module_id) +
                                                " non puo' servirla: " + format_claim_error(*search.last_error));
  }
  if (search.candidates.size() > 1) {
    std::string list;
    for (const Candidate& c : search.candidates) {
      if (!list.empty()) list += ", ";
      list += c.key.text();
    }
    return refuse("AMBIGUOUS_CLAIM", guillemets(operation_ref) + " e' rivendicata da piu' moduli in esecuzione (" +
                                         list + ") \xE2\x80\x94 si rifiuta invece di sceglierne uno");
  }
  return std::nullopt;
}

// The wait the deadline leaves, at most ROUTE_WAIT_CAP; nothing when it has
// passed.
std::optional<std::chrono::milliseconds> wait_before(const ModuleSupervisor& sup, std::uint64_t deadline_unix_ms) {
  const auto now = static_cast<std::uint64_t>(now_ms_not_negative(sup));
  if (deadline_unix_ms <= now) return std::nullopt;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(deadline_unix_ms - now, ROUTE_WAIT_CAP.count())));
}

// Enters the command in the instance's table under `key` (its in_flight_key),
// where the session answers it; the refusal when the session has ended, too
// many commands wait, or the same id is still awaited.
asio::awaitable<std::optional<ModuleCommandOutcome>> enter_in_flight(ModuleSupervisor& sup, InFlightTable& table,
                                                                     const std::string& command_id,
                                                                     const std::string& key,
                                                                     runtime::OneshotSender<ModuleCommandOutcome> tx) {
  auto guard = co_await table.lock.lock();
  // The session has ended: nothing would read the command or answer it.
  if (table.closed) {
    guard.unlock();
    co_return refuse("MODULE_UNREACHABLE", std::string(kChannelClosed));
  }
  prune_in_flight_locked(table.entries, now_ms_not_negative(sup));
  const std::size_t waiting = count_waiting_locked(table.entries);
  if (waiting >= MAX_IN_FLIGHT_PER_MODULE) {
    guard.unlock();
    co_return refuse("TOO_MANY_IN_FLIGHT", "gia' " + std::to_string(waiting) +
                                               " comandi in volo verso questo modulo: non se ne comincia un altro");
  }
  // Pruning turned every Waiting entry without a listener into Abandoned:
  // a Waiting entry left belongs to a command still awaited.
  const auto existing = table.entries.find(key);
  if (existing != table.entries.end() && std::holds_alternative<InFlightWaiting>(existing->second)) {
    guard.unlock();
    co_return refuse("DUPLICATE_COMMAND_ID", guillemets(command_id) + " e' gia' in volo verso questo modulo");
  }
  table.entries.insert_or_assign(key, InFlightWaiting{std::move(tx)});
  guard.unlock();
  co_return std::nullopt;
}

// The send, bounded by `wait`: a module that stops reading its input fills
// the queue, and must not hold the caller (and the one-at-a-time command
// loop behind it). The refusal, with the table entry under `key` taken back,
// when the command did not leave.
asio::awaitable<std::optional<ModuleCommandOutcome>> send_command(ModuleSupervisor& sup, Candidate& target,
                                                                  HostToModule message, std::chrono::milliseconds wait,
                                                                  const std::string& key) {
  auto sending = target.input.send(std::move(message));
  auto send_expiry = runtime::until_passed(sup.sleeper, wait);
  auto sent = co_await runtime::first_of(std::move(sending), std::move(send_expiry));
  if (sent.index() == 0 && std::get<0>(sent)) co_return std::nullopt;
  auto taking = take_back(*target.in_flight, key);
  co_await std::move(taking);
  if (sent.index() != 0) {
    co_return refuse("MODULE_UNREACHABLE", "la coda d'ingresso del modulo e' rimasta piena per " +
                                               std::to_string(wait.count()) +
                                               " ms (il modulo non legge l'input): il comando non e' partito");
  }
  co_return refuse("MODULE_UNREACHABLE", std::string(kChannelClosed));
}

// No answer in time: the table entry is marked abandoned so that a late
// answer is recognised as late, and the outcome says what that means for
// the lane.
asio::awaitable<ModuleCommandOutcome> give_up(ModuleSupervisor& sup, InFlightTable& table,
                                              const std::string& key, const std::string& kind,
                                              std::chrono::milliseconds wait) {
  {
    auto guard = co_await table.lock.lock();
    const std::int64_t gave_up = now_unix_ms(sup);
    auto entry = table.entries.find(key);
    if (entry == table.entries.end()) {
      table.entries.emplace(key, InFlightAbandoned{gave_up});
    } else if (auto* waiting = std::get_if<InFlightWaiting>(&entry->second);
               waiting == nullptr || waiting->outcome.is_closed()) {
      // This call's own entry (or an abandoned one): a late answer is then
      // recognised as late. A Waiting entry with a listener belongs to a
      // newer command with the same id and stays.
      entry->second = InFlightAbandoned{gave_up};
    }
    guard.unlock();
  }
  const std::string waited = std::to_string(wait.count());
  if (kind.ends_with(".mutate")) {
    co_return OutcomeUnknown{"nessuna risposta entro " + waited +
                             " ms su una corsia che SCRIVE: l'effetto puo' essere avvenuto"};
  }
  OutcomeFailed failed;
  failed.code = "TIMEOUT";
  failed.detail = "nessuna risposta entro " + waited + " ms";
  co_return failed;
}

}  // namespace

asio::awaitable<ModuleCommandOutcome> route_command(std::shared_ptr<ModuleSupervisor> supervisor,
                                                    std::string command_id, std::string kind, std::string module_id,
                                                    std::string operation_ref, json::Value payload,
                                                    std::uint64_t deadline_unix_ms, log::PeerLog log) {
  ModuleSupervisor& sup = *supervisor;

  // The instances of the module and what each says about the operation.
  auto finding = find_candidates(sup, kind, module_id, operation_ref);
  CandidateSearch search = co_await std::move(finding);

  // Exactly one, or nothing is sent.
  if (auto refusal = refuse_unless_one(search, module_id, operation_ref)) co_return std::move(*refusal);
  Candidate target = std::move(search.candidates.front());

  // The deadline bounds every wait below.
  const std::optional<std::chrono::milliseconds> wait = wait_before(sup, deadline_unix_ms);
  if (!wait) co_return refuse("DEADLINE_PASSED", "la scadenza del comando e' gia' trascorsa: non si comincia");

  // The table entry the session answers through.
  auto [outcome_tx, outcome_rx] = runtime::make_oneshot<ModuleCommandOutcome>();
  const std::string key = in_flight_key(command_id);
  auto entering = enter_in_flight(sup, *target.in_flight, command_id, key, std::move(outcome_tx));
  if (auto refusal = co_await std::move(entering)) co_return std::move(*refusal);

  // The send. The send and the answer share one expiry: together they
  // never take longer than the wait.
  module_protocol::HostCommand command;
  command.id = command_id;
  command.kind = kind;
  command.operation_ref = operation_ref;
  command.payload = std::move(payload);
  command.deadline_unix_ms = deadline_unix_ms;
  const auto expires = sup.clock().steady_now() + *wait;
  auto sending = send_command(sup, target, HostToModule(std::move(command)), *wait, key);
  if (auto refusal = co_await std::move(sending)) co_return std::move(*refusal);

  // The answer, on the monotonic clock from the send on.
  auto receiving = outcome_rx.receive();
  auto expiry = runtime::until_passed(sup.sleeper,
                                     std::max(expires - sup.clock().steady_now(), Duration::zero()));
  auto answer = co_await runtime::first_of(std::move(receiving), std::move(expiry));
  if (answer.index() == 0) {
    std::optional<ModuleCommandOutcome>& outcome = std::get<0>(answer);
    if (!outcome) co_return OutcomeUnknown{"il canale d'esito si e' chiuso senza risposta"};
    log.debug(kLogTarget, "esito del comando ricevuto",
              {{"module", module_id}, {"command_id", vesk::command::logged_id(command_id)}});
    co_return std::move(*outcome);
  }

  // No answer in time.
  outcome_rx.close();
  auto giving_up = give_up(sup, *target.in_flight, key, kind, *wait);
  co_return co_await std::move(giving_up);
}

}  // namespace vesk::module_supervisor
