// A print scheduler's answer through the agent's IPP reader. Besides not
// crashing and reading nothing past the end: the reader stops at the
// end-of-attributes tag (bytes after an answer that reads change nothing),
// fails only with its two fixed texts, and a message it reads holds no NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host-agent/print-queue/ipp_answer.h"

namespace {

using namespace vesk;
using namespace vesk::print_queue;
using fuzz::check;

bool same(const IppAnswer& a, const IppAnswer& b) {
  return a.status == b.status && a.status_message == b.status_message && a.accepting_jobs == b.accepting_jobs &&
         a.job_id == b.job_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const Result<IppAnswer> answer = read_ipp_answer(bytes);
  if (!answer.ok()) {
    const Error& e = answer.error();
    check((e.is(IppAnswerErrc::NotIpp) && e.message() == "not an IPP message") ||
              (e.is(IppAnswerErrc::TooDeep) && e.message() == "collections nested deeper than 32 levels"),
          "a refused answer has one of the reader's texts");
    return 0;
  }
  check(!answer->status_message || answer->status_message->find('\0') == std::string::npos,
        "a message ends at a NUL");
  constexpr std::string_view kAfter("\x34\x00\x00\x00\x00\x03 document", 15);
  const std::string followed = std::string(bytes) + std::string(kAfter);
  const Result<IppAnswer> again = read_ipp_answer(followed);
  check(again.ok() && same(*again, *answer), "bytes after the answer are not read");
  return 0;
}
