#include "client-core/tray/messages.h"

#include "base/secret/wipe.h"

namespace vesk::tray {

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

// The whole capacity: a shorter text may have left bytes of a longer one.
void WipedText::wipe() { wipe_string(text_); }

}  // namespace vesk::tray
