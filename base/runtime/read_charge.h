#pragma once
// What a read of a peer's stream costs its byte budget (runtime::until_budget
// is the wait before the read).

#include <cstddef>
#include <cstdint>

#include "base/time/token_bucket.h"

namespace vesk::runtime {

// Takes a read of `got` bytes from `budget`, in debt, as at least `floor`
// bytes. A read costs the agent a wake-up and a system call whatever it
// brings, so a peer that writes a byte at a time must spend its budget by
// reads, not by its few bytes: past the budget it is read a few hundred
// times a second at most, not once per byte.
void charge_read(TokenBucket& budget, std::size_t got, std::int64_t floor);

}  // namespace vesk::runtime
