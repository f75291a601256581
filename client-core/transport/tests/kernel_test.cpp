/*
 * Checks that a project id stays one path segment: "p/1 x" is sent as "p%2F1%20x".
 */
#include "client-core/transport/kernel.h"

#include <gtest/gtest.h>

namespace vesk::transport {
namespace {

TEST(KernelCalls, AddressTheProjectAsOneSegment) {
  EXPECT_EQ(kernel_project_url("http://127.0.0.1:3002", "p/1 x", "/project-drive/finalize"),
            "http://127.0.0.1:3002/api/p/p%2F1%20x/project-drive/finalize");
}

}  // namespace
}  // namespace vesk::transport
