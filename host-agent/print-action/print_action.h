#pragma once
// The steps of a print command's payload: small, printer-neutral actions
// (start a document, align, print a line, a QR code, a barcode, a raster
// image, cut) that both the ESC/POS and the ZPL renderer consume.
//
// The payload is a JSON array of action objects tagged by "action", e.g.
//   [{"action":"initialize"},{"action":"line","value":"Hi"},{"action":"cut"}]
// An element may also be an array whose first item is the tag and whose
// further items are the action's fields in declaration order
// (["qr","ABC",4]).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "json/core/value.h"

namespace vesk::print_action {

// In JSON: "left", "center", "right", or the position 0..2.
enum class Alignment : std::uint8_t { Left, Center, Right };
// In JSON: "CODE39", "CODE128", or the position 0..1.
enum class BarcodeSymbology : std::uint8_t { Code39, Code128 };

struct Initialize {};
struct Align {
  Alignment value = Alignment::Left;
};
// 0 and 1 are normal size, 2 and above double size.
struct Size {
  std::uint8_t size = 0;
};
// One line of UTF-8 text without its line end.
struct Line {
  std::string value;
};
struct Newline {};
struct Qr {
  std::string value;
  // The module size the sender wishes; absent means the renderer's default.
  std::optional<std::uint8_t> size;
};
struct Barcode {
  std::string value;
  // Absent means Code 128.
  std::optional<BarcodeSymbology> format;
};
struct Raster {
  std::uint16_t width_bytes = 0;  // "widthBytes": bytes per row, eight dots each
  std::uint16_t height_dots = 0;  // "heightDots": rows
  // Standard Base64 of the image bits, row by row; checked only when the
  // ESC/POS renderer decodes it.
  std::string data;
};
struct Cut {};

// The order is the variant's position; never reorder.
using PrintAction = std::variant<Initialize, Align, Size, Line, Newline, Qr, Barcode, Raster, Cut>;

// Reads the command's payload (JSON null when the command has none) as the
// ordered list of actions. The first element that does not read fails the
// whole list; the error's message is one line in the JSON reader's grammar,
// e.g. "unknown variant `Initialize`, expected one of `initialize`, ...".
Result<std::vector<PrintAction>> read_print_actions(const json::Value& payload);

}  // namespace vesk::print_action
