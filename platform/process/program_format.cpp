/*
 * Reads the head of an open program file to learn which second file the kernel opens to run it.
 * The "#!" test comes first, then the ELF identification bytes, whose class picks the 32-bit or
 * 64-bit layout for the program header walk. Reads are positioned, so the descriptor's own offset
 * stays where the caller left it.
 */
#include "platform/process/program_format.h"

#include <elf.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform::process::detail {
namespace {

// The PT_INTERP of an ELF file of this machine's word size; empty when it
// has none (a static program) or is no such file.
template <typename Ehdr, typename Phdr>
std::optional<std::string> elf_interpreter(int fd) {
  Ehdr header{};
  // The loop below steps by sizeof(Phdr), so a table with entries of another size would be read at
  // the wrong places.
  if (!read_at(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Phdr)) return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr ph{};
    if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof(Phdr)))) return std::nullopt;
    if (ph.p_type != PT_INTERP) continue;
    // The length comes from the file itself, so it is bounded before it sizes the string.
    if (ph.p_filesz == 0 || ph.p_filesz > PATH_MAX) return std::nullopt;
    std::string name(ph.p_filesz, '\0');
    if (!read_at(fd, name.data(), name.size(), static_cast<off_t>(ph.p_offset))) return std::nullopt;
    // The stored path carries its terminating NUL: the 28 bytes of "/lib64/ld-linux-x86-64.so.2"
    // become 27 characters.
    name.resize(std::strlen(name.c_str()));
    return name;
  }
  return std::nullopt;
}

}  // namespace

bool read_at(int fd, void* into, std::size_t size, off_t at) {
  ssize_t n;
  while ((n = ::pread(fd, into, size, at)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

std::optional<ScriptLine> script_line(int fd) {
  char head[256] = {};
  ssize_t n;
  while ((n = ::pread(fd, head, sizeof head - 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  // "#!" [blanks] interpreter [blanks argument] end of line; the kernel
  // hands the argument over whole, its trailing blanks cut.
  std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  const std::size_t start = line.find_first_not_of(" \t");
  // A "#!" with only blanks after it is still a script, with an empty interpreter, so loader_in()
  // does not go on to the ELF test.
  if (start == std::string_view::npos) return ScriptLine{};
  line.remove_prefix(start);
  ScriptLine out;
  out.interpreter = std::string(line.substr(0, line.find_first_of(" \t")));
  line.remove_prefix(out.interpreter.size());
  const std::size_t argument = line.find_first_not_of(" \t");
  if (argument != std::string_view::npos) {
    line.remove_prefix(argument);
    // Inner blanks stay: "#!/usr/bin/env -S python3 -u " gives the interpreter "/usr/bin/env" and
    // the single argument "-S python3 -u".
    out.argument = std::string(line.substr(0, line.find_last_not_of(" \t") + 1));
  }
  return out;
}

std::optional<std::string> loader_in(int fd) {
  if (std::optional<ScriptLine> script = script_line(fd)) return script->interpreter;
  unsigned char head[EI_NIDENT] = {};
  if (!read_at(fd, head, sizeof head, 0) || std::memcmp(head, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (head[EI_CLASS] == ELFCLASS64) return elf_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd);
  if (head[EI_CLASS] == ELFCLASS32) return elf_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
  return std::nullopt;
}

}  // namespace vesk::platform::process::detail
