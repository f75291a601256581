#pragma once
// A child's output stream read as text when only its beginning is used (the
// login probe's output, a turn's standard error). The first `keep` bytes are
// kept and the rest is dropped as it arrives, so a tool that writes
// gigabytes costs no memory; the whole stream is still checked to be UTF-8,
// since a stream that is not counts as no text at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::coding_agent {

class BoundedText {
 public:
  explicit BoundedText(std::size_t keep) : keep_(keep) {}

  // The next bytes of the stream, in order.
  void feed(std::string_view bytes);

  // Once the stream has ended: the kept beginning, cut back to a whole
  // character; nothing when the stream was not well-formed UTF-8 (or ended
  // inside a character).
  std::optional<std::string_view> text() const;

  // Bytes held, at most `keep`.
  std::size_t kept_bytes() const { return kept_.size(); }

 private:
  std::size_t keep_;
  std::string kept_;
  // The start of a character that the last piece cut off (at most 3 bytes).
  std::string pending_;
  bool valid_ = true;
};

}  // namespace vesk::coding_agent
