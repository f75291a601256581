// The credential scan over a file the walk reads, in the pieces its reads
// happen to return. The first six bytes pick the file's name, what stands
// before the rest (nothing, or ordinary text or a JSON object's start that
// carries it past the first bytes judged whole), the length of the first
// read and of every read after it; the rest are the file's bytes. Besides
// not crashing: the verdict, and its reason, are the same as on the file
// handed over whole, and once a read is told the file holds a credential
// the verdict is one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client-core/dev-light/rules/credential_content.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vesk;
using dev_light::rules::CredentialScan;
using dev_light::rules::kCredentialHeadBytes;
using fuzz::check;

constexpr std::string_view kPaths[] = {"notes/file.txt", "svc/.envrc", "web/.npmrc", "config/app.json"};

// Ordinary lines of `bytes` bytes, holding the search's candidates and no
// mark; as a JSON object's first member when `json`.
std::string lead(std::size_t bytes, bool json) {
  std::string out = json ? "{\"notes\": \"" : "";
  while (out.size() < bytes) out += json ? "const value = cache.get(key) ?? kinds[kind]; " :
                                           "const value = cache.get(key) ?? kinds[kind]; // by kind\n";
  out.resize(bytes);
  if (json) out.replace(bytes - 3, 3, "\",\n");
  return out;
}

std::optional<std::string> scan(std::string_view path, std::string_view content, std::size_t first,
                                std::size_t each) {
  CredentialScan scanner(path);
  std::size_t at = 0;
  bool told = false;
  while (at < content.size() && !told) {
    const std::size_t size = at == 0 ? first : each;
    told = scanner.update(content.substr(at, size));
    at += size;
  }
  std::optional<std::string> verdict = scanner.finish();
  check(!told || verdict.has_value(), "a scan that said the file holds a credential gives a verdict");
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::string_view path = kPaths[data[0] % 4];
  const unsigned lead_kind = (data[0] >> 2) % 3;  // none, ordinary text, a JSON object's start
  // The lead ends up to 1 KiB before or past the first bytes judged whole.
  const std::size_t lead_bytes = lead_kind == 0 ? 0 : kCredentialHeadBytes - 1024 + data[1] * 8u;
  const std::size_t first = 1 + (static_cast<std::size_t>(data[2]) << 8 | data[3]) * 2;
  const std::size_t each = 1 + (static_cast<std::size_t>(data[4]) << 8 | data[5]);
  const std::string content = lead(lead_bytes, lead_kind == 2) + std::string(fuzz::as_text(data + 6, size - 6));

  const std::optional<std::string> whole = scan(path, content, content.size() + 1, content.size() + 1);
  const std::optional<std::string> pieces = scan(path, content, first, each);
  check(whole == pieces, "the verdict is the same whatever pieces the file is read in");
  return 0;
}
