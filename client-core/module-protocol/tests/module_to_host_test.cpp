/*
 * Covers reading a whole module line: finding and judging the tag, the order in which faults are
 * reported, the nesting limit, the manifest's fields and the bound on the number of values. Most
 * tests build a line from a shared set of manifest fields or a table row and compare the error
 * text without its position. Two tests look at the position as well, and the last one checks the
 * count the reader reports against a plain parse of the same line.
 */
#include "client-core/module-protocol/module_to_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/core/error.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "client-core/module-protocol/tests/line_error.h"

namespace vesk::module_protocol {
namespace {

using ::testing::StartsWith;

using vesk::testing::without_position;

// Like error_of, but with a limit on the number of values the line may hold.
std::string error_of_bounded(std::string_view line, std::size_t max_values) {
  auto r = read_module_to_host(line, max_values);
  return r.ok() ? "<ok>" : without_position(r.error().message());
}

// Exactly the fields a manifest must have, without braces or tag, so that a test can place the tag
// before them, after them or nowhere.
constexpr std::string_view kManifestFields =
    R"("id":"vesk.scale","version":"1.2.0","origin":"platform",)"
    R"("device_kind_refs":["vesk:scale"],"capability_refs":[],"event_kinds":["project:shop:weight.read"])";

// The extra text follows the last field directly, so it has to begin with a comma. Since the
// required fields are already there, naming one of them again in the extra text makes a duplicate.
std::string manifest_line(std::string_view extra = {}) {
  return std::string(R"({"type":"manifest",)") + std::string(kManifestFields) + std::string(extra) + "}";
}

TEST(ModuleToHost, ManifestWithOnlyTheRequiredFields) {
  auto m = read_module_to_host(manifest_line());
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& manifest = std::get<ModuleManifest>(*m);
  EXPECT_EQ(manifest.id, "vesk.scale");
  EXPECT_EQ(manifest.origin, ModuleOrigin::Platform);
  EXPECT_EQ(manifest.device_kind_refs, std::vector<ModuleRef>{ModuleRef::platform("scale")});
  EXPECT_EQ(manifest.event_kinds, std::vector<ModuleRef>{ModuleRef::project("shop", "weight.read")});
  EXPECT_TRUE(manifest.capability_refs.empty());
  EXPECT_TRUE(manifest.command_kinds.empty());
  EXPECT_TRUE(manifest.operation_claims.empty());
  EXPECT_TRUE(manifest.transports.empty());
  EXPECT_TRUE(manifest.native_drivers.empty());

  // The tag may stand last; unknown keys anywhere are skipped with their values.
  auto last = read_module_to_host("{" + std::string(kManifestFields) +
                                  R"(,"future":{"a":[{"b":[[[]]]}]},"type":"manifest"})");
  ASSERT_TRUE(last.ok()) << last.error().message();
  // Comparing whole messages shows that neither the place of the tag nor the skipped key leaves a
  // trace in the result.
  EXPECT_EQ(*last, *m);
}

TEST(ModuleToHost, ManifestListsAndLenientClaims) {
  // Both claims give their keys in a different order, and the first has an unknown hint between
  // them. The key origin2 merely begins like a known one, so it is skipped and its number is not
  // taken for an origin.
  auto m = read_module_to_host(manifest_line(
      R"(,"command_kinds":["data.query","data.query"],"transports":["usb","Serial Port"],"native_drivers":[],)"
      R"("operation_claims":[{"kind":"query","hint":{"x":[1]},"ref":"project:shop:stock"},{"ref":"r","kind":"?"}],)"
      R"("origin2":1)"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& manifest = std::get<ModuleManifest>(*m);
  // Lists keep their order and their repeats, and their texts are not checked: "Serial Port" stays
  // as written, just as the claim below keeps the ref "r" and the kind "?".
  EXPECT_EQ(manifest.command_kinds, (std::vector<std::string>{"data.query", "data.query"}));
  EXPECT_EQ(manifest.transports, (std::vector<std::string>{"usb", "Serial Port"}));
  EXPECT_EQ(manifest.operation_claims,
            (std::vector<OperationClaim>{{"project:shop:stock", "query"}, {"r", "?"}}));
}

TEST(ModuleToHost, EnvelopeErrors) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::string tags = "expected one of `manifest`, `event_proposal`, `command_result`, `health`, `log`";
  // The tag must match byte for byte: "Manifest" differs in case and "health " has a space at its
  // end, so both are unknown. An empty object is still an object and fails for want of a tag,
  // while an array, a string or a number fails for not being an object.
  const Case cases[] = {
      {R"({"type":"Manifest","id":"x"})", "unknown variant `Manifest`, " + tags},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":{"manifest":null}})", "invalid type: map, expected variant identifier"},
      {R"({"type":["manifest"]})", "invalid type: sequence, expected variant identifier"},
      {"{" + std::string(kManifestFields) + "}", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":"manifest","type":"manifest"})", "duplicate field `type`"},
      // The tag is judged before the members.
      {R"({"id":1,"type":"bogus"})", "unknown variant `bogus`, " + tags},
      {R"({"id":"a","id":"b","type":"nope"})", "unknown variant `nope`, " + tags},
      // Escapes are decoded before the tag and keys are compared.
      {R"({"typ\u0065":"h\u0065alth","healthy":true})", "<ok>"},
      {R"({"type":"health ","healthy":true})", "unknown variant `health `, " + tags},
      {"[\"health\",true]", "invalid type: sequence, expected internally tagged enum ModuleToHost"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected internally tagged enum ModuleToHost"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ModuleToHost"},
      {R"({"type":"health","healthy":true} {"type":"health","healthy":true})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
}

TEST(ModuleToHost, BadTagEndsTheLineBeforeLaterFaults) {
  const std::string tags = "expected one of `manifest`, `event_proposal`, `command_result`, `health`, `log`";
  struct Case {
    std::string line;
    std::string message;
  };
  // What counts is which fault comes first in the text. A map as tag is refused at its opening
  // brace, so the unfinished text after it does not matter, and the repeated tag is reported
  // although the message after it has no value. In the other direction, 128 brackets inside the
  // object reach level 129 before the bogus tag is seen, so the depth is reported.
  const Case cases[] = {
      // Broken JSON, too deep a value, or a second message after a bad tag.
      {R"({"type":"bogus","id": ]})", "unknown variant `bogus`, " + tags},
      {R"({"type":"bogus","x":)" + std::string(200, '['), "unknown variant `bogus`, " + tags},
      {R"({"type":"bogus"} trailing)", "unknown variant `bogus`, " + tags},
      {R"({"type":true,"x":)", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":{"a":)", "invalid type: map, expected variant identifier"},
      {R"({"type":"log","level":"info","type":"log","message":)", "duplicate field `type`"},
      // A fault before the tag is reported first.
      {R"({"id": ],"type":"bogus"})", "expected value"},
      {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"type":"bogus"})",
       "recursion limit exceeded"},
      // Only a member of the message itself is its tag.
      {R"({"x":"\"type\":\"bogus\"","type":"health","healthy":true})", "<ok>"},
      {R"({"x":{"type":"bogus"},"y":[{"type":0}],"type":"health","healthy":true})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;

  // The position is where the tag ended.
  auto r = read_module_to_host(R"({"type":"bogus","id": ]})");
  ASSERT_FALSE(r.ok());
  // Counted from 1, the brace is column 1, "type" with its quotes is 2 to 7, the colon is 8 and
  // "bogus" is 9 to 15. Column 15 is thus the closing quote of the tag, before the stray bracket.
  EXPECT_EQ(r.error().message(), "unknown variant `bogus`, " + tags + " at line 1 column 15");
  // The error also carries a code, so a caller can tell the kind of fault without comparing text.
  EXPECT_TRUE(r.error().is(json::JsonErrc::UnknownVariant));
}

TEST(ModuleToHost, NestingLimitCountsTheWholeLine) {
  // The message object is level 1, so a payload may open 126 more.
  auto line_with_depth = [](std::size_t levels) {
    // One level is taken by the message object, so 127 levels mean 126 brackets in the payload.
    const std::size_t inner = levels - 1;
    return R"({"type":"event_proposal","event_kind":"vesk:e","idempotency_key":"k","captured_at_unix_ms":1,)"
           R"("payload":)" +
           std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  auto at_limit = read_module_to_host(line_with_depth(127));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  // One more bracket, 127 inside the object, is past the limit.
  auto over = read_module_to_host(line_with_depth(128));
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().message(), StartsWith("recursion limit exceeded at line 1 column "));
}

TEST(ModuleToHost, ManifestMemberErrors) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Fields are judged as they are written, and absent ones only after the object has ended. A row
  // with a bad device_kind_refs entry therefore reports that entry, though other required fields
  // are missing too. The first row has no bad value and lacks both version and event_kinds, so
  // version is named, being declared earlier. A list that may be absent may still not be null, as
  // the transports row shows.
  const Case cases[] = {
      {R"({"type":"manifest","id":"a","origin":"platform","device_kind_refs":[],"capability_refs":[]})",
       "missing field `version`"},
      {manifest_line(R"(,"id":"again")"), "duplicate field `id`"},
      {manifest_line(R"(,"capability_refs":[])"), "duplicate field `capability_refs`"},
      {R"({"type":"manifest","id":"a","version":"1","origin":"platform","device_kind_refs":["vesk:Printer"]})",
       "invalid name segment 'Printer' (allowed charset: [a-z0-9-_.], non-empty)"},
      {R"({"type":"manifest","id":"a","version":"1","origin":"platform","device_kind_refs":[3]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"manifest","id":"a","version":"1","origin":"platform","device_kind_refs":[],)"
       R"("capability_refs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"manifest","id":null})", "invalid type: null, expected a string"},
      {R"({"type":"manifest","id":"a","version":"1","origin":"Platform"})",
       "unknown variant `Platform`, expected `platform` or `project`"},
      {R"({"type":"manifest","id":"a","version":"1","origin":["platform"]})",
       "invalid type: sequence, expected string or map"},
      {R"({"type":"manifest","id":"a","version":"1","origin":1})", "invalid type: integer `1`, expected string or map"},
      {manifest_line(R"(,"operation_claims":[{"kind":"query"}])"), "missing field `ref`"},
      {manifest_line(R"(,"operation_claims":[["r","query"]])"),
       "invalid type: sequence, expected struct OperationClaim"},
      {manifest_line(R"(,"operation_claims":[{"ref":"r","ref":"s","kind":"k"}])"), "duplicate field `ref`"},
      {manifest_line(R"(,"transports":null)"), "invalid type: null, expected a sequence"},
      {manifest_line(R"(,"command_kinds":[null])"), "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;

  // The shared fields say "platform", so the other origin needs a line of its own. Required lists
  // may be empty as long as they are present.
  auto project = read_module_to_host(
      R"({"type":"manifest","id":"a","version":"1","origin":"project","device_kind_refs":[],"capability_refs":[],)"
      R"("event_kinds":[]})");
  ASSERT_TRUE(project.ok()) << project.error().message();
  EXPECT_EQ(std::get<ModuleManifest>(*project).origin, ModuleOrigin::Project);
}

// A line is built only as far as its message reads it (the tests of each
// message's fields read through that same path), yet counted and bounded by
// all its values, wherever they stand, read or skipped.
TEST(ModuleToHost, OnlyWhatTheMessageReadsIsBuiltAndEveryValueIsCounted) {
  // Every message type occurs, and so does every command outcome, because each may skip different
  // members. Unread values stand first, last and inside nested objects, so a count that missed
  // skipped parts would differ.
  const std::string lines[] = {
      manifest_line(R"(,"command_kinds":["data.query"],"transports":["usb"],"native_drivers":["x"],)"
                    R"("operation_claims":[{"kind":"query","hint":{"x":[1]},"ref":"project:shop:stock"}],"extra":[0])"),
      R"({"type":"event_proposal","event_kind":"vesk:scan.captured","payload":{"code":"A1","n":[1,2]},)"
      R"("idempotency_key":"k1","captured_at_unix_ms":1,"junk":{"a":[0,0]}})",
      R"({"outcome":{"status":"ok","result":{"rows":[[1,"a"],[2,"b"]]},"extra":1},"type":"command_result",)"
      R"("command_id":"c-7","junk":[0]})",
      R"({"type":"command_result","command_id":"c","outcome":{"status":"failed","code":"io","detail":"d","x":[]}})",
      R"({"type":"command_result","command_id":"c","outcome":{"status":"refused","code":"busy","detail":"d"}})",
      R"({"type":"command_result","command_id":"c","outcome":{"status":"unknown","detail":"d"}})",
      R"({"type":"health","healthy":false,"detail":"paper out","zeros":[0,0,0,0]})",
      R"({"junk":{"deep":[[0]]},"type":"log","level":"warn","message":"m"})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::size_t values = 0;
    // The limit of 1000 is far above what these lines hold, so this read yields the count without
    // being stopped.
    auto read = read_module_to_host(line, 1000, &values);
    ASSERT_TRUE(read.ok()) << read.error().message();
    std::size_t all = 0;
    // A plain parse goes through the whole line and gives the count to compare with.
    ASSERT_TRUE(json::parse(line, json::ParseOptions{}, &all).ok());
    EXPECT_EQ(values, all);
    // The bound is inclusive. The health line holds 13 values: the object, 4 names, 3 scalars, the
    // array and its 4 zeros. A limit of 13 reads it, and a limit of 12 fails with "more than 12
    // values".
    EXPECT_TRUE(read_module_to_host(line, all).ok());
    EXPECT_EQ(error_of_bounded(line, all - 1), "more than " + std::to_string(all - 1) + " values");
  }
  // Faults in a member the message does not read are still the line's.
  EXPECT_EQ(error_of(R"({"type":"health","healthy":true,"junk":[1e400]})"), "number out of range");
  // This fault is one of syntax, while 1e400 above is well formed but larger than a double can
  // hold.
  EXPECT_EQ(error_of(R"({"type":"log","level":"info","message":"m","junk":[1,]})"), "trailing comma");
}

}  // namespace
}  // namespace vesk::module_protocol
