/*
 * Checks rendered print actions byte for byte. Whole sequences are compared as hex text through
 * render_hex, while single length or size bytes are read at offsets that follow from the fixed
 * command lengths. The failure tests compare the error code and the exact message, so a reworded
 * message breaks them. The tests share no state.
 */
#include "host-agent/escpos/escpos.h"

#include <gtest/gtest.h>

#include "base/digest/digest.h"

namespace vesk::escpos {

using namespace print_action;
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += hex_encode(std::span<const std::uint8_t>(&bytes[i], 1));
  }
  // Upper case, so that the result compares equal to the expected strings below, which are written
  // in capitals.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string render_hex(const std::vector<PrintAction>& actions) {
  auto r = render_escpos(actions);
  // The message is only evaluated when the check fails, so error() is not called on a good result.
  // The test then goes on with an empty string.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? hex(*r) : "";
}

TEST(RenderEscpos, RendersTheReceiptExample) {
  EXPECT_EQ(render_hex({Initialize{}, Align{Alignment::Center}, Size{2}, Line{"Hi"}, Newline{}, Cut{}}),
            "1B 40 1B 61 01 1B 21 30 48 69 0A 0A 1D 56 41 03");
}

TEST(RenderEscpos, RendersEachActionAsItsFixedSequence) {
  struct Case {
    PrintAction action;
    const char* bytes;
  };
  // The rows cover the edges of each branch: sizes on both sides of 2, a three-byte character
  // passed through unchanged, an absent barcode format, and a raster height of 300 (0x012C) sent
  // as 2C 01.
  const Case cases[] = {
      {Align{Alignment::Left}, "1B 61 00"},
      {Align{Alignment::Right}, "1B 61 02"},
      {Size{0}, "1B 21 00"},
      {Size{1}, "1B 21 00"},
      {Size{2}, "1B 21 30"},
      {Size{255}, "1B 21 30"},
      {Line{"\xE2\x82\xAC"}, "E2 82 AC 0A"},
      {Line{""}, "0A"},
      {Barcode{"AB", std::nullopt}, "1D 6B 49 02 41 42"},
      {Barcode{"AB", BarcodeSymbology::Code128}, "1D 6B 49 02 41 42"},
      {Barcode{"AB", BarcodeSymbology::Code39}, "1D 6B 45 02 41 42"},
      {Raster{48, 300, ""}, "1D 76 30 00 30 00 2C 01"},
      {Raster{1, 1, "QQ=="}, "1D 76 30 00 01 00 01 00 41"},
      {Qr{"ABC", std::nullopt},
       "1D 28 6B 03 00 31 43 05 1D 28 6B 03 00 31 45 30 1D 28 6B 06 00 31 50 30 41 42 43 1D 28 6B 03 00 31 51 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_hex({c.action}), c.bytes) << c.bytes;
}

TEST(RenderEscpos, ClampsTheQrModuleSize) {
  struct Case {
    std::optional<std::uint8_t> size;
    std::uint8_t module;
  };
  for (auto c : {Case{std::nullopt, 5}, Case{0, 1}, Case{1, 1}, Case{16, 16}, Case{17, 16}, Case{255, 16}}) {
    auto r = render_escpos(std::vector<PrintAction>{Qr{"x", c.size}});
    ASSERT_TRUE(r.ok());
    // Offset 7 is the last byte of the first eight-byte QR command. An absent size prints as 99, a
    // value no case uses.
    EXPECT_EQ((*r)[7], c.module) << int(c.size.value_or(99));
  }
}

TEST(RenderEscpos, CountsBarcodeBytesAndQrLengthOverTheUtf8Bytes) {
  auto barcode = render_escpos(std::vector<PrintAction>{Barcode{"123456789012", std::nullopt}});
  ASSERT_TRUE(barcode.ok());
  EXPECT_EQ((*barcode)[3], 0x0C);
  // The last character is three bytes long, so the data counts 303; counting characters would give
  // 301 and a low byte of 0x30. The length sits at offsets 19 and 20, after two eight-byte
  // commands and a three-byte prefix.
  auto qr = render_escpos(std::vector<PrintAction>{Qr{std::string(300, 'q') + "\xE2\x82\xAC", std::nullopt}});
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ((*qr)[19], 0x32);  // 303 bytes + 3 = 0x0132
  EXPECT_EQ((*qr)[20], 0x01);
}

TEST(RenderEscpos, AnEmptyListRendersNothing) {
  auto r = render_escpos({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(RenderEscpos, RefusesRasterDataThatIsNotStrictBase64) {
  struct Case {
    const char* data;
    const char* message;
  };
  // In "QR==" the R stands for 17, binary 010001, whose low four bits belong to no output byte and
  // must be zero; Q, 010000, passes.
  const Case cases[] = {
      {"QQ", "Invalid input length: 2"},
      {"QQ=", "Invalid input length: 3"},
      {"Q===", "Invalid padding"},
      {"QQ=A", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QQ== ", "Invalid symbol 32, offset 4."},
      {"QU\nJD", "Invalid symbol 10, offset 2."},
      {"QUJD-_==", "Invalid symbol 45, offset 4."},
  };
  for (const auto& c : cases) {
    // An action before the raster shows that nothing partial comes back.
    auto r = render_escpos(std::vector<PrintAction>{Initialize{}, Raster{1, 1, c.data}});
    ASSERT_FALSE(r.ok()) << c.data;
    EXPECT_TRUE(r.error().is(EscposErrc::RasterBase64));
    EXPECT_EQ(r.error().message(), c.message) << c.data;
  }
  // Uses + and /, the two symbols that the URL-safe alphabet replaces: "+/8=" decodes to FB FF.
  auto good = decode_base64_padded("QUJD+/8=");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, (std::vector<std::uint8_t>{0x41, 0x42, 0x43, 0xFB, 0xFF}));
}

TEST(RenderEscpos, RefusesDataLongerThanItsLengthField) {
  EXPECT_TRUE(render_escpos(std::vector<PrintAction>{Barcode{std::string(255, '1'), std::nullopt}}).ok());
  auto barcode = render_escpos(std::vector<PrintAction>{Barcode{std::string(256, '1'), std::nullopt}});
  ASSERT_FALSE(barcode.ok());
  EXPECT_TRUE(barcode.error().is(EscposErrc::DataTooLong));
  EXPECT_EQ(barcode.error().message(), "barcode data of 256 bytes exceeds the 255 bytes its count byte can state");

  // 65532 + 3 is 65535, which fills both length bytes with 0xFF; one byte more would need a third.
  auto at_limit = render_escpos(std::vector<PrintAction>{Qr{std::string(65532, 'q'), std::nullopt}});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ((*at_limit)[19], 0xFF);
  EXPECT_EQ((*at_limit)[20], 0xFF);
  auto qr = render_escpos(std::vector<PrintAction>{Qr{std::string(65533, 'q'), std::nullopt}});
  ASSERT_FALSE(qr.ok());
  EXPECT_TRUE(qr.error().is(EscposErrc::DataTooLong));
  EXPECT_EQ(qr.error().message(), "qr data of 65533 bytes exceeds the 65532 bytes its length field can state");
}

}  // namespace
}  // namespace vesk::escpos
