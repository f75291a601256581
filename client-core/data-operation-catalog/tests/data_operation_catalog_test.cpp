/*
 * Checks catalog loading, validation, refusal texts, lookup and logging against exact values.
 * Loading tests go through JSON text, built by catalog_text and read by parse, while validation
 * and lookup tests build structs with catalog_with and op, which lets them hold values the loader
 * would refuse. Most rules sit in case tables whose loops attach the case name or module id to a
 * failure. Where several rules could apply, the data breaks more than one on purpose, so the
 * expected result also fixes the order of the checks.
 */
#include "client-core/data-operation-catalog/data_operation_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/core/reader.h"
#include "tests/support/log_capture.h"

namespace vesk::data_operation_catalog {
namespace {

using namespace catalog_error;

// EXPECT is used because gtest's ASSERT macros need a function returning void. On malformed text
// the test is marked failed and continues with a default Value, so the error result is never
// dereferenced.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The ref begins with "printer.", so it fits the default module "vesk.printer"; a case that
// changes the module to another valid name must pass its own operations.
constexpr const char* kOneQuery = R"([{"id":"status","kind":"query","operationRef":"printer.status"}])";

// A valid catalog text with the given id, target module and operations.
std::string catalog_text(const std::string& id, const std::string& module_id = "vesk.printer",
                         const std::string& operations = kOneQuery) {
  // Plain concatenation without escaping: id and module_id must not contain quotes or backslashes.
  // The operations argument is raw JSON, which lets a case put null or a wrongly shaped list
  // there.
  return R"({"apiVersion":"vesk.data-operation-catalog/v2","catalogId":")" + id +
         R"(","version":"1","target":{"engine":"egress-codec","moduleId":")" + module_id + R"("},"operations":)" +
         operations + "}";
}

// Fills a header that passes the version and engine rules, so a test that changes nothing else
// sees only the module id and operation rules decide.
DataOperationCatalogV2 catalog_with(std::string module_id, std::vector<OperationCodec> operations) {
  DataOperationCatalogV2 c;
  c.api_version = std::string(kApiVersionV2);
  c.catalog_id = "cat";
  c.version = "1";
  c.target = {std::string(kEngine), std::move(module_id)};
  c.operations = std::move(operations);
  return c;
}

// Leaves description and params at their defaults, since validate_catalog reads neither.
OperationCodec op(std::string id, std::string kind, std::string ref) {
  OperationCodec o;
  o.id = std::move(id);
  o.kind = std::move(kind);
  o.operation_ref = std::move(ref);
  return o;
}

TEST(LoadCatalogs, ReadsEveryMemberOfAValidCatalog) {
  // The members "extra", "other" and "unit" belong to no record and must be skipped without an
  // error. The first maxLength, 4294967295, is the largest value a 32-bit unsigned field can hold,
  // and the second operation's ref is just the module prefix.
  const std::vector<json::Value> entries = {parse(R"({
    "apiVersion": "vesk.data-operation-catalog/v2", "catalogId": "shop", "version": "7", "extra": [1],
    "target": {"engine": "egress-codec", "moduleId": "project.shop-1.printer", "other": true},
    "operations": [
      {"id": "status", "kind": "query", "operationRef": "printer.status", "description": "stato",
       "params": {"queue": {"type": "string", "required": true, "maxLength": 4294967295},
                  "copies": {"type": "integer", "maxLength": null, "unit": "x"}}},
      {"id": "reset", "kind": "mutate", "operationRef": "printer.", "description": null}
    ]})")};
  const LoadedCatalogs loaded = load_catalogs(entries);
  // The streamed front() is evaluated only when the expectation fails, that is, when rejected has
  // at least one element.
  EXPECT_TRUE(loaded.rejected.empty()) << loaded.rejected.front();
  // ASSERT ends the test here on a wrong count, before at("shop") could throw for a missing key.
  ASSERT_EQ(loaded.accepted.size(), 1u);

  DataOperationCatalogV2 want = catalog_with(
      "project.shop-1.printer", {op("status", "query", "printer.status"), op("reset", "mutate", "printer.")});
  want.catalog_id = "shop";
  want.version = "7";
  want.operations[0].description = "stato";
  want.operations[0].params["queue"] = {"string", true, 4294967295u};
  // An absent "required" reads as false and a null maxLength reads as no value, the same as if the
  // key were missing.
  want.operations[0].params["copies"] = {"integer", false, std::nullopt};
  // The defaulted comparison covers every field down to the params map, so a member that is read
  // wrongly or dropped shows up here.
  EXPECT_EQ(loaded.accepted.at("shop"), want);
}

TEST(LoadCatalogs, GatesUnwrapsRejectsAndKeepsTheLastOfOneId) {
  // The capital P is what breaks the grammar: the split gives "vesk" and "Printer", and a name
  // must start with a to z. The Refused and Mixed cases share this text.
  const std::string bad_module =
      "moduleId «vesk.Printer» fuori grammatica: vesk.<nome> | "
      "project.<slug>.<nome>, e il nome deve poter prefissare un operationRef";
  // Entries are kept as JSON text and parsed in the loop, so each case states its input as it
  // would arrive.
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> accepted_versions;  // the accepted catalogs' "version", by catalog id order
    std::vector<std::string> rejected;
  };
  const std::string v1 = R"({"apiVersion":"vesk.data-operation-catalog/v1","catalogId":"old"})";
  // A catalog of "vesk.printer" whose one operation declares the parameter `param`.
  auto with_param = [](const std::string& param) {
    // The parameter is spliced in as raw JSON, so a case can vary one value while the rest of the
    // catalog stays valid.
    return catalog_text("a", "vesk.printer",
                        R"([{"id":"s","kind":"query","operationRef":"printer.s","params":{"p":)" + param + "}}]");
  };
  // Its version differs from the "1" that catalog_text writes, which shows which of two catalogs
  // with id "a" survived. It also omits "operations", an optional key.
  const std::string two_of_one_id = R"({"apiVersion":"vesk.data-operation-catalog/v2","catalogId":"a",)"
                                    R"("version":"second","target":{"engine":"egress-codec","moduleId":"vesk.p"}})";
  // In Mixed, the entry 3 is a number and has no apiVersion, and "b" has a bad module id, so two
  // texts come out in entry order while "a" and "c" are accepted with version "1" each.
  // MaxLengthTooLarge is one above the 32-bit limit, so the pair of that case and the earlier
  // 4294967295 marks the exact edge.
  const Case cases[] = {
      {"Bare", {catalog_text("a")}, {"1"}, {}},
      {"Wrapped", {R"({"catalog":)" + catalog_text("a") + "}"}, {"1"}, {}},
      // A v1 catalog leaves no trace, wrapped or not, even when unreadable.
      {"V1Skipped", {v1, R"({"catalog":)" + v1 + "}"}, {}, {}},
      {"TextEntry", {R"("vesk.data-operation-catalog/v2")"}, {}, {"apiVersion assente o ignota"}},
      {"NullCatalog", {R"({"catalog":null})"}, {}, {"apiVersion assente o ignota"}},
      {"NoApiVersion", {R"({"catalogId":"a"})"}, {}, {"apiVersion assente o ignota"}},
      {"NumericApiVersion", {R"({"apiVersion":2})"}, {}, {"apiVersion assente o ignota"}},
      {"V3", {R"({"apiVersion":"vesk.data-operation-catalog/v3"})"}, {}, {"apiVersion assente o ignota"}},
      {"UpperCase", {R"({"apiVersion":"VESK.data-operation-catalog/v2"})"}, {}, {"apiVersion assente o ignota"}},
      {"MissingTarget",
       {R"({"apiVersion":"vesk.data-operation-catalog/v2","catalogId":"a","version":"1"})"},
       {},
       {"non deserializzabile: missing field `target`"}},
      {"MaxLengthNegative",
       {with_param(R"({"type":"t","maxLength":-1})")},
       {},
       {"non deserializzabile: invalid value: integer `-1`, expected u32"}},
      {"MaxLengthTooLarge",
       {with_param(R"({"type":"t","maxLength":4294967296})")},
       {},
       {"non deserializzabile: invalid value: integer `4294967296`, expected u32"}},
      {"MaxLengthFraction",
       {with_param(R"({"type":"t","maxLength":1.5})")},
       {},
       {"non deserializzabile: invalid type: floating point `1.5`, expected u32"}},
      {"OperationsNull",
       {catalog_text("a", "vesk.printer", "null")},
       {},
       {"non deserializzabile: invalid type: null, expected a sequence"}},
      {"OperationAsArray",
       {catalog_text("a", "vesk.printer", R"([["s","query",null,"printer.s"]])")},
       {},
       {"non deserializzabile: invalid type: sequence, expected struct OperazioneCodec"}},
      {"Refused", {catalog_text("cat-x", "vesk.Printer")}, {}, {"cat-x: " + bad_module}},
      {"NoOperations",
       {R"({"apiVersion":"vesk.data-operation-catalog/v2","catalogId":"a","version":"1",)"
        R"("target":{"engine":"egress-codec","moduleId":"vesk.p"}})"},
       {"1"},
       {}},
      {"LaterOfOneIdWins", {catalog_text("a"), two_of_one_id}, {"second"}, {}},
      // A bad entry does not disturb the ones around it.
      {"Mixed",
       {catalog_text("a"), "3", catalog_text("b", "vesk.Printer"), catalog_text("c")},
       {"1", "1"},
       {"apiVersion assente o ignota", "b: " + bad_module}},
  };
  for (const Case& c : cases) {
    std::vector<json::Value> entries;
    for (const std::string& e : c.entries) entries.push_back(parse(e));
    const LoadedCatalogs loaded = load_catalogs(entries);
    std::vector<std::string> versions;
    // The map iterates in key order, so the versions compare the same way whatever order the
    // entries came in.
    for (const auto& [id, catalog] : loaded.accepted) {
      // Guards the move in load_catalogs: the stored catalog must still carry the id it is filed
      // under.
      EXPECT_EQ(id, catalog.catalog_id) << c.name;
      versions.push_back(catalog.version);
    }
    EXPECT_EQ(versions, c.accepted_versions) << c.name;
    // Comparing whole lists also catches an extra text, which matters for the v1 cases, where
    // nothing may be reported.
    EXPECT_EQ(loaded.rejected, c.rejected) << c.name;
  }
}

TEST(LoadCatalogs, NoEntriesGiveAnEmptyStore) {
  const LoadedCatalogs loaded = load_catalogs({});
  EXPECT_TRUE(loaded.accepted.empty());
  EXPECT_TRUE(loaded.rejected.empty());
}

TEST(ValidateCatalog, ModuleIdGrammar) {
  struct Case {
    std::string module_id;
    bool accepted;
  };
  // The runs of 32 and 33 letters sit on either side of the length limit. "project..name" fails
  // for its empty slug, "project.name" for having two segments without "vesk" in front, and
  // "vesk.a.b" for having three without "project". The accented letter is refused at its first
  // UTF-8 byte.
  const Case cases[] = {
      {"vesk.printer", true},
      {"vesk.printer_2", true},
      {"project.shop-1.printer", true},
      {"project.a_b.x-y", true},
      {"vesk." + std::string(32, 'a'), true},
      {"vesk.Printer", false},
      {"vesk.9x", false},
      {"vesk._x", false},
      {"vesk.", false},
      {"vesk." + std::string(33, 'a'), false},
      {"project..name", false},
      {"project.Shop.name", false},
      {"project.shop.", false},
      {"project.shop.9x", false},
      {"project.name", false},
      {"vesk.a.b", false},
      {"project.a.b.c", false},
      {"vesk", false},
      {"", false},
      {"Vesk.printer", false},
      {"other.printer", false},
      {"vesk.print er", false},
      {"vesk.caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // The operation is named after the module so that only the grammar decides.
    const std::string name = c.module_id.substr(c.module_id.rfind('.') + 1);
    const auto error = validate_catalog(catalog_with(c.module_id, {op("s", "query", name + ".s")}));
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt) << c.module_id;
    } else {
      // The explicit CatalogError is needed because a variant does not compare with a bare
      // alternative. The error must carry the full module id, not only the name segment.
      EXPECT_EQ(error, CatalogError(ModuleIdGrammar{c.module_id})) << c.module_id;
    }
  }
}

TEST(ValidateCatalog, OperationsAreCheckedInListOrderAndRuleOrder) {
  struct Case {
    const char* name;
    std::vector<OperationCodec> operations;
    std::optional<CatalogError> error;
  };
  // NoDot and LongerName probe the dot in the prefix: "printer" is shorter than "printer.", and
  // "printers.status" differs from it at the eighth byte. In FirstFaultWins the second operation
  // repeats the id "a", but the loop has already returned on the foreign ref of the first.
  const Case cases[] = {
      {"OwnRef", {op("a", "query", "printer.status")}, std::nullopt},
      {"BarePrefix", {op("a", "mutate", "printer.")}, std::nullopt},
      {"NoDot", {op("a", "query", "printer")}, ForeignOperation{"printer", "vesk.printer"}},
      {"OtherModule", {op("a", "query", "scanner.status")}, ForeignOperation{"scanner.status", "vesk.printer"}},
      {"LongerName", {op("a", "query", "printers.status")}, ForeignOperation{"printers.status", "vesk.printer"}},
      {"CapitalKind", {op("a", "Query", "printer.status")}, KindNotLane{"Query"}},
      {"OtherKind", {op("a", "read", "printer.status")}, KindNotLane{"read"}},
      // The kind is judged before the operationRef's owner.
      {"KindBeforeForeign", {op("a", "write", "scanner.x")}, KindNotLane{"write"}},
      {"RepeatedRef",
       {op("a", "query", "printer.status"), op("b", "mutate", "printer.status")},
       RepeatedOperationRef{"printer.status"}},
      {"DuplicateId", {op("a", "query", "printer.x"), op("a", "query", "printer.y")}, DuplicateOperationId{"a"}},
      // A repeated id is reported before a repeated ref of the same operation.
      {"IdBeforeRef", {op("a", "query", "printer.x"), op("a", "query", "printer.x")}, DuplicateOperationId{"a"}},
      // The first faulty operation in list order decides.
      {"FirstFaultWins",
       {op("a", "query", "scanner.x"), op("a", "query", "printer.y")},
       ForeignOperation{"scanner.x", "vesk.printer"}},
  };
  for (const Case& c : cases) {
    // The fixed module id satisfies the header rules, so each result comes from the operation
    // loop.
    EXPECT_EQ(validate_catalog(catalog_with("vesk.printer", c.operations)), c.error) << c.name;
  }
}

TEST(ValidateCatalog, HeaderRulesComeBeforeTheOperations) {
  // Everything is broken at once: version, engine, module id, kind and ref. Each step below
  // repairs only the fault just reported, so the next expectation shows which rule comes next.
  DataOperationCatalogV2 c = catalog_with("vesk.Printer", {op("a", "Query", "x")});
  c.target.engine = "sql";
  c.api_version = "vesk.data-operation-catalog/v1";
  EXPECT_EQ(validate_catalog(c), CatalogError(WrongApiVersion{}));
  c.api_version = std::string(kApiVersionV2);
  EXPECT_EQ(validate_catalog(c), CatalogError(WrongEngine{"sql"}));
  // Differs from the accepted engine only in its first letter, which shows that the comparison is
  // case-sensitive.
  c.target.engine = "Egress-codec";
  EXPECT_EQ(validate_catalog(c), CatalogError(WrongEngine{"Egress-codec"}));
  c.target.engine = std::string(kEngine);
  // The operation still has a bad kind and a foreign ref, yet the module id is reported, because
  // the prefix for the refs can only be built from a valid name.
  EXPECT_EQ(validate_catalog(c), CatalogError(ModuleIdGrammar{"vesk.Printer"}));
}

TEST(FormatCatalogError, TextsOfEveryRefusal) {
  struct Case {
    CatalogError error;
    std::string text;
  };
  // The quotes and the dash are typed directly here but written as byte escapes in the formatter,
  // so the texts match only when this file's string literals are compiled as UTF-8.
  const Case cases[] = {
      {WrongApiVersion{}, "apiVersion non e' vesk.data-operation-catalog/v2"},
      {WrongEngine{"sql"}, "motore «sql»: in v2 esiste solo egress-codec"},
      {DuplicateOperationId{"status"}, "id duplicato: status"},
      {RepeatedOperationRef{"printer.status"},
       "operationRef ripetuto «printer.status» — due voci per la stessa operazione firmata possono dichiarare kind "
       "diversi, e la corsia di lettura diventerebbe una porta di servizio verso la scrittura"},
      {ForeignOperation{"scanner.status", "vesk.printer"},
       "«scanner.status» non appartiene al modulo «vesk.printer»: un catalogo puo' selezionare solo operazioni del "
       "PROPRIO modulo"},
      {KindNotLane{"Query"}, "kind «Query»: ammessi solo query e mutate"},
      {ModuleIdGrammar{"vesk.a.b"},
       "moduleId «vesk.a.b» fuori grammatica: vesk.<nome> | project.<slug>.<nome>, e il nome deve poter prefissare "
       "un operationRef"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_catalog_error(c.error), c.text);
}

TEST(FindOperation, FirstExactMatchInListOrder) {
  // Two operations share an id, which validate_catalog would refuse; building the struct directly
  // makes the scan order visible.
  DataOperationCatalogV2 c =
      catalog_with("vesk.printer", {op("status", "query", "printer.a"), op("status", "mutate", "printer.b")});
  const OperationCodec* found = find_operation(c, "status");
  ASSERT_NE(found, nullptr);
  // Compares addresses, not contents: the result must point into the catalog itself and not at a
  // copy.
  EXPECT_EQ(found, &c.operations[0]);
  EXPECT_EQ(find_operation(c, "Status"), nullptr);
  EXPECT_EQ(find_operation(c, "status "), nullptr);
  // The temporary catalog lives until the end of the full expression, and the expected null points
  // at nothing inside it.
  EXPECT_EQ(find_operation(catalog_with("vesk.printer", {}), "status"), nullptr);
}

TEST(LogCatalogLoad, WarnsWithEveryRejectionThenReportsTheCount) {
  {
    // Each block has its own capture, so the counts of one call are checked apart from those of
    // the other.
    testing::LogCapture log;
    const std::vector<std::string> rejected = {"apiVersion assente o ignota", "b: id duplicato: x"};
    // The accepted count differs from the number of rejections, so swapped fields would be
    // noticed: attivi must be 3 and scartati 2.
    log_catalog_load(3, rejected);
    // Two rejections must still give a single warning, with both texts joined in it.
    EXPECT_EQ(log.count("WARN"), 1) << log.text();
    EXPECT_EQ(log.count("cataloghi operazioni SCARTATI: apiVersion assente o ignota | b: id duplicato: x"), 1)
        << log.text();
    EXPECT_EQ(log.count("scartati=2"), 1) << log.text();
    EXPECT_EQ(log.count("dizionari delle operazioni aggiornati"), 1) << log.text();
    EXPECT_EQ(log.count("attivi=3"), 1) << log.text();
  }
  {
    testing::LogCapture log;
    // The empty braces become an empty span, which must skip the warning and leave only the debug
    // event with a count of 0.
    log_catalog_load(0, {});
    EXPECT_EQ(log.count("SCARTATI"), 0) << log.text();
    EXPECT_EQ(log.count("DEBUG"), 1) << log.text();
    EXPECT_EQ(log.count("attivi=0"), 1) << log.text();
  }
}

}  // namespace
}  // namespace vesk::data_operation_catalog
