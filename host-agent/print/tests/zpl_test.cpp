/*
 * Checks the text of ZPL labels and the reading of their layout settings. Rendering walks the
 * actions with a running y position, size and alignment, which an Initialize resets; the expected
 * strings spell out each position so that a wrong step shows up in every later field. Field data
 * is stripped of the characters that start ZPL commands. Layout values come from a lookup by name,
 * where unusable text gives the default instead of an error.
 */
#include "host-agent/print/zpl.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/temp_dir.h"

namespace vesk::print {
namespace {

using namespace print_action;

TEST(RenderZpl, RendersTheLabelExample) {
  // Positions: 16, plus 56 + 6 for the double-size line, plus 28 + 6 for the newline, which gives
  // 112 for the QR code.
  const std::vector<PrintAction> actions{Initialize{}, Align{Alignment::Center}, Size{2}, Line{"Total 5^\xE2\x82\xAC"},
                                         Newline{},    Qr{"ABC", std::nullopt},  Cut{}};
  EXPECT_EQ(render_zpl(actions, ZplLayout{}),
            "^XA^CI28^PW320^LL200^LH0,0^FO16,16^FB288,1,0,C,0^A0N,56,56^FDTotal 5 \xE2\x82\xAC^FS"
            "^FO16,112^BQN,2,4^FDLA,ABC^FS^XZ");
}

// Actions before the first Initialize or after a Cut have no label to go to and are dropped. A
// second Initialize closes the open label with ^XZ before starting the next, and the end of the
// list closes one that was never cut.
TEST(RenderZpl, OnlyInitializeOpensALabel) {
  struct Case {
    std::vector<PrintAction> actions;
    std::string label;
  };
  const std::string header = "^XA^CI28^PW320^LL200^LH0,0";
  const Case cases[] = {
      {{}, ""},
      {{Line{"no label"}, Cut{}}, ""},
      {{Initialize{}, Initialize{}}, header + "^XZ" + header + "^XZ"},
      {{Initialize{}, Cut{}, Line{"dropped"}, Newline{}}, header + "^XZ"},
      {{Initialize{}, Raster{1, 1, "QQ=="}}, header + "^XZ"},  // never printed in ZPL
      // Each label starts again at the top, normal size, left.
      {{Initialize{}, Align{Alignment::Right}, Size{2}, Newline{}, Initialize{}, Line{"x"}},
       header + "^XZ" + header + "^FO16,16^FB288,1,0,L,0^A0N,28,28^FDx^FS^XZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_zpl(c.actions, ZplLayout{}), c.label);
}

TEST(RenderZpl, PlacesFieldsOneUnderTheOther) {
  // Mixes the limits in: size 255 prints like size 2 and size 0 like size 1, a barcode without a
  // symbology comes out as Code 128, the QR size of 9 leaves the magnification at 4, and the
  // alignment set early still applies to the last line.
  const std::vector<PrintAction> actions{
      Initialize{},           Size{1},   Line{"a"},         Size{255},    Align{Alignment::Right}, Line{"b"},
      Barcode{"12", std::nullopt}, Barcode{"34", BarcodeSymbology::Code128}, Barcode{"5~6", BarcodeSymbology::Code39},
      Qr{"q^", std::uint8_t{9}},   Size{0},   Line{"c"}};
  // Steps behind the positions: a line moves down by its font plus 6 (34 or 62 dots), a barcode by
  // 60 + 28 + 6 = 94.
  EXPECT_EQ(render_zpl(actions, ZplLayout{}),
            "^XA^CI28^PW320^LL200^LH0,0"
            "^FO16,16^FB288,1,0,L,0^A0N,28,28^FDa^FS"       // y 16 -> 50
            "^FO16,50^FB288,1,0,R,0^A0N,56,56^FDb^FS"       // -> 112
            "^FO16,112^BY2,3,60^BCN,60,Y,N,N^FD12^FS"       // -> 206
            "^FO16,206^BY2,3,60^BCN,60,Y,N,N^FD34^FS"       // -> 300
            "^FO16,300^BY2,3,60^B3N,N,60,Y,N^FD5 6^FS"      // -> 394
            "^FO16,394^BQN,2,4^FDLA,q ^FS"                  // -> 488
            "^FO16,488^FB288,1,0,R,0^A0N,28,28^FDc^FS^XZ");
}

TEST(RenderZpl, KeepsPositionsWithinSixteenBits) {
  ZplLayout narrow;
  narrow.margin_dots = 200;  // 320 - 400 is taken as 0, then raised to 1
  EXPECT_NE(render_zpl(std::vector<PrintAction>{Initialize{}, Line{"x"}}, narrow).find("^FB1,1,0,L,0"),
            std::string::npos);

  ZplLayout big;
  big.base_font_dots = 40000;  // twice that is capped
  std::vector<PrintAction> many{Initialize{}, Size{2}};
  // The first line is at y 16 and the next already at the limit of 65535; the further lines would
  // expose a sum that wraps round to a small y.
  for (int i = 0; i < 5; ++i) many.push_back(Line{"x"});
  const std::string label = render_zpl(many, big);
  EXPECT_NE(label.find("^A0N,65535,65535"), std::string::npos);
  EXPECT_NE(label.find("^FO16,65535^"), std::string::npos);  // y stops at the top instead of wrapping
}

// A caret or tilde would start a command inside the field, so "^XA~JR" must print as " XA JR".
// Each is replaced by one space, and other bytes, including multi-byte UTF-8, pass through.
TEST(ZplEscape, BlanksCaretsAndTildesOnly) {
  EXPECT_EQ(zpl_escape_field_data("^XA~JR ok \xE2\x82\xAC"), " XA JR ok \xE2\x82\xAC");
  EXPECT_EQ(zpl_escape_field_data(""), "");
}

TEST(LayoutSettings, ReadsAPlusSignAndDigitsUpTo65535) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t value;
  };
  // Text that is not a plain number gives the default of 320. So does 70000, which is not capped
  // to 65535, while 0 is a valid value. A leading zero does not mean octal: "0400" is 400. The
  // last case wraps the 7 in a no-break space and an ideographic space, so trimming must know
  // Unicode blanks and not just ASCII ones.
  const Case cases[] = {
      {" +400 ", 400}, {"400", 400},   {"\t0400\n", 400}, {"0", 0},         {"65535", 65535},
      {"400px", 320},  {"-1", 320},    {"70000", 320},    {"", 320},        {"+", 320},
      {"4 00", 320},   {"4.0", 320},   {"++4", 320},      {std::nullopt, 320}, {"\xC2\xA0" "7\xE3\x80\x80", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u16_setting(c.text, 320), c.value) << c.text.value_or("(unset)");
}

TEST(LayoutSettings, ReadsTheFiveVariablesAndKeepsTheFixedOnes) {
  const std::map<std::string, std::string> values = {
      {"ZPL_LABEL_WIDTH_DOTS", " +400 "}, {"ZPL_LABEL_HEIGHT_DOTS", "300"}, {"ZPL_MARGIN_DOTS", "0"},
      {"ZPL_BASE_FONT_DOTS", "400px"}};
  // Names missing from the map come back as unset and keep their defaults, just as the unusable
  // "400px" leaves the base font at 28.
  const ZplLayout l = zpl_layout([&values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(l.width_dots, 400);
  EXPECT_EQ(l.height_dots, 300);
  EXPECT_EQ(l.margin_dots, 0);
  EXPECT_EQ(l.base_font_dots, 28);
  EXPECT_EQ(l.barcode_height_dots, 60);
  EXPECT_EQ(l.line_gap_dots, 6);
  EXPECT_EQ(l.qr_magnification, 4);
}

}  // namespace
}  // namespace vesk::print
