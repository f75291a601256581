#include "client-core/client-runtime/loop.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/log/log.h"
#include "base/rfc3339/rfc3339.h"
#include "base/runtime/blocking.h"
#include "base/runtime/memory.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "base/runtime/unless_stopped.h"
#include "base/time/processor_time.h"
#include "base/time/token_bucket.h"
#include "client-core/admission-floor/floor_file.h"
#include "client-core/client-runtime/background.h"
#include "client-core/client-runtime/connect.h"
#include "client-core/client-runtime/health_refresh.h"
#include "client-core/client-runtime/local_model_facts.h"
#include "client-core/client-runtime/log_targets.h"
#include "client-core/client-runtime/outcome.h"
#include "client-core/client-runtime/process_one.h"
#include "client-core/client-runtime/ran_commands.h"
#include "client-core/client-runtime/state_report.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/dev-light/lane/lane_factory.h"
#include "client-core/dev-light/lane/lanes.h"
#include "client-core/dev-light/lane/push_task.h"
#include "client-core/health/degraded_note.h"
#include "client-core/health/health_file.h"
#include "client-core/inspection-policy/policy_reload_task.h"
#include "client-core/module-supervisor/log_budget.h"
#include "client-core/module-supervisor/reconcile.h"
#include "client-core/module-supervisor/supervisor.h"
#include "client-core/outbox/delivery.h"
#include "client-core/outbox/event_outbox.h"
#include "client-core/policy-cache/policy_cache_async.h"
#include "client-core/secrets/secret_store.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/pull.h"

namespace vesk::client_runtime {
namespace {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;
using command::DeviceCommand;
using command::DeviceCommandKind;

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

bool refreshes_local_models(DeviceCommandKind kind) {
  return kind == DeviceCommandKind::LlmModelInstall || kind == DeviceCommandKind::LlmModelServe ||
         kind == DeviceCommandKind::LlmModelUnserve;
}

// What a pulled command held (its payload, its run, its report) is handed
// back to the system when the cycle that pulled it ends, on every path out
// of the cycle: a large print or refusal otherwise stayed resident until a
// later command's run.
struct HandBackWhenDone {
  HandBackWhenDone() = default;
  HandBackWhenDone(const HandBackWhenDone&) = delete;
  HandBackWhenDone& operator=(const HandBackWhenDone&) = delete;
  ~HandBackWhenDone() {
    if (call == nullptr || !*call) return;
    try {
      (*call)();
    } catch (...) {
      // Handing back is a saving, never a step the cycle relies on.
    }
  }
  const std::function<void()>* call = nullptr;
};

// One run of the gateway session. Lives in the frame of run(); its
// destruction (return or cancellation) stops the background tasks it
// started.
class Session {
 public:
  Session(std::shared_ptr<ClientRuntime> rt, LoopCalls calls)
      : rt_(std::move(rt)),
        calls_(std::move(calls)),
        state_(RunState::start(rt_->config, rt_->manifest)),
        stop_(std::make_shared<runtime::StopRequest>()),
        answer_values_(kAnswerValueBurst, kAnswerValuesPerInterval, kAnswerValueInterval,
                       rt_->clock().steady_now()),
        command_work_(kCommandWorkBurst.count(), kCommandWorkPerInterval.count(), kCommandWorkInterval,
                      rt_->clock().steady_now()),
        work_seen_(calls_.processor_time()) {
    if (!calls_.hand_back_memory) {
      calls_.hand_back_memory = [pool = &rt_->services.blocking] {
        boost::asio::post(*pool, [] { runtime::hand_back_memory(); });
      };
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { stop_->request(); }

  asio::awaitable<Result<void>> run() {
    auto starting = start_up();
    co_await std::move(starting);
    // A background task that dies by an exception ends the run with an error.
    auto serving = background_->run_until_failure(serve());
    Result<void> ended = co_await std::move(serving);
    // The forgets of the last reports, so that the next start does not post
    // them again: a few short lines, once.
    write_kept_changes(*rt_->unreported);
    auto stopping = stop_modules();
    co_await std::move(stopping);
    auto settling = settle_local_model_facts();
    co_await std::move(settling);
    co_return ended;
  }

 private:
  asio::awaitable<Result<void>> serve() {
    VESK_CO_TRY(write_health());

    auto connecting = initial_connect();
    VESK_CO_TRY(co_await std::move(connecting));

    for (;;) {
      if (stopping()) co_return stopped();
      auto cycling = cycle();
      VESK_CO_TRY(co_await std::move(cycling));
    }
  }

  const Clock& clock() const { return rt_->clock(); }
  std::string now() const { return now_rfc3339(clock()); }

  // Every wait of the session ends early when the agent is asked to stop.
  asio::awaitable<void> sleep(Duration d) {
    auto sleeping = cut_.run(runtime::until_passed(rt_->services.sleeper, d));
    co_await std::move(sleeping);
  }

  bool stopping() const { return rt_->stop_requested && rt_->stop_requested->requested(); }
  Error stopped() const {
    log::info(kRuntimeLogTarget, "stopping on request: no new command taken");
    return Error(CoreErrc::Unknown, std::string(kStopRequested));
  }

  // The next command, or none when the agent is asked to stop first: the
  // long poll is then cut, and a command the gateway handed out meanwhile
  // is not taken (it never ran here, and is offered again).
  // The cut's own awaitable, handed back as it is: a coroutine of its own
  // here would be one more frame for every pull.
  asio::awaitable<std::optional<Result<std::optional<DeviceCommand>>>> pull_cut() {
    return cut_.run(transport::pull_next_command(rt_->transport, rt_->config.device_id, rt_->config.station,
                                                 state_.capability_token));
  }

  // The health file is small, local and not flushed to disk, so it is
  // written here rather than on the blocking pool, whose trip would cost two
  // thread wake-ups for every cycle.
  // Every write shows the run journal's state as it is then.
  Result<void> write_health() {
    note_run_journal();
    return health::write_snapshot(rt_->config.health_folder, rt_->config.health_file.filename().string(),
                                  state_.health);
  }

  void note_run_journal() {
    const run_journal::RunJournal& journal = *rt_->journal;
    if (!journal.persistent()) return;
    health::RunJournalFault fault = health::RunJournalFault::None;
    std::string why;
    if (std::string damage = journal.damage(); !damage.empty()) {
      fault = health::RunJournalFault::Damaged;
      why = "run journal damaged: " + damage;
    } else if (std::string unwritable = journal.unwritable(); !unwritable.empty()) {
      fault = health::RunJournalFault::Unwritable;
      why = "run journal cannot be written: " + unwritable;
    }
    state_.health.record_run_journal(now(), fault, journal.file().string(), why);
  }

  // A journal that is damaged or cannot be written is tried again at every
  // cycle: repaired, moved aside or given room, it serves without a restart
  // (a damaged file that has not changed is not read again).
  asio::awaitable<void> retry_run_journal() {
    const std::shared_ptr<run_journal::RunJournal>& journal = rt_->journal;
    if (!journal->persistent() || (!journal->damaged() && journal->unwritable().empty())) co_return;
    auto reopening =
        runtime::run_blocking(rt_->services.blocking, [journal, at = clock().now()] { (void)journal->reopen(at); });
    co_await std::move(reopening);
  }

  asio::awaitable<bool> inspection_enabled() {
    auto reading =
        rt_->inspection_policy->read([](const inspection_policy::InspectionPolicy& p) { return p.enabled; });
    co_return co_await std::move(reading);
  }

  template <typename Task>
  void spawn_background(std::string name, Task task) {
    background_->spawn(std::move(name), std::move(task));
  }

  // Start-up, before the first connect: the inspection policy and its
  // reload, the cached device policy, the admission floor, the outbox.
  asio::awaitable<void> start_up() {
    // The background tasks run beside the session on its own executor, not
    // on the runtime's workers: they wait nearly all the time, and on the
    // multi-threaded scheduler every step of theirs woke another idle
    // worker (measured idle: 2.05 wake-ups a second there, 0.8 here).
    executor_ = co_await asio::this_coro::executor;
    background_.emplace(executor_);
    log::info(kRuntimeLogTarget, "drovane-client starting",
              {{"agent_kind", rt_->manifest.agent_kind},
               {"binary_version", rt_->manifest.binary_version},
               {"core_version", rt_->manifest.core_version},
               {"runtime_mode", rt_->tray_socket ? "with-tray" : "headless"}});

    auto loading = inspection_policy::load_inspection_policy_at_start(rt_->config.config_file, *rt_->inspection_policy);
    co_await std::move(loading);

    auto warming = policy_cache::warm_from_cache_async(rt_->services.blocking, rt_->policy_cache, clock());
    std::optional<records::DevicePolicy> cached = co_await std::move(warming);
    if (cached) {
      auto keeping = rt_->policy_state->update(
          [&cached](DevicePolicyState& state) { state.cached_policy = std::move(cached); });
      co_await std::move(keeping);
    }
    auto floor = runtime::run_blocking(rt_->services.blocking, [rt = rt_] {
      admission_floor::load_admission_floor(*rt->admission, rt->policy_cache.path);
    });
    co_await std::move(floor);
    // The commands that ran, and the outcomes an earlier run could not
    // report (a restart or an update ends the process whether or not its
    // report went through). Every command the kept outcomes name ran: the
    // journal takes any it does not know yet (a file of the earlier shape
    // holds bare ids, a run before the journal existed wrote none).
    auto loading_ran = runtime::run_blocking(rt_->services.blocking, [rt = rt_] {
      const auto now = rt->clock().now();
      // A damaged journal logs its own reason and answers "unknown".
      (void)rt->journal->open(now);
      if (!rt->unreported->persistent()) return;
      const std::vector<std::string> ran = rt->unreported->load();
      if (Result<void> adopted = rt->journal->adopt_keys(ran, now); !adopted.ok()) {
        log::error(kRuntimeLogTarget,
                   "commands of the kept outcomes not added to the run journal: " + adopted.error().message());
      }
    });
    co_await std::move(loading_ran);

    // The gateway's log share tells what it dropped when its window ends,
    // though no later line comes.
    if (auto share = std::dynamic_pointer_cast<module_supervisor::LogBudget>(rt_->gateway_log.share())) {
      spawn_background("gateway-log-share", [share, rt = rt_, stop = stop_]() -> asio::awaitable<void> {
        auto telling = share->tell_dropped(rt->services.sleeper, *stop);
        co_await std::move(telling);
      });
    }
    spawn_background("inspection-policy-reload", [rt = rt_, stop = stop_]() -> asio::awaitable<void> {
      auto reloading = inspection_policy::inspection_policy_reload_task(
          rt->config.config_file, rt->inspection_policy, rt->services.sleeper, *stop);
      co_await std::move(reloading);
    });

    if (rt_->local_models) start_local_model_facts();

    if (rt_->config.modules_dir) {
      std::optional<module_supervisor::OutboxWiring> wiring = start_outbox();
      auto supervising = start_supervisor(*rt_->config.modules_dir, std::move(wiring));
      co_await std::move(supervising);
    }
  }

  // The session's end ends its modules: their sessions hold the supervisor
  // and would keep it, and their processes, past the run. The supervisor's
  // passes end first, so none starts a module meanwhile. On a stop request
  // the modules get what the stop's time has left after the command in
  // flight, never more than their own stop wait.
  asio::awaitable<void> stop_modules() {
    if (!supervisor_) co_return;
    stop_->request();
    std::chrono::steady_clock::duration wait = module_supervisor::kAgentStopWait;
    if (rt_->stop_requested) wait = rt_->stop_requested->bound(wait);
    auto stopping = module_supervisor::stop_all_modules(*supervisor_, wait);
    co_await std::move(stopping);
  }

  // The local-model facts of the state reports, gathered beside the loop:
  // the first gathering starts now, so it runs while the session connects.
  void start_local_model_facts() {
    model_facts_ = std::make_shared<LatestLocalModelFacts>();
    model_facts_ended_ = std::make_shared<runtime::AsyncEvent>();
    spawn_background("local-model-facts", [facts = model_facts_, models = rt_->local_models, stop = stop_,
                                           ended = model_facts_ended_]() -> asio::awaitable<void> {
      struct MarkEnded {
        runtime::AsyncEvent& event;
        ~MarkEnded() { event.set(); }
      } mark{*ended};
      auto gathering = runtime::unless_stopped(stop.get(), facts->run(*models));
      co_await std::move(gathering);
    });
  }

  // A gathering may be inside work on the blocking pool (the host's facts),
  // which no stop can cut short, and that work ends by posting to this
  // session's executor: the session returns only once the gathering task
  // has ended, so the executor outlives it.
  asio::awaitable<void> settle_local_model_facts() {
    if (!model_facts_ended_) co_return;
    stop_->request();
    auto waiting = model_facts_ended_->wait();
    co_await std::move(waiting);
  }

  // The module supervisor over the runtime's shared states, in the
  // supervisor slot for the data operations, its reconcile loop running
  // until this session ends, the dev-light lanes plugged in as its hooks.
  // With `wiring` (the outbox transport was built) admitted module events
  // reach the outbox, missing modules are installed and dev-light lanes are
  // armed; without it, modules already on disk still start.
  asio::awaitable<void> start_supervisor(const std::filesystem::path& modules_root,
                                         std::optional<module_supervisor::OutboxWiring> wiring) {
    const bool wired = wiring.has_value();
    module_supervisor::SupervisorConfig config{.modules_root = modules_root};
    if (rt_->config.module_root_key) config.module_root_key = *rt_->config.module_root_key;
    std::shared_ptr<dev_light::lane::LaneFactory> lane_factory;
    if (wiring) {
      // The lanes share the outbox's transport.
      dev_light::lane::GatewayLinks links{rt_->config.gateway_url, wiring->installer.transport, rt_->session,
                                         rt_->push_status};
      lane_factory = dev_light::lane::overlay_pusher_factory(std::move(links), rt_->config.dev_light_protected);
    }
    auto lanes = std::make_shared<dev_light::lane::DevLightLanes>(dev_light::lane::DevLightLanesDeps{
        .lane_factory = std::move(lane_factory),
        .lane_registry = rt_->lane_registry,
        .sleeper = rt_->services.sleeper,
        .blocking = rt_->services.blocking,
        .tasks = executor_,
        .reconcile_push = dev_light::lane::reconcile_push_entry(
            dev_light::lane::PushEnv{rt_->services.blocking, rt_->services.sleeper, dev_light::lane::kMaxBaseBlobBytes,
                                     rt_->config.dev_light_path_limits}),
        .path_limits = rt_->config.dev_light_path_limits,
        .supervisor_wake = rt_->supervisor_wake,
        .push_status = rt_->push_status,
    });
    module_supervisor::SupervisorDeps deps{
        .config = std::move(config),
        .live_set = rt_->policy_state,
        .health = rt_->module_health,
        .wake = rt_->supervisor_wake,
        .outbox_wiring = std::move(wiring),
        .sleeper = rt_->services.sleeper,
        .blocking = rt_->services.blocking,
        .hooks = std::move(lanes),
        .gateway_log = rt_->gateway_log,
    };
    std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor =
        module_supervisor::new_supervisor(std::move(deps));
    supervisor_ = supervisor;
    rt_->supervisor_first_pass->fill(supervisor->reconciled_once);
    auto placing = rt_->supervisor->update(
        [supervisor](std::shared_ptr<module_supervisor::ModuleSupervisor>& slot) { slot = supervisor; });
    co_await std::move(placing);
    spawn_background("module-supervisor", [supervisor, stop = stop_]() -> asio::awaitable<void> {
      auto reconciling = runtime::unless_stopped(stop.get(), module_supervisor::supervisor_task(supervisor));
      co_await std::move(reconciling);
    });
    const std::string tick = "tick " + seconds_text(supervisor->interval) + "s";
    const std::string line = wired ? "module supervisor started (" + tick +
                                         ", outbox + signed installer + dev-light overlay push wired)"
                                   : "module supervisor started (" + tick + ", no outbox wiring)";
    log::info(kRuntimeLogTarget, line, {{"modules_root", modules_root.string()}});
  }

  // The outbox gets a transport of its own, which the supervisor's installer
  // and the dev-light lanes share. Its delivery starts here. Nothing when
  // that transport cannot be built: the supervisor then runs without the
  // outbox and the installer, and the lanes without their factory.
  std::optional<module_supervisor::OutboxWiring> start_outbox() {
    // Its answers (the events', the installer's and the lanes') are the
    // gateway's as much as the session's are: counted with them.
    transport::TransportOptions road;
    road.costs = rt_->transport.costs;
    auto built = transport::new_gateway_transport(rt_->config.gateway_url, rt_->manifest.binary_version, road);
    if (!built.ok()) {
      log::warn(kRuntimeLogTarget, "event outbox transport build failed (" + built.error().message() +
                             ") \u2014 admitted proposals will be dropped (inert), signed installer disabled");
      rt_->outbox->set(nullptr);
      return std::nullopt;
    }
    auto shared_transport = std::make_shared<const transport::GatewayTransport>(std::move(built).value());
    auto outbox = vesk::outbox::new_outbox(shared_transport, rt_->session);
    rt_->outbox->set(outbox);
    spawn_background("event-outbox-flusher", [outbox, rt = rt_, stop = stop_]() -> asio::awaitable<void> {
      auto flushing = vesk::outbox::flusher_task(outbox, rt->services.sleeper, *stop);
      co_await std::move(flushing);
    });
    return module_supervisor::OutboxWiring{outbox, module_supervisor::Installer{shared_transport, rt_->session}};
  }

  // Connects until it succeeds or fails for good: a rate limit is waited
  // out, a revocation waited on; anything else ends the session.
  asio::awaitable<Result<void>> initial_connect() {
    for (;;) {
      if (stopping()) co_return stopped();
      auto connecting = cut_.run(calls_.connect(*rt_, rt_->config.bootstrap_token));
      std::optional<Result<std::string>> connected_or_stopped = co_await std::move(connecting);
      if (!connected_or_stopped) co_return stopped();
      Result<std::string>& connected = *connected_or_stopped;
      if (connected.ok()) {
        state_.capability_token = std::move(connected).value();
        state_.fresh_session = true;
        break;
      }
      const Error& failure = connected.error();
      switch (loop_action(LoopStep::InitialConnect, failure)) {
        case LoopAction::WaitRetryAfter: {
          const auto wait =
              rate_limit_wait(LoopStep::InitialConnect, core_error::retry_after(failure), state_.interval);
          log::warn(kRuntimeLogTarget,
                    "initial connect rate-limited (429) \u2014 backing off " + seconds_text(wait) + "s");
          co_await sleep(wait);
          break;
        }
        case LoopAction::WaitRevoked: {
          log::warn(kRuntimeLogTarget, "initial connect: " + failure.message());
          state_.health.record_revoked(now());
          VESK_CO_TRY(write_health());
          co_await sleep(kRevokedWait);
          break;
        }
        default:
          co_return failure;
      }
    }

    state_.health.connected = true;
    auto refreshing = refresh_health_from_session(*rt_, state_.health);
    co_await std::move(refreshing);
    VESK_CO_TRY(write_health());

    if (rt_->config.grid_identity) {
      auto attesting =
          cut_.run(send_self_attestation(*rt_, state_.capability_token, calls_.make_secret_store));
      std::optional<Result<void>> attested = co_await std::move(attesting);
      if (!attested) co_return stopped();
      VESK_CO_TRY(std::move(*attested));
    }

    state_.reset_interval();
    state_.last_state_report.reset();
    state_.report_soon = rt_->local_models != nullptr;
    co_return ok();
  }

  asio::awaitable<Result<void>> cycle() {
    auto enabled = inspection_enabled();
    state_.health.begin_cycle(now(), co_await std::move(enabled));
    auto retrying = retry_run_journal();
    co_await std::move(retrying);

    // The note and the health file are small local files, read and written
    // here like the health file elsewhere (see write_health).
    snapshot_push_status(*rt_->push_status, state_.health);
    if (std::optional<health::AgentNote> note =
            health::read_degraded_note(rt_->config.health_folder, clock())) {
      state_.health.record_degraded_note(now(), note->degraded_reason, note->message);
    }
    VESK_CO_TRY(write_health());

    if (state_.state_report_due(clock().steady_now())) {
      auto reporting = report_state();
      co_await std::move(reporting);
    }

    auto pacing = pace_answers();
    co_await std::move(pacing);

    const TimeAnchor poll_started{
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count(),
        clock().steady_now()};
    // Declared before the pulled command, so dropped after it and after
    // everything its run, refusal or report held.
    HandBackWhenDone hand_back;
    auto pulling = pull_cut();
    std::optional<Result<std::optional<DeviceCommand>>> pulled_or_stopped = co_await std::move(pulling);
    if (!pulled_or_stopped) co_return ok();
    Result<std::optional<DeviceCommand>>& pulled = *pulled_or_stopped;

    if (pulled.ok()) {
      if (*pulled) {
        command_pulled_ = true;
        hand_back.call = &calls_.hand_back_memory;
        if (const std::optional<OfferAnswer> answer = answer_for_offer(*rt_, (**pulled).id)) {
          auto answering = answer_redelivery(**pulled, *answer);
          co_return co_await std::move(answering);
        }
      }
      pull_answered();
      if (!*pulled) {
        auto reporting = report_kept();
        co_await std::move(reporting);
        // No command to carry the forgets of the last reports: they are
        // written before the loop idles.
        auto saving = save_kept_changes(*rt_);
        co_await std::move(saving);
        const auto pause = state_.after_empty_pull(clock().steady_now() - poll_started.taken_at);
        if (pause) co_await sleep(*pause);
        co_return ok();
      }
      DeviceCommand command = std::move(**pulled);
      const std::uint64_t unreadable_before = answers_unreadable();
      auto anchoring = re_anchor(command);
      // Cut by a stop: the command has not run, and is offered again.
      if (!co_await std::move(anchoring)) co_return ok();
      auto dispatching = dispatch(command, poll_started);
      co_await std::move(dispatching);
      // Only now: a pulled command never waits behind the re-posts of
      // earlier outcomes, however slowly the gateway answers them. Its own
      // outcome, should its post have just failed, answers its redelivery.
      auto reporting = report_kept(&command.id);
      co_await std::move(reporting);
      // A command whose own gateway calls met an answer that could not be
      // read (a module set or a connect reply past its bounds) backs off as
      // a pull whose answer could not be read does: a gateway that rings the
      // same doorbell at every pull is asked at the back-off's pace.
      if (answers_unreadable() != unreadable_before) {
        const Duration pause = state_.back_off();
        rt_->gateway_log.warn(kRuntimeLogTarget,
                              "a gateway answer could not be read \u2014 backing off " +
                                  seconds_text(std::chrono::duration_cast<std::chrono::seconds>(pause)) + "s",
                              {{"command_id", command::logged_id(command.id)}});
        co_await sleep(pause);
        co_return ok();
      }
      state_.reset_interval();
      co_return ok();
    }

    const Error& failure = pulled.error();
    if (loop_action(LoopStep::Pull, failure) != LoopAction::Reconnect) {
      log::error(kRuntimeLogTarget, "pull error: " + failure.message());
    }
    auto failing = failed_cycle(failure);
    co_return co_await std::move(failing);
  }

  // Charges what the gateway's answers and the last cycle's command cost
  // since the last pull to their paces, and waits until both have earned
  // that back: one wait for a run of commands, never one per command.
  asio::awaitable<void> pace_answers() {
    const auto now = clock().steady_now();
    // The process's processor time is read once a cycle, and once more
    // after a wait: what it spends while the loop waits is nobody's
    // command.
    const std::chrono::nanoseconds spent_by_now = calls_.processor_time();
    charge_answer_values(now);
    charge_command_work(now, spent_by_now);
    work_seen_ = spent_by_now;
    const Duration wait = std::max(answer_values_.until(kAnswerValuesPerResume, now),
                                   command_work_.until(kCommandWorkPerResume.count(), now));
    if (wait <= Duration::zero()) co_return;
    co_await sleep(wait);
    work_seen_ = calls_.processor_time();
  }

  void charge_answer_values(std::chrono::steady_clock::time_point now) {
    const auto& counted = rt_->transport.costs;
    if (!counted) return;
    const std::uint64_t total = counted->values.load(std::memory_order_relaxed);
    const std::uint64_t spent = total - answer_values_seen_;
    answer_values_seen_ = total;
    answer_values_.refill(now);
    answer_values_.take(static_cast<std::int64_t>(std::min<std::uint64_t>(spent, kAnswerValueBurst * 4)), true);
  }

  // A cycle without a command (an empty or failed pull) is paced by the
  // poll interval and its back-off; what the process spent meanwhile (its
  // modules, its page) is not the gateway's.
  void charge_command_work(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds spent_by_now) {
    const std::chrono::nanoseconds spent = spent_by_now - work_seen_;
    if (!std::exchange(command_pulled_, false)) return;
    const auto charged = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(spent),
                                    std::chrono::microseconds::zero(), kCommandWorkCap);
    command_work_.refill(now);
    command_work_.take(charged.count(), true);
  }

  // How many of the runtime transport's success answers could not be read.
  std::uint64_t answers_unreadable() const {
    const auto& counted = rt_->transport.costs;
    return counted ? counted->unreadable.load(std::memory_order_relaxed) : 0;
  }

  // A pull the gateway answered (with a command or none).
  void pull_answered() {
    state_.fresh_session = false;
    state_.refused_since_answer = false;
    if (std::exchange(state_.fresh_session_refused, false)) state_.reset_interval();
    state_.health.record_pull_ok(now());
  }

  // The end of a cycle that failed: a pull error, or an expired session met
  // by the re-post that answered a redelivered command. An expired session
  // reconnects (at once the first time, then backing off while each new
  // token is refused on its first use); anything else is counted, written to
  // the health file and backed off.
  asio::awaitable<Result<void>> failed_cycle(const Error& failure) {
    const bool fresh = std::exchange(state_.fresh_session, false);
    if (loop_action(LoopStep::Pull, failure) == LoopAction::Reconnect) {
      const bool again = std::exchange(state_.refused_since_answer, true);
      if (fresh && again) {
        // The token of the reconnect just made is refused already:
        // connecting again at once would only repeat that, as fast as the
        // gateway answers.
        state_.fresh_session_refused = true;
        const Duration pause = state_.back_off();
        log::warn(kRuntimeLogTarget, "capability token refused right after connect — reconnecting in " +
                               seconds_text(std::chrono::duration_cast<std::chrono::seconds>(pause)) + "s");
        state_.health.record_reconnect_failure(now(), failure.message());
        VESK_CO_TRY(write_health());
        co_await sleep(pause);
      } else {
        log::info(kRuntimeLogTarget, "capability session expired, reconnecting");
      }
      auto reconnecting = reconnect();
      co_return co_await std::move(reconnecting);
    }
    state_.health.record_pull_failure(now(), failure.message());
    VESK_CO_TRY(write_health());
    co_await sleep(state_.back_off());
    co_return ok();
  }

  // Outcomes the gateway did not take are posted again once it answers: an
  // empty pull, a reconnect, after a pulled command ran. A round ends at the
  // first outcome the gateway is too slow or failing to take; the rest wait
  // for the next.
  asio::awaitable<void> report_kept(const std::string* except = nullptr) {
    if (rt_->unreported->empty()) co_return;
    auto reporting = cut_.run(report_all_again(*rt_, state_.health, state_.capability_token, except));
    std::optional<Result<void>> reported_or_stopped = co_await std::move(reporting);
    if (!reported_or_stopped) co_return;
    if (Result<void>& reported = *reported_or_stopped; !reported.ok()) {
      rt_->gateway_log.warn(kRuntimeLogTarget, "kept outcome still not reported: " + reported.error().message());
    }
  }

  // The gateway offers again a command that ran here (its outcome kept,
  // given up after a refusal or for lack of room, or lost), or any command
  // while the run journal is damaged: it gets that outcome, or the failure
  // that says why the command does not run, and the command does not run a
  // second time. The pull was answered, so the gateway counts as reachable;
  // while it does not take the answer, each such cycle names the report in
  // the health file and backs off: a gateway that offers the same command at
  // every pull and refuses every report meets the back-off, not a storm of
  // pull and report pairs. A refusal concerns this answer alone, so the kept
  // outcomes are posted too.
  asio::awaitable<Result<void>> answer_redelivery(const DeviceCommand& command, OfferAnswer answer) {
    const bool given_up = answer != OfferAnswer::Kept;
    log_offer(command, answer);
    auto refreshing = refresh_journal_entry(command.id);
    co_await std::move(refreshing);
    auto again = cut_.run(report_again(*rt_, command.id, state_.health, state_.capability_token));
    std::optional<Result<void>> reported_or_stopped = co_await std::move(again);
    // Answered at the next start.
    if (!reported_or_stopped) co_return ok();
    Result<void>& reported = *reported_or_stopped;
    if (!reported.ok() && loop_action(LoopStep::Pull, reported.error()) == LoopAction::Reconnect) {
      auto failing = failed_cycle(reported.error());
      co_return co_await std::move(failing);
    }
    pull_answered();
    if (reported.ok() && answer == OfferAnswer::JournalDamaged) {
      // A retryable failure: the gateway may offer the command again at
      // once, and no command can run; the pulls back off meanwhile, and the
      // health file names the reason.
      state_.health.record_dispatch_error(now(), command.id, kJournalDamaged);
      VESK_CO_TRY(write_health());
      co_await sleep(state_.back_off());
      co_return ok();
    }
    if (reported.ok()) {
      state_.reset_interval();
      auto rest = report_kept();
      co_await std::move(rest);
      co_return ok();
    }
    const Error& failure = reported.error();
    const bool refused = classify_repost_failure(failure) == RepostFailure::Refused;
    if (given_up) {
      rt_->gateway_log.warn(
          kRuntimeLogTarget,
          std::string(answer == OfferAnswer::GivenUp ? "given-up outcome" : "answer to a command offered again") +
              " still not reported: " + failure.message(),
          {{"command_id", command::logged_id(command.id)}});
    } else if (!refused) {
      rt_->gateway_log.warn(kRuntimeLogTarget, "kept outcome still not reported: " + failure.message(),
                            {{"command_id", command::logged_id(command.id)}});
    }
    if (refused) {
      auto rest = report_kept();
      co_await std::move(rest);
    }
    state_.health.record_report_failure(now(), command.id, failure.message());
    VESK_CO_TRY(write_health());
    co_await sleep(state_.back_off());
    co_return ok();
  }

  // An offer keeps the command's entry in the run journal alive.
  asio::awaitable<void> refresh_journal_entry(const std::string& command_id) {
    if (rt_->journal->seen(command_id) != run_journal::Seen::Ran) co_return;
    auto refresh = [journal = rt_->journal, id = command_id, at = clock().now()] { journal->refresh(id, at); };
    if (!rt_->journal->persistent()) {
      refresh();
      co_return;
    }
    auto refreshing = runtime::run_blocking(rt_->services.blocking, std::move(refresh));
    co_await std::move(refreshing);
  }

  void log_offer(const DeviceCommand& command, OfferAnswer answer) {
    switch (answer) {
      case OfferAnswer::Kept:
        rt_->gateway_log.info(kRuntimeLogTarget,
                              "command offered again \u2014 reporting its kept outcome instead of running it",
                              {{"command_id", command::logged_id(command.id)}});
        return;
      case OfferAnswer::GivenUp:
        rt_->gateway_log.info(
            kRuntimeLogTarget,
            "command offered again \u2014 its outcome was given up: not running it, reporting it again",
            {{"command_id", command::logged_id(command.id)}});
        return;
      case OfferAnswer::JournalDamaged:
        rt_->gateway_log.error(kRuntimeLogTarget,
                               "command not run: the run journal is damaged (" + rt_->journal->damage() +
                                   ") \u2014 move it aside or repair it",
                               {{"command_id", command::logged_id(command.id)}});
        return;
      case OfferAnswer::CutShort:
        rt_->gateway_log.warn(
            kRuntimeLogTarget,
            "command offered again \u2014 it was started here and cut short before it finished: not running it",
            {{"command_id", command::logged_id(command.id)}});
        return;
      case OfferAnswer::Lost: {
        const std::optional<std::string> recorded = rt_->journal->digest_of(command.id);
        if (recorded && !recorded->empty() && *recorded != command_digest(command)) {
          rt_->gateway_log.warn(kRuntimeLogTarget,
                                "command offered again with other content under an id that already ran \u2014 not run",
                                {{"command_id", command::logged_id(command.id)}});
        }
        rt_->gateway_log.warn(kRuntimeLogTarget,
                              "command offered again \u2014 it ran here and its outcome was lost: not running it",
                              {{"command_id", command::logged_id(command.id)}});
        return;
      }
    }
  }

  // Posts the report with the latest local-model facts: only the first
  // report waits for the first gathering; each report then asks for the
  // facts of the next one.
  asio::awaitable<void> report_state() {
    LocalModelFacts facts;
    if (model_facts_) {
      std::optional<LocalModelFacts> latest = model_facts_->latest();
      if (!latest) {
        auto waiting = model_facts_->first();
        latest = co_await std::move(waiting);
      }
      facts = std::move(*latest);
    }
    auto reporting = cut_.run(send_state_report(*rt_, state_.capability_token, std::move(facts)));
    auto reported_or_stopped = co_await std::move(reporting);
    if (!reported_or_stopped) co_return;
    auto& reported = *reported_or_stopped;
    // The facts of the next report are gathered from now on; a report left
    // due by an expired session goes again with these.
    const bool expired = !reported.ok() && reported.error().is(CoreErrc::AuthExpired);
    if (model_facts_ && !expired) model_facts_->want_fresh();
    const auto at = clock().steady_now();
    if (reported.ok()) {
      if (*reported == StateReportOutcome::Sent) state_.report_soon = false;
      state_.last_state_report = at;
      co_return;
    }
    // An expired session leaves the report due: the next pull meets the same
    // 401 and reconnects, and the report follows.
    if (reported.error().is(CoreErrc::AuthExpired)) co_return;
    log::warn(kRuntimeLogTarget, "device state report failed: " + reported.error().message());
    state_.last_state_report = at;
  }

  // After an expired capability session, at once.
  asio::awaitable<Result<void>> reconnect() {
    auto connecting = cut_.run(calls_.connect(*rt_, rt_->config.bootstrap_token));
    std::optional<Result<std::string>> connected_or_stopped = co_await std::move(connecting);
    // The next cycle ends the session.
    if (!connected_or_stopped) co_return ok();
    Result<std::string>& connected = *connected_or_stopped;
    if (connected.ok()) {
      state_.capability_token = std::move(connected).value();
      state_.fresh_session = true;
      auto refreshing = refresh_health_from_session(*rt_, state_.health);
      co_await std::move(refreshing);
      // After a token refused on its first pull the back-off goes on
      // growing until a pull is answered.
      if (!state_.fresh_session_refused) {
        state_.health.record_pull_ok(now());
        state_.reset_interval();
      }
      auto reporting = report_kept();
      co_await std::move(reporting);
      co_return ok();  // the next cycle writes the health file
    }
    const Error& failure = connected.error();
    switch (loop_action(LoopStep::Reconnect, failure)) {
      case LoopAction::WaitRevoked:
        log::warn(kRuntimeLogTarget, failure.message());
        state_.health.record_revoked(now());
        VESK_CO_TRY(write_health());
        co_await sleep(kRevokedWait);
        co_return ok();
      case LoopAction::WaitRetryAfter: {
        const auto wait = rate_limit_wait(LoopStep::Reconnect, core_error::retry_after(failure), state_.interval);
        log::warn(kRuntimeLogTarget, "reconnect rate-limited (429) \u2014 backing off " + seconds_text(wait) + "s");
        state_.health.record_rate_limited_reconnect();
        VESK_CO_TRY(write_health());
        co_await sleep(wait);
        co_return ok();
      }
      default:
        log::error(kRuntimeLogTarget, "reconnect failed: " + failure.message());
        state_.health.record_reconnect_failure(now(), failure.message());
        VESK_CO_TRY(write_health());
        co_await sleep(state_.back_off());
        co_return ok();
    }
  }

  // Trusted time is anchored only by a connect; a command that admission
  // will judge on it gets a fresh one first when the anchor is missing or
  // too old. The command is dispatched either way: admission decides.
  // False when a stop request cut the connect: the command is not run.
  asio::awaitable<bool> re_anchor(const DeviceCommand& command) {
    if (!needs_trusted_time(command.kind, rt_->config.pdp_v2_enforce)) co_return true;
    const auto now_boot = clock().boot_now();
    const bool stale = rt_->admission->shared(
        [now_boot](const decision_gate::AdmissionState& s) { return decision_gate::needs_fresh_connect(s, now_boot); });
    if (!stale) co_return true;
    auto connecting = cut_.run(calls_.connect(*rt_, rt_->config.bootstrap_token));
    std::optional<Result<std::string>> connected_or_stopped = co_await std::move(connecting);
    if (!connected_or_stopped) co_return false;
    Result<std::string>& connected = *connected_or_stopped;
    if (connected.ok()) {
      state_.capability_token = std::move(connected).value();
      state_.fresh_session = true;
      rt_->gateway_log.info(kRuntimeLogTarget, "trusted time stale \u2014 re-anchored before dispatch",
                            {{"command_id", command::logged_id(command.id)}});
    } else {
      rt_->gateway_log.warn(
          kRuntimeLogTarget,
          "re-anchor before dispatch failed: " + connected.error().message() + " \u2014 admission will fail closed",
          {{"command_id", command::logged_id(command.id)}});
    }    co_return true;
  }

  asio::awaitable<void> dispatch(const DeviceCommand& command, TimeAnchor poll_started) {
    const runtime::InFlightMark running(rt_->stop_requested.get(), runtime::StopRequest::InFlight::Command);
    auto processing = calls_.process_one(*rt_, command, state_.health, poll_started, state_.capability_token);
    auto processed = co_await std::move(processing);
    if (!processed.ok()) {
      rt_->gateway_log.error(kRuntimeLogTarget, "process_one error for " + command::logged_id(command.id) + ": " +
                                                    processed.error().message());
      state_.health.record_dispatch_error(now(), command.id, processed.error().message());
    }
    if (rt_->local_models && refreshes_local_models(command.kind)) {
      // The prompt report shows what the command changed.
      state_.report_soon = true;
      if (model_facts_) model_facts_->want_fresh();
    }
  }

  std::shared_ptr<ClientRuntime> rt_;
  // Every gateway call and wait of the session's loop ends on a stop
  // request through this one cut, which watches the stop once.
  // Every gateway call and wait of the session is cut by a stop request
  // through this one cut: a gateway that holds a connect, a pull, a report
  // or a re-post holds no stop.
  runtime::StopCut cut_{rt_->stop_requested.get()};
  LoopCalls calls_;
  RunState state_;
  // The session's end of its background tasks, which their loops and calls
  // are cut by.
  std::shared_ptr<runtime::StopRequest> stop_;
  // What the gateway's answers cost, earned back at their pace
  // (pace_answers); the transport's count as last charged.
  TokenBucket answer_values_;
  std::uint64_t answer_values_seen_ = 0;
  // What the commands cost in processor time, earned back at their pace
  // (kCommandWorkBurst); the process's processor time at the last pace, and
  // whether the cycle since brought a command.
  TokenBucket command_work_;
  std::chrono::nanoseconds work_seen_;
  bool command_pulled_ = false;
  asio::any_io_executor executor_;
  std::optional<BackgroundTasks> background_;
  // The module supervisor this session started; null: none.
  std::shared_ptr<module_supervisor::ModuleSupervisor> supervisor_;
  // With a local-model runtime: the facts its task gathers for the reports.
  std::shared_ptr<LatestLocalModelFacts> model_facts_;
  // Set when the gathering task has ended (see settle_local_model_facts).
  std::shared_ptr<runtime::AsyncEvent> model_facts_ended_;
};

}  // namespace

RunState RunState::start(const ClientSettings& config, const AgentManifest& manifest) {
  RunState s;
  std::optional<std::string> device_id;
  if (!config.device_id.empty()) device_id = config.device_id;
  s.health = health::HealthSnapshot::fresh(manifest.agent_kind, manifest.binary_version, std::move(device_id),
                                           config.station);
  s.base_interval = saturating_duration(config.poll_interval);
  s.idle_cap = std::max(s.base_interval, saturating_duration(config.max_idle_interval));
  s.interval = s.base_interval;
  return s;
}

bool RunState::state_report_due(std::chrono::steady_clock::time_point now) const {
  if (!last_state_report) return true;
  const auto since = now - *last_state_report;
  if (since < kPromptStateReport) return false;
  return report_soon || since >= kStateReportEvery;
}

std::optional<Duration> RunState::after_empty_pull(Duration took) {
  if (std::chrono::duration_cast<std::chrono::seconds>(took) >= kHeldPull) {
    reset_interval();
    return std::nullopt;
  }
  return back_off();
}

Duration RunState::back_off() {
  const Duration pause = interval;
  interval = interval > idle_cap / 2 ? idle_cap : interval * 2;
  return pause;
}

Duration saturating_duration(std::chrono::milliseconds ms) {
  using Ms = std::chrono::milliseconds;
  constexpr auto most = std::chrono::duration_cast<Ms>(Duration::max());
  if (ms.count() <= 0) return Duration::zero();
  if (ms >= most) return std::chrono::duration_cast<Duration>(most);
  return std::chrono::duration_cast<Duration>(ms);
}

bool needs_trusted_time(command::DeviceCommandKind kind, bool enforce_switch) {
  const bool print = kind == DeviceCommandKind::PrintEscpos || kind == DeviceCommandKind::PrintZpl;
  return !print && decision_gate::judges(kind, enforce_switch);
}

LoopCalls production_loop_calls(const Clock& clock) {
  LoopCalls calls;
  calls.connect = [](const ClientRuntime& rt, std::string bootstrap_token) {
    return client_runtime::connect(rt, std::move(bootstrap_token));
  };
  calls.process_one = [](ClientRuntime& rt, DeviceCommand command, health::HealthSnapshot& health,
                         TimeAnchor poll_started, std::string capability_token) {
    return client_runtime::process_one(rt, std::move(command), health, poll_started, std::move(capability_token));
  };
  calls.make_secret_store = [&clock]() -> std::unique_ptr<secrets::SecretStore> {
    return std::make_unique<secrets::DpapiSecretStore>(platform::data_protection::default_user_location(), clock);
  };
  calls.processor_time = process_processor_time;
  return calls;
}

asio::awaitable<Result<void>> run(std::shared_ptr<ClientRuntime> rt) {
  LoopCalls calls = production_loop_calls(rt->clock());
  auto running = run(std::move(rt), std::move(calls));
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> run(std::shared_ptr<ClientRuntime> rt, LoopCalls calls) {
  Session session(std::move(rt), std::move(calls));
  auto running = session.run();
  co_return co_await std::move(running);
}

}  // namespace vesk::client_runtime
