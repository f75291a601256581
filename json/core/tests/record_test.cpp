/*
 * Runs sample structs, enums and variants through JSON readers and writers, pinning down both the
 * values read and the exact error wording. The rec namespace holds the sample types, each
 * JSON-facing one with a json_describe overload beside it, and the tests below feed texts to those
 * descriptions. The same descriptions serve several routes: straight from text, through a parsed
 * tree, bounded, entry by entry, and from pieces of a text. The order of members in a description
 * matters throughout, since it sets the array positions, the written order and the names listed in
 * errors. Where routes should agree, one text goes through them and the results are compared;
 * where they differ, as on repeated keys, each has its own expectations.
 */
#include "json/core/record.h"

#include "json/core/bounded.h"
#include "tests/support/heap_peak.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rec {

namespace json = vesk::json;

struct Owner {
  std::string id;
  std::vector<std::string> roles;
  // The tests compare whole vectors and maps of Owner, which needs this member-wise equality.
  bool operator==(const Owner&) const = default;
};
// The overload must stay in the same namespace as Owner: generic code elsewhere can find it only
// by argument-dependent lookup, through the template argument of Of. For the variant aliases
// further down, the alternatives' namespace plays the same part.
inline auto json_describe(json::Of<Owner>) {
  return json::record<Owner>("Owner", json::required("id", &Owner::id), json::optional("roles", &Owner::roles));
}

// A store whose big map is read entry by entry; its key is not the
// member's name, and one map is no described member at all.
struct Store {
  std::uint32_t version = 0;
  std::map<std::string, Owner> rows;
  // Has the same type as rows, so only the member pointer passed by a test tells the two apart.
  // The description leaves it out on purpose, to show that the reader refuses it.
  std::map<std::string, Owner> undescribed;
};
// Version comes first, so the array form of a Store is a number followed by the map, as in
// [7,{...}]. Swapping the two would change what the piecewise array tests mean.
inline auto json_describe(json::Of<Store>) {
  return json::record<Store>("Store", json::optional("version", &Store::version),
                             json::optional("rowsByName", &Store::rows));
}

struct Policy {
  std::string name;
  // A plain integer has no empty state: the key may be absent, which leaves 0, but an explicit
  // null is refused with "expected u32".
  std::uint32_t minutes = 0;
  // Here null is accepted and leaves the field empty. That comes from the std::optional type, not
  // from json::optional, which only lets the key be absent.
  std::optional<std::string> expires;
  Owner owner;
  std::map<std::string, Owner> by_project;
  // Holds any JSON value, null included. Being required means the key must be present, not that
  // its value is something other than null.
  json::Value payload;
  json::Object extra;
};
// Seven members in a fixed order, which error texts repeat as "struct Policy with 7 elements".
// Counted from 0, byProject is position 4 and payload position 5, and the array tests depend on
// those numbers. With omit_empty an empty extra is left out when writing, whereas an empty roles
// list in Owner is still written as [].
inline auto json_describe(json::Of<Policy>) {
  return json::record<Policy>("Policy", json::required("name", &Policy::name),
                              json::optional("minutes", &Policy::minutes), json::optional("expires", &Policy::expires),
                              json::required("owner", &Policy::owner),
                              json::optional("byProject", &Policy::by_project),
                              json::required("payload", &Policy::payload),
                              json::optional("extra", &Policy::extra).omit_empty());
}

struct Pay {
  std::string method;
  std::int64_t amount = 0;
};
// Refusal applies to this description, not to the struct: a test below reads the same Pay through
// a second description that skips unknown keys.
inline auto json_describe(json::Of<Pay>) {
  return json::record<Pay>("Pay", json::required("method", &Pay::method), json::required("amount", &Pay::amount))
      .refuse_unknown();
}

// One field for each number width under test. The names in error texts come from the C++ type, so
// the double reports "expected f64".
struct Ints {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
};
inline auto json_describe(json::Of<Ints>) {
  return json::record<Ints>("Ints", json::optional("u8", &Ints::u8), json::optional("u16", &Ints::u16),
                            json::optional("u64", &Ints::u64), json::optional("i64", &Ints::i64),
                            json::optional("f", &Ints::f));
}

// Records whose texts a peer sizes, each bounded where it is declared.
struct File {
  std::string path;
  std::string sha;
  std::vector<std::string> tags;
};
// The bounds count bytes of text. On tags the bound applies to each string and not to the length
// of the list: ["a","abcd"] has only two elements and still fails, because "abcd" is 4 bytes
// against a bound of 3.
inline auto json_describe(json::Of<File>) {
  return json::record<File>("File", json::required("path", &File::path).at_most(8),
                            json::required("sha", &File::sha).at_most(4),
                            json::optional("tags", &File::tags).at_most(3));
}
// Reaches File both through an optional and through a list, so that a bound declared on File is
// checked at either depth.
struct Listing {
  std::optional<File> head;
  std::vector<File> files;
};
inline auto json_describe(json::Of<Listing>) {
  return json::record<Listing>("Listing", json::optional("head", &Listing::head),
                               json::optional("files", &Listing::files));
}
struct Strict {
  std::string name;
};
// Combines a text bound with refusal of unknown keys, so one type can show that neither rule
// switches the other off.
inline auto json_describe(json::Of<Strict>) {
  return json::record<Strict>("Strict", json::required("name", &Strict::name).at_most(4)).refuse_unknown();
}

enum class Align { Left, Center, Right };
// Matching is exact and case-sensitive, and only the string form is turned on: "Center" and the
// number 1 both fail. The order here is the order in which errors list the names.
inline auto json_describe(json::Of<Align>) {
  return json::enumeration<Align>("Align", {{"left", Align::Left}, {"center", Align::Center}, {"right", Align::Right}});
}
enum class Level { Info, Warn };
// Turns on two further forms besides the plain string. An index counts from 0 in the order listed,
// so 1 reads as Warn and 2 is out of range; an object with exactly one key, such as {"info":null},
// reads as the variant that key names. Writing still gives the string.
inline auto json_describe(json::Of<Level>) {
  return json::enumeration<Level>("Level", {{"info", Level::Info}, {"warn", Level::Warn}})
      .accept_index()
      .accept_single_key_map();
}

// Has no members, so as a union alternative it is carried by the tag alone.
struct Init {};
inline auto json_describe(json::Of<Init>) { return json::record<Init>("Init"); }
struct SetAlign {
  Align value = Align::Left;
};
// The described name is Align, not SetAlign, and that is the one shown in errors: the array
// ["align"] fails with "struct variant Action::Align". The tag "align" is given separately, in the
// union's description.
inline auto json_describe(json::Of<SetAlign>) {
  return json::record<SetAlign>("Align", json::required("value", &SetAlign::value));
}
struct Qr {
  std::string value;
  // A single byte wide, so a size of 300 is refused as out of range for u8, while null leaves it
  // empty.
  std::optional<std::uint8_t> size;
};
inline auto json_describe(json::Of<Qr>) {
  return json::record<Qr>("Qr", json::required("value", &Qr::value), json::optional("size", &Qr::size));
}
using Action = std::variant<Init, SetAlign, Qr>;
// The tag sits among the alternative's own members, as in {"action":"qr","value":"v"}. In the
// array form it takes the first place and the members follow in their declared order, so
// ["qr","w",3] gives value "w" and size 3.
inline auto json_describe(json::Of<Action>) {
  return json::internally_tagged<Action>("Action", "action", json::alt<Init>("initialize"),
                                         json::alt<SetAlign>("align"), json::alt<Qr>("qr"));
}

// Like Action, without the positional array form.
using ObjectAction = std::variant<Qr, Init>;
// The variant lists Qr first while the description lists Init first. Alternatives are therefore
// tied to tags by type and not by index, and errors list the tags in the description's order:
// `initialize` or `qr`.
inline auto json_describe(json::Of<ObjectAction>) {
  return json::internally_tagged<ObjectAction>("ObjectAction", "action", json::alt<Init>("initialize"),
                                               json::alt<Qr>("qr"))
      .objects_only();
}

struct Sync {
  std::string device_id;
  std::string etag;
};
// Errors name the struct by the string given here, SyncWire, and not by its C++ name. In the array
// form device_id precedes etag, so ["d","e"] gives etag "e".
inline auto json_describe(json::Of<Sync>) {
  return json::record<Sync>("SyncWire", json::required("device_id", &Sync::device_id),
                            json::required("etag", &Sync::etag));
}
struct Decision {
  std::string request_id;
  std::string decision;
  std::optional<std::uint32_t> cache_seconds;
  std::string decided_at;
};
// The optional cache_seconds stands before the required decided_at, which makes this the type for
// testing a gap in the middle of an array: the position has to be filled, with null if there is
// nothing to say.
inline auto json_describe(json::Of<Decision>) {
  return json::record<Decision>("DecisionWire", json::required("request_id", &Decision::request_id),
                                json::required("decision", &Decision::decision),
                                json::optional("cache_seconds", &Decision::cache_seconds),
                                json::required("decided_at", &Decision::decided_at));
}
using Message = std::variant<Decision, Sync>;
// The tag and the alternative's members are kept apart, under kind and payload, so unknown keys
// can appear at either level without clashing. Both keys are needed, and they may come in either
// order.
inline auto json_describe(json::Of<Message>) {
  return json::adjacently_tagged<Message>("Message", "kind", "payload", json::alt<Decision>("consent.decision"),
                                          json::alt<Sync>("policy.sync"));
}

}  // namespace rec

namespace vesk::json {
namespace {

using rec::Policy;

// Reads straight from text, so the message carries a line and column. Success yields "<ok>", which
// lets a table hold passing and failing cases in the same column.
template <typename T>
std::string text_error(std::string_view text) {
  auto r = read_text<T>(text);
  return r.ok() ? "<ok>" : r.error().message();
}

// Parses the text into a tree first and reads from that, so the message has no position. The text
// must be valid JSON, as only faults in matching the type are of interest here; compare with
// text_error for the same text to see how the two routes differ.
template <typename T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = read_value<T>(*v);
  return r.ok() ? "<ok>" : r.error().message();
}

// The shortest object that reads as a Policy: the three required members and nothing else, with
// null as a valid payload.
constexpr std::string_view kMinimal = R"({"name":"n","owner":{"id":"o"},"payload":null})";

// The first text gives all seven members plus an unknown one, and uses the array form for owner,
// so both forms mix in one document. The value 4294967295 is the largest that fits in 32 bits.
TEST(Record, ReadsMembersAndDefaults) {
  auto p = read_text<Policy>(
      R"({"zzz":[{"deep":1}],"name":"n","minutes":4294967295,"expires":null,"owner":["o",["r1","r2"]],)"
      R"("byProject":{"p":{"id":"a"},"p":{"id":"b"}},"payload":{"k":[1,2]},"extra":{"x":1}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->minutes, 4294967295u);
  EXPECT_FALSE(p->expires.has_value());
  EXPECT_EQ(p->owner, (rec::Owner{"o", {"r1", "r2"}}));
  ASSERT_EQ(p->by_project.size(), 1u);
  EXPECT_EQ(p->by_project["p"].id, "b");  // maps: the later of repeated keys
  EXPECT_EQ(write_compact(p->payload), R"({"k":[1,2]})");
  EXPECT_EQ(p->extra.find("x")->as_uint(), 1u);

  // With only the required members present, the others keep the defaults from their C++
  // initializers.
  auto m = read_text<Policy>(kMinimal);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->minutes, 0u);
  EXPECT_TRUE(m->payload.is_null());
  EXPECT_TRUE(m->by_project.empty());
}

// Reading from a tree of its own (read_text with parse options) takes texts
// and raw values out of the tree instead of copying them: what is read is
// the same, and so are the faults.
TEST(Record, ReadingFromItsOwnTreeReadsTheSame) {
  // The first text fills strings, nested raw values and both forms of Owner, the places where
  // taking instead of copying could lose data; the second leaves most fields at their defaults.
  const std::string texts[] = {
      R"({"zzz":[{"deep":1}],"name":"n","minutes":7,"expires":"e","owner":["o",["r1","r2"]],)"
      R"("byProject":{"p":{"id":"a"},"q":{"id":"b","roles":["x"]}},"payload":{"k":[1,"two",{"z":null}]},)"
      R"("extra":{"x":[1]}})",
      std::string(kMinimal),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto copied = read_text<Policy>(text);
    // Passing ParseOptions, even a default one, is what selects the route through a tree. Without
    // it the text is read directly.
    auto taken = read_text<Policy>(text, ParseOptions{});
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    EXPECT_EQ(taken->name, copied->name);
    EXPECT_EQ(taken->expires, copied->expires);
    EXPECT_EQ(taken->owner, copied->owner);
    EXPECT_EQ(taken->by_project.size(), copied->by_project.size());
    for (const auto& [project, owner] : copied->by_project) EXPECT_EQ(taken->by_project[project], owner);
    EXPECT_EQ(taken->payload, copied->payload);
    // Each Object is wrapped in a Value so that the two are compared as Values.
    EXPECT_EQ(Value(taken->extra), Value(copied->extra));
  }
  // Two faults that need knowledge of the whole object: a repeated key and a missing nested
  // member. The first must still be reported as a duplicate here, although read_value on an
  // already parsed tree lets the last one win.
  for (const std::string_view text : {R"({"name":"n","owner":{"id":"o"},"payload":1,"name":"m"})",
                                      R"({"name":"n","owner":{"roles":["r"]},"payload":1})"}) {
    auto copied = read_text<Policy>(text);
    auto taken = read_text<Policy>(text, ParseOptions{});
    ASSERT_FALSE(copied.ok());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), copied.error().message());
  }
}

// Columns count from 1 and point at the last character consumed. In {"name":7} the 7 is column 9;
// a repeated key is reported at its closing quote, and a missing field at the closing brace, which
// is column 20 for {"owner":{"id":"o"}}. A value of the wrong kind is checked before its range, so
// 1.0 is an invalid type while 4294967296 is an invalid value.
TEST(Record, TextErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"owner":{"id":"o"}})", "missing field `name` at line 1 column 20"},
      {R"({"name":"n","owner":{"id":"o"}})", "missing field `payload` at line 1 column 31"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"minutes":1,"minutes":null})", "duplicate field `minutes` at line 1 column 22"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"minutes":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 14"},
      {R"({"minutes":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"minutes":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
      {R"({"minutes":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"minutes":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"minutes":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"expires":false})", "invalid type: boolean `false`, expected a string at line 1 column 16"},
      {R"({"owner":{}})", "missing field `id` at line 1 column 11"},
      {R"({"owner":{"id":"o","roles":null}})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"owner":"o"})", "invalid type: string \"o\", expected struct Owner at line 1 column 12"},
      {R"({"byProject":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"extra":[1]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Policy with 7 elements at line 1 column 2"},
      // Position 4 is optional and takes its default; position 5 is required.
      {R"(["n",1,null,{"id":"o"}])", "invalid length 5, expected struct Policy with 7 elements at line 1 column 23"},
      {R"(["n",1,null,{"id":"o"},{},null,{},9])", "trailing characters at line 1 column 34"},
      {"\"policy\"", "invalid type: string \"policy\", expected struct Policy at line 1 column 8"},
      // An unknown member is skipped, but must still be JSON.
      {R"({"zzz":[1,}, "name":"n"})", "expected value at line 1 column 11"},
      // First fault in text order wins.
      {R"({"payload":1,"minutes":-1,"name":5})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Policy>(c.text), c.message) << c.text;
}

TEST(Record, ValueReadingTreatsObjectsAsMaps) {
  // Repeated key: the last wins instead of a duplicate error.
  auto v = parse(R"({"name":"first","owner":{"id":"o"},"payload":1,"name":"second"})");
  auto p = read_value<Policy>(*v);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->name, "second");
  // Members are checked in byte order of their keys and carry no position.
  EXPECT_EQ(value_error<Policy>(R"({"payload":1,"name":5,"minutes":-1})"),
            "invalid value: integer `-1`, expected u32");
  // The same text read directly fails with "trailing characters" at the comma after the seventh
  // element. From a tree the full length is known, so the error gives 8 instead.
  EXPECT_EQ(value_error<Policy>(R"(["n",1,null,{"id":"o"},{},null,{},9])"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(value_error<Policy>(R"({})"), "missing field `name`");
}

TEST(Record, PositionalArrayForm) {
  // Six elements for seven members: extra is last and optional, so it may be left off. The nested
  // ["o"] does the same for the roles of Owner.
  auto p = read_text<Policy>(R"(["n",5,"2030-01-01T00:00:00Z",["o"],{},[1]])");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->minutes, 5u);
  EXPECT_EQ(p->expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(p->owner.id, "o");
  EXPECT_TRUE(p->payload.is_array());
  // Optional positions in the middle must be given; trailing ones may be left off.
  EXPECT_EQ(value_error<rec::Decision>(R"(["r","allow"])"),
            "invalid length 3, expected struct DecisionWire with 4 elements");
  auto d = read_text<rec::Decision>(R"(["r","allow",null,"t"])");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->cache_seconds.has_value());
  EXPECT_EQ(text_error<rec::Sync>(R"(["d"])"), "invalid length 1, expected struct SyncWire with 2 elements at line 1 column 5");
}

TEST(Record, UnknownFieldsRefused) {
  EXPECT_EQ(text_error<rec::Pay>(R"({"method":"cash","amount":1,"x":2})"),
            "unknown field `x`, expected `method` or `amount` at line 1 column 31");
  // The amount 2.5 is wrong as well, but "aaa" sorts before "amount" and is met first.
  EXPECT_EQ(value_error<rec::Pay>(R"({"method":"cash","amount":2.5,"aaa":1})"),
            "unknown field `aaa`, expected `method` or `amount`");
  // One past the largest i64. The fault in amount is reported ahead of the missing method, because
  // absence is judged only after the members present have been read.
  EXPECT_EQ(value_error<rec::Pay>(R"({"amount":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(value_error<rec::Pay>(R"({"amount":-3})"), "missing field `method`");
}

TEST(Record, ReadAsAnotherDescription) {
  // Pay refuses unknown keys; the same type read with a lenient description.
  const auto lenient = json::record<rec::Pay>("Pay", json::required("method", &rec::Pay::method),
                                              json::required("amount", &rec::Pay::amount));
  const std::string text = R"({"method":"cash","x":[1],"amount":2})";
  auto v = parse(text);
  rec::Pay pay;
  // Input takes the tree and, optionally, the text it came from. The result goes into an existing
  // object passed by reference, and the description is handed over explicitly, so Pay's own
  // json_describe is not consulted.
  ASSERT_TRUE(read_as(Input(*v, text), lenient, pay).ok());
  EXPECT_EQ(pay.amount, 2);
  EXPECT_EQ(text_error<rec::Pay>(text), "unknown field `x`, expected `method` or `amount` at line 1 column 20");
  auto missing = read_as(Input(*parse("{}")), lenient, pay);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `method`");

  // The replacement enumeration has new names and leaves Center out. Starting align at Center
  // proves that the read really assigned Right, and "left", valid under the type's own
  // description, is now unknown.
  const auto two = json::enumeration<rec::Align>("Align", {{"l", rec::Align::Left}, {"r", rec::Align::Right}});
  rec::Align align = rec::Align::Center;
  ASSERT_TRUE(read_as(Input(Value("r")), two, align).ok());
  EXPECT_EQ(align, rec::Align::Right);
  auto left = read_as(Input(Value("left")), two, align);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().message(), "unknown variant `left`, expected `l` or `r`");
}

TEST(Record, IntegerWidths) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first row sits on the limits of each width, and shows that a double accepts the integer
  // -2. Numbers beyond 64 bits become floating point in the parse, so 18446744073709551616 is
  // refused for its type and not its range. The same happens to -0, which an integer cannot
  // represent with its sign.
  const Case cases[] = {
      {R"({"u8":255,"u16":65535,"u64":18446744073709551615,"i64":-9223372036854775808,"f":-2})", "<ok>"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"i64":-9223372036854775809})", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"u8":-0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"f":"1"})", "invalid type: string \"1\", expected f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<rec::Ints>(c.text), c.message) << c.text;
}

TEST(Record, Enumerations) {
  using rec::Align;
  EXPECT_EQ(*read_value<Align>(Value("center")), Align::Center);
  EXPECT_EQ(value_error<Align>(R"("Center")"), "unknown variant `Center`, expected one of `left`, `center`, `right`");
  EXPECT_EQ(value_error<Align>("1"), "invalid type: integer `1`, expected string or map");
  using rec::Level;
  EXPECT_EQ(*read_value<Level>(Value(1)), Level::Warn);
  EXPECT_EQ(*read_value<Level>(*parse(R"({"info":null})")), Level::Info);
  EXPECT_EQ(value_error<Level>("2"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(value_error<Level>(R"({"info":null,"warn":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Level>(R"("INFO")"), "unknown variant `INFO`, expected `info` or `warn`");
  EXPECT_EQ(to_text(std::vector<Level>{Level::Warn, Level::Info}), R"(["warn","info"])");
}

TEST(Record, InternallyTaggedUnion) {
  using rec::Action;
  // The list shows the tag first, the tag last, a null optional and the array form, with an
  // unknown key skipped in the first element.
  auto list = read_text<std::vector<Action>>(
      R"([{"action":"initialize","x":1},{"value":"right","action":"align"},{"action":"qr","value":"v","size":null},)"
      R"(["qr","w",3]])");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<rec::Init>((*list)[0]));
  EXPECT_EQ(std::get<rec::SetAlign>((*list)[1]).value, rec::Align::Right);
  EXPECT_FALSE(std::get<rec::Qr>((*list)[2]).size.has_value());
  EXPECT_EQ(std::get<rec::Qr>((*list)[3]).size, 3);

  struct Case {
    const char* text;
    const char* message;
  };
  // The two array errors count differently. ["align"] reports length 0, counting only what follows
  // the tag, while ["initialize",1] reports 2, the full array including the tag.
  const Case cases[] = {
      {R"({"value":"left"})", "missing field `action`"},
      {R"({"action":"Initialize"})", "unknown variant `Initialize`, expected one of `initialize`, `align`, `qr`"},
      {R"({"action":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"action":"align"})", "missing field `value`"},
      {R"({"action":"qr","value":"v","size":300})", "invalid value: integer `300`, expected u8"},
      {R"("qr")", "invalid type: string \"qr\", expected internally tagged enum Action"},
      {R"(["align"])", "invalid length 0, expected struct variant Action::Align with 1 element"},
      {R"(["initialize",1])", "invalid length 2, expected fewer elements in array"},
      {"[]", "invalid length 0, expected internally tagged enum Action"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Action>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<Action>(R"({"action":"qr","action":"qr"})"), "duplicate field `action` at line 1 column 23");
  // Writing uses the object form with the tag first, then the members in declared order, whichever
  // form the value was read from.
  EXPECT_EQ(to_text(Action(rec::Qr{"v", 2})), R"({"action":"qr","value":"v","size":2})");
}

TEST(Record, InternallyTaggedUnionObjectsOnly) {
  using rec::ObjectAction;
  // The tag comes after a member and an unknown key, so the members cannot be matched to Qr until
  // the whole object has been looked through.
  auto qr = read_text<ObjectAction>(R"({"value":"v","x":[1],"action":"qr"})");
  ASSERT_TRUE(qr.ok()) << qr.error().message();
  EXPECT_EQ(std::get<rec::Qr>(*qr).value, "v");
  EXPECT_EQ(value_error<ObjectAction>(R"(["qr","w",3])"),
            "invalid type: sequence, expected internally tagged enum ObjectAction");
  EXPECT_EQ(value_error<ObjectAction>("[]"), "invalid type: sequence, expected internally tagged enum ObjectAction");
  // The tag is judged before the members, wherever it stands.
  EXPECT_EQ(text_error<ObjectAction>(R"({"value":5,"action":"QR"})"),
            "unknown variant `QR`, expected `initialize` or `qr` at line 1 column 24");
}

TEST(Record, AdjacentlyTaggedUnion) {
  using rec::Message;
  // Unknown keys appear before, between and after the two known ones, and one more inside the
  // payload. All of them are skipped.
  const std::string kind_first =
      R"({"x":[1],"kind":"policy.sync","y":{},"payload":{"etag":"e","device_id":"d","z":1},"w":0})";
  // The payload arrives before the kind that says how to read it, so the reader has to come back
  // to it. It is also in array form, giving device_id "d" and etag "e".
  const std::string payload_first = R"({"payload":["d","e"],"kind":"policy.sync"})";
  for (const std::string& text : {kind_first, payload_first}) {
    auto m = read_text<Message>(text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(std::get<rec::Sync>(*m).etag, "e");
  }
  struct Case {
    const char* text;
    const char* message;
  };
  // A second kind or payload is refused at its closing quote even after both have been read. In
  // the last two rows the fault lies inside the payload, and its position still refers to the
  // whole text.
  const Case cases[] = {
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"payload":{}})", "missing field `kind` at line 1 column 14"},
      {R"({"kind":"policy.sync"})", "missing field `payload` at line 1 column 22"},
      {R"({"kind":"policy.sync","payload":["d","e"],"kind":"x"})",
       "duplicate field `kind` at line 1 column 48"},
      {R"({"kind":"policy.sync","payload":["d","e"],"payload":1})",
       "duplicate field `payload` at line 1 column 51"},
      {R"({"kind":"Policy.sync","payload":1})",
       "unknown variant `Policy.sync`, expected `consent.decision` or `policy.sync` at line 1 column 21"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"null", "invalid type: null, expected adjacently tagged enum Message at line 1 column 4"},
      {"[]", "invalid length 0, expected adjacently tagged enum Message at line 1 column 2"},
      {R"(["policy.sync"])", "invalid length 1, expected adjacently tagged enum Message at line 1 column 15"},
      {R"(["policy.sync",["d","e"],1])", "trailing characters at line 1 column 25"},
      {R"({"kind":"policy.sync","payload":["d"]})",
       "invalid length 1, expected struct SyncWire with 2 elements at line 1 column 37"},
      {R"({"kind":"consent.decision","payload":{"request_id":"r","decision":"allow","cache_seconds":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 92"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Message>(c.text), c.message) << c.text;

  // The quotes and newline in request_id must be escaped for the text to stay on one line, and
  // must come back unchanged. The empty cache_seconds is left out when written, not written as
  // null.
  rec::Decision d{"r\n\"1\"", "allow", std::nullopt, "t"};
  const std::string line = to_text(Message(d));
  EXPECT_EQ(line, R"({"kind":"consent.decision","payload":{"request_id":"r\n\"1\"","decision":"allow","decided_at":"t"}})");
  auto back = read_text<Message>(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<rec::Decision>(*back).request_id, d.request_id);
}

// A bounded read builds only what the record names, yet reads it as the
// unbounded one does: positions kept whole, lists of records, refusals.
TEST(Record, BoundedReadKeepsWhatTheRecordReads) {
  // The unnamed positions are what matter here: an array has no keys by which to skip, so
  // byProject and payload must be built from their places alone.
  auto positional = json::read_bounded<rec::Policy>(R"(["p",3,null,["o",["r"]],{"a":{"id":"x"}},{"k":1}])", 1000);
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(positional->by_project.at("a").id, "x");
  EXPECT_EQ(positional->owner.roles, std::vector<std::string>{"r"});
  auto list = json::read_bounded<std::vector<rec::Owner>>(R"([{"id":"a","x":[1]},["b",["r"]]])", 1000);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<rec::Owner>{{"a", {}}, {"b", {"r"}}}));
  EXPECT_FALSE(json::read_bounded<rec::Pay>(R"({"method":"m","amount":1,"x":1})", 1000).ok());
  // Policy skips the unknown x, so this text would read under the limit of 1000; it is the limit
  // of 5 that makes it fail.
  EXPECT_FALSE(json::read_bounded<rec::Policy>(R"({"name":"p","owner":{"id":"o"},"payload":1,"x":[1,2]})", 5).ok());
}

// A text past its field's bound fails every reading of the record in the
// same words, at every level and in every form: an object's member, a
// position of the array form, a list's element, a record inside a list or
// an optional, a record that refuses unknown keys. A bounded read refuses
// it as the parse reads it; the others once it is read.
TEST(Record, ATextPastItsFieldsBoundFailsEveryReading) {
  struct Case {
    const char* text;
    const char* error;  // empty: read
  };
  // The first two rows sit exactly on the bounds, 8 and 4 bytes, and must read. The last gives
  // Listing itself as an array, with head in first place, so the bound has to hold through two
  // positional and optional layers.
  const Case cases[] = {
      {R"({"files":[{"path":"12345678","sha":"abcd","tags":["a","bc","def"]}]})", ""},
      {R"({"files":[["12345678","abcd"]],"head":null})", ""},
      {R"({"files":[{"path":"123456789","sha":"abcd"}]})", "field `path` is longer than 8 bytes"},
      {R"({"files":[{"path":"p","sha":"abcde"}]})", "field `sha` is longer than 4 bytes"},
      {R"({"files":[{"path":"p","sha":"s","tags":["a","abcd"]}]})", "field `tags` is longer than 3 bytes"},
      {R"({"files":[["123456789","abcd"]]})", "field `path` is longer than 8 bytes"},
      {R"({"head":{"path":"p","sha":"abcde"}})", "field `sha` is longer than 4 bytes"},
      {R"([{"path":"p","sha":"abcde"}])", "field `sha` is longer than 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Checks one result against the current row. Only the start of the message is compared,
    // because some routes append a position and others do not; the error code must match on all of
    // them.
    const auto expect = [&](const vesk::Result<rec::Listing>& read) {
      if (std::string_view(c.error).empty()) {
        EXPECT_TRUE(read.ok()) << read.error().message();
        return;
      }
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().is(json::JsonErrc::InvalidLength)) << read.error().message();
      EXPECT_EQ(read.error().message().substr(0, std::string_view(c.error).size()), c.error);
    };
    expect(json::read_text<rec::Listing>(c.text));
    expect(json::read_bounded<rec::Listing>(c.text, 1000));
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok());
    expect(json::read_value<rec::Listing>(*value));
  }
  // A bounded read says where the string begins.
  auto bounded = json::read_bounded<rec::Listing>(R"({"files":[{"sha":"s","path":"123456789"}]})", 1000);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().message(), "field `path` is longer than 8 bytes at line 1 column 29");
  // A record refusing unknown keys still has its texts bounded, and still
  // sees the keys it refuses.
  auto strict = json::read_bounded<rec::Strict>(R"({"name":"abcde"})", 1000);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "field `name` is longer than 4 bytes at line 1 column 9");
  // The name is exactly 4 bytes and passes its bound, so the failure can only come from the key x,
  // as the error code confirms.
  auto unknown = json::read_bounded<rec::Strict>(R"({"name":"abcd","x":"long text"})", 1000);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(json::JsonErrc::UnknownField)) << unknown.error().message();
}

// A peer's answer with a member name of 20 MiB beside what the record reads:
// skipped as it is read by a record that ignores unknown keys, refused as it
// is read by one that refuses them (or inside a value kept whole), and
// never held, so the read holds little beside the answer itself (it held
// the name whole once more before it was skipped).
TEST(Record, ALongMemberNameInABoundedReadIsNeverHeld) {
  if (!testing::HeapPeak::available()) GTEST_SKIP() << "needs the address sanitizer's allocator count";
  // 20 shifted left by 20 bits is 20 MiB. The ceiling of 1 MiB in the checks below is a twentieth
  // of that, so even one copy of the name would break it.
  const std::string name(20u << 20, 'k');
  const std::string ignored = R"({"id":"o",")" + name + R"(":1,"roles":["r"]})";
  const std::string refused = R"({"method":"m",")" + name + R"(":1,"amount":1})";
  const std::string nested = R"({"name":"p","owner":{"id":"o"},"payload":{")" + name + R"(":1}})";
  {
    testing::HeapPeak peak;
    auto owner = json::read_bounded<rec::Owner>(ignored, 1000);
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(owner->roles, std::vector<std::string>{"r"});
    EXPECT_LT(peak.highest(), 1u << 20);
  }
  {
    testing::HeapPeak peak;
    auto pay = json::read_bounded<rec::Pay>(refused, 1000);
    ASSERT_FALSE(pay.ok());
    // The refusal comes at the opening quote of the long name, column 15, once it passes 255
    // bytes. Messages are cut to 200 characters so that a failing check cannot print the entire
    // name.
    EXPECT_EQ(pay.error().message().substr(0, 200), "member name is longer than 255 bytes at line 1 column 15");
    EXPECT_LT(peak.highest(), 1u << 20);
  }
  // A JSON value kept whole is its owner's data, its names as its texts:
  // held once, in the value, bounded by the answer's own bytes.
  {
    auto policy = json::read_bounded<rec::Policy>(nested, 1000);
    ASSERT_TRUE(policy.ok()) << policy.error().message().substr(0, 200);
    EXPECT_NE(policy->payload.find(name), nullptr);
  }
  // A map's names are its data, bounded by its record's reader.
  const std::string id(300, 'b');
  auto mapped = json::read_bounded<rec::Policy>(
      R"({"name":"p","owner":{"id":"o"},"payload":1,"byProject":{")" + id + R"(":{"id":"x"}}})", 1000);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(mapped->by_project.at(id).id, "x");
}

// The map read entry by entry is named by its member alone: the key comes
// from the record's description, so no key beside it can miss the map (and
// have the whole tree built), and a member the record does not describe is
// refused rather than read some other way.
TEST(Record, ReadByEntriesTakesTheMapsKeyFromTheDescription) {
  const std::string text = R"({"version":2,"rowsByName":{"a":{"id":"x"},"b":["y",["r"]]}})";
  auto store = json::read_text_by_entries(text, &rec::Store::rows);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(store->version, 2u);
  EXPECT_EQ(store->rows, (std::map<std::string, rec::Owner>{{"a", {"x", {}}}, {"b", {"y", {"r"}}}}));

  // The column counts from the start of the whole text, not of the entry: the offending 1 is the
  // 26th character.
  auto bad_entry = json::read_text_by_entries(R"({"rowsByName":{"a":{"id":1}}})", &rec::Store::rows);
  ASSERT_FALSE(bad_entry.ok());
  EXPECT_EQ(bad_entry.error().message(), "invalid type: integer `1`, expected a string at line 1 column 26");

  auto undescribed = json::read_text_by_entries(text, &rec::Store::undescribed);
  ASSERT_FALSE(undescribed.ok());
  EXPECT_EQ(undescribed.error().message(), "the map to read entry by entry is no described member");
}

// Read from a text in pieces, a store's map is read as from the text held
// whole, its errors at the same places, those of the record around the map
// included (found by reading the text again from its start), the text read
// once; a text past its values is refused where it passes them, one past
// its entries at the first entry too many.
TEST(Record, AStoreReadInPiecesReadsAsItDoesWhole) {
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += "\n\"r" + std::to_string(i) + "\":{\"id\":\"x\"},";
  // The faults are spread out on purpose: in an entry, in a member before the map, in a repeated
  // member, in a second map after the first, and in the very last entry. With 500 rows between
  // them, a fault may lie far from the piece in hand when it is found. The final text is an array
  // with the map where version belongs.
  const std::string texts[] = {
      R"({"version":2,"rowsByName":{"a":{"id":"x"},"b":["y",["r"]]}})",
      R"({"rowsByName":{"a":{"id":1}}})",
      "{\"version\":-1,\"rowsByName\":{" + rows + "\"z\":{\"id\":\"x\"}}}",
      "{\"version\":1,\"version\":2,\"rowsByName\":{" + rows + "\"z\":{\"id\":\"x\"}}}",
      "{\"rowsByName\":{" + rows + "\"z\":{\"id\":\"x\"}},\n\"rowsByName\":{}}",
      "{\"rowsByName\":{" + rows + "\"z\":{\"id\":[]}}}",
      "[{\"a\":{\"id\":\"x\"}},3]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto whole = json::read_text_by_entries(text, &rec::Store::rows);
    json::PieceText pieces(
        [&text](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
          // Hands out at most 5 bytes a call however much is asked for, so names, numbers and
          // strings are cut at arbitrary places. Past the end it returns 0, which marks the end of
          // the text.
          const std::size_t n = std::min<std::size_t>({into.size(), 5, text.size() - std::min<std::size_t>(offset, text.size())});
          std::copy_n(text.data() + offset, n, into.data());
          return n;
        },
        64);
    auto read = json::read_pieces_by_entries(pieces, &rec::Store::rows, 100000, 100000);
    // Both must succeed or both fail; on a mismatch the message printed is that of whichever one
    // failed.
    ASSERT_EQ(read.ok(), whole.ok()) << (read.ok() ? whole : read).error().message();
    if (!whole.ok()) {
      EXPECT_EQ(read.error().message(), whole.error().message());
      continue;
    }
    EXPECT_EQ(read->version, whole->version);
    EXPECT_EQ(read->rows, whole->rows);
  }

  const std::string text = "{\"rowsByName\":{" + rows + "\"z\":{\"id\":\"x\"}}}";
  // Counts every byte handed out, over all reads that use this source. It must be checked straight
  // after the first read, because the later ones go through the same text again and add to it.
  std::size_t bytes_read = 0;
  json::PieceText pieces(
      [&text, &bytes_read](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
        const std::size_t n = std::min<std::size_t>(into.size(), text.size() - std::min<std::size_t>(offset, text.size()));
        std::copy_n(text.data() + offset, n, into.data());
        bytes_read += n;
        return n;
      },
      1 << 20);
  // A store is tens of MB read from disk: one parse goes through it once
  // (and a look at its first bytes for its kind).
  ASSERT_GT(text.size(), 8000u);
  auto once = json::read_pieces_by_entries(pieces, &rec::Store::rows, 100000, 100000);
  ASSERT_TRUE(once.ok()) << once.error().message();
  EXPECT_EQ(once->rows.size(), 501u);
  EXPECT_LE(bytes_read, text.size() + 256) << "the text of " << text.size() << " bytes read more than once";
  // The third argument limits values. Leaving out member names, this text has 1004: the record,
  // the map, and an object and a string for each of 501 entries. With names it has 2007, and 1500
  // is already too few.
  auto past_values = json::read_pieces_by_entries(pieces, &rec::Store::rows, 1500, 100000);
  ASSERT_FALSE(past_values.ok());
  EXPECT_EQ(past_values.error().message().rfind("more than 1500 values at line ", 0), 0u) << past_values.error().message();
  auto past_entries = json::read_pieces_by_entries(pieces, &rec::Store::rows, 100000, 500);
  ASSERT_FALSE(past_entries.ok());
  EXPECT_TRUE(past_entries.error().is(json::JsonErrc::InvalidLength));
  EXPECT_EQ(past_entries.error().message(), "more than 500 entries at line 501 column 21");
  EXPECT_TRUE(json::read_pieces_by_entries(pieces, &rec::Store::rows, 100000, 501).ok());

  // Given as its array, the record's map would be built whole: refused at
  // the value past the bound, not once the array is whole.
  const std::string positional = "[" + std::to_string(7) + ",{" + rows + "\"z\":{\"id\":\"x\"}}]";
  json::PieceText positional_pieces(
      [&positional](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
        const std::size_t n =
            std::min<std::size_t>(into.size(), positional.size() - std::min<std::size_t>(offset, positional.size()));
        std::copy_n(positional.data() + offset, n, into.data());
        return n;
      },
      1 << 20);
  auto as_array = json::read_pieces_by_entries(positional_pieces, &rec::Store::rows, 100000, 1000);
  ASSERT_FALSE(as_array.ok());
  EXPECT_EQ(as_array.error().message().rfind("more than 1000 values in a record given as an array at line 251 column 6", 0), 0u)
      << as_array.error().message();
  auto small_array = json::read_pieces_by_entries(positional_pieces, &rec::Store::rows, 100000, 3000);
  ASSERT_TRUE(small_array.ok()) << small_array.error().message();
  EXPECT_EQ(small_array->rows.size(), 501u);
}

TEST(Record, WritingFollowsDeclarationOrder) {
  // The map is filled b before a and comes out sorted, as std::map keeps it. The payload's keys
  // are also written in sorted order, a before z, although parsed the other way round. The unset
  // expires and the empty extra do not appear at all.
  Policy p;
  p.name = "n";
  p.minutes = 3;
  p.owner = {"o", {}};
  p.by_project["b"] = {"x", {"r"}};
  p.by_project["a"] = {"y", {}};
  p.payload = *parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(to_text(p),
            R"({"name":"n","minutes":3,"owner":{"id":"o","roles":[]},)"
            R"("byProject":{"a":{"id":"y","roles":[]},"b":{"id":"x","roles":["r"]}},"payload":{"a":[true],"z":1}})");
  p.extra.set("k", "v");
  p.expires = "t";
  EXPECT_EQ(to_pretty(rec::Owner{"o", {"a"}}), "{\n  \"id\": \"o\",\n  \"roles\": [\n    \"a\"\n  ]\n}");
  // With expires and extra now filled, every member goes through the pretty text and back. The
  // comparison is made on compact text, as Policy has no equality operator.
  auto back = read_text<Policy>(to_pretty(p));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(to_text(*back), to_text(p));
  auto v = to_value(p);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The tree keeps the members in declared order: sorted by key, byProject would have come first.
  EXPECT_EQ(v->as_object().members().front().name, "name");

  // Text the reader refuses (a name that is not UTF-8) is an error, never a null value.
  p.name = "caf\xE9";
  auto refused = to_value(p);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(JsonErrc::Syntax)) << refused.error().message();
}

}  // namespace
}  // namespace vesk::json
