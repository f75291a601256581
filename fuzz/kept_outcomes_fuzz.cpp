// A kept outcomes' file as the agent finds it at every start, loaded by the
// store over a file holding those bytes. Besides not crashing: what it keeps
// stays within its bounds; every kept outcome's text reads back; and the
// file the next save leaves loads again to the same outcomes, kept and
// given up, in the same order; a file a later release wrote, holding what
// this one passed over, is left byte for byte as it was.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "client-core/client-runtime/unreported_outcomes.h"
#include "client-core/later-release/later_release.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vesk;
using namespace vesk::client_runtime;
using fuzz::check;

// Small, so that the budget's evictions are reached by small inputs.
constexpr UnreportedLimits kLimits{64 * 1024};

const std::filesystem::path& store_file() {
  static const vesk::fuzz::PrivateFolder folder("kept-outcomes-fuzz");
  static const std::filesystem::path file = folder.path / "unreported-outcomes.json";
  return file;
}

// The file as the agent keeps it: through its folder, held.
vesk::platform::fs::HeldFile held(const std::filesystem::path& file) {
  static const vesk::platform::fs::HeldFolder folder =
      vesk::platform::fs::HeldFolder::open_by_name(file.parent_path()).value();
  return {folder, file.filename().string()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::filesystem::path& file = store_file();
  std::filesystem::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  UnreportedOutcomes store(held(file), kLimits);
  (void)store.load();
  check(store.held_bytes() <= kLimits.budget_bytes, "the budget holds");
  check(store.ids().size() <= UnreportedOutcomes::kMaxKept, "the kept count holds");
  check(store.given_up_keys().size() <= UnreportedOutcomes::kMaxGivenUp, "the given-up count holds");
  for (const std::string& id : store.ids()) {
    check(store.kept(id) && store.find(id).has_value(), "a kept outcome is found");
  }
  const Result<void> saved = store.save();
  if (!saved.ok()) {
    check(saved.error().is(later_release::LaterReleaseErrc::NotRewrittenWhole),
          "the store is saved, or refused only for what a later release wrote");
    std::ifstream in(file, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(left == bytes, "a later release's file is left as it is");
    return 0;
  }
  check(std::filesystem::file_size(file) <= store.max_file_bytes(), "the file stays within its reader's bound");

  UnreportedOutcomes again(held(file), kLimits);
  (void)again.load();
  check(again.ids() == store.ids(), "the file left loads the same kept outcomes");
  check(again.given_up_keys() == store.given_up_keys(), "the file left loads the same given-up outcomes");
  for (const std::string& id : store.ids()) {
    check(again.find(id) == store.find(id), "each kept outcome reads back the same");
  }
  return 0;
}
