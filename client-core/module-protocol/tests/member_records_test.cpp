/*
 * Covers how the fields of four module messages are read: event proposals, command results, health
 * reports and log lines; manifests are not read here. Small helpers wrap a fragment of JSON in an
 * otherwise complete line, which then goes through the full line reader rather than a single field
 * reader. Good lines are unpacked with read_as and compared by value, and bad ones are compared by
 * error text with the position removed, so a row does not depend on column numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "client-core/module-protocol/module_to_host.h"
#include "client-core/module-protocol/tests/line_error.h"
#include "json/core/reader.h"
#include "json/core/writer.h"

namespace vesk::module_protocol {
namespace {

// Gives back the message as T. A refused line, or one that read as another member, is recorded as
// a failure and yields an empty T, so the caller's later checks still run and std::get cannot
// throw.
template <typename T>
T read_as(std::string_view line) {
  auto r = read_module_to_host(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok() || !std::holds_alternative<T>(*r)) {
    ADD_FAILURE() << "not the expected member: " << line;
    return T{};
  }
  return std::get<T>(*r);
}

// The fields are pasted in unchecked, which lets a test leave one out, repeat it or give it a
// wrong value.
std::string proposal(std::string_view fields) {
  return std::string(R"({"type":"event_proposal",)") + std::string(fields) + "}";
}

TEST(EventProposal, ReadsTheFourFields) {
  const auto p = read_as<ModuleEventProposal>(proposal(
      R"("event_kind":"project:shop:scan.event.captured","payload":{"code":"123","code":"456","n":-1.5},)"
      R"("idempotency_key":"k-1","captured_at_unix_ms":18446744073709551615)"));
  EXPECT_EQ(p.event_kind, ModuleRef::project("shop", "scan.event.captured"));
  // A repeated key inside the payload keeps its last value.
  EXPECT_EQ(json::write_compact(p.payload), R"({"code":"456","n":-1.5})");
  EXPECT_EQ(p.idempotency_key, "k-1");
  EXPECT_EQ(p.captured_at_unix_ms, 18446744073709551615u);

  // A null payload counts as present, so it reads as a null value and is not reported as a missing
  // field. An empty key and a time of 0 are accepted too.
  const auto null_payload = read_as<ModuleEventProposal>(
      proposal(R"("event_kind":"vesk:e","payload":null,"idempotency_key":"","captured_at_unix_ms":0)"));
  EXPECT_TRUE(null_payload.payload.is_null());
  EXPECT_EQ(null_payload.captured_at_unix_ms, 0u);
}

TEST(EventProposal, Errors) {
  const std::string kind = R"("event_kind":"vesk:e",)";
  struct Case {
    std::string line;
    std::string message;
  };
  // The second row lacks both idempotency_key and captured_at_unix_ms, and only the first in
  // declared order is named. For the time, -1 is an integer outside the range, hence an invalid
  // value, while 1.0 and 1e3 are whole numbers written as floating point, hence an invalid type;
  // 1e3 is shown as 1000.0.
  const Case cases[] = {
      {proposal(kind + R"("idempotency_key":"k","captured_at_unix_ms":1)"), "missing field `payload`"},
      {proposal(kind + R"("payload":1)"), "missing field `idempotency_key`"},
      {proposal(kind + R"("payload":1,"idempotency_key":"k","captured_at_unix_ms":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {proposal(kind + R"("payload":1,"idempotency_key":"k","captured_at_unix_ms":1.0)"),
       "invalid type: floating point `1.0`, expected u64"},
      {proposal(kind + R"("payload":1,"idempotency_key":"k","captured_at_unix_ms":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {proposal(kind + R"("payload":1,"idempotency_key":"k","captured_at_unix_ms":"17")"),
       "invalid type: string \"17\", expected u64"},
      {proposal(kind + R"("payload":1,"idempotency_key":7,"captured_at_unix_ms":1)"),
       "invalid type: integer `7`, expected a string"},
      {proposal(R"("event_kind":"scan","payload":1,"idempotency_key":"k","captured_at_unix_ms":1)"),
       "ref must be 'vesk:<name>' or 'project:<slug>:<name>', got 'scan'"},
      {proposal(kind + R"("payload":1,"payload":2)"), "duplicate field `payload`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
  // Beyond u64 the number is a double, so the type is wrong.
  EXPECT_THAT(error_of(proposal(kind + R"("payload":1,"idempotency_key":"k","captured_at_unix_ms":18446744073709551616)")),
              ::testing::StartsWith("invalid type: floating point `"));
}

std::string result_line(std::string_view outcome) {
  return std::string(R"({"type":"command_result","command_id":"c-7","outcome":)") + std::string(outcome) + "}";
}

TEST(CommandResult, ReadsEveryOutcome) {
  struct Case {
    const char* outcome;
    ModuleCommandOutcome expected;
  };
  // The tag stands first in some rows and last in others, and the unknown retry_after_ms is
  // dropped. Refused and failed carry the same two fields, but comparing variants also compares
  // which alternative is held, so mixing them up would fail.
  const Case cases[] = {
      {R"({"status":"ok","result":{"rows":[1]}})", OutcomeOk{*json::parse(R"({"rows":[1]})")}},
      {R"({"result":null,"status":"ok"})", OutcomeOk{json::Value()}},
      {R"({"status":"refused","code":"busy","detail":"in use","retry_after_ms":500})",
       OutcomeRefused{"busy", "in use"}},
      {R"({"code":"io","detail":"","status":"failed"})", OutcomeFailed{"io", ""}},
      {R"({"status":"unknown","detail":"timed out"})", OutcomeUnknown{"timed out"}},
  };
  for (const auto& c : cases) {
    const auto r = read_as<ModuleCommandResult>(result_line(c.outcome));
    EXPECT_EQ(r.command_id, "c-7");
    EXPECT_EQ(r.outcome, c.expected) << c.outcome;
  }
}

TEST(CommandResult, Errors) {
  const std::string statuses = "expected one of `ok`, `refused`, `failed`, `unknown`";
  struct Case {
    std::string line;
    std::string message;
  };
  // Here the fault lies inside the outcome object, except in the last two rows, where the record
  // around it lacks a field. A bare refused status lacks both code and detail, and code is named
  // because it is declared first. A repeated result is refused, although repeated keys inside a
  // payload are not: the strict rule covers the fields of a record, not the free JSON they hold.
  const Case cases[] = {
      {result_line(R"({"status":"ok"})"), "missing field `result`"},
      {result_line(R"({"status":"refused"})"), "missing field `code`"},
      {result_line(R"({"status":"failed","code":"x"})"), "missing field `detail`"},
      {result_line(R"({"status":"unknown","detail":null})"), "invalid type: null, expected a string"},
      {result_line(R"({"status":"Ok","result":1})"), "unknown variant `Ok`, " + statuses},
      {result_line(R"({"status":0,"result":1})"), "invalid type: integer `0`, expected variant identifier"},
      {result_line(R"({"result":1})"), "missing field `status`"},
      {result_line(R"({"status":"ok","status":"ok","result":1})"), "duplicate field `status`"},
      {result_line(R"({"status":"ok","result":1,"result":2})"), "duplicate field `result`"},
      {result_line(R"("ok")"), "invalid type: string \"ok\", expected internally tagged enum ModuleCommandOutcome"},
      {result_line(R"(["ok",1])"), "invalid type: sequence, expected internally tagged enum ModuleCommandOutcome"},
      {result_line("null"), "invalid type: null, expected internally tagged enum ModuleCommandOutcome"},
      {R"({"type":"command_result","outcome":{"status":"ok","result":1}})", "missing field `command_id`"},
      {R"({"type":"command_result","command_id":"c"})", "missing field `outcome`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
}

TEST(Health, ReadsWithOrWithoutDetail) {
  // An absent detail and a null one must give the same message, so a module may send either.
  EXPECT_EQ(read_as<ModuleHealth>(R"({"type":"health","healthy":false})"), (ModuleHealth{false, std::nullopt}));
  EXPECT_EQ(read_as<ModuleHealth>(R"({"type":"health","healthy":true,"detail":null})"),
            (ModuleHealth{true, std::nullopt}));
  EXPECT_EQ(read_as<ModuleHealth>(R"({"type":"health","detail":"paper low","healthy":true})"),
            (ModuleHealth{true, "paper low"}));
  // Nothing is converted to a boolean: the string "true" and the numbers 1 and 0 are refused, and
  // so is null, which only detail accepts. The start of each error names the type that was found,
  // so just the shared ending is compared.
  for (const char* healthy : {R"("true")", "1", "0", "null"}) {
    const std::string line = std::string(R"({"type":"health","healthy":)") + healthy + "}";
    EXPECT_THAT(error_of(line), ::testing::EndsWith(", expected a boolean")) << line;
  }
  EXPECT_EQ(error_of(R"({"type":"health"})"), "missing field `healthy`");
  EXPECT_EQ(error_of(R"({"type":"health","healthy":true,"detail":5})"), "invalid type: integer `5`, expected a string");
}

TEST(Log, ReadsLevelAndMessage) {
  const std::pair<const char*, ModuleLogLevel> levels[] = {{"trace", ModuleLogLevel::Trace},
                                                           {"debug", ModuleLogLevel::Debug},
                                                           {"info", ModuleLogLevel::Info},
                                                           {"warn", ModuleLogLevel::Warn},
                                                           {"error", ModuleLogLevel::Error}};
  for (const auto& [text, level] : levels) {
    // The raw string ends with an open quote, and the last piece closes both the string and the
    // object: trace gives "level":"trace"}.
    const auto log = read_as<ModuleLog>(std::string(R"({"type":"log","message":"","level":")") + text + "\"}");
    EXPECT_EQ(log, (ModuleLog{level, ""})) << text;
  }
  const std::string names = "expected one of `trace`, `debug`, `info`, `warn`, `error`";
  // Level names are compared with their case, so INFO is unknown. A level that is not a string is
  // told to be "string or map", unlike an ordinary text field, which expects "a string".
  EXPECT_EQ(error_of(R"({"type":"log","level":"INFO","message":"m"})"), "unknown variant `INFO`, " + names);
  EXPECT_EQ(error_of(R"({"type":"log","level":2,"message":"m"})"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(error_of(R"({"type":"log","level":"info"})"), "missing field `message`");
  EXPECT_EQ(error_of(R"({"type":"log","message":"m"})"), "missing field `level`");
}

}  // namespace
}  // namespace vesk::module_protocol
