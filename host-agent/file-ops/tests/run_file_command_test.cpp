/*
 * Checks that apply_blocking hands back the output of the work given to it, and turns a thrown
 * exception into a retryable failure that carries the exception's text.
 */
#include "host-agent/file-ops/run_file_command.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/runtime/blocking_pool.h"
#include "client-core/handlers/tests/describe.h"
#include "tests/support/run_async.h"

namespace vesk::file_ops {
namespace {

using handlers::testing::describe;

TEST(ApplyBlocking, HandsBackTheOutputOrTheCommandsIoFailure) {
  runtime::BlockingPool pool(1);
  const auto done = [] { return handlers::HandlerOutput(handlers::Denied{"x"}); };
  const auto throws = []() -> handlers::HandlerOutput { throw std::runtime_error("disk gone"); };
  // A denial is an ordinary output, so it comes back unchanged and without the command's name.
  EXPECT_EQ(describe(vesk::testing::run_async(apply_blocking(pool, FileCommand::Mkdir, done))), "refused: x");
  EXPECT_EQ(describe(vesk::testing::run_async(apply_blocking(pool, FileCommand::Remove, throws))),
            "retryable: file.remove.io: disk gone");
  pool.join();
}

}  // namespace
}  // namespace vesk::file_ops
