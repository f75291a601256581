/*
 * Checks how JSON text becomes a list of print actions, and which error text comes back when it
 * does not. Every test goes through the read helper, which parses the text and hands the value to
 * read_print_actions. Two tests cover the accepted forms, one the empty list, and the last runs a
 * table of refused payloads against fragments of their messages.
 */
#include "host-agent/print-action/print_action.h"

#include <gtest/gtest.h>

#include "json/core/reader.h"

namespace vesk::print_action {
namespace {

// Parsing is checked apart from reading, so a typing mistake in a test's JSON shows up with its
// text and is not mistaken for a refusal by the action reader.
Result<std::vector<PrintAction>> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return read_print_actions(*v);
}

// Eleven elements cover the nine alternatives; qr and barcode come twice, to show their optional
// field both empty and filled.
TEST(ReadPrintActions, ReadsEveryVariantInOrder) {
  auto r = read(R"([
    {"action":"initialize","extra":1},
    {"action":"align","value":"center"},
    {"action":"size","size":2},
    {"action":"line","value":"Total 5 €","size":9},
    {"action":"newline"},
    {"action":"qr","value":"ABC","size":null},
    {"action":"qr","value":"D","size":7},
    {"action":"barcode","value":"123"},
    {"action":"barcode","value":"456","format":"CODE39"},
    {"action":"raster","widthBytes":48,"heightDots":300,"data":"not base64!"},
    {"action":"cut"}
  ])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& a = *r;
  // Stops the test on a wrong count, because the checks below index up to a[10].
  ASSERT_EQ(a.size(), 11u);
  // This element also carries "extra", which no field matches: unknown keys are ignored.
  EXPECT_TRUE(std::holds_alternative<Initialize>(a[0]));
  // std::get throws when another alternative is held, so these checks prove the variant's type as
  // well as its value.
  EXPECT_EQ(std::get<Align>(a[1]).value, Alignment::Center);
  EXPECT_EQ(std::get<Size>(a[2]).size, 2);
  // The "size":9 in this element belongs to other actions and is ignored like any unknown key.
  EXPECT_EQ(std::get<Line>(a[3]).value, "Total 5 €");
  EXPECT_TRUE(std::holds_alternative<Newline>(a[4]));
  EXPECT_EQ(std::get<Qr>(a[5]).value, "ABC");
  // An explicit null reads the same as a missing optional field.
  EXPECT_FALSE(std::get<Qr>(a[5]).size.has_value());
  EXPECT_EQ(std::get<Qr>(a[6]).size, std::optional<std::uint8_t>(7));
  EXPECT_FALSE(std::get<Barcode>(a[7]).format.has_value());
  EXPECT_EQ(std::get<Barcode>(a[8]).format, BarcodeSymbology::Code39);
  const auto& raster = std::get<Raster>(a[9]);
  EXPECT_EQ(raster.width_bytes, 48);
  // 300 does not fit in eight bits, so this also shows that the height is read as a 16-bit number.
  EXPECT_EQ(raster.height_dots, 300);
  EXPECT_EQ(raster.data, "not base64!");  // checked only when rendered
  EXPECT_TRUE(std::holds_alternative<Cut>(a[10]));
}

// Enums are given by position and as a single-key map, and elements as arrays that start with the
// tag.
TEST(ReadPrintActions, AcceptsTheOtherFormsOfEnumsAndElements) {
  auto r = read(R"([
    {"action":"align","value":2},
    {"action":"align","value":{"left":null}},
    {"action":"barcode","value":"x","format":0},
    {"action":"barcode","value":"y","format":{"CODE128":null}},
    ["initialize"],
    ["qr","ABC"],
    ["qr","ABC",3],
    ["raster",1,2,"QQ=="]
  ])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& a = *r;
  EXPECT_EQ(std::get<Align>(a[0]).value, Alignment::Right);
  EXPECT_EQ(std::get<Align>(a[1]).value, Alignment::Left);
  EXPECT_EQ(std::get<Barcode>(a[2]).format, BarcodeSymbology::Code39);
  EXPECT_EQ(std::get<Barcode>(a[3]).format, BarcodeSymbology::Code128);
  EXPECT_TRUE(std::holds_alternative<Initialize>(a[4]));
  // A trailing optional field may be left out of the array form; ["raster",1,2] further down is
  // refused because data is required.
  EXPECT_FALSE(std::get<Qr>(a[5]).size.has_value());
  EXPECT_EQ(std::get<Qr>(a[6]).size, std::optional<std::uint8_t>(3));
  // The numbers 1 and 2 fill widthBytes and heightDots in that order, so the height is 2.
  EXPECT_EQ(std::get<Raster>(a[7]).height_dots, 2);
}

// An empty array is a valid list without actions, unlike null, which the next test expects to be
// refused.
TEST(ReadPrintActions, AnEmptyArrayIsAnEmptyList) {
  auto r = read("[]");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(ReadPrintActions, RefusesWhatIsNotAnActionList) {
  // The message is a fragment that must occur somewhere in the error, not the whole text.
  struct Case {
    const char* payload;
    const char* message;
  };
  // The cases go from a payload that is not a list, through bad tags, missing fields and enum
  // names, to number limits and array lengths. 65536 is one past the largest u16, and 2.0 is
  // refused for a u8 although its value is whole. A good first element does not save a list whose
  // second one fails.
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence"},
      {R"({"action":"cut"})", "invalid type: map, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected internally tagged enum PrintAction"},
      {R"([{"value":"x"}])", "missing field `action`"},
      {R"([{"action":"Initialize"}])",
       "unknown variant `Initialize`, expected one of `initialize`, `align`, `size`, `line`, `newline`, `qr`, "
       "`barcode`, `raster`, `cut`"},
      {R"([{"action":" cut"}])", "unknown variant ` cut`"},
      {R"([{"action":7}])", "invalid type: integer `7`, expected variant identifier"},
      {R"([{"action":"line"}])", "missing field `value`"},
      {R"([{"action":"raster","widthBytes":1,"heightDots":1}])", "missing field `data`"},
      {R"([{"action":"size"}])", "missing field `size`"},
      {R"([{"action":"align","value":"middle"}])",
       "unknown variant `middle`, expected one of `left`, `center`, `right`"},
      {R"([{"action":"align","value":3}])", "invalid value: integer `3`"},
      {R"([{"action":"barcode","value":"1","format":"code128"}])",
       "unknown variant `code128`, expected `CODE39` or `CODE128`"},
      {R"([{"action":"qr","value":"A","size":300}])", "invalid value: integer `300`, expected u8"},
      {R"([{"action":"size","size":-1}])", "invalid value: integer `-1`, expected u8"},
      {R"([{"action":"size","size":1.5}])", "invalid type: floating point `1.5`, expected u8"},
      {R"([{"action":"size","size":2.0}])", "expected u8"},
      {R"([{"action":"raster","widthBytes":65536,"heightDots":1,"data":""}])", "expected u16"},
      {R"([{"action":"line","value":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"action":"cut"},{"action":"line"}])", "missing field `value`"},
      {R"([["align"]])", "invalid length 0, expected struct variant PrintAction::Align with 1 element"},
      {R"([["raster",1,2]])", "invalid length 2, expected struct variant PrintAction::Raster with 3 elements"},
      {R"([["cut",1]])", "invalid length"},
      {R"([["qr","A",1,2]])", "invalid length"},
      {R"([{"action":"line","value":null}])", "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = read(c.payload);
    // Ends the test at the first payload that reads successfully, since there is then no error to
    // look at below.
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.payload << "\n  got: " << r.error().message();
    // Holds each message to the single line that the header promises.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::print_action
