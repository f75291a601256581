#pragma once
// What the kernel reads of a program file to run it: a script's "#!" line,
// an ELF program's loader. Below the program's judge (trusted_program.h),
// which holds what each names, and the confined start's steps (confine.h).

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vesk::platform::process::detail {

// A script's "#!" line: its interpreter and the one argument the kernel
// hands it (empty when none).
struct ScriptLine {
  std::string interpreter;
  std::string argument;
};
// The "#!" line of the open file; absent when it is no script.
std::optional<ScriptLine> script_line(int fd);

// What the kernel opens next to run the open file: a script's interpreter
// or an ELF program's loader (empty: none named); absent for anything else.
std::optional<std::string> loader_in(int fd);

// Exactly `size` bytes of `fd` at `at` (a read cut by a signal is made
// again); false for a short read or an error.
bool read_at(int fd, void* into, std::size_t size, off_t at);

}  // namespace vesk::platform::process::detail
