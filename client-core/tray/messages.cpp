#include "client-core/tray/messages.h"

#include <sodium.h>

namespace vesk::ipc_client {

WipedText::WipedText(WipedText&& other) noexcept : text_(other.text_) { other.wipe(); }

WipedText& WipedText::operator=(const WipedText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

void WipedText::wipe() {
  // The whole capacity: a shorter text may have left bytes of a longer one.
  text_.resize(text_.capacity());
  sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

}  // namespace vesk::ipc_client
