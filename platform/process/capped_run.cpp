#include "platform/process/capped_run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/runtime/byte_pace.h"
#include "base/runtime/sync.h"
#include "platform/process/async_child.h"

namespace vesk::platform::process {
namespace {

namespace asio = boost::asio;

// Reads `pipe` to its end, keeping at most `cap` bytes in `kept`; the rest
// is read and dropped. Until `ended` is requested the pipe is read at the budget's
// pace: past it the pipe is left full, and the full pipe holds the program
// up, not the agent.
asio::awaitable<Result<void>> drain(AsyncPipe& pipe, std::size_t cap, std::string& kept, bool& cut,
                                    runtime::Sleeper& sleeper, runtime::StopRequest& ended) {
  runtime::BytePace pace(
      sleeper, {kReadBurstBytes, kReadBytesPerInterval, kReadInterval, kReadBytesPerResume, kReadFloorBytes}, &ended);
  std::array<char, 65536> buf;
  for (;;) {
    auto pacing = pace.before_read();
    co_await std::move(pacing);
    auto reading = pipe.read_some(buf.data(), buf.size());
    Result<std::size_t> n = co_await std::move(reading);
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) co_return ok();
    pace.charge(*n);
    const std::size_t room = cap - kept.size();
    if (*n > room) cut = true;
    kept.append(buf.data(), std::min(*n, room));
  }
}

struct Collected {
  CappedOutput output;
  std::optional<Error> failure;
  // The child has ended and been reaped (its group killed with it).
  bool ended = false;
  // Requested with `ended`: what is left in the pipes is read at once.
  runtime::StopRequest exited;
};

asio::awaitable<void> drain_both(AsyncPipe& out, AsyncPipe& err, OutputCaps caps, runtime::Sleeper& sleeper,
                                 Collected& into) {
  using namespace asio::experimental::awaitable_operators;
  auto out_done = drain(out, caps.stdout_bytes, into.output.out, into.output.out_cut, sleeper, into.exited);
  auto err_done = drain(err, caps.stderr_bytes, into.output.err, into.output.err_cut, sleeper, into.exited);
  auto both = std::move(out_done) && std::move(err_done);
  auto [out_read, err_read] = co_await std::move(both);
  if (!out_read.ok()) {
    into.failure = std::move(out_read).error();
  } else if (!err_read.ok()) {
    into.failure = std::move(err_read).error();
  }
}

// The child's end, then the grace for what it left in the pipes.
asio::awaitable<void> end_and_grace(AsyncChild& child, runtime::Sleeper& sleeper, Collected& into) {
  auto ending = child.wait();
  into.output.status = co_await std::move(ending);
  into.ended = true;
  into.exited.request();
  auto grace = runtime::until_passed(sleeper, kPipeGrace);
  co_await std::move(grace);
}

// Both pipes to their end and the child's end, side by side. The child's
// end kills what is left of its group, which closes pipes a background
// grandchild still held; one that left the group (a session of its own)
// may hold them open for ever, so once the child has ended the pipes get
// kPipeGrace to close, and what they carried by then is the output.
asio::awaitable<void> collect(AsyncChild& child, AsyncPipe& out, AsyncPipe& err, OutputCaps caps,
                              runtime::Sleeper& sleeper, Collected& into) {
  auto pipes = drain_both(out, err, caps, sleeper, into);
  auto ended = end_and_grace(child, sleeper, into);
  auto first = co_await runtime::first_of(std::move(pipes), std::move(ended));
  if (first.index() == 0 && !into.ended) {
    // The pipes closed while the child still runs.
    auto ending = child.wait();
    into.output.status = co_await std::move(ending);
    into.ended = true;
  }
}

}  // namespace

asio::awaitable<Result<CappedRun>> run_capped(SpawnOptions options, OutputCaps caps, runtime::Sleeper& sleeper,
                                              std::chrono::milliseconds limit) {
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<AsyncChild> started = AsyncChild::spawn(executor, options);
  if (!started.ok()) co_return std::move(started).error();
  AsyncChild child = std::move(started).value();
  AsyncPipe out = child.take_stdout();
  AsyncPipe err = child.take_stderr();

  Collected collected;
  auto collecting = collect(child, out, err, caps, sleeper, collected);
  auto expiry = runtime::until_passed(sleeper, limit);
  auto first = co_await runtime::first_of(std::move(collecting), std::move(expiry));
  if (first.index() == 1 && !collected.ended) {
    // The reads were cancelled; the group goes now, not when the owner is
    // dropped, so nothing it started outlives the command.
    child.kill();
    auto reaping = child.wait();
    (void)co_await std::move(reaping);
    co_return CappedRun{};
  }
  if (collected.failure) co_return std::move(*collected.failure);
  collected.output.own_network = child.own_network();
  co_return CappedRun{std::move(collected.output)};
}

}  // namespace vesk::platform::process
