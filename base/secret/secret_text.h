#pragma once
// A text that holds a secret (a login token). It owns its buffer and wipes
// it when dropped: first the bytes of its length, then the whole allocated
// capacity, and only then frees it. It has no stream or format support, so it
// cannot end up in a log line by accident; reading it takes an explicit
// expose(). Share one read-only copy with SharedSecretText: the wipe happens
// when the last holder lets go.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class SecretText {
 public:
  SecretText() = default;
  // Copies `text`.
  explicit SecretText(std::string_view text);
  // Takes `text` and wipes the string's whole buffer.
  explicit SecretText(std::string&& text);
  explicit SecretText(const char* text) : SecretText(std::string_view(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // The secret itself; pass it only where it is needed (a child's environment,
  // a request header), never to a log.
  std::string_view expose() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Test hook: called with the buffer and its capacity right before it is
  // freed, after the wipe.
  using ReleaseObserver = void (*)(const char* buffer, std::size_t capacity);
  static void set_release_observer_for_test(ReleaseObserver observer);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SharedSecretText = std::shared_ptr<const SecretText>;

}  // namespace vesk
