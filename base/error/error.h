#pragma once
// Errors as values: a component code, a fixed display text and an optional
// chain of causes. Each component declares its own enumeration and, found by
// argument-dependent lookup, a function naming its domain:
//
//   enum class TrayErrc { NotFound, Timeout };
//   constexpr std::string_view error_domain(TrayErrc) { return "tray"; }
//
//   return vesk::Error(TrayErrc::Timeout, "tray IPC timed out");
//
// Context is added on the way up with `Error::context`, which keeps the
// original as the first cause ("Caused by:" when printed).

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vesk {

template <typename E>
concept ErrorEnum = std::is_enum_v<E> && requires(E e) {
  { error_domain(e) } -> std::convertible_to<std::string_view>;
};

class Error {
 public:
  template <ErrorEnum E>
  Error(E code, std::string message)
      : domain_(error_domain(code)), code_(static_cast<int>(code)), message_(std::move(message)) {}

  // A context-only error (no component code), e.g. "drovane-client init: ".
  static Error plain(std::string message) { return Error("context", 0, std::move(message)); }

  // Wraps *this as the cause of a new error whose display text is `message`.
  // The new error keeps this error's domain and code, so callers can still
  // ask `is(...)` after context was added.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  // Same as context(), but the outer error has its own code.
  template <ErrorEnum E>
  [[nodiscard]] Error caused(E code, std::string message) const {
    Error outer(code, std::move(message));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }

  template <ErrorEnum E>
  bool is(E code) const {
    return domain_ == error_domain(code) && code_ == static_cast<int>(code);
  }
  // True when this error or any of its causes has `code`.
  template <ErrorEnum E>
  bool has(E code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->is(code)) return true;
    }
    return false;
  }

  // A structured value beside the display text (e.g. the delay a rate-limited
  // answer asked for), so that callers never parse it back out of the text.
  // One per error; context added later keeps it in the cause.
  template <typename T>
  [[nodiscard]] Error with_detail(T value) && {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return std::move(*this);
  }
  // The value given to with_detail when it was a T; null otherwise.
  template <typename T>
  const T* detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

  std::string_view domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Messages of the causes, outermost first, not including message().
  std::vector<std::string> causes() const;

  // "Error: <message>" plus a "Caused by:" section listing each cause, as the
  // process entry prints it.
  std::string report() const;

 private:
  Error(std::string_view domain, int code, std::string message)
      : domain_(domain), code_(code), message_(std::move(message)) {}

  std::string_view domain_;
  int code_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

}  // namespace vesk
