// A typed password crosses the agent in a reply line of the tray: whatever
// becomes of the reply, no block the agent frees may still hold it.

#include <date/date.h>
#include <gtest/gtest.h>

#include "client-core/tray/codec.h"
#include "client-core/tray/prompts.h"
#include "client-core/tray/tests/prompt_time.h"
#include "tests/fake-tray/fake_tray.h"
#include "tests/support/run_async.h"
#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"

namespace vesk::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeTray;
using Action = FakeTray::Action;

// The id the request built below gets, which the reply has to repeat: "pw-", the command id cmd-7,
// then kNow as milliseconds since the epoch, 1740996000123.
constexpr std::string_view kSentId = "pw-cmd-7-1740996000123";

// The token goes in as raw JSON with its own quotes, so a case can also pass 17 or a bad escape.
// rest follows it inside the payload and must start with a comma; when it is left empty, the
// payload has no decided_at.
std::string response(std::string_view request_id, std::string_view password_token, std::string_view rest = "") {
  return R"({"kind":"consent.password_response","payload":{"request_id":")" + std::string(request_id) +
         R"(","password_plain":)" + std::string(password_token) + std::string(rest) + "}}";
}
std::string answer(std::string_view password_token) {
  return response(kSentId, password_token, R"(,"decided_at":"2025-03-03T10:00:00+00:00")");
}

struct Password {
  const char* name;
  std::string typed;  // as the operator typed it
  std::string token;  // as the tray writes it
};

// The 28 characters of the first need a heap block in the common string libraries, while the 8 of
// the second fit inside the string object and reach the heap only as part of a larger block. The
// third differs between typing and wire: the accented letter is the bytes C3 A9 when typed, but
// six ASCII characters in the token.
const Password kPasswords[] = {
    {"long", "correct horse battery staple", R"("correct horse battery staple")"},
    {"short enough to sit inside a string object", "Pw-0042!", R"("Pw-0042!")"},
    {"with escapes", "t\xC3\xA9st \"quoted\" \\ pass", R"("t\u00e9st \"quoted\" \\ pass")"},
};

struct Exchange {
  const char* name;
  std::string line;  // {} stands for the password's token
  // Compared as a prefix, so a text may stop before the column number, which varies with the
  // length of the password.
  std::string error;  // empty: the password comes back
  std::size_t max_reply_bytes = 65536;
};

// Only the first {} is filled in. In the line with something after the message, the second {}
// stays and is the trailing text the decoder refuses. A line without {} would make replace throw.
std::string with_token(std::string line, std::string_view token) {
  line.replace(line.find("{}"), 2, token);
  return line;
}

TEST(PasswordReply, NoFreedBlockHoldsTheTypedPassword) {
  const Exchange exchanges[] = {
      {"answered", answer("{}") + "\n", ""},
      {"answered in the array form",
       R"(["consent.password_response",[")" + std::string(kSentId) + R"(",{},null,"2025-03-03T10:00:00+00:00"]])" +
           "\n",
       ""},
      {"another prompt's id", response("pw-other", "{}", R"(,"decided_at":"t")") + "\n",
       "tray IPC protocol error: request_id mismatch: sent pw-cmd-7-1740996000123 got pw-other"},
      {"another kind", R"({"kind":"password.set","payload":["dev-1","print_agent",{},false]})" "\n",
       "tray IPC protocol error: expected consent.password_response, got password.set"},
      {"a member missing", response(kSentId, "{}") + "\n",
       "tray IPC protocol error: malformed response from tray: missing field `decided_at` at line 1 column "},
      {"something after the message", answer("{}") + " {}\n",
       "tray IPC protocol error: malformed response from tray: trailing characters at line 1 column "},
      {"a line over the cap", answer("{}") + "\n", "tray IPC protocol error: reply line longer than 40 bytes", 40},
      {"not UTF-8", answer("{}") + "\xFF\n", "tray IPC I/O error: stream did not contain valid UTF-8"},
  };
  for (const Password& pw : kPasswords) {
    for (const Exchange& x : exchanges) {
      SCOPED_TRACE(std::string(pw.name) + ", " + x.name);
      testing::TempDir tmp;
      TrayLink link{(tmp / "tray").string(), {}};
      link.options.connect_timeout = 200ms;
      link.options.max_reply_bytes = x.max_reply_bytes;
      // The tray serves on its own thread, which the watch leaves aside.
      FakeTray tray(tmp / "tray", FakeTray::fixed(Action::reply(with_token(x.line, pw.token))));
      const ConsentPasswordRequestWire request =
          make_password_request({"cmd-7", "dev-1", "print_agent", "op-1", kNow, false, 90});

      testing::FreedMemoryWatch watch;
      watch.look_for_bytes(pw.typed);
      // The token without its quotes, as it stands in the raw line. With escapes these bytes
      // differ from the typed ones, so both the undecoded line and the decoded value are looked
      // for.
      watch.look_for_bytes(pw.token.substr(1, pw.token.size() - 2));
      watch.start();
      // Declared outside the inner block because it outlasts the reply. It takes an error text or
      // a fixed phrase, not the password that came back.
      std::string outcome;
      {
        // The reply is destroyed at the end of this block, before watch.stop(), so the memory it
        // gives back falls within the watched stretch too.
        auto reply = testing::run_async(ask_password(link, request, 2s));
        if (reply.ok()) {
          outcome = reply->password_plain.view() == pw.typed ? "" : "wrong password";
        } else {
          outcome = reply.error().message();
        }
      }
      watch.stop();
      // With no error expected this compares two empty strings and passes whatever came back; the
      // next check is the one that catches an unexpected error or a wrong password.
      EXPECT_EQ(outcome.substr(0, x.error.size()), x.error);
      EXPECT_EQ(outcome.empty(), x.error.empty()) << outcome;
      EXPECT_EQ(watch.hits(), 0u) << ::testing::PrintToString(watch.hit_sizes());
    }
  }
}

TEST(PasswordReply, DecodingPutsThePasswordWhereTheReaderWouldHave) {
  // Every form the reader accepts gives the same message as before, the
  // password included; what it refuses, it refuses with its own text.
  const std::string id(kSentId);
  struct Case {
    std::string line;
    std::string password;  // empty with an error
    std::string error;
  };
  // The consent.decision line carries a password_plain and still decodes. Its result is neither of
  // the two password messages, so it ends in the last branch below, where the expected password
  // must be empty.
  const Case cases[] = {
      {answer(R"("a\"b")"), "a\"b", ""},
      {R"({"payload":{"decided_at":"t","password_plain":"p1","request_id":"x"},"kind":"consent.password_response"})",
       "p1", ""},
      {R"(["consent.password_response",["x","p2",true,"t"]])", "p2", ""},
      {R"({"payload":["x","p3",null,"t"],"kind":"consent.password_response"})", "p3", ""},
      {R"({"kind":"password.set","payload":{"device_id":"d","capability":"c","password_plain":"p4"}})", "p4", ""},
      {R"({"kind":"password.set","payload":["d","c","p5"]})", "p5", ""},
      {R"({"kind":"consent.decision","payload":{"request_id":"x","decision":"allow","decided_at":"t",)"
       R"("decided_by":"o","password_plain":"ignored"}})",
       "", ""},
      {answer(R"("bad \q escape")"), "", "invalid escape at line 1 column "},
      {answer("17"), "", "invalid type: integer `17`, expected a string at line 1 column "},
      {R"({"kind":"consent.password_response","kind":"x","payload":["x","p",null,"t"]})", "",
       "duplicate field `kind` at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decode_message(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message().substr(0, c.error.size()), c.error);
      // A refused line has no message to look into, so the case ends before the dereference below.
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (auto* r = std::get_if<ConsentPasswordResponseWire>(&*m)) {
      EXPECT_EQ(r->password_plain.view(), c.password);
    } else if (auto* s = std::get_if<PasswordSetWire>(&*m)) {
      EXPECT_EQ(s->password_plain.view(), c.password);
    } else {
      EXPECT_EQ(c.password, "");
    }
  }
}

}  // namespace
}  // namespace vesk::tray
