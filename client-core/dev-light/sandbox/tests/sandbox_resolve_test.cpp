/*
 * Exercises the path a sandbox/resolve answer takes: JSON text is read into a
 * SandboxResolveResponse, that record is validated against the local base pin, and a lifecycle
 * gate turns it into proceed, rebase or refusal. The stages are tested apart, so the validation
 * and gate tests start from a record built in code, not from parsed JSON. Refusal texts are
 * compared whole, which also fixes the order of checks wherever a record has two faults. The tests
 * share only constants and two builders that return a new value at every call.
 */
#include <gtest/gtest.h>

#include <string>

#include "client-core/dev-light/base/tests/sample_base.h"
#include "client-core/dev-light/sandbox/sandbox_resolve.h"

namespace vesk::dev_light::sandbox {
namespace {

using base::kCommit;
using base::kHash;
// Has the form of a manifest hash but differs from kHash, so a test using it fails on the
// comparison and not on the syntax.
const std::string kOther(64, 'b');
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// Passes validation against kPin as it stands. The target base and checkpoint stay unset, and the
// version "41" comes back in the rebase verdicts expected of the gate.
SandboxResolveResponse good_reply() {
  SandboxResolveResponse r;
  r.api_version = "vesk.dev-light-sandbox/v1";
  r.sandbox_id = kUuid;
  r.version = "41";
  r.state = "active";
  r.kind = "primary";
  r.current_base = {kHash, kCommit};
  r.pin_matches_current_base = true;
  return r;
}
// Names the same hash and commit as good_reply(), which its pin_matches_current_base flag
// requires.
const base::BaseRef kPin{kHash, kCommit, std::nullopt};

// `extra` is spliced in just before the closing brace, so it must be empty or begin with a comma.
// The optional targetBaseManifestHash and checkpoint are left out here for callers to add; naming
// a member already written gives a repeated key.
std::string reply_json(std::string extra) {
  return R"({"apiVersion":"vesk.dev-light-sandbox/v1","sandboxId":")" + kUuid +
         R"(","version":"7","state":"active","kind":"primary","currentBase":{"canonicalManifestHash":")" +
         kHash + R"(","canonicalCommitSha":")" + kCommit +
         R"("},"conflictPaths":["a"],"created":true,"pinMatchesCurrentBase":true)" +
         extra + "}";
}

TEST(SandboxSyntax, CanonicalDecimalAndNextVersion) {
  // The limit is the signed 64-bit maximum: 9223372036854775807 passes and one more is refused,
  // even though it would fit an unsigned 64-bit integer. Zero is refused too, so the smallest
  // version is 1.
  for (const char* bad : {"", "0", "01", "+1", "-1", " 1", "1 ", "1.0", "1e3", "12345678901234567890",
                          "9223372036854775808", "18446744073709551616"}) {
    EXPECT_FALSE(is_canonical_decimal(bad)) << bad;
  }
  for (const char* good : {"1", "10", "9223372036854775807"}) EXPECT_TRUE(is_canonical_decimal(good)) << good;

  // Both sides must be canonical and exactly one apart. "9" to "10" would fail if the texts were
  // merely compared by bytes, "041" is refused although its value is 41, and the maximum has no
  // next version because its successor is out of range.
  const struct {
    const char* expected;
    const char* got;
    bool next;
  } cases[] = {{"41", "42", true},  {"41", "43", false}, {"041", "42", false}, {"0", "1", false},
               {"42", "41", false}, {"9", "10", true},
               {"9223372036854775806", "9223372036854775807", true},
               {"9223372036854775807", "9223372036854775808", false}};
  for (const auto& c : cases) EXPECT_EQ(is_next_version(c.expected, c.got), c.next) << c.expected << "→" << c.got;
}

TEST(SandboxSyntax, Uuid) {
  EXPECT_TRUE(is_uuid(kUuid));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174ABC"));
  // The last entry swaps the final digit for a space and the one with "_" swaps a hyphen, so both
  // keep the right length of 36 and only a check of each character refuses them.
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                          "g23e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400 "}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

TEST(SandboxResolveReader, StrictObjectOrArray) {
  auto plain = read_resolve_response(reply_json(""));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_FALSE(plain->target_base_manifest_hash);
  EXPECT_FALSE(plain->checkpoint);
  EXPECT_EQ(plain->conflict_paths, std::vector<std::string>{"a"});

  // An explicit null reads the same as a member left out.
  auto with_null = read_resolve_response(reply_json(R"(,"checkpoint":null,"targetBaseManifestHash":null)"));
  ASSERT_TRUE(with_null.ok()) << with_null.error().message();
  EXPECT_FALSE(with_null->checkpoint);

  // The nested checkpoint is given as an array, its two values taken by position: composed hash
  // first, then builder job id.
  auto with_cp = read_resolve_response(
      reply_json(R"(,"checkpoint":[")" + kOther + R"(",")" + kUuid +
                 R"("],"targetBaseManifestHash":")" + kOther + "\""));
  ASSERT_TRUE(with_cp.ok()) << with_cp.error().message();
  EXPECT_EQ(with_cp->checkpoint, (ResolvedCheckpoint{kOther, kUuid}));

  // The whole reply as an array holds eleven values in fixed order, with null keeping the place of
  // an absent optional. The last two flags differ, so reading `created` in place of the pin flag
  // would be noticed.
  const std::string array = R"(["vesk.dev-light-sandbox/v1",")" + kUuid + R"(","7","active","primary",[")" + kHash +
                            R"(",")" + kCommit + R"("],null,null,[],false,true])";
  auto arr = read_resolve_response(array);
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(arr->version, "7");
  EXPECT_TRUE(arr->pin_matches_current_base);

  // Refused: a twelfth key of any name, a repeated key, a number for the
  // version, an unknown key in a nested record, a missing required member.
  std::string no_created = reply_json("");
  // The 15 characters are the member with its trailing comma, so what remains is valid JSON and is
  // refused only for the missing member.
  no_created.erase(no_created.find(R"("created":true,)"), 15);
  for (const std::string& bad :
       {reply_json(R"(,"x":1)"), reply_json(R"(,"kind":"primary")"),
        reply_json(R"(,"checkpoint":{"composedHash":"a","builderJobId":"b","more":1})"), no_created,
        [] {
          std::string s = reply_json("");
          // Drops the quotes around the version, turning the string into a number.
          s.replace(s.find(R"("7")"), 3, "7");
          return s;
        }(),
        [] {
          std::string s = reply_json("");
          // Inserts without removing anything, which places the unknown key inside currentBase.
          s.replace(s.find(R"("canonicalCommitSha")"), 0, R"("extra":"x",)");
          return s;
        }()}) {
    EXPECT_FALSE(read_resolve_response(bad).ok()) << bad;
  }
}

TEST(SandboxResolveValidation, FirstFailingCheckGivesItsText) {
  using Edit = void (*)(SandboxResolveResponse&, base::BaseRef&);
  // Each edit spoils the good reply or the pin, and `text` is the full message expected. The
  // lambdas capture nothing, so they convert to the plain function pointer Edit.
  const struct {
    Edit edit;
    const char* text;
  } cases[] = {
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         // Two faults at once: the message must name the apiVersion, so that check comes before
         // the one on kind.
         r.api_version = "v2";
         r.kind = "x";
       },
       "sandbox/resolve apiVersion 'v2' != 'vesk.dev-light-sandbox/v1' "
       "(version skew — fail closed)"},
      {[](SandboxResolveResponse &r, base::BaseRef &) { r.kind = "Primary"; },
       "sandbox/resolve kind 'Primary' is not 'primary'"},
      {[](SandboxResolveResponse &r, base::BaseRef &) { r.state = "Active"; },
       "sandbox/resolve state 'Active' is not a known lifecycle state"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         r.sandbox_id = "nope";
       },
       "sandbox/resolve sandboxId is not a UUID"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         // Upper-case hex is refused in a manifest hash, unlike in a UUID.
         r.current_base.canonical_manifest_hash = std::string(64, 'A');
       },
       "sandbox/resolve currentBase.canonicalManifestHash is not 64-hex"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         r.current_base.canonical_commit_sha = std::string(64, 'c');
       },
       "sandbox/resolve currentBase.canonicalCommitSha is not 40-hex"},
      {[](SandboxResolveResponse &r, base::BaseRef &) { r.version = "01"; },
       "sandbox/resolve version '01' is not a canonical decimal"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         r.version = "9223372036854775808";
       },
       "sandbox/resolve version '9223372036854775808' is not a canonical "
       "decimal"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         r.target_base_manifest_hash = "abc";
       },
       "sandbox/resolve targetBaseManifestHash is not 64-hex"},
      {[](SandboxResolveResponse &r, base::BaseRef &) {
         // The composed hash is well formed here, so the job id alone makes the checkpoint
         // malformed.
         r.checkpoint = ResolvedCheckpoint{std::string(64, 'a'), "x"};
       },
       "sandbox/resolve checkpoint is malformed (composedHash/builderJobId)"},
      {[](SandboxResolveResponse &, base::BaseRef &p) {
         // The reply is untouched; a pin without a commit counts as a different base when the
         // reply claims a match.
         p.canonical_commit_sha.reset();
       },
       "sandbox/resolve claims pinMatchesCurrentBase but returned a different "
       "base — fail closed"},
      {[](SandboxResolveResponse &, base::BaseRef &p) {
         p.canonical_manifest_hash = std::string(64, 'b');
       },
       "sandbox/resolve claims pinMatchesCurrentBase but returned a different "
       "base — fail closed"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one edit from reaching the next.
    SandboxResolveResponse r = good_reply();
    base::BaseRef pin = kPin;
    c.edit(r, pin);
    auto v = validate_resolve_response(r, pin);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message(), c.text);
  }

  SandboxResolveResponse r = good_reply();
  r.sandbox_id = "123E4567-E89B-12D3-A456-426614174ABC";
  EXPECT_TRUE(validate_resolve_response(r, kPin).ok());
  // With the flag false nothing is compared: the gate refuses it instead.
  r.pin_matches_current_base = false;
  EXPECT_TRUE(validate_resolve_response(r, base::BaseRef{kOther, std::nullopt, std::nullopt}).ok());
}

TEST(SandboxLifecycleGate, Verdicts) {
  // Gives a marker text for any other verdict, so a wrong one shows up as a text difference
  // instead of an exception from std::get.
  const auto refused = [](const LifecycleVerdict& v) {
    const auto* r = std::get_if<LifecycleRefused>(&v);
    return r ? r->reason : std::string("<not refused>");
  };
  SandboxResolveResponse r = good_reply();
  // The second argument is the base hash wanted: none, or one equal to the current base, lets an
  // active sandbox proceed, while another hash asks for a rebase from the current base to it.
  EXPECT_TRUE(std::holds_alternative<LifecycleProceed>(sandbox_lifecycle_gate(r, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<LifecycleProceed>(sandbox_lifecycle_gate(r, kHash)));
  EXPECT_EQ(std::get<LifecycleRebaseNeeded>(sandbox_lifecycle_gate(r, kOther)),
            (LifecycleRebaseNeeded{kUuid, "41", kHash, kOther}));

  r.state = "archived";
  EXPECT_EQ(refused(sandbox_lifecycle_gate(r, std::nullopt)), "sandbox is archived");
  // With the sandbox still archived, the reason changes to the diverging pin, so the pin is judged
  // before the state.
  r.pin_matches_current_base = false;
  EXPECT_EQ(refused(sandbox_lifecycle_gate(r, std::nullopt)),
            "local base pin diverges from the server sandbox base — recover before pushing");
  // The record is reused below, and a false flag would hide the state reasons.
  r.pin_matches_current_base = true;

  r.state = "conflicted";
  EXPECT_EQ(refused(sandbox_lifecycle_gate(r, std::nullopt)), "sandbox is conflicted — manual resolution required");
  r.state = "rebase_pending";
  EXPECT_EQ(refused(sandbox_lifecycle_gate(r, std::nullopt)), "sandbox is rebase_pending but carries no target base");
  // With no hash passed in, the rebase target comes from the reply itself. The checkpoint set next
  // does not appear in the expected verdict.
  r.target_base_manifest_hash = kOther;
  r.checkpoint = ResolvedCheckpoint{kHash, kUuid};
  EXPECT_EQ(std::get<LifecycleRebaseNeeded>(sandbox_lifecycle_gate(r, std::nullopt)),
            (LifecycleRebaseNeeded{kUuid, "41", kHash, kOther}));
}

}  // namespace
}  // namespace vesk::dev_light::sandbox
