/*
 * Runs one file command as three awaited stages and stops at the first that refuses. The gate's
 * refusal is passed on as it stands, a root without authorisation gives the output the caller
 * prepared, and otherwise the answer is what the apply returns. The pass and the root path live in
 * the coroutine frame while the pool works on them.
 */
#include "host-agent/file-ops/run_file_command.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/runtime/blocking.h"
#include "base/runtime/blocking_pool.h"

namespace vesk::file_ops {

boost::asio::awaitable<handlers::HandlerOutput> run_file_command(const FileCommandSteps& steps,
                                                                 const FileCommandServices& services,
                                                                 const command::DeviceCommand& cmd) {
  // 1. The gate.
  auto gating = run_gate(steps.command, cmd, steps.read_payload, services.session);
  GateOutcome gate = co_await std::move(gating);
  if (handlers::HandlerOutput* refused = std::get_if<handlers::HandlerOutput>(&gate)) co_return std::move(*refused);
  const GatePass& pass = std::get<GatePass>(gate);

  // 2. The root.
  auto looking_up = authorized_roots(services.policy_state, pass.project_id, steps.root_id(), steps.grant);
  const std::optional<std::string> root = co_await std::move(looking_up);
  if (!root) co_return steps.root_refused;

  // 3. The apply.
  const std::filesystem::path root_path(*root);
  // The lambda's references stay good because this coroutine awaits the apply before its frame,
  // the owner of the pass and the root path, can end. The caller must keep steps alive as long.
  auto applying =
      apply_blocking(services.blocking, steps.command, [&steps, &pass, &root_path] { return steps.apply(pass, root_path); });
  co_return co_await std::move(applying);
}

boost::asio::awaitable<handlers::HandlerOutput> apply_blocking(runtime::BlockingPool& blocking, FileCommand command,
                                                               std::function<handlers::HandlerOutput()> apply) {
  auto running = runtime::run_blocking_caught(blocking, std::move(apply));
  runtime::Caught<handlers::HandlerOutput> applied = co_await std::move(running);
  // With the failure text "disk gone", a file.mkdir command ends as "file.mkdir.io: disk gone".
  if (!applied.ok()) co_return handlers::Failed{std::string(command_name(command)) + ".io: " + applied.failure};
  co_return std::move(*applied);
}

}  // namespace vesk::file_ops
