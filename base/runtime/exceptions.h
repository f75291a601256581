#pragma once
// What ended a coroutine that threw: the completion handlers of co_spawn get
// an exception_ptr, and every task of the agent reads it the same way.

#include <exception>
#include <optional>
#include <string>

namespace vesk::runtime {

// Whether `error` is the end of an aborted body: a cancelled wait
// (operation_aborted), or the waits of one round all cancelled together (a
// group whose first exception is one). False for a null pointer.
bool is_cancellation(const std::exception_ptr& error);

// The text of the std::exception `error` holds; none for a null pointer or
// anything else thrown, for which each caller has its own words.
std::optional<std::string> exception_text(const std::exception_ptr& error);

}  // namespace vesk::runtime
