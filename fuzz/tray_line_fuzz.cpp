// A line from the tray through the decoder, as the tray link reads it (valid
// UTF-8, trailing white space removed) and as raw bytes. Besides not
// crashing: a message that reads is written on one line that reads back to
// the same message and the same text, and a typed password lifted out of the
// line before the JSON reader saw it is exactly the string the line holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/text/utf8.h"
#include "client-core/tray/codec.h"
#include "client-core/tray/messages.h"
#include "client-core/tray/wire_text.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"

namespace {

using namespace vesk;
using namespace vesk::tray;
using fuzz::check;

const WipedText* password_of(const IpcMessage& m) {
  if (const auto* r = std::get_if<ConsentPasswordResponseWire>(&m)) return &r->password_plain;
  if (const auto* s = std::get_if<PasswordSetWire>(&m)) return &s->password_plain;
  return nullptr;
}

// The password member as the plain JSON reader sees it: by name in an object
// payload, by position in an array payload (the payload itself by name or at
// position 1).
const json::Value* plain_password(const json::Value& line, const IpcMessage& m) {
  const json::Value* payload = nullptr;
  if (const json::Array* a = line.if_array()) {
    if (a->size() > 1) payload = &(*a)[1];
  } else {
    payload = line.find("payload");
  }
  if (payload == nullptr) return nullptr;
  if (payload->is_object()) return payload->find("password_plain");
  const json::Array* fields = payload->if_array();
  const std::size_t at = std::holds_alternative<ConsentPasswordResponseWire>(m) ? 1 : 2;
  return fields != nullptr && fields->size() > at ? &(*fields)[at] : nullptr;
}

void check_decoded(std::string_view line) {
  auto decoded = decode_message(line);
  if (!decoded.ok()) return;

  const std::string text = encode_message(*decoded);
  check(text.find('\n') == std::string::npos, "a written message holds no line feed");
  auto back = decode_message(text);
  check(back.ok() && *back == *decoded, "a written message reads back equal");
  check(encode_message(*back) == text, "a written message is stable");

  if (const WipedText* password = password_of(*decoded)) {
    auto value = json::parse(line);
    check(value.ok(), "a line that decodes is JSON");
    const json::Value* plain = plain_password(*value, *decoded);
    check(plain != nullptr && plain->is_string() && plain->as_string() == password->view(),
          "the lifted password is the line's own");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  check_decoded(line);
  if (text::is_valid_utf8(line)) check_decoded(trim_trailing_white_space(line));
  return 0;
}
