#include "client-core/transport/kernel.h"

#include <gtest/gtest.h>

namespace vesk::transport {
namespace {

TEST(KernelCalls, AddressTheProjectAsOneSegmentAndCarryTheBearer) {
  EXPECT_EQ(kernel_project_url("http://127.0.0.1:3002", "p/1 x", "/project-drive/finalize"),
            "http://127.0.0.1:3002/api/p/p%2F1%20x/project-drive/finalize");
  const http::Request post = kernel_json_post("https://k/api/p/p1/x", "tok", R"({"a":1})");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://k/api/p/p1/x");
  EXPECT_EQ(std::get<std::string>(post.body), R"({"a":1})");
  ASSERT_EQ(post.headers.size(), 2u);
  EXPECT_EQ(post.headers[0].name, "Authorization");
  EXPECT_EQ(post.headers[0].value, "Bearer tok");
  EXPECT_EQ(post.headers[1].name, "Content-Type");
  EXPECT_EQ(post.headers[1].value, "application/json");
  EXPECT_FALSE(post.timeout.has_value());
}

}  // namespace
}  // namespace vesk::transport
