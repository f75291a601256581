#pragma once
// The few values this agent takes from a print scheduler's answer, read
// straight from its IPP bytes (version, status, request id, then attribute
// groups up to the end-of-attributes tag), one tag after another in a loop.
//
// The scheduler's bytes are never handed to the client library's reader:
// it reads collections by recursion, so an answer nesting them deeply (16
// bytes a level) uses up the reading thread's stack. Here a collection is
// skipped by counting its begin and end tags, and an answer nesting them
// deeper than kMaxIppCollectionDepth is refused. Only top-level attributes
// are looked at; whatever sits inside a collection is skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::print_queue {

// Deeper than anything a scheduler sends for the attributes asked for
// (media collections go three or four levels).
inline constexpr std::size_t kMaxIppCollectionDepth = 32;

enum class IppAnswerErrc {
  NotIpp,   // truncated, a length past the end, a tag out of place
  TooDeep,  // collections nested deeper than kMaxIppCollectionDepth
};
constexpr std::string_view error_domain(IppAnswerErrc) { return "ipp_answer"; }

struct IppAnswer {
  std::uint16_t status = 0;
  // Each is the first top-level attribute of that name (letter case aside)
  // whose first value has the type given; empty when there is none.
  std::optional<std::string> status_message;  // text, with or without language; up to a NUL
  std::optional<bool> accepting_jobs;         // "printer-is-accepting-jobs", boolean
  std::optional<std::int32_t> job_id;         // "job-id", integer
};

// Reads an answer; bytes after its end-of-attributes tag (a document) are
// not looked at. Fails with NotIpp or TooDeep.
Result<IppAnswer> read_ipp_answer(std::string_view bytes);

}  // namespace vesk::print_queue
