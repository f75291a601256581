/*
 * Checks that public_deny_code turns an internal denial text into a short public code, dropping
 * details such as a command or a time limit, and answers handler-error for a text it does not
 * know.
 */
#include <gtest/gtest.h>

#include "client-core/inspection-policy/public_codes.h"

namespace vesk::inspection_policy {
namespace {

TEST(PublicDenyCode, KnownPrefixesGiveTheirCodeAndTheRestHandlerError) {
  struct Case {
    std::string_view text;
    std::string_view code;
  };
  // The match is made at the start of the text: "arg-path-not-allowed" keeps its own code although
  // it contains "path-not-allowed". A code need not repeat its text, as the ping row shows. The
  // "handler error: boom" row would give the same code through the fallback.
  const Case cases[] = {
      {"command-not-allowed: powershell", "command-not-allowed"},
      {"exec-timed-out: cap=5000ms", "exec-timed-out"},
      {"fs-io-error: access denied", "fs-io-error"},
      {"path-not-allowed", "path-not-allowed"},
      {"path-not-absolute", "path-not-absolute"},
      {"arg-path-not-allowed", "arg-path-not-allowed"},
      {"ping method not implemented in v1 (use http-head or tcp-connect)", "probe-ping-unimplemented"},
      {"policy denied capability agent.inspect.exec", "policy-denied"},
      {"no device policy available", "no-policy"},
      {"inspect kind agent.inspect.exec not declared", "inspect-not-in-manifest"},
      {"handler error: boom", "handler-error"},
      {"rate-exceeded", "rate-exceeded"},
      {"inspection-disabled", "inspection-disabled"},
      // Texts no row covers, and a row's text in another letter case.
      {"arg-git-external-program", "handler-error"},
      {"payload-too-large: 100001 > 100000", "handler-error"},
      {"fs-read-timed-out: 20s", "handler-error"},
      {"agent.inspect.exec payload invalid: missing field `command`", "handler-error"},
      {"Path-not-allowed", "handler-error"},
      {"", "handler-error"},
  };
  // The quotes keep the empty text visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(public_deny_code(c.text), c.code) << "text '" << c.text << "'";
}

}  // namespace
}  // namespace vesk::inspection_policy
