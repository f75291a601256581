/*
 * Drives the shared manifest holder with coroutines on a single-threaded io_context, so each
 * interleaving is chosen by the test. The fetch counts its calls and waits on an event, which
 * keeps the first one in flight until the test sets it. Each lane stores its manifest in a slot of
 * `got`, and emptying a slot is how a lane lets go.
 */
#include "client-core/dev-light/base/shared_manifests.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sync.h"
#include "client-core/dev-light/base/base_client.h"

namespace vesk::dev_light::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

void pump(asio::io_context& io) {
  // A context that has run out of work stays stopped, and poll would then return without running
  // newly spawned lanes.
  io.restart();
  io.poll();
}

// Lanes asking for one base at once share one fetch and one copy, kept
// while a lane holds it and fetched anew once none does; a failed fetch is
// not kept, and another base is fetched apart.
TEST(SharedBaseManifests, LanesOfOneBaseShareOneFetchAndOneCopyWhileAnyHoldsIt) {
  asio::io_context io;
  SharedBaseManifests shared;
  int fetches = 0;
  runtime::AsyncEvent answer;
  bool fail_next = false;
  const SharedBaseManifests::Fetch fetch = [&]() -> awaitable<Result<BaseManifest>> {
    ++fetches;
    co_await answer.wait();
    // The exchange clears the flag as it reads it, so just one fetch fails and the retry succeeds.
    if (std::exchange(fail_next, false)) co_return Error(BaseFetchErrc::Send, "refused");
    BaseManifest manifest;
    manifest.manifest_hash = "h" + std::to_string(fetches);
    manifest.files.add("a", std::string(64, 'a'), 1);
    co_return manifest;
  };
  std::vector<std::shared_ptr<const BaseManifest>> got(3);
  std::vector<std::string> errors;
  const auto ask = [&](std::string hash, std::size_t slot) {
    asio::co_spawn(
        io,
        [&, hash, slot]() -> awaitable<void> {
          auto getting = shared.get(hash, fetch);
          Result<std::shared_ptr<const BaseManifest>> r = co_await std::move(getting);
          if (r.ok()) {
            got[slot] = *r;
          } else {
            errors.push_back(r.error().message());
          }
        },
        asio::detached);
  };
  ask("one", 0);
  ask("one", 1);
  // Runs both lanes up to their wait before the answer is set, so the second asks while the first
  // one's fetch is still pending.
  pump(io);
  answer.set();
  pump(io);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0], got[1]) << "one copy for both lanes";
  EXPECT_EQ(fetches, 1);

  ask("two", 2);
  pump(io);
  EXPECT_EQ(fetches, 2);
  EXPECT_NE(got[2], got[0]);

  got[0].reset();
  ask("one", 0);
  pump(io);
  EXPECT_EQ(fetches, 2) << "still held by the second lane";
  EXPECT_EQ(got[0], got[1]);

  got = {nullptr, nullptr, nullptr};
  EXPECT_EQ(shared.held_count_for_test(), 0u) << "dropped with the last lane";
  fail_next = true;
  ask("one", 0);
  pump(io);
  EXPECT_EQ(errors, (std::vector<std::string>{"refused"}));
  ask("one", 0);
  pump(io);
  // The four are the first "one", "two", the refused fetch and this retry.
  EXPECT_EQ(fetches, 4) << "a failure is not kept";
  ASSERT_TRUE(got[0]);
}

}  // namespace
}  // namespace vesk::dev_light::base
