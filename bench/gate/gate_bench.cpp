// One command through the signed-decision gate per call (canonical payload
// hash, the decision's verification, the nonce record; the floor write is
// not part of it), beside one bare libsodium Ed25519 verification of a
// message as long as the decision's signed text, in the same run. Goal: the
// gate at most 2x the bare verification. A missed goal never fails the run.
//
//   vesk_bench_gate [--calls 200] [--rounds 15]
//
// Rounds alternate gate and bare timing; the median round of each counts.
// Times are this thread's CPU time, so that other work on the machine only
// moves them through the caches, not by taking the processor away.
// Every call gets a decision of its own (a fresh nonce), signed beforehand.

#include <sodium.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/rfc3339/rfc3339.h"
#include "base/time/clock.h"
#include "client-core/decision-gate/admission_state.h"
#include "client-core/decision-gate/gate.h"
#include "client-core/command/command.h"
#include "json/core/value.h"
#include "pdp-verify/canonical/canonical.h"
#include "pdp-verify/envelope/envelope.h"
#include "pdp-verify/keyset/keyset.h"

namespace vesk::bench {
namespace {

using std::chrono::milliseconds;

// This thread's CPU time.
struct ThreadCpu {
  using time_point = std::chrono::nanoseconds;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};
using Steady = ThreadCpu;

constexpr double kGoalRatio = 2.0;
constexpr std::int64_t kIssuedMs = 1748779200000;  // 2025-06-01T12:00:00Z
constexpr const char* kDevice = "bench-device";

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "vesk_bench_gate: %s\nusage: vesk_bench_gate [--calls N] [--rounds N]\n", why);
  std::exit(2);
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

std::string time_text(std::int64_t ms) {
  return format_rfc3339(std::chrono::system_clock::time_point(milliseconds(ms)));
}

// A payload the size of an ordinary data change.
json::Value payload() {
  return json::Object{{"table", "orders"},
                      {"operation", "update"},
                      {"key", json::Object{{"orderId", "ord-000123"}}},
                      {"set", json::Object{{"status", "paid"}, {"total", 1250}, {"currency", "EUR"}}},
                      {"reason", "payment confirmed at the till"}};
}

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() { crypto_sign_keypair(pk, sk); }
  std::string sign_hex(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return hex(sig, sizeof sig);
  }
};

json::Value signed_decision(const Signer& signer, const std::string& nonce, const std::string& payload_hash,
                            std::string* signed_text) {
  json::Value body(json::Object{
      {"schemaVersion", std::string(pdp_verify::kEnvelopeSchema)},
      {"decisionId", "dec-" + nonce},
      {"decision", "allowed"},
      {"projectId", "bench"},
      {"deviceId", kDevice},
      {"kind", "data.mutate"},
      {"payloadHash", payload_hash},
      {"commandNonce", nonce},
      {"subject", json::Object{{"actorId", "op"}, {"actorType", "human"}}},
      {"issuedAt", time_text(kIssuedMs)},
      {"expiresAt", time_text(kIssuedMs + 240000)},
      {"corrigibility", json::Object{{"lineageId", "l"}, {"interruptEpoch", 0}, {"liveInterruptRequired", false}}},
      {"obligations", json::Array{}},
  });
  const std::string text = pdp_verify::canonical_json(body);
  if (signed_text != nullptr) *signed_text = text;
  body.as_object().set("signature",
                       json::Object{{"algorithm", "ed25519"}, {"kid", "k1"}, {"value", signer.sign_hex(text)}});
  return body;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk;
  using namespace vesk::bench;
  std::size_t calls = 200;
  std::size_t rounds = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const long n = std::atol(argv[++i]);
    if (n <= 0 || n > 1000000) usage("values are positive whole numbers");
    if (flag == "--calls") {
      calls = static_cast<std::size_t>(n);
    } else if (flag == "--rounds") {
      rounds = static_cast<std::size_t>(n);
    } else {
      usage("unknown option");
    }
  }
  if (sodium_init() < 0) usage("libsodium cannot start");

  const Signer signer;
  FakeClock clock(std::chrono::system_clock::time_point(milliseconds(kIssuedMs + 1000)));
  pdp_verify::PolicyDecisionKeySet keyset;
  keyset.schema_version = std::string(pdp_verify::kKeysetSchema);
  keyset.version = 1;
  keyset.keys = {{"k1", "ed25519", hex(signer.pk, sizeof signer.pk), "2025-01-01T00:00:00Z", "2025-12-31T23:59:59Z"}};
  // A state as a connect leaves it: keyset and trusted time installed, no
  // nonce recorded yet.
  auto fresh_state = [&] {
    decision_gate::AdmissionState state;
    if (auto r = decision_gate::accept_keyset_and_time(state, keyset, {kIssuedMs + 1000, clock.boot_now()},
                                                   clock.boot_now());
        !r.ok()) {
      std::fprintf(stderr, "vesk_bench_gate: the keyset was refused: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return state;
  };

  const json::Value body = payload();
  const std::string payload_hash = decision_gate::canonical_payload_hash(body);
  std::string signed_text;
  (void)signed_decision(signer, "probe", payload_hash, &signed_text);
  unsigned char probe_sig[crypto_sign_BYTES];
  crypto_sign_detached(probe_sig, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size(), signer.sk);

  std::size_t nonce = 0;
  auto make_commands = [&](std::size_t n) {
    std::vector<command::DeviceCommand> commands(n);
    for (auto& c : commands) {
      c.id = "cmd-" + std::to_string(nonce);
      c.kind = command::DeviceCommandKind::DataMutate;
      c.payload = body;
      c.project_id = "bench";
      c.policy_decision_v2 = signed_decision(signer, "n-" + std::to_string(nonce++), payload_hash, nullptr);
    }
    return commands;
  };
  // Microseconds per command through the gate.
  auto through_gate = [&](decision_gate::AdmissionState& state, const std::vector<command::DeviceCommand>& commands) {
    const auto started = Steady::now();
    for (const auto& c : commands) {
      auto passed = decision_gate::check_signed_decision(state, c, kDevice, clock.boot_now());
      if (!passed.ok()) {
        std::fprintf(stderr, "vesk_bench_gate: the gate refused a decision: %s\n", passed.error().message().c_str());
        std::exit(1);
      }
    }
    return std::chrono::duration<double, std::micro>(Steady::now() - started).count() /
           static_cast<double>(commands.size());
  };

  std::vector<double> gate_us, bare_us, hash_us;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Each round starts from a fresh connect, so the nonce record holds at
    // most `calls` nonces, as many as a busy device meets in a decision's
    // lifetime.
    decision_gate::AdmissionState state = fresh_state();
    const std::vector<command::DeviceCommand> commands = make_commands(calls);
    gate_us.push_back(through_gate(state, commands));
    auto started = Steady::now();

    started = Steady::now();
    int refused = 0;
    for (std::size_t i = 0; i < calls; ++i) {
      refused += crypto_sign_verify_detached(probe_sig, reinterpret_cast<const unsigned char*>(signed_text.data()),
                                             signed_text.size(), signer.pk) != 0;
    }
    bare_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count() /
                      static_cast<double>(calls));
    if (refused != 0) {
      std::fprintf(stderr, "vesk_bench_gate: the bare verification failed\n");
      return 1;
    }

    started = Steady::now();
    std::size_t sink = 0;
    for (std::size_t i = 0; i < calls; ++i) sink += decision_gate::canonical_payload_hash(commands[i].payload).size();
    hash_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count() /
                      static_cast<double>(calls));
    if (sink == 0) return 1;
  }

  // The same gate with many nonces already recorded: every call first
  // prunes the record, so its cost follows the record's size.
  constexpr std::size_t kCrowd = 5000;
  decision_gate::AdmissionState crowded = fresh_state();
  (void)through_gate(crowded, make_commands(kCrowd));
  const double crowded_us = through_gate(crowded, make_commands(calls));

  const double gate = median(gate_us);
  const double bare = median(bare_us);
  const double ratio = gate / bare;
  std::printf("signed decision gate: %zu rounds of %zu commands (data.mutate, %zu-byte signed text), load average %s\n",
              rounds, calls, signed_text.size(), load_average().c_str());
  std::printf("  %-44s %-18s %-22s %s\n", "figure", "value", "goal", "");
  char value[64];
  std::snprintf(value, sizeof value, "%.1f us", gate);
  std::printf("  %-44s %-18s %-22s %s\n", "gate per command (median round)", value, "", "");
  std::snprintf(value, sizeof value, "%.1f us", bare);
  std::printf("  %-44s %-18s %-22s %s\n", "bare libsodium verification (median round)", value, "", "");
  std::snprintf(value, sizeof value, "%.2f", ratio);
  std::printf("  %-44s %-18s %-22s %s\n", "gate / bare verification", value, "<= 2.0", ratio <= kGoalRatio ? "met" : "MISSED");
  std::printf("    of which the canonical payload hash alone: %.1f us\n", median(hash_us));
  std::printf("    with %zu nonces already recorded: %.1f us per command (%.2fx the bare verification)\n", kCrowd,
              crowded_us, crowded_us / bare);
  return 0;
}
