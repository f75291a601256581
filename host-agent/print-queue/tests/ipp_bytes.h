#pragma once
// IPP answers written byte by byte, as a scheduler double sends them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::print_queue::test_ipp {

inline std::string u16(std::size_t n) {
  return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

inline std::string u32(std::uint32_t n) { return u16(n >> 16) + u16(n & 0xFFFF); }

// One value: its tag, the name's length and bytes (empty for a further value
// or a collection's member), the value's length and bytes.
inline std::string attribute(std::uint8_t tag, std::string_view name, std::string_view value) {
  return std::string(1, static_cast<char>(tag)) + u16(name.size()) + std::string(name) + u16(value.size()) +
         std::string(value);
}

// Version 2.0, `status`, request id `request_id`.
inline std::string header(std::uint16_t status, std::uint32_t request_id = 1) {
  return std::string("\x02\x00", 2) + u16(status) + u32(request_id);
}

// The operation group with its two required attributes.
inline std::string operation_group() {
  return std::string("\x01", 1) + attribute(0x47, "attributes-charset", "utf-8") +
         attribute(0x48, "attributes-natural-language", "en");
}

inline std::string boolean(std::string_view name, bool value) {
  return attribute(0x22, name, std::string(1, value ? '\x01' : '\x00'));
}

inline std::string integer(std::string_view name, std::int32_t value) {
  return attribute(0x21, name, u32(static_cast<std::uint32_t>(value)));
}

inline const std::string kEnd = "\x03";

// An attribute `name` holding one collection whose only member holds a
// collection, `levels` collections in all: 16 bytes a level below the first
// (a member name, a collection's begin and its end).
inline std::string nested_collection(std::string_view name, std::size_t levels) {
  std::string out = attribute(0x34, name, "");
  out.reserve(out.size() + levels * 16);
  for (std::size_t i = 1; i < levels; ++i) {
    out += attribute(0x4A, "", "a");
    out += attribute(0x34, "", "");
  }
  for (std::size_t i = 0; i < levels; ++i) out += attribute(0x37, "", "");
  return out;
}

}  // namespace vesk::print_queue::test_ipp
