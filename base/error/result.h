/*
 * Carries a value or an Error out of a function, with macros that hand the error on to the caller.
 * The TRY macros evaluate their expression once and leave the enclosing function if it failed; the
 * ASSIGN ones also move the value into lhs on success. The CO_ forms use co_return and belong in
 * coroutines. Callers ask ok() first, as each accessor asserts that its side is the one held.
 */
#pragma once
// Result<T>: a value or an Error; must be checked. Result<void> carries only
// success or an Error.

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error/error.h"

namespace vesk {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a function return what T can be built from, such as a literal for a std::string. T, Error
  // and Result itself are excluded so that they take their own constructors.
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Refers into this object, so the value must be moved out before the Result ends.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok(): unlike std::get above, dereferencing an empty optional does not throw.
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace vesk

// Propagation helpers (GNU statement expressions, available in GCC and Clang).
#define VESK_TRY(expr)                                      \
  do {                                                      \
    auto vesk_try_r_ = (expr);                              \
    if (!vesk_try_r_.ok()) return std::move(vesk_try_r_).error(); \
  } while (0)

#define VESK_CO_TRY(expr)                                   \
  do {                                                      \
    auto vesk_try_r_ = (expr);                              \
    if (!vesk_try_r_.ok()) co_return std::move(vesk_try_r_).error(); \
  } while (0)

#define VESK_CONCAT_INNER_(a, b) a##b
// The extra step expands __LINE__ before ## pastes it, giving each use on its own source line a
// distinct variable.
#define VESK_CONCAT_(a, b) VESK_CONCAT_INNER_(a, b)
// Several bare statements, because lhs may declare a variable the caller goes on using; it
// therefore cannot be the unbraced body of an if.
#define VESK_ASSIGN_OR_RETURN(lhs, expr)                                  \
  auto VESK_CONCAT_(vesk_r_, __LINE__) = (expr);                          \
  if (!VESK_CONCAT_(vesk_r_, __LINE__).ok())                              \
    return std::move(VESK_CONCAT_(vesk_r_, __LINE__)).error();            \
  lhs = std::move(VESK_CONCAT_(vesk_r_, __LINE__)).value()

#define VESK_CO_ASSIGN_OR_RETURN(lhs, expr)                               \
  auto VESK_CONCAT_(vesk_r_, __LINE__) = (expr);                          \
  if (!VESK_CONCAT_(vesk_r_, __LINE__).ok())                              \
    co_return std::move(VESK_CONCAT_(vesk_r_, __LINE__)).error();         \
  lhs = std::move(VESK_CONCAT_(vesk_r_, __LINE__)).value()
