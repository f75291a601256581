/*
 * Turns a list of print actions into ZPL text in one pass. render_zpl feeds each action to a
 * LabelWriter, which appends commands to one string and keeps the open flag, vertical position,
 * size and alignment between actions. A printed field is placed at the current position and then
 * moves it down by its own height plus a gap, so the order of the actions is the order on the
 * label. zpl_layout supplies the geometry, falling back to the default field by field.
 */
#include "host-agent/print/zpl.h"

#include <algorithm>
#include <type_traits>

#include "base/text/decimal.h"
#include "base/text/utf8.h"

namespace vesk::print {
namespace {

constexpr std::uint32_t kMax = 65535;

// Label positions are 16-bit; sums stop at the top instead of wrapping.
std::uint16_t sat(std::uint32_t v) { return static_cast<std::uint16_t>(std::min(v, kMax)); }

class LabelWriter {
 public:
  LabelWriter(const ZplLayout& layout, std::size_t actions) : l_(layout) {
    // Signed, since two margins can exceed the width: 320 and 16 give 288, while 320 and 200 give
    // -80, which the next line raises to 1 instead of letting the cast wrap it to a huge width.
    const int block = static_cast<int>(l_.width_dots) - 2 * static_cast<int>(l_.margin_dots);
    block_width_ = static_cast<std::uint16_t>(std::max(block, 1));
    text_advance_ = sat(std::uint32_t{l_.base_font_dots} + l_.line_gap_dots);
    qr_advance_ = sat(std::uint32_t{sat(22u * l_.qr_magnification)} + l_.line_gap_dots);
    out_.reserve(48 * actions + 128);
  }

  void apply(const print_action::PrintAction& action) {
    std::visit([this](const auto& a) { on(a); }, action);
  }

  std::string finish() && {
    if (open_) out_ += "^XZ";
    return std::move(out_);
  }

 private:
  // A label still open is ended first, so two Initialize in a row give two complete labels.
  // Position, size and alignment start afresh, so nothing carries over from the label before.
  void on(const print_action::Initialize&) {
    if (open_) out_ += "^XZ";
    out_ += "^XA^CI28^PW" + num(l_.width_dots) + "^LL" + num(l_.height_dots) + "^LH0,0";
    open_ = true;
    y_ = l_.margin_dots;
    size_ = 1;
    align_ = print_action::Alignment::Left;
  }
  void on(const print_action::Align& a) {
    if (open_) align_ = a.value;
  }
  void on(const print_action::Size& s) {
    if (open_) size_ = s.size;
  }
  void on(const print_action::Line& line) {
    if (!open_) return;
    // Sizes of 2 and above all print at double height. With the defaults, a line at size 1 moves
    // the position from 16 to 50 (28 + 6), one at size 2 to 78 (56 + 6).
    const std::uint16_t fh = size_ >= 2 ? sat(2u * l_.base_font_dots) : l_.base_font_dots;
    out_ += field_origin() + "^FB" + num(block_width_) + ",1,0," + justification() + ",0^A0N," + num(fh) + "," +
            num(fh) + "^FD" + zpl_escape_field_data(line.value) + "^FS";
    advance(sat(std::uint32_t{fh} + l_.line_gap_dots));
  }
  void on(const print_action::Newline&) {
    if (open_) advance(text_advance_);
  }
  void on(const print_action::Qr& qr) {
    if (!open_) return;
    // The action's own size is an ESC/POS module size; labels use the
    // layout's magnification.
    out_ += field_origin() + "^BQN,2," + num(l_.qr_magnification) + "^FDLA," + zpl_escape_field_data(qr.value) +
            "^FS";
    advance(qr_advance_);
  }
  void on(const print_action::Barcode& b) {
    if (!open_) return;
    const std::string bh = num(l_.barcode_height_dots);
    out_ += field_origin() + "^BY2,3," + bh;
    if (b.format == print_action::BarcodeSymbology::Code39) {
      out_ += "^B3N,N," + bh + ",Y,N";
    } else {
      out_ += "^BCN," + bh + ",Y,N,N";
    }
    out_ += "^FD" + zpl_escape_field_data(b.value) + "^FS";
    // Leaves room for the bars and for the readable text printed under them: 60 + 34 = 94 dots by
    // default.
    advance(sat(std::uint32_t{l_.barcode_height_dots} + text_advance_));
  }
  void on(const print_action::Raster&) {}
  void on(const print_action::Cut&) {
    if (!open_) return;
    out_ += "^XZ";
    open_ = false;
  }

  static std::string num(std::uint16_t v) { return std::to_string(v); }
  std::string field_origin() const { return "^FO" + num(l_.margin_dots) + "," + num(y_); }
  char justification() const {
    switch (align_) {
      case print_action::Alignment::Center: return 'C';
      case print_action::Alignment::Right: return 'R';
      case print_action::Alignment::Left: break;
    }
    return 'L';
  }
  void advance(std::uint16_t by) { y_ = sat(std::uint32_t{y_} + by); }

  // Held by reference, so the layout must outlive the writer.
  const ZplLayout& l_;
  std::uint16_t block_width_;
  std::uint16_t text_advance_;
  std::uint16_t qr_advance_;
  std::string out_;
  bool open_ = false;
  std::uint16_t y_ = 0;
  std::uint8_t size_ = 1;
  print_action::Alignment align_ = print_action::Alignment::Left;
};

}  // namespace

std::uint16_t parse_u16_setting(const std::optional<std::string>& text, std::uint16_t fallback) {
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = text::plus_whole_decimal(text::trim_unicode_white_space(*text));
  // Too large a number is not clamped: 70000 gives the fallback, while 0 is accepted.
  if (!value || *value > kMax) return fallback;
  return static_cast<std::uint16_t>(*value);
}

ZplLayout zpl_layout(const SettingLookup& value_of) {
  ZplLayout l;
  l.width_dots = parse_u16_setting(value_of("ZPL_LABEL_WIDTH_DOTS"), l.width_dots);
  l.height_dots = parse_u16_setting(value_of("ZPL_LABEL_HEIGHT_DOTS"), l.height_dots);
  l.margin_dots = parse_u16_setting(value_of("ZPL_MARGIN_DOTS"), l.margin_dots);
  l.base_font_dots = parse_u16_setting(value_of("ZPL_BASE_FONT_DOTS"), l.base_font_dots);
  l.barcode_height_dots = parse_u16_setting(value_of("ZPL_BARCODE_HEIGHT_DOTS"), l.barcode_height_dots);
  return l;
}

std::string render_zpl(std::span<const print_action::PrintAction> actions, const ZplLayout& layout) {
  LabelWriter writer(layout, actions.size());
  for (const auto& action : actions) writer.apply(action);
  return std::move(writer).finish();
}

std::string zpl_escape_field_data(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '^' || c == '~'; }, ' ');
  return out;
}

}  // namespace vesk::print
