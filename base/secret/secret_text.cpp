/*
 * Destruction and move assignment both give a buffer up through release(), which wipes it before
 * freeing it. Moves hand the pointer over and empty the source, so one object owns each buffer.
 */
#include "base/secret/secret_text.h"

#include <atomic>
#include <cstring>

#include "base/secret/wipe.h"

namespace vesk {
namespace {
std::atomic<SecretText::ReleaseObserver> g_observer{nullptr};
}

SecretText::SecretText(std::string_view text) : size_(text.size()), capacity_(text.size()) {
  // An empty text allocates nothing: data_ stays null, and release() then returns before it calls
  // the observer.
  if (capacity_ > 0) {
    data_ = new char[capacity_];
    std::memcpy(data_, text.data(), size_);
  }
}

SecretText::SecretText(std::string&& text) : SecretText(std::string_view(text)) { wipe_string(text); }

SecretText::SecretText(SecretText&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-move would free the very buffer it is about to keep.
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() noexcept {
  if (data_ == nullptr) return;
  wipe_memory(data_, size_);
  wipe_memory(data_, capacity_);
  if (auto observer = g_observer.load()) observer(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretText::set_release_observer_for_test(ReleaseObserver observer) { g_observer = observer; }

}  // namespace vesk
