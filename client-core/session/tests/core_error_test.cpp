/*
 * Pins down the texts, the rule table and the waits that the session loop depends on. The first
 * test builds each kind of error and then checks that a rate limit's delay survives added context
 * and is never taken from text. The next two check the shape of kErrorRules and then the actions
 * loop_action draws from it. The last one runs rate_limit_wait through its defaults, floors and
 * cap. The cases are plain tables, so a new one is usually just another row.
 */
#include "client-core/session/core_error.h"

#include <gtest/gtest.h>

namespace vesk::session {
namespace {

using namespace std::chrono_literals;

TEST(CoreErrorText, EveryVariantDisplaysItsFixedText) {
  // This cause sits beneath the "writing spool" context, and the expected handler text leaves out
  // "disk full" because handler() copies only the top-level message.
  const Error handler_cause(CoreErrc::Io, "disk full");
  struct Case {
    Error error;
    CoreErrc code;
    const char* text;
  } cases[] = {
      {core_error::network("connection refused"), CoreErrc::Network, "network error: connection refused"},
      {core_error::io("No such file or directory"), CoreErrc::Io, "io error: No such file or directory"},
      {core_error::json("missing field `id`"), CoreErrc::Json, "json error: missing field `id`"},
      {core_error::auth_expired(), CoreErrc::AuthExpired, "gateway auth expired (401)"},
      {core_error::device_revoked("token_revoked"), CoreErrc::DeviceRevoked,
       "device revoked \u2014 re-pair required: token_revoked"},
      {core_error::rate_limited(30), CoreErrc::RateLimited, "rate limited by gateway (429), retry_after=Some(30)s"},
      {core_error::rate_limited(std::nullopt), CoreErrc::RateLimited,
       "rate limited by gateway (429), retry_after=Nones"},
      {core_error::manifest_rejected("kind x"), CoreErrc::ManifestRejected, "manifest rejected: kind x"},
      {core_error::module_artifact_not_found("m@1"), CoreErrc::ModuleArtifactNotFound,
       "module artifact not found (404): m@1"},
      {core_error::inspect_kind_not_declared("agent.inspect.exec"), CoreErrc::InspectKindNotDeclared,
       "inspect kind agent.inspect.exec not in binary's inspect_capabilities[]"},
      {core_error::feature_disabled("llm", "llm.model.infer"), CoreErrc::FeatureDisabled,
       "feature llm disabled for kind llm.model.infer"},
      {core_error::payload_validation("print.zpl", "missing field `zpl`"), CoreErrc::PayloadValidation,
       "payload validation failed for kind=print.zpl: missing field `zpl`"},
      {core_error::handler(handler_cause.context("writing spool")), CoreErrc::Handler,
       "handler error: writing spool"},
      {core_error::unknown("ack 409 Conflict: x"), CoreErrc::Unknown, "unknown error: ack 409 Conflict: x"},
  };
  for (const auto& c : cases) {
    // The kind, the text and the domain are checked separately, since callers branch on the kind
    // and log the text. The streamed text names the failing row.
    EXPECT_TRUE(c.error.is(c.code)) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.domain(), "core");
  }
  EXPECT_EQ(core_error::retry_after(core_error::rate_limited(30)), 30u);
  // The context becomes the outer error here, so the delay has to be found through the cause
  // chain.
  EXPECT_EQ(core_error::retry_after(core_error::rate_limited(30).context("reconnect")), 30u);
  EXPECT_EQ(core_error::retry_after(core_error::rate_limited(std::nullopt)), std::nullopt);
  // The text looks like a delay, but the kind is Unknown, so retry_after returns before it looks
  // for a detail.
  EXPECT_EQ(core_error::retry_after(core_error::unknown("retry_after=Some(5)s")), std::nullopt);
  // The delay is the one the error was made with, whatever a text says.
  const std::string lookalike = "rate limited by gateway (429), retry_after=Some(99)s";
  EXPECT_EQ(core_error::retry_after(core_error::rate_limited(30).context(lookalike)), 30u);
  EXPECT_EQ(core_error::retry_after(core_error::rate_limited(std::nullopt).context(lookalike)), std::nullopt);
  // This error has the right kind but was not made by rate_limited, so it carries no detail, and
  // the 99 in its text must not be picked up.
  EXPECT_EQ(core_error::retry_after(Error(CoreErrc::RateLimited, lookalike)), std::nullopt);
}

TEST(ErrorRules, OneRowPerKindInOrder) {
  // The count comes from the last enumerator, so a kind added before Unknown without a row fails
  // here. The assertion stops the test before the loop compares rows that have shifted.
  ASSERT_EQ(kErrorRules.size(), static_cast<std::size_t>(CoreErrc::Unknown) + 1);
  for (std::size_t i = 0; i < kErrorRules.size(); ++i) {
    // Row i must describe the enumerator with value i. Together with the size check this also
    // proves that Unknown is the last row, which loop_action uses as its fallback.
    EXPECT_EQ(static_cast<std::size_t>(kErrorRules[i].kind), i);
  }
}

// The rows are a selection and not the full product of kinds and steps; they cover each action at
// least once. AuthExpired appears at all three steps because its action differs at each: End,
// Reconnect, then BackOff.
TEST(ErrorRules, WhatTheLoopDoesAboutEachError) {
  struct Case {
    Error error;
    LoopStep step;
    LoopAction action;
  } cases[] = {
      // The initial connect survives only a rate limit and a revocation.
      {core_error::rate_limited(30), LoopStep::InitialConnect, LoopAction::WaitRetryAfter},
      {core_error::device_revoked("gone"), LoopStep::InitialConnect, LoopAction::WaitRevoked},
      {core_error::network("refused"), LoopStep::InitialConnect, LoopAction::End},
      {core_error::auth_expired(), LoopStep::InitialConnect, LoopAction::End},  // an expired bootstrap token
      {core_error::manifest_rejected("x"), LoopStep::InitialConnect, LoopAction::End},
      // A pull reconnects on an expired session and backs off on the rest.
      {core_error::auth_expired(), LoopStep::Pull, LoopAction::Reconnect},
      {core_error::network("refused"), LoopStep::Pull, LoopAction::BackOff},
      {core_error::json("unknown DeviceCommandKind: print.unknown"), LoopStep::Pull, LoopAction::BackOff},
      {core_error::unknown("pull 503 Service Unavailable: busy"), LoopStep::Pull, LoopAction::BackOff},
      // A reconnect waits out a limit or a revocation and backs off on the rest.
      {core_error::rate_limited(std::nullopt), LoopStep::Reconnect, LoopAction::WaitRetryAfter},
      {core_error::device_revoked(""), LoopStep::Reconnect, LoopAction::WaitRevoked},
      {core_error::network("refused"), LoopStep::Reconnect, LoopAction::BackOff},
      {core_error::auth_expired(), LoopStep::Reconnect, LoopAction::BackOff},
      // Context added on the way up keeps the kind.
      {core_error::rate_limited(5).context("connect"), LoopStep::InitialConnect, LoopAction::WaitRetryAfter},
      // An error of another domain counts as unknown.
      {Error::plain("odd"), LoopStep::InitialConnect, LoopAction::End},
      {Error::plain("odd"), LoopStep::Reconnect, LoopAction::BackOff},
  };
  for (const auto& c : cases) {
    // The step is printed as its number: 0 for InitialConnect, 1 for Pull and 2 for Reconnect.
    EXPECT_EQ(loop_action(c.step, c.error), c.action) << c.error.message() << " at step " << static_cast<int>(c.step);
  }
}

TEST(ErrorRules, RateLimitWaits) {
  struct Case {
    LoopStep step;
    std::optional<std::uint64_t> retry_after;
    // It matters only for a reconnect without a retry-after. The initial-connect rows all pass 2s,
    // and the one that names no delay still expects 30s, which shows that the interval is ignored
    // there.
    std::chrono::steady_clock::duration interval;
    std::chrono::seconds wait;
  } cases[] = {
      {LoopStep::InitialConnect, 1000, 2s, 300s},  // capped
      {LoopStep::InitialConnect, std::nullopt, 2s, 30s},
      {LoopStep::InitialConnect, 0, 2s, 3s},  // "Retry-After: 0" is no licence to spin
      {LoopStep::InitialConnect, 1, 2s, 3s},
      {LoopStep::Reconnect, 12, 2s, 12s},
      {LoopStep::Reconnect, 0, 2s, 5s},
      {LoopStep::Reconnect, std::nullopt, 2s, 5s},  // at least 5
      {LoopStep::Reconnect, std::nullopt, 16500ms, 16s},  // whole seconds of the interval
      {LoopStep::Reconnect, std::nullopt, 3600s, 300s},
      {LoopStep::Reconnect, UINT64_MAX, 2s, 300s},
  };
  for (const auto& c : cases) {
    // An absent delay is printed as 0, so a failing row with no delay looks the same as one with
    // an explicit 0; the expected wait tells them apart.
    EXPECT_EQ(rate_limit_wait(c.step, c.retry_after, c.interval), c.wait)
        << static_cast<int>(c.step) << " " << c.retry_after.value_or(0);
  }
  // The revoked wait is a fixed constant that does not pass through rate_limit_wait, so it is
  // checked on its own.
  EXPECT_EQ(kRevokedWait, 300s);
}

}  // namespace
}  // namespace vesk::session
