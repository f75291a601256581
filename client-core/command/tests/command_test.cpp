/*
 * Tests how device commands are read and written, the kind and capability tables, and the shown
 * form of command ids. Command texts pass through json::parse into a generic value and then
 * through read_device_command, so the results for repeated keys and for the order of faults depend
 * on both steps. Error messages are compared whole, which means that a change of wording in the
 * JSON reader also shows up here.
 */
#include "client-core/command/command.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "client-core/command/logged_id.h"
#include "json/core/reader.h"

namespace vesk::command {
namespace {

// `text` must be valid JSON, because the faults these tests look for lie in the command and not in
// the syntax.
Result<DeviceCommand> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return read_device_command(*v);
}

std::string error_of(std::string_view text) {
  auto r = read(text);
  return r.ok() ? "<ok>" : r.error().message();
}

// Only id, kind and payload are required, and a null payload counts as present. Without the other
// members, attempts is 0 and the optionals are empty.
TEST(DeviceCommand, MinimalCommand) {
  auto c = read(R"({"id":"1","kind":"print.zpl","payload":null})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->id, "1");
  EXPECT_EQ(c->kind, DeviceCommandKind::PrintZpl);
  EXPECT_TRUE(c->payload.is_null());
  EXPECT_EQ(c->attempts, 0u);
  EXPECT_FALSE(c->correlation_id || c->station || c->created_at || c->operator_ref || c->project_id ||
               c->policy_decision_v2 || c->authority_lease || c->current_authority);
}

// Covers the lenient side of the reader: a null station reads as absent, attempts takes the
// largest 32-bit value, created_at may be any text, and the unknown members "x" and "other" are
// ignored.
TEST(DeviceCommand, FullCommandAndHeldValues) {
  auto c = read(R"({"id":"c-9","kind":"file.deliver","payload":{"path":"a"},"correlation_id":"corr",)"
                R"("station":null,"attempts":4294967295,"created_at":"not parsed","operator":{"id":"op","roles":["admin"],"x":1},)"
                R"("project_id":"p1","policy_decision_v2":"plain text","authority_lease":{},"current_authority":[1],"other":{"a":[]}})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->attempts, 4294967295u);
  EXPECT_EQ(c->correlation_id, "corr");
  EXPECT_FALSE(c->station.has_value());
  EXPECT_EQ(c->created_at, "not parsed");
  ASSERT_TRUE(c->operator_ref.has_value());
  EXPECT_EQ(c->operator_ref->id, "op");
  EXPECT_EQ(c->operator_ref->roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(c->project_id, "p1");
  // The three held members arrive as a string, an object and an array, which shows that reading
  // the command asks no particular type of them.
  EXPECT_EQ(*c->policy_decision_v2, json::Value("plain text"));
  EXPECT_TRUE(c->authority_lease->is_object());
  EXPECT_TRUE(c->current_authority->is_array());
}

// Each text has a fault that refuses the command. `{"payload":1}` lacks both id and kind, yet only
// id is reported, since reading stops at the first fault.
TEST(DeviceCommand, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // For attempts, 4294967296 is one past the 32-bit maximum and -1 is below the range, so both are
  // invalid values, while 1.0 and null are invalid types. The last two rows use the array form:
  // two elements end before the required payload, and thirteen are one more than the record's
  // twelve members.
  const Case cases[] = {
      {R"({"id":"1","kind":"print.zpl"})", "missing field `payload`"},
      {R"({"payload":1})", "missing field `id`"},
      {R"({"id":"1","kind":"PRINT.ZPL","payload":null})", "unknown DeviceCommandKind: PRINT.ZPL"},
      {R"({"id":"1","kind":" print.zpl","payload":null})", "unknown DeviceCommandKind:  print.zpl"},
      {R"({"id":"1","kind":7,"payload":null})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"attempts":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"attempts":null})", "invalid type: null, expected u32"},
      // attempts sorts before kind, so its fault is the one reported.
      {R"({"id":"1","kind":"nope","payload":null,"attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"operator":{}})", "missing field `id`"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"operator":{"id":"o","roles":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"1","kind":"print.zpl","payload":null,"operator":"o"})",
       "invalid type: string \"o\", expected struct OperatorRef"},
      {R"("command")", "invalid type: string \"command\", expected struct DeviceCommand"},
      {R"(["1","print.zpl"])", "invalid length 2, expected struct DeviceCommand with 12 elements"},
      {R"(["1","print.zpl",null,null,null,0,null,null,null,null,null,null,13])",
       "invalid length 13, expected fewer elements in array"},
  };
  // The input is streamed into the failure message because all the cases share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// In the array form, members are matched by position in the order json_describe lists them, so
// that order is part of the accepted format and must not be changed.
TEST(DeviceCommand, RepeatedKeyKeepsTheLastAndArrayFormReads) {
  // The first kind, "nope", would be refused if it were read; success shows that the later value
  // replaced it before the kind was looked at.
  auto c = read(R"({"id":"1","kind":"nope","payload":null,"kind":"agent.restart"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->kind, DeviceCommandKind::AgentRestart);

  // Eight elements reach as far as the operator, which is itself in array form. The four optional
  // members after it may simply be left off the end.
  auto a = read(R"(["1","data.query",{"q":1},null,"st",3,null,["op",["r"]]])");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->kind, DeviceCommandKind::DataQuery);
  EXPECT_EQ(a->station, "st");
  EXPECT_EQ(a->attempts, 3u);
  EXPECT_EQ(a->operator_ref->roles, std::vector<std::string>{"r"});
}

// A default json::Value is null, so the read succeeds with an empty optional. In `**some` the
// first star opens the Result and the second the optional.
TEST(OperatorRef, Reading) {
  auto none = read_operator_ref(json::Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = read_operator_ref(*json::parse(R"({"id":"o","roles":[]})"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(**some, (OperatorRef{"o", {}}));
  auto bad = read_operator_ref(json::Value(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid type: integer `3`, expected struct OperatorRef");
}

// The gateway's kind table, written out here apart from the code's own table
// so that a swapped name, a wrong capability or a moved row shows up.
struct KindRow {
  // Stated in each row, unlike in the code's table, so that the test can compare it with the row's
  // index.
  DeviceCommandKind kind;
  const char* wire_name;
  const char* capability;
};
using K = DeviceCommandKind;
// Rows must stand in enum order, because the test below expects row i to hold the kind whose value
// is i. A new kind needs a row here as well as in the code's table.
constexpr KindRow kGatewayKinds[] = {
    {K::PrintEscpos, "print.escpos", "print_agent"},
    {K::PrintZpl, "print.zpl", "print_agent"},
    {K::FileSync, "file.sync", "project_drive"},
    {K::FileDeliver, "file.deliver", "project_drive"},
    {K::FileRemove, "file.remove", "project_drive"},
    {K::FileMkdir, "file.mkdir", "project_drive"},
    {K::DevlightWorkspaceDeliver, "devlight.workspace.deliver", "devlight_workspace"},
    {K::DevlightWorkspaceAlign, "devlight.workspace.align", "devlight_workspace"},
    {K::DataQuery, "data.query", "project_drive"},
    {K::DataMutate, "data.mutate", "external_data_write"},
    {K::ConfigReload, "config.reload", "command_execute"},
    {K::OperatorSessionSet, "operator.session.set", "command_execute"},
    {K::PosPaymentIntent, "pos.payment.intent", "pos_payment"},
    {K::PosPaymentRefund, "pos.payment.refund", "pos_payment"},
    {K::PosPaymentCancel, "pos.payment.cancel", "pos_payment"},
    {K::AgentRestart, "agent.restart", "command_execute"},
    {K::AgentUpdate, "agent.update", "command_execute"},
    {K::AgentFetchLogs, "agent.fetch-logs", "command_execute"},
    {K::AgentInspectExec, "agent.inspect.exec", "agent_inspect"},
    {K::AgentInspectFsRead, "agent.inspect.fs-read", "agent_inspect"},
    {K::AgentInspectFsWrite, "agent.inspect.fs-write", "agent_inspect"},
    {K::AgentInspectSystemInfo, "agent.inspect.system-info", "agent_inspect"},
    {K::AgentInspectNetworkProbe, "agent.inspect.network-probe", "agent_inspect"},
    {K::RemoteSessionInvite, "remote.session.invite", "remote_assist"},
    {K::LlmAgenticTurn, "llm.agentic_turn", "llm_agentic"},
    {K::LlmModelList, "llm.model.list", "llm_model"},
    {K::LlmModelInstall, "llm.model.install", "llm_model"},
    {K::LlmModelServe, "llm.model.serve", "llm_model"},
    {K::LlmModelUnserve, "llm.model.unserve", "llm_model"},
    {K::LlmModelInfer, "llm.model.infer", "llm_model"},
    {K::ModuleReconcile, "module.reconcile", "command_execute"},
    {K::FiscalRtEmit, "fiscal.rt.emit", "fiscal_effect"},
};
// Raising kCommandKindCount without adding a row here stops the build, so a new kind cannot go
// untested.
static_assert(std::size(kGatewayKinds) == kCommandKindCount);

// Checks the lookups in both directions for each row, then sends the name through a whole command,
// so the tables and the JSON hooks are held to the same list.
TEST(CommandKind, EveryKindHasTheGatewaysPositionNameAndCapability) {
  ASSERT_EQ(all_command_kinds().size(), std::size(kGatewayKinds));
  for (std::size_t i = 0; i < std::size(kGatewayKinds); ++i) {
    const KindRow& row = kGatewayKinds[i];
    // Adds the wire name to any failure in this pass of the loop; otherwise the shared assertions
    // would not tell which row broke.
    SCOPED_TRACE(row.wire_name);
    // The position is the value the gateway's table gives the kind.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(all_command_kinds()[i], row.kind);
    EXPECT_EQ(wire_name(row.kind), row.wire_name);
    // The scan returns the first match, so a name given to two rows would fail here for the later
    // one.
    EXPECT_EQ(command_kind_from_str(row.wire_name), row.kind);
    EXPECT_EQ(capability_name(capability_of(row.kind)), row.capability);
    // A command read from the wire carries the kind named there, and writes it back.
    auto command = read(std::string(R"({"id":"1","payload":null,"kind":")") + row.wire_name + R"("})");
    // Ends the test at the first kind that cannot be read, since the checks below need a command
    // to look into.
    ASSERT_TRUE(command.ok()) << command.error().message();
    EXPECT_EQ(command->kind, row.kind);
    // Only the kind member is searched for, which keeps this check independent of how the rest of
    // the command is written.
    EXPECT_NE(json::to_text(*command).find(std::string("\"kind\":\"") + row.wire_name + "\""), std::string::npos);
  }
  // Near misses: empty text, a blank on either side, changed case and a bare prefix. None may
  // match, because names are compared whole and exactly.
  for (const char* bad : {"", " print.zpl", "print.zpl ", "Print.zpl", "print", "FILE.REMOVE"}) {
    EXPECT_FALSE(command_kind_from_str(bad).has_value()) << bad;
  }
  EXPECT_EQ(unknown_command_kind_error("X").message(), "unknown DeviceCommandKind: X");
}

// Pins both the number and the name of each capability, because capability_name uses the number as
// an index: moving an enum value without its name would pair the wrong two.
TEST(CommandKind, CapabilitiesKeepTheirOrderAndNames) {
  const std::pair<CapabilityKind, const char*> capabilities[] = {
      {CapabilityKind::RemoteAssist, "remote_assist"},
      {CapabilityKind::ProjectDrive, "project_drive"},
      {CapabilityKind::AgentInspect, "agent_inspect"},
      {CapabilityKind::CommandExecute, "command_execute"},
      {CapabilityKind::PrintAgent, "print_agent"},
      {CapabilityKind::LlmAgentic, "llm_agentic"},
      {CapabilityKind::LlmModel, "llm_model"},
      {CapabilityKind::FiscalEffect, "fiscal_effect"},
      {CapabilityKind::PosPayment, "pos_payment"},
      {CapabilityKind::ExternalDataWrite, "external_data_write"},
      {CapabilityKind::DevlightWorkspace, "devlight_workspace"},
  };
  static_assert(std::size(capabilities) == kCapabilityKindCount);
  for (std::size_t i = 0; i < std::size(capabilities); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(capabilities[i].first), i) << capabilities[i].second;
    // capability_name returns a string_view, so this compares the characters and not the pointers.
    EXPECT_EQ(capability_name(capabilities[i].first), capabilities[i].second);
  }
}

// The written text differs from the input in one place: the payload's object comes out with its
// keys sorted, "a" before "b". Absent members are left out and not written as null, whereas the
// null inside policy_decision_v2 is kept as part of its value.
TEST(DeviceCommand, WritesBackToTheSameCommand) {
  const char* text =
      R"({"id":"1","kind":"llm.model.list","payload":[1,{"b":2,"a":1}],"attempts":2,"operator":{"id":"o","roles":["r"]},)"
      R"("policy_decision_v2":{"x":null}})";
  auto c = read(text);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::to_text(*c),
            R"({"id":"1","kind":"llm.model.list","payload":[1,{"a":1,"b":2}],"attempts":2,)"
            R"("operator":{"id":"o","roles":["r"]},"policy_decision_v2":{"x":null}})");
}

}  // namespace
// The gateway chooses an id's length; every text that shows one (the log,
// the health file, the audit log) shows it in one form that does not grow
// with it, and with the digest of the whole where it is cut, so that ids
// alike in their first bytes are told apart and found by it.
TEST(LoggedId, CutWithTheDigestOfTheWhole) {
  // Builds the expected text for a cut id: the kept bytes, the number of bytes dropped, and the
  // digest of the whole id. With 65 bytes and 64 kept, the number is 1.
  const auto cut = [](const std::string& id, std::size_t kept_bytes) {
    return id.substr(0, kept_bytes) + std::string(log::kCutMark) + std::to_string(id.size() - kept_bytes) +
           std::string(log::kCutUnit) + " (sha256 " + sha256_hex(id) + ")";
  };
  // Two bytes in UTF-8, so the 64-byte bound falls between characters: 32 of the 40 are kept and
  // 16 bytes are reported as cut.
  const std::string e_acute = "\u00e9";
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += e_acute;  // 80 bytes
  // The 64 and 65 byte ids pin the bound as inclusive: the first is shown whole without a digest,
  // the second is cut. A short id is still escaped, so its line break becomes a backslash and an
  // "n".
  const struct {
    const char* name;
    std::string id;
    std::string shown;
  } cases[] = {
      {"short", "c1", "c1"},
      {"empty", "", ""},
      {"exactly the bound", std::string(64, 'x'), std::string(64, 'x')},
      {"one past the bound", std::string(65, 'x'), cut(std::string(65, 'x'), 64)},
      {"four million bytes", std::string(4'000'000, 'x'), cut(std::string(4'000'000, 'x'), 64)},
      {"two-byte characters, cut between them", accents, cut(accents, 64)},
      {"a line break, escaped", "a\nb", "a\\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged_id(c.id), c.shown) << c.name;

  // Both ids are 201 bytes long with the same first 64, so the kept part and the count of 137 cut
  // bytes are equal, and only the digest can tell them apart.
  const std::string common(200, 'i');
  EXPECT_NE(logged_id(common + "a"), logged_id(common + "b")) << "ids sharing their first 200 characters";
}

}  // namespace vesk::command
