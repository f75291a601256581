/*
 * Runs single commands through process_one and reads the result back from the HTTP requests the
 * gateway double recorded. A test changes policy, handlers, trust or the floor store on the
 * fixture, calls process, then looks at the posts, the health snapshot, the floor writes or the
 * audit log. All of that state lasts as long as the fixture, so a second command meets the nonces
 * and clock the first one left. A signed decision is accepted only after anchor_trust has handed
 * the runtime the matching public key and a server time.
 */
#pragma once
// A client runtime ready to admit commands: the gateway double takes every
// completion and failure, the home project "proj-a" has a policy that
// auto-accepts every capability, handlers that answer what the test
// scripted are registered for a few kinds, and the admission floor is kept
// in memory.
//
//   AdmissionFixture f;
//   EXPECT_EQ(f.process(f.command(K::PrintEscpos)), "ok");
//   EXPECT_EQ(f.last_post().error, "...");

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/client-runtime/process_one.h"
#include "client-core/client-runtime/tests/runtime_fixture.h"
#include "json/core/reader.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"
#include "tests/support/signing_key.h"

namespace vesk::client_runtime::testing {

using command::DeviceCommand;
using command::DeviceCommandKind;

// The trusted server time the fixture anchors: 2026-03-01T10:00:00Z.
inline constexpr std::int64_t kServerT0 = 1772359200000;

// Collects each snapshot in write order so that tests can count and inspect them. With `fail` set,
// write returns its error before recording, so a failed write leaves nothing in `writes`.
class MemoryFloorStore final : public decision_gate::AdmissionFloorStore {
 public:
  std::string location() const override { return "memory"; }
  // Reads back a default FloorRead whatever was written: snapshots are there for the test, not for
  // the runtime to reload.
  decision_gate::FloorRead read() const override { return {}; }
  Result<void> write(const decision_gate::AdmissionFloorSnapshot& snapshot) override {
    if (fail) return Error::plain("disk full");
    writes.push_back(snapshot);
    return ok();
  }
  bool fail = false;
  std::vector<decision_gate::AdmissionFloorSnapshot> writes;
};

// Answers every command with `output`; takes `takes` of fake time.
class ScriptedHandler final : public handlers::CommandHandler {
 public:
  // The clock is kept by reference and must outlive the handler.
  ScriptedHandler(handlers::HandlerOutput output, FakeClock& clock) : output(std::move(output)), clock_(clock) {}

  boost::asio::awaitable<handlers::HandlerOutput> handle(const DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    ++calls;
    seen.push_back(command.id);
    anchor_seen = dispatch.pull_started;
    // Moves the fake clock at once, without real waiting.
    clock_.advance(takes);
    // `output` is a member, so co_return copies it and the next call gives the same answer.
    co_return output;
  }

  handlers::HandlerOutput output;
  std::chrono::milliseconds takes{0};
  int calls = 0;
  std::vector<std::string> seen;
  // The pull's start the last call was handed.
  std::optional<TimeAnchor> anchor_seen;

 private:
  FakeClock& clock_;
};

// What the gateway was told about one command.
struct Post {
  // True for a post to /complete, false for one to /fail.
  bool completed = false;
  std::string command_id;
  json::Value response_payload;  // absent in a failure: null and has_payload false
  bool has_payload = false;
  std::string error;
  bool terminal = false;
};

// A policy giving every capability the consent mode `mode`.
inline records::DevicePolicy policy_with(std::string mode, std::vector<std::string> roles = {},
                                         std::vector<std::string> trusted = {}) {
  records::DevicePolicy p;
  p.schema_version = "v1";
  p.device_type = "pos";
  p.policy_revision = "r1";
  // Casts each index to the enum, so the kinds must run from 0 without gaps up to the count.
  for (std::size_t i = 0; i < command::kCapabilityKindCount; ++i) {
    records::CapabilityPolicy c;
    c.consent_mode = mode;
    c.allowed_operator_roles = roles;
    c.trusted_operators = trusted;
    p.capabilities.emplace(command::capability_name(static_cast<command::CapabilityKind>(i)), std::move(c));
  }
  return p;
}

// A signed decision for a command built by AdmissionFixture::command.
struct Decision {
  // Two decisions left at this default share a nonce, so the second counts as a replay.
  std::string nonce = "n-1";
  std::string device = kDeviceId;
  std::string kind = "data.mutate";
  std::int64_t expires_in_ms = 60000;  // from kServerT0
};

// Joins a runtime to the doubles around it. Commands built here carry neither a signature nor an
// operator; tests add those as needed.
class AdmissionFixture {
 public:
  static constexpr const char* kToken = "cap-tok";

  AdmissionFixture() {
    // Both report routes answer 200, so a refused command is still a delivered report and process
    // returns "ok" for it.
    fx.gateway.route("POST", "/devices/*/commands/*/complete", vesk::testing::FakeReply::with_status(200));
    fx.gateway.route("POST", "/devices/*/commands/*/fail", vesk::testing::FakeReply::with_status(200));
    rt = fx.build();
    floor = std::make_shared<MemoryFloorStore>();
    // Shared with the runtime, so a test can set `fail` or read `writes` at any moment.
    rt->floor_store = floor;
    DevicePolicyState state;
    state.home_project = "proj-a";
    state.policy_by_project.emplace("proj-a", policy_with("auto_accept"));
    set_policy_state(std::move(state));
    // Kinds left out, such as ConfigReload, stay without a handler; the test of that refusal
    // relies on it.
    for (DeviceCommandKind kind : {DeviceCommandKind::PrintEscpos, DeviceCommandKind::PrintZpl,
                                   DeviceCommandKind::FileDeliver, DeviceCommandKind::DataMutate,
                                   DeviceCommandKind::AgentInspectExec, DeviceCommandKind::AgentInspectSystemInfo}) {
      handler(kind, handlers::Completed{json::Object{{"done", true}}});
    }
  }

  // Registers (or replaces) the handler of `kind`; it stays owned by the runtime.
  ScriptedHandler& handler(DeviceCommandKind kind, handlers::HandlerOutput output) {
    auto h = std::make_unique<ScriptedHandler>(std::move(output), fx.clock);
    // Taken before the move: the handler stays at the same heap address when the runtime takes
    // ownership. Do not use a reference to a handler after replacing it.
    ScriptedHandler& ref = *h;
    handlers::register_handler(rt->handlers, kind, std::move(h));
    handlers_[kind] = &ref;
    return ref;
  }
  // Throws std::out_of_range for a kind that was never registered through this fixture.
  ScriptedHandler& handler(DeviceCommandKind kind) { return *handlers_.at(kind); }
  // Whether any scripted handler was handed a pull's start.
  bool any_handler_saw_a_pull_start() const {
    for (const auto& [kind, h] : handlers_) {
      if (h->anchor_seen) return true;
    }
    return false;
  }

  // Replaces the whole state rather than merging, so "proj-a" and the home project are gone unless
  // the new state names them again. The replacement has finished when this returns.
  void set_policy_state(DevicePolicyState state) { fx.run(rt->policy_state->replace(std::move(state))); }

  // The id is the same on each call; a test that needs distinct commands must set its own.
  DeviceCommand command(DeviceCommandKind kind, std::optional<std::string> project = std::nullopt) const {
    DeviceCommand c;
    c.id = "cmd-1";
    c.kind = kind;
    c.payload = json::Object{{"table", "orders"}, {"rows", json::Array{1, 2}}};
    c.project_id = std::move(project);
    return c;
  }

  // "ok", or the text of the call's error.
  std::string process(DeviceCommand c, AdmissionOptions options = {}) {
    auto r = fx.run(process_one(*rt, std::move(c), health, poll_start, kToken, options));
    // "ok" says only that the call went through. Whether the command was admitted is read from
    // posts().
    return r.ok() ? "ok" : r.error().message();
  }

  std::vector<Post> posts() const {
    std::vector<Post> out;
    for (const auto& r : fx.gateway.requests()) {
      if (r.method != "POST" || r.path().find("/commands/") == std::string::npos) continue;
      Post p;
      p.completed = r.path().ends_with("/complete");
      const std::string prefix = "/devices/" + std::string(kDeviceId) + "/commands/";
      // For "/devices/dev-1/commands/cmd-1/complete" the prefix is 24 characters and the last
      // slash is at 29, so 5 characters are taken: "cmd-1".
      p.command_id = r.path().substr(prefix.size(), r.path().rfind('/') - prefix.size());
      auto body = json::parse(r.body);
      if (!body.ok()) throw std::runtime_error("unreadable report body: " + r.body);
      // has_payload tells a payload of JSON null from no payload at all.
      if (const json::Value* v = body->find("response_payload")) {
        p.response_payload = *v;
        p.has_payload = true;
      }
      if (const json::Value* v = body->find("error")) p.error = v->as_string();
      if (const json::Value* v = body->find("terminal")) p.terminal = v->as_bool();
      // Checked here so that each test reading posts also proves the token was sent.
      if (r.header("authorization") != "Bearer " + std::string(kToken)) {
        throw std::runtime_error("report without the capability token");
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  Post last_post() const {
    auto all = posts();
    if (all.empty()) throw std::runtime_error("nothing was reported");
    return all.back();
  }

  // The lines of the inspection audit log, parsed.
  std::vector<json::Value> audit_lines() const {
    std::vector<json::Value> out;
    const auto text = vesk::testing::TempDir::read(fx.settings.audit_file);
    // No audit file counts as no lines.
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      // A last line without a newline gives npos; substr then takes the rest and the loop breaks.
      // After a final newline, start equals the size and the loop ends by itself.
      const std::size_t end = text->find('\n', start);
      auto line = json::parse(std::string_view(*text).substr(start, end - start));
      if (!line.ok()) throw std::runtime_error("unreadable audit line");
      out.push_back(std::move(line).value());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // Trust as an accepted connect at `server_ms` leaves it, anchored now.
  void anchor_trust(std::int64_t server_ms = kServerT0) {
    pdp_verify::PolicyDecisionKeySet ks;
    ks.schema_version = std::string(pdp_verify::kKeysetSchema);
    ks.version = 1;
    // The key id is the one signed_decision names, and the validity window contains kServerT0.
    ks.keys = {{"k1", "ed25519", decision_key.public_hex(), "2026-01-01T00:00:00Z", "2026-12-31T23:59:59Z"}};
    auto accepted = rt->admission->exclusive([&](decision_gate::AdmissionState& s) {
      // The same boot clock reading serves as the anchor's and as now, so the anchor starts with
      // age 0.
      return decision_gate::accept_keyset_and_time(s, ks, {server_ms, fx.clock.boot_now()}, fx.clock.boot_now());
    });
    if (!accepted.ok()) throw std::runtime_error(accepted.error().message());
  }

  // Hashes the given payload and takes kind and device from `d`, not from a command, so a test can
  // make a single field disagree.
  json::Value signed_decision(const Decision& d, const json::Value& payload) const {
    json::Value body(json::Object{
        {"schemaVersion", std::string(pdp_verify::kEnvelopeSchema)},
        {"decisionId", "dec"},
        {"decision", "allowed"},
        {"projectId", ""},
        {"deviceId", d.device},
        {"kind", d.kind},
        {"payloadHash", decision_gate::canonical_payload_hash(payload)},
        {"commandNonce", d.nonce},
        {"subject", json::Object{{"actorId", "op"}, {"actorType", "human"}}},
        {"issuedAt", format_rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(kServerT0)))},
        {"expiresAt", format_rfc3339(std::chrono::system_clock::time_point(
                          std::chrono::milliseconds(kServerT0 + d.expires_in_ms)))},
        {"corrigibility",
         json::Object{{"lineageId", "l"}, {"interruptEpoch", 0}, {"liveInterruptRequired", false}}},
        {"obligations", json::Array{}},
    });
    // Signed before the signature field is added. A new body field must go in above this line, or
    // the signature does not cover it.
    const std::string sig = decision_key.sign(pdp_verify::canonical_json(body));
    body.as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"kid", "k1"}, {"value", sig}});
    return body;
  }

  DeviceCommand with_decision(DeviceCommand c, const Decision& d) const {
    // The payload must be final by now: changing it afterwards breaks the hash in the decision.
    c.policy_decision_v2 = signed_decision(d, c.payload);
    return c;
  }

  // Returns a copy, which later commands do not change.
  decision_gate::AdmissionState admission_state() const {
    return rt->admission->shared([](const decision_gate::AdmissionState& s) { return s; });
  }

  // Declared before `rt` and so destroyed after it, since the runtime's handlers refer to its
  // clock.
  RuntimeFixture fx;
  std::shared_ptr<ClientRuntime> rt;
  std::shared_ptr<MemoryFloorStore> floor;
  health::HealthSnapshot health = health::HealthSnapshot::fresh("host-agent", "1.8.18", kDeviceId, std::nullopt);
  // Taken by "the loop" just before the pull.
  PollStart poll_start{1772359199000, std::chrono::steady_clock::time_point(std::chrono::seconds(7))};
  vesk::testing::Ed25519KeyPair decision_key;

 private:
  // Not owning: the runtime holds the handlers.
  std::map<DeviceCommandKind, ScriptedHandler*> handlers_;
};

}  // namespace vesk::client_runtime::testing
