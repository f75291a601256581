#pragma once
// ZPL label rendering: the print actions laid out on labels of fixed size.
// Each Initialize opens a label; lines, QR codes and barcodes are placed one
// under the other at the left margin; a Cut or the end of the list closes
// the label. Actions outside an open label are dropped, and a raster is
// never printed in ZPL.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host-agent/print-action/print_action.h"

namespace vesk::print {

// Label geometry in printer dots, read once when the handler is built.
struct ZplLayout {
  std::uint16_t width_dots = 320;          // ZPL_LABEL_WIDTH_DOTS (^PW)
  std::uint16_t height_dots = 200;         // ZPL_LABEL_HEIGHT_DOTS (^LL)
  std::uint16_t margin_dots = 16;          // ZPL_MARGIN_DOTS: left margin, first line's top
  std::uint16_t base_font_dots = 28;       // ZPL_BASE_FONT_DOTS: font size at normal size
  std::uint16_t line_gap_dots = 6;         // fixed: space below each field
  std::uint16_t barcode_height_dots = 60;  // ZPL_BARCODE_HEIGHT_DOTS
  std::uint16_t qr_magnification = 4;      // fixed
};

// A layout value from the text of its variable: surrounding Unicode white
// space removed, then an optional "+" and decimal digits up to 65535. Unset
// (nullopt) or anything else gives `fallback`.
std::uint16_t parse_u16_setting(const std::optional<std::string>& text, std::uint16_t fallback);

// The value of a setting by its variable's name (the daemon's start-up
// passes what it read); nullopt when unset.
using SettingLookup = std::function<std::optional<std::string>(const std::string&)>;

// The layout from the five ZPL_* variables, defaults where absent or bad.
ZplLayout zpl_layout(const SettingLookup& value_of);

// The label text (UTF-8). Never fails; a list without Initialize renders to
// the empty text.
std::string render_zpl(std::span<const print_action::PrintAction> actions, const ZplLayout& layout);

// `text` with every "^" and "~" replaced by one space, so field data cannot
// start a ZPL command.
std::string zpl_escape_field_data(std::string_view text);

}  // namespace vesk::print
