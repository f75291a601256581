#pragma once
// A module session's budget over everything the module writes on its
// standard output, counted in what each line costs the agent: one message,
// its bytes, and the JSON values the parser went through for it. Every line
// read, whatever message it holds (a `log`, a `health`, a proposal, a
// result, or no message at all), spends all three (blank lines skipped
// before it included) before it is handled. The budget is three buckets: one
// of kMessageBurst messages, refilled by one every kMessageInterval (200 a
// second); one of kByteBurst bytes, refilled by kBytesPerInterval every
// kByteInterval (1,000 KiB a second); one of kValueBurst values, refilled by
// kValuesPerInterval every kValueInterval (50,000 a second). A line may take
// the byte and value buckets below zero (it is read and parsed whole before
// its cost is known); the debt is paid back before the next read. Bytes are
// charged read by read, as the output reader makes them, each read at least
// kByteFloorPerRead, inside a line as between lines: a module that writes a
// byte at a time pays for the reads it causes (some 256 a second past the
// burst, each taking all that waits: still more than the messages a second
// it may send, each in a write of its own), not for its few bytes, and the reader waits inside a line too once the byte
// bucket is spent. A read costs the agent a wake-up and a few system calls
// whatever it brings, so the reads, not the bytes, are what such a module
// spends. Once any
// bucket is empty the session stops reading until kMessagesPerResume
// messages, kBytesPerResume bytes and kValuesPerResume values are back: the
// module's output then waits in the pipe, and the full pipe holds the module
// up, not the agent. Values are counted because a byte is not a fixed amount
// of work: a line of small numbers (`0,0,0,...`) makes the parser do some
// fifty times the work per byte of a line holding one long string. A module
// that writes as fast as the pipe takes costs the agent at most 200 handled
// messages, about 1 MiB of lines and 50,000 parsed values a second, and
// about ten wake-ups a second; an ordinary module (a health report now and
// then, a result per command, a few log lines, a data answer of many rows)
// never sees the budget at all.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/runtime/byte_pace.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "base/time/token_bucket.h"

namespace vesk::module_supervisor {

inline constexpr std::size_t kMessageBurst = 400;
inline constexpr std::chrono::milliseconds kMessageInterval{5};
inline constexpr std::size_t kMessagesPerResume = 20;
inline constexpr std::int64_t kByteBurst = std::int64_t{4} << 20;
inline constexpr std::int64_t kBytesPerInterval = 1024;
inline constexpr std::chrono::milliseconds kByteInterval{1};
inline constexpr std::int64_t kBytesPerResume = std::int64_t{128} << 10;
inline constexpr std::int64_t kByteFloorPerRead = 4096;
inline constexpr std::int64_t kValueBurst = std::int64_t{256} << 10;
inline constexpr std::int64_t kValuesPerInterval = 50;
inline constexpr std::chrono::milliseconds kValueInterval{1};
inline constexpr std::int64_t kValuesPerResume = std::int64_t{8} << 10;

// The output's reads: the byte bucket, each read charged at least
// kByteFloorPerRead.
inline constexpr runtime::BytePaceTerms kOutputReadPace{kByteBurst, kBytesPerInterval, kByteInterval,
                                                        kBytesPerResume, kByteFloorPerRead};

// One session's buckets; used from the session's strand only.
class MessageBudget {
 public:
  // Full at the start.
  explicit MessageBudget(runtime::Sleeper& sleeper);

  // Zero when a message may be read now; else how long until
  // kMessagesPerResume messages, kBytesPerResume bytes and kValuesPerResume
  // values may be (runtime::until_room waits for it).
  std::chrono::steady_clock::duration until_room();
  // The pace of the output's reads, inside a line too: the byte bucket,
  // charged read by read.
  runtime::BytePace& output() { return bytes_; }
  // Spends one message (nothing when that bucket is empty) and `values`, the
  // JSON values parsed for it; its bytes were charged as they were read.
  void spend(std::size_t values = 0);

 private:
  const Clock& clock_;
  TokenBucket messages_;
  runtime::BytePace bytes_;
  TokenBucket values_;
};

}  // namespace vesk::module_supervisor
