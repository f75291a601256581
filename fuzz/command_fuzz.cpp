// A pulled command: the body's generic value through the command reader, as
// the pull path reads it, and the same text through the typed text reader.
// Besides not crashing: a command that reads is written to text that reads
// back (both ways) to the same text, its kind's wire name names it, and a
// command the strict text reader takes reads alike from the generic value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client-core/command/command.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace {

using namespace vesk;
using fuzz::check;

// The text of `cmd`, after checking that it reads back to itself.
std::string written_back(const command::DeviceCommand& cmd) {
  const std::string text = json::to_text(cmd);
  auto from_text = json::read_text<command::DeviceCommand>(text);
  check(from_text.ok(), "a written command reads back from text");
  check(json::to_text(*from_text) == text, "a written command reads back from text unchanged");
  auto value = json::parse(text);
  check(value.ok(), "a written command is JSON");
  auto from_value = command::read_device_command(*value);
  check(from_value.ok(), "a written command reads back from its value");
  check(json::to_text(*from_value) == text, "a written command reads back from its value unchanged");

  check(command::command_kind_from_str(command::wire_name(cmd.kind)) == cmd.kind, "the wire name names the kind");
  check(!command::capability_name(command::capability_of(cmd.kind)).empty(), "every kind has a capability");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto strict = json::read_text<command::DeviceCommand>(text);
  std::string strict_text;
  if (strict.ok()) strict_text = written_back(*strict);

  auto value = json::parse(text);
  check(!strict.ok() || value.ok(), "text the command reader takes is JSON");
  if (!value.ok()) return 0;
  auto pulled = command::read_device_command(*value);
  if (strict.ok()) {
    // The text reader refuses repeated keys and the value reader keeps the
    // last; without repeats both read the same command.
    check(pulled.ok(), "a command read from text reads from its value");
    check(json::to_text(*pulled) == strict_text, "both readers read the same command");
  }
  if (pulled.ok()) (void)written_back(*pulled);

  if (const json::Value* op = value->find("operator")) (void)command::read_operator_ref(*op);
  return 0;
}
