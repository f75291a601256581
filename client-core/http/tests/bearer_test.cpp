#include "client-core/http/bearer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client-core/http/status.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;

TEST(BearerRequest, CarriesTheTokenFirstAndTheJsonTypeOnlyWithABody) {
  const Request get = bearer_request({.url = "http://g/x", .token = "t0k", .answer = kBodyUnread});
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "http://g/x");
  ASSERT_EQ(get.headers.size(), 1u);
  EXPECT_EQ(get.headers[0].name, "Authorization");
  EXPECT_EQ(get.headers[0].value, "Bearer t0k");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get.body));

  const Request put = bearer_request({.method = "PUT", .url = "http://g/b", .token = "t", .answer = kBodyUnread});
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.size(), 1u);

  const Request post = bearer_request({.method = "POST", .url = "http://g/y", .token = "t", .json_body = "{}", .answer = kBodyUnread});
  ASSERT_EQ(post.headers.size(), 2u);
  EXPECT_EQ(post.headers[1].name, "Content-Type");
  EXPECT_EQ(post.headers[1].value, "application/json");
  EXPECT_EQ(std::get<std::string>(post.body), "{}");
}

TEST(BearerRequest, SetsOnlyTheLimitsItIsGiven) {
  const Request plain = bearer_request({.url = "http://g/x", .token = "t", .answer = kBodyUnread});
  EXPECT_FALSE(plain.stall_timeout.has_value());
  EXPECT_FALSE(plain.timeout.has_value());
  EXPECT_FALSE(plain.max_body_bytes.has_value());
  EXPECT_EQ(plain.max_error_body_bytes, kMaxErrorBodyBytes);

  const Request limited = bearer_request({.url = "http://g/x",
                                          .token = "t",
                                          .stall_limit = 30s,
                                          .timeout = 1500ms,
                                          .answer = {10, 4},
                                          .max_error_body_bytes = 800});
  EXPECT_EQ(limited.stall_timeout, 30s);
  EXPECT_EQ(limited.timeout, 1500ms);
  EXPECT_EQ(limited.max_body_bytes, 10u);
  EXPECT_EQ(limited.max_error_body_bytes, 800u);
}

TEST(BearerRequest, ReadsTheBodiesTheCallerWants) {
  struct Case {
    BodyWanted wanted;
    int status;
    bool read;
  };
  const std::vector<Case> cases = {
      {BodyWanted::Any, 200, true},          {BodyWanted::Any, 404, true},
      {BodyWanted::SuccessOnly, 200, true},  {BodyWanted::SuccessOnly, 299, true},
      {BodyWanted::SuccessOnly, 199, false}, {BodyWanted::SuccessOnly, 300, false},
      {BodyWanted::SuccessOnly, 404, false}, {BodyWanted::None, 200, false},
      {BodyWanted::None, 500, false},
  };
  for (const Case& c : cases) {
    const Request request = bearer_request({.url = "http://g/x", .token = "t", .answer = kBodyUnread, .body = c.wanted});
    ResponseHead head;
    head.status = c.status;
    const bool read = !request.want_body || request.want_body(head);
    EXPECT_EQ(read, c.read) << static_cast<int>(c.wanted) << " " << c.status;
  }
}

TEST(IsSuccess, OnlyTwoHundreds) {
  for (const auto& [status, success] : std::vector<std::pair<int, bool>>{
           {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {401, false}, {500, false}}) {
    EXPECT_EQ(is_success(status), success) << status;
  }
}

}  // namespace
}  // namespace vesk::http
