/*
 * Checks a prompt from the facts of a command to the outcome the agent acts on. The facts and a
 * fixed clock reading become a request, the request goes over the link to a fake tray, and the
 * answer comes back as a value or a typed error, which the verdict then maps to allowed or not.
 * The tests that talk to a tray share a fixture whose link points into a temporary directory; the
 * fake tray has to be listening at that same path before the question is asked.
 */
#include "client-core/tray/prompts.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "client-core/tray/codec.h"
#include "client-core/tray/tests/prompt_time.h"
#include "client-core/tray/wire_text.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::tray {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeTray;
using Action = FakeTray::Action;

// The shortest of 3, 6 or 9 digits that loses nothing is used, with zeros kept in front: one
// microsecond gives .000001. The last case adds 14:59:59 to 10:00, so the date has to roll over to
// 4 March.
TEST(TimeText, EndsInUtcOffsetWithThreeSixOrNineFractionDigits) {
  const WallTime base = WallTime(date::sys_days(date::year(2025) / 3 / 3)) + 10h;
  EXPECT_EQ(time_text(base), "2025-03-03T10:00:00+00:00");
  EXPECT_EQ(time_text(base + 100ms), "2025-03-03T10:00:00.100+00:00");
  EXPECT_EQ(time_text(base + 123456us), "2025-03-03T10:00:00.123456+00:00");
  EXPECT_EQ(time_text(base + 1us), "2025-03-03T10:00:00.000001+00:00");
  EXPECT_EQ(time_text(base + 123456789ns), "2025-03-03T10:00:00.123456789+00:00");
  EXPECT_EQ(time_text(base + 14h + 59min + 59s), "2025-03-04T00:59:59+00:00");
}

// The text goes from the operator's id to the correlation id to a fixed name. The role is the
// first one listed, so "cashier" wins over "admin", and it is "unknown" without roles or without
// an operator.
TEST(PromptOperator, FallsBackToCorrelationIdThenToTheRuntime) {
  command::DeviceCommand c;
  c.correlation_id = "corr-9";
  c.operator_ref = command::OperatorRef{"op-1", {"cashier", "admin"}};
  auto with_roles = prompt_operator(c);
  EXPECT_EQ(with_roles.text, "op-1");
  EXPECT_EQ(with_roles.role, "cashier");
  c.operator_ref = command::OperatorRef{"op-2", {}};
  EXPECT_EQ(prompt_operator(c).role, "unknown");
  c.operator_ref.reset();
  EXPECT_EQ(prompt_operator(c).text, "corr-9");
  EXPECT_EQ(prompt_operator(c).role, "unknown");
  c.correlation_id.reset();
  EXPECT_EQ(prompt_operator(c).text, "drovane-runtime");
}

// The id and both times derive from the one kNow: its milliseconds end the id, and the expiry is
// 30 seconds later for consent (10:00:30.123) but 60 seconds later for a password (10:01:00.123).
TEST(Requests, AreBuiltFromOneReadingOfTheClock) {
  auto consent = make_consent_request(
      {"cmd-7", "dev-1", "print_agent", {"op-1", "cashier"}, "print.escpos", "LivePromptRequired", kNow});
  EXPECT_EQ(consent, (ConsentRequestWire{"wr-cmd-7-1740996000123", "dev-1", "print_agent", {"op-1", "op-1", "cashier"},
                                         "2025-03-03T10:00:00.123+00:00", "kind=print.escpos reason=LivePromptRequired",
                                         "2025-03-03T10:00:30.123+00:00"}));
  auto password = make_password_request({"cmd-7", "dev-1", "print_agent", "op-1", kNow, false, 90});
  EXPECT_EQ(encode_message(password),
            R"({"kind":"consent.password_request","payload":{"request_id":"pw-cmd-7-1740996000123","device_id":"dev-1",)"
            R"("capability":"print_agent","operator_display_name":"op-1","expires_at":"2025-03-03T10:01:00.123+00:00",)"
            R"("rotation_due":false,"rotation_interval_days":90}})");
}

// Constructing the fixture starts no tray. Each test puts its own FakeTray at tmp / "tray", the
// path the link holds, and a test that starts none gets a failed connect.
struct Prompts : ::testing::Test {
  testing::TempDir tmp;
  TrayLink link;
  Prompts() {
    link.path = (tmp / "tray").string();
    link.options.connect_timeout = 200ms;
  }
  // Built anew on each call, yet equal every time because kNow is fixed. That lets a test encode
  // it again and compare the text with the line the tray received.
  ConsentRequestWire consent_request() const {
    return make_consent_request(
        {"cmd-7", "dev-1", "print_agent", {"op-1", "cashier"}, "print.escpos", "LivePromptRequired", kNow});
  }
  ConsentPasswordRequestWire password_request() const {
    return make_password_request({"cmd-7", "dev-1", "print_agent", "op-1", kNow, true, 30});
  }
  // A tray that answers has seconds to do it, so that a loaded machine
  // never turns an answer into a time-out; a silent one is waited for
  // 150 ms.
  Result<bool> ask_consent_now(std::chrono::milliseconds reply_timeout = 5s) {
    return testing::run_async(ask_consent(link, consent_request(), reply_timeout));
  }
  Result<ConsentPasswordResponseWire> ask_password_now(std::chrono::milliseconds reply_timeout = 5s) {
    return testing::run_async(ask_password(link, password_request(), reply_timeout));
  }
};

// A refusal is a successful exchange with the value false, not an error. The comparison is exact,
// so a change of case, a longer word or an empty decision all refuse.
TEST_F(Prompts, OnlyTheExactDecisionAllowGrants) {
  struct Case {
    std::string decision;
    bool granted;
  };
  for (const auto& c : {Case{"allow", true}, Case{"deny", false}, Case{"Allow", false}, Case{"allowed", false},
                        Case{"", false}}) {
    // Destroyed at the end of each round, so the next case can serve at the same path and its
    // request list starts empty.
    FakeTray tray(tmp / "tray", FakeTray::answer_decision(c.decision));
    auto r = ask_consent_now();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.granted) << c.decision;
    ASSERT_EQ(tray.requests().size(), 1u);
    EXPECT_EQ(tray.requests()[0], encode_message(consent_request()));
  }
}

TEST_F(Prompts, ConsentAnswersOfAnotherPromptOrKindFail) {
  struct Case {
    FakeTray::Responder responder;
    IpcErrc code;
    std::string message;
  };
  const Case cases[] = {
      {FakeTray::answer_decision_for_other_request("allow"), IpcErrc::Protocol,
       "tray IPC protocol error: request_id mismatch: sent wr-cmd-7-1740996000123 got wr-cmd-7-1740996000123-other"},
      {FakeTray::fixed(Action::reply(R"({"kind":"kill_switch","payload":{"device_id":"dev-1"}})"
                                     "\n")),
       IpcErrc::Protocol, "tray IPC protocol error: expected consent.decision, got kill_switch"},
      {FakeTray::answer_password("pw"), IpcErrc::Protocol,
       "tray IPC protocol error: expected consent.decision, got consent.password_response"},
      {FakeTray::fixed(Action::close_without_writing()), IpcErrc::Protocol,
       "tray IPC protocol error: tray closed socket without writing a decision"},
      {FakeTray::fixed(Action::stay_silent()), IpcErrc::Timeout, "tray IPC timeout after 150ms"},
  };
  for (const auto& c : cases) {
    FakeTray tray(tmp / "tray", c.responder);
    // Only the silent tray is given the short wait, and the 150 ms must match the number in its
    // expected message.
    auto r = ask_consent_now(c.code == IpcErrc::Timeout ? 150ms : 5s);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.error().is(c.code)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Either a cancelled flag of true or an empty password counts as cancelled, so an empty password
// with the flag false still does. In the third case "s3cret" comes back although the prompt was
// cancelled: the password alone does not tell, password_cancelled does.
TEST_F(Prompts, PasswordAnswersAndCancellation) {
  struct Case {
    std::string password;
    std::optional<bool> cancelled;
    bool counts_as_cancelled;
  };
  for (const auto& c : {Case{"s3cret", std::nullopt, false}, Case{"s3cret", false, false}, Case{"s3cret", true, true},
                        Case{"", false, true}, Case{"", std::nullopt, true}}) {
    FakeTray tray(tmp / "tray", FakeTray::answer_password(c.password, c.cancelled));
    auto r = ask_password_now();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->password_plain.view(), c.password);
    EXPECT_EQ(password_cancelled(*r), c.counts_as_cancelled);
    EXPECT_EQ(tray.requests(), std::vector<std::string>{encode_message(password_request())});
  }
}

// The kinds are swapped against the consent test: here a decision is the wrong answer. The text
// for a closed socket also names what was awaited, a password response instead of a decision.
TEST_F(Prompts, PasswordAnswersOfAnotherPromptOrKindFail) {
  struct Case {
    FakeTray::Responder responder;
    std::string message;
  };
  const Case cases[] = {
      {FakeTray::fixed(FakeTray::password_reply("pw-other", "s3cret")),
       "tray IPC protocol error: request_id mismatch: sent pw-cmd-7-1740996000123 got pw-other"},
      {FakeTray::answer_decision("allow"),
       "tray IPC protocol error: expected consent.password_response, got consent.decision"},
      {FakeTray::fixed(Action::close_without_writing()),
       "tray IPC protocol error: tray closed socket without writing a password response"},
  };
  for (const auto& c : cases) {
    FakeTray tray(tmp / "tray", c.responder);
    auto r = ask_password_now();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Only an exchange that yields true is allowed. A denial and a time-out share the outcome
// ExpiredConsent and differ in the reason alone, while protocol and I/O errors both become
// KillSwitchActive. The reason puts its own prefix before the full error message, so "x" ends up
// as "tray unavailable: tray IPC unavailable: x".
TEST(LivePromptVerdict, MapsTheExchangeToTheLoopsOutcome) {
  using consent::ConsentOutcome;
  struct Case {
    Result<bool> exchange;
    bool allowed;
    ConsentOutcome outcome;
    std::string reason;
  };
  const Case cases[] = {
      {true, true, ConsentOutcome::CachedConsentValid, ""},
      {false, false, ConsentOutcome::ExpiredConsent, "consent not granted (deny) — fail-closed"},
      {unavailable_error("x"), false, ConsentOutcome::TrayUnavailable, "tray unavailable: tray IPC unavailable: x"},
      {timeout_error(35s), false, ConsentOutcome::ExpiredConsent, "tray timeout — fail-closed"},
      {protocol_error("request_id mismatch: sent a got b"), false, ConsentOutcome::KillSwitchActive,
       "tray IPC error: tray IPC protocol error: request_id mismatch: sent a got b"},
      {io_error("broken"), false, ConsentOutcome::KillSwitchActive, "tray IPC error: tray IPC I/O error: broken"},
  };
  for (const auto& c : cases) {
    auto v = live_prompt_verdict(c.exchange);
    EXPECT_EQ(v.allowed, c.allowed) << c.reason;
    EXPECT_EQ(v.outcome, c.outcome) << c.reason;
    EXPECT_EQ(v.reason, c.reason);
  }
}

// No FakeTray is started, so the connect itself fails. error_detail gives the text without the
// "tray IPC unavailable: " that message() puts in front, and only its beginning is compared.
TEST_F(Prompts, NoTrayIsUnavailable) {
  auto r = ask_consent_now();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(IpcErrc::Unavailable));
  EXPECT_TRUE(error_detail(r.error()).starts_with("connect failed on ")) << r.error().message();
}

}  // namespace
}  // namespace vesk::tray
