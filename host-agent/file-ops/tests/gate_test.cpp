/*
 * Drives the authority gate with commands that differ from one live command and compares the
 * outcome as text. A base command that passes is built fresh, an edit spoils or alters part of it,
 * and the gate runs to its end against a session for device dev-1. The outcome becomes either a
 * "pass" line with the fields the gate hands on or the described refusal. Besides the wording, the
 * cases fix the order of the steps and the edges of the lease's time window.
 */
#include "host-agent/file-ops/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client-core/session/gateway_session.h"
#include "client-core/handlers/tests/describe.h"
#include "json/core/reader.h"
#include "tests/support/run_async.h"

namespace vesk::file_ops {
namespace {

using command::DeviceCommand;
using command::DeviceCommandKind;
using handlers::testing::describe;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(const char* text) { return *json::parse(text); }

// A command that passes when the kind fits: project p1 and device dev-1 agree with the lease,
// epoch 0 and generation 2 are the same in lease and snapshot, and 5000 lies between issuedAtMs
// 1000 and notAfterMs 901000. The cases rely on this, so that a refusal comes from their own edit.
DeviceCommand base_command(DeviceCommandKind kind) {
  DeviceCommand c;
  c.id = "cmd-1";
  c.kind = kind;
  c.payload = parse(R"({"relativePath":"a"})");
  c.project_id = "p1";
  c.authority_lease = parse(R"({"leaseKind":"deliver-command","projectId":"p1","drovaneRef":"any-ref",
      "deviceId":"dev-1","generation":2,"authorityEpoch":0,"materializationId":null,
      "issuedAtMs":1000,"notAfterMs":901000})");
  c.current_authority = parse(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000})");
  return c;
}

// The payload check of these tests: a non-empty relativePath.
Result<void> check_payload(const json::Value& payload) {
  const json::Value* path = payload.find("relativePath");
  // An absent key and a value of another type give the same message; only an empty string gets the
  // second one.
  if (path == nullptr || !path->is_string()) return Error::plain("missing field `relativePath`");
  if (path->as_string().empty()) return Error::plain("relativePath is empty");
  return ok();
}

// Runs the gate once and returns its outcome as text. The session's device must stay the dev-1 of
// the base lease, or the passing cases would turn into identity mismatches. A caller that passes
// payload_reads has it raised by one for each call of the payload check.
std::string gate(FileCommand command, const DeviceCommand& cmd, int* payload_reads = nullptr) {
  auto session = session::make_gateway_session("dev-1");
  PayloadCheck payload = [&](const json::Value& v) {
    if (payload_reads != nullptr) ++*payload_reads;
    return check_payload(v);
  };
  GateOutcome out = vesk::testing::run_async(run_gate(command, cmd, payload, *session));
  if (const GatePass* pass = std::get_if<GatePass>(&out)) {
    // Generation comes from the parsed lease and the served time from the parsed snapshot, so a
    // pass also shows that both were read correctly.
    return "pass " + pass->project_id + " " + pass->device_id + " gen " + std::to_string(pass->lease.generation) +
           " served " + std::to_string(pass->current.served_at_ms);
  }
  return describe(std::get<handlers::HandlerOutput>(out));
}

// Where a command has two faults, the wanted text shows which step speaks first: a wrong kind wins
// over a null payload, and a missing lease over a missing snapshot. The time window is half open,
// 1000 and 900999 pass while 999 is not yet valid and 901000 is expired. With the lease at epoch
// 0, a snapshot at -1 is forged and one at 1 supersedes it. A project of one space counts as
// present, then fails against the lease's p1.
TEST(AuthorityGate, StepsInOrder) {
  using Edit = std::function<void(DeviceCommand&)>;
  // Returns an edit that changes one lease key and leaves the rest. It captures by value because
  // it runs later, in the loop, when the helper's parameters are gone. The lease must be present,
  // as it is in the base command.
  auto lease_set = [](const char* key, json::Value v) {
    return [key, v](DeviceCommand& c) { c.authority_lease->as_object().set(key, v); };
  };
  // Replaces the whole snapshot, not one key. Given as an array the values go by position, epoch,
  // generation, served time, so [0,2,7000] passes with served 7000.
  auto snapshot = [](const char* text) { return [text](DeviceCommand& c) { c.current_authority = parse(text); }; };
  const struct {
    const char* name;
    FileCommand command;
    DeviceCommandKind kind;
    Edit edit;
    std::string want;
  } cases[] = {
      {"a live command", FileCommand::Mkdir, DeviceCommandKind::FileMkdir, [](DeviceCommand&) {},
       "pass p1 dev-1 gen 2 served 5000"},
      {"another kind, before the payload", FileCommand::Mkdir, DeviceCommandKind::FileRemove,
       [](DeviceCommand& c) { c.payload = nullptr; }, "invalid: FileMkdirHandler received the wrong command kind"},
      {"another kind for remove", FileCommand::Remove, DeviceCommandKind::FileDeliver, [](DeviceCommand&) {},
       "invalid: FileRemoveHandler received the wrong command kind"},
      {"payload refused", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       [](DeviceCommand& c) { c.payload = parse(R"({"relativePath":""})"); },
       "invalid: file.mkdir payload invalid: relativePath is empty"},
      {"no project", FileCommand::Remove, DeviceCommandKind::FileRemove,
       [](DeviceCommand& c) { c.project_id.reset(); }, "invalid: file.remove requires command.project_id"},
      {"empty project", FileCommand::Mkdir, DeviceCommandKind::FileMkdir, [](DeviceCommand& c) { c.project_id = ""; },
       "invalid: file.mkdir requires command.project_id"},
      {"a project of one space passes step 3", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       [](DeviceCommand& c) { c.project_id = " "; },
       "refused: file.mkdir.authority_lease_not_live: identity-mismatch"},
      {"no lease and no snapshot", FileCommand::Remove, DeviceCommandKind::FileRemove,
       [](DeviceCommand& c) {
         c.authority_lease.reset();
         // Both are taken away, so the answer tells that the lease is looked for before the
         // snapshot.
         c.current_authority.reset();
       },
       "refused: file.remove.missing_authority_lease: file.remove carries no authority_lease"},
      {"malformed lease", FileCommand::Mkdir, DeviceCommandKind::FileMkdir, lease_set("deviceId", ""),
       "refused: file.mkdir.malformed_authority_lease: projectId/drovaneRef/deviceId must be non-empty"},
      {"lease of another kind", FileCommand::Remove, DeviceCommandKind::FileRemove,
       lease_set("leaseKind", "watch-root"),
       "refused: file.remove.wrong_lease_kind: authority_lease must be leaseKind=deliver-command"},
      {"no snapshot", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       [](DeviceCommand& c) { c.current_authority.reset(); },
       "refused: file.mkdir.missing_current_authority: no current_authority snapshot"},
      {"snapshot with a fourth key", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000,"x":1})"),
       "refused: file.mkdir.malformed_current_authority: unknown field `x`, expected one of `currentEpoch`, "
       "`currentGeneration`, `servedAtMs`"},
      {"snapshot as an array", FileCommand::Mkdir, DeviceCommandKind::FileMkdir, snapshot("[0,2,7000]"),
       "pass p1 dev-1 gen 2 served 7000"},
      {"served at notAfterMs", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":901000})"),
       "refused: file.mkdir.authority_lease_not_live: expired"},
      {"served one ms earlier", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":900999})"),
       "pass p1 dev-1 gen 2 served 900999"},
      {"served at issuedAtMs", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":1000})"), "pass p1 dev-1 gen 2 served 1000"},
      {"served before issuedAtMs", FileCommand::Remove, DeviceCommandKind::FileRemove,
       snapshot(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":999})"),
       "refused: file.remove.authority_lease_not_live: not-yet-valid"},
      {"snapshot epoch below the lease's", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":-1,"currentGeneration":2,"servedAtMs":5000})"),
       "refused: file.mkdir.authority_lease_not_live: epoch-forged"},
      {"snapshot epoch above the lease's", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":1,"currentGeneration":2,"servedAtMs":5000})"),
       "refused: file.mkdir.authority_lease_not_live: epoch-superseded"},
      {"another generation", FileCommand::Mkdir, DeviceCommandKind::FileMkdir,
       snapshot(R"({"currentEpoch":0,"currentGeneration":3,"servedAtMs":5000})"),
       "refused: file.mkdir.authority_lease_not_live: generation-superseded"},
      {"lease for another device", FileCommand::Remove, DeviceCommandKind::FileRemove, lease_set("deviceId", "dev-2"),
       "refused: file.remove.authority_lease_not_live: identity-mismatch"},
      {"lease for another project", FileCommand::Remove, DeviceCommandKind::FileRemove, lease_set("projectId", "p2"),
       "refused: file.remove.authority_lease_not_live: identity-mismatch"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit reaches the next one. The command's kind and the
    // command the gate is asked for are separate columns, which lets them disagree.
    DeviceCommand cmd = base_command(c.kind);
    c.edit(cmd);
    EXPECT_EQ(gate(c.command, cmd), c.want) << c.name;
  }
}

// The wording of a refusal can't show whether the payload was looked at, so this test counts the
// calls of the check.
TEST(AuthorityGate, WrongKindNeverReadsThePayload) {
  int reads = 0;
  gate(FileCommand::Mkdir, base_command(DeviceCommandKind::FileDeliver), &reads);
  EXPECT_EQ(reads, 0);
  gate(FileCommand::Mkdir, base_command(DeviceCommandKind::FileMkdir), &reads);
  // The second run, with the right kind, shows that the counter does work; without it the zero
  // above would prove little.
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vesk::file_ops
