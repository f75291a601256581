// What the dev-light lane reads back from a workspace: the base pin and the
// align journal, both files anyone with the workspace may have edited. The
// first byte picks the file, the rest are its bytes, written to a private
// temporary folder and read through the same calls the lane makes. Besides
// not crashing: the file readers agree with the byte readers, and a pin or
// journal that reads is written by its own writer to bytes that read back
// to the same value.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/base_records.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vesk;
using fuzz::check;

// One private folder per process, removed at exit.
const std::filesystem::path& workspace() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path& root = *new std::filesystem::path([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-devlight-disk-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a temporary folder is made");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(workspace(), ignored);
    });
    return std::filesystem::path(pattern);
  }());
  return root;
}

void put(std::string_view name, std::string_view bytes) {
  std::ofstream out(workspace() / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "the file is written");
}

void pin(std::string_view bytes) {
  // The lane reads at most this much of a pin.
  if (bytes.size() > 64 * 1024) return;
  put(dev_light::base::kBasePinName, bytes);
  const auto from_file = dev_light::base::read_base_pin(workspace());
  auto from_bytes = dev_light::base::read_base_ref(text::strip_utf8_bom(bytes));
  check(from_file.has_value() == from_bytes.ok(), "the pin file reads as its bytes do");
  if (!from_file) return;
  check(*from_file == *from_bytes, "the pin file reads to the same ref as its bytes");
  auto again = dev_light::base::read_base_ref(dev_light::base::base_pin_text(*from_file));
  check(again.ok() && *again == *from_file, "a pin written back reads unchanged");
}

void journal(std::string_view bytes) {
  put(dev_light::align::kJournalFileName, bytes);
  const auto from_file = dev_light::align::read_align_journal(workspace());
  const auto from_bytes = dev_light::align::parse_align_journal(bytes);
  check(from_file == from_bytes, "the journal file reads as its bytes do");
  if (!from_bytes) return;
  auto written = dev_light::align::write_align_journal(*from_bytes);
  check(written.ok(), "a journal that reads can be written");
  const auto again = dev_light::align::parse_align_journal(*written);
  check(again && *again == *from_bytes, "a journal written back reads unchanged");
  const auto found = dev_light::align::find_journal_by_alignment_id(workspace(), from_bytes->alignment_id);
  check(found.has_value() == (from_bytes->version == 1), "a journal of version 1 is found by its alignment id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    pin(bytes);
  } else {
    journal(bytes);
  }
  return 0;
}
