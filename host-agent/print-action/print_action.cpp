/*
 * Maps the print actions to JSON and reads a payload into a list of them. Each json_describe
 * overload tells the JSON reader how one type is written: the enumerations, the records, and the
 * tagged union that picks a record by its "action" field. read_print_actions starts at the vector,
 * and the reader works down through PrintAction to the records and their fields.
 */
#include "host-agent/print-action/print_action.h"

#include "json/core/record.h"

namespace vesk::print_action {

// The number form follows the enum's values, so 2 reads as Right and 3 is refused; the single-key
// form looks like {"left":null}.
inline auto json_describe(json::Of<Alignment>) {
  return json::enumeration<Alignment>(
             "Alignment", {{"left", Alignment::Left}, {"center", Alignment::Center}, {"right", Alignment::Right}})
      .accept_index()
      .accept_single_key_map();
}
inline auto json_describe(json::Of<BarcodeSymbology>) {
  return json::enumeration<BarcodeSymbology>("BarcodeSymbology",
                                             {{"CODE39", BarcodeSymbology::Code39},
                                              {"CODE128", BarcodeSymbology::Code128}})
      .accept_index()
      .accept_single_key_map();
}

// The record names appear in reader errors as "struct variant PrintAction::<name>".
inline auto json_describe(json::Of<Initialize>) { return json::record<Initialize>("Initialize"); }
inline auto json_describe(json::Of<Align>) {
  return json::record<Align>("Align", json::required("value", &Align::value));
}
inline auto json_describe(json::Of<Size>) { return json::record<Size>("Size", json::required("size", &Size::size)); }
inline auto json_describe(json::Of<Line>) { return json::record<Line>("Line", json::required("value", &Line::value)); }
inline auto json_describe(json::Of<Newline>) { return json::record<Newline>("Newline"); }
// A missing or null "size" leaves the field empty. In the array form, ["qr","ABC",3] fills value
// and then size.
inline auto json_describe(json::Of<Qr>) {
  return json::record<Qr>("Qr", json::required("value", &Qr::value), json::optional("size", &Qr::size));
}
inline auto json_describe(json::Of<Barcode>) {
  return json::record<Barcode>("Barcode", json::required("value", &Barcode::value),
                               json::optional("format", &Barcode::format));
}
inline auto json_describe(json::Of<Raster>) {
  return json::record<Raster>("Raster", json::required("widthBytes", &Raster::width_bytes),
                              json::required("heightDots", &Raster::height_dots),
                              json::required("data", &Raster::data));
}
inline auto json_describe(json::Of<Cut>) { return json::record<Cut>("Cut"); }

// Tags match exactly, case included, so "Initialize" is refused. The alternatives stand in the
// variant's order.
inline auto json_describe(json::Of<PrintAction>) {
  return json::internally_tagged<PrintAction>(
      "PrintAction", "action", json::alt<Initialize>("initialize"), json::alt<Align>("align"),
      json::alt<Size>("size"), json::alt<Line>("line"), json::alt<Newline>("newline"), json::alt<Qr>("qr"),
      json::alt<Barcode>("barcode"), json::alt<Raster>("raster"), json::alt<Cut>("cut"));
}

// A null payload is an error, while an empty array gives an empty list.
Result<std::vector<PrintAction>> read_print_actions(const json::Value& payload) {
  return json::read_value<std::vector<PrintAction>>(payload);
}

}  // namespace vesk::print_action
