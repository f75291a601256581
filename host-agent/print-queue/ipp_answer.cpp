#include "host-agent/print-queue/ipp_answer.h"

#include "base/text/ascii.h"

namespace vesk::print_queue {
namespace {

// Tags of the IPP encoding.
constexpr std::uint8_t kReservedGroup = 0x00;
constexpr std::uint8_t kEndOfAttributes = 0x03;
constexpr std::uint8_t kFirstValueTag = 0x10;  // below: group delimiters
constexpr std::uint8_t kInteger = 0x21;
constexpr std::uint8_t kBoolean = 0x22;
constexpr std::uint8_t kBeginCollection = 0x34;
constexpr std::uint8_t kTextWithLanguage = 0x35;
constexpr std::uint8_t kEndCollection = 0x37;
constexpr std::uint8_t kTextWithoutLanguage = 0x41;
constexpr std::uint8_t kExtension = 0x7F;  // the real tag follows in four bytes

// The bytes not read yet; every read checks that they are there.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::string_view> take(std::size_t n) {
    if (n > rest_.size()) return std::nullopt;
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return taken;
  }
  std::optional<std::uint32_t> number(std::size_t n) {
    const std::optional<std::string_view> bytes = take(n);
    if (!bytes) return std::nullopt;
    return big_endian(*bytes);
  }

  static std::uint32_t big_endian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
  }

 private:
  std::string_view rest_;
};

Error not_ipp() { return Error(IppAnswerErrc::NotIpp, "not an IPP message"); }

// The text of a text value; empty when the value is not well formed.
// A text with language is the language's length and bytes, then the text's.
// The text ends at a NUL, as the client library's C strings did.
std::optional<std::string> text_of(std::uint32_t tag, std::string_view value) {
  if (tag == kTextWithLanguage) {
    Cursor in(value);
    const std::optional<std::uint32_t> language_length = in.number(2);
    if (!language_length || !in.take(*language_length)) return std::nullopt;
    const std::optional<std::uint32_t> text_length = in.number(2);
    if (!text_length) return std::nullopt;
    const std::optional<std::string_view> text = in.take(*text_length);
    if (!text) return std::nullopt;
    value = *text;
  }
  return std::string(value.substr(0, value.find('\0')));
}

// Takes the first value of a top-level attribute when it is one of those
// asked for, with its type, and not taken already. Fails (empty) when a
// value so taken is not well formed.
bool take_value(std::string_view name, std::uint32_t tag, std::string_view value, IppAnswer& answer) {
  if (text::ascii_iequals(name, "status-message") && !answer.status_message &&
      (tag == kTextWithoutLanguage || tag == kTextWithLanguage)) {
    answer.status_message = text_of(tag, value);
    return answer.status_message.has_value();
  }
  if (text::ascii_iequals(name, "printer-is-accepting-jobs") && !answer.accepting_jobs && tag == kBoolean) {
    if (value.size() != 1) return false;
    answer.accepting_jobs = value[0] != 0;
    return true;
  }
  if (text::ascii_iequals(name, "job-id") && !answer.job_id && tag == kInteger) {
    if (value.size() != 4) return false;
    answer.job_id = static_cast<std::int32_t>(Cursor::big_endian(value));
    return true;
  }
  return true;
}

}  // namespace

Result<IppAnswer> read_ipp_answer(std::string_view bytes) {
  Cursor in(bytes);
  IppAnswer answer;
  // Version (two bytes), status, request id.
  if (!in.take(2)) return not_ipp();
  const std::optional<std::uint32_t> status = in.number(2);
  if (!status || !in.take(4)) return not_ipp();
  answer.status = static_cast<std::uint16_t>(*status);

  bool in_group = false;
  bool attribute_open = false;  // a top-level attribute whose further values may follow
  std::size_t depth = 0;        // collections open around the next value
  while (true) {
    const std::optional<std::uint32_t> first_tag = in.number(1);
    if (!first_tag) return not_ipp();
    std::uint32_t tag = *first_tag;
    if (tag == kEndOfAttributes) {
      if (depth != 0) return not_ipp();
      return answer;
    }
    if (tag < kFirstValueTag) {
      // A group starts; no group may start inside a collection.
      if (tag == kReservedGroup || depth != 0) return not_ipp();
      in_group = true;
      attribute_open = false;
      continue;
    }
    if (tag == kExtension) {
      const std::optional<std::uint32_t> extended = in.number(4);
      if (!extended || (*extended & 0x80000000u) != 0 || *extended < kFirstValueTag) return not_ipp();
      tag = *extended;
    }
    if (!in_group) return not_ipp();

    const std::optional<std::uint32_t> name_length = in.number(2);
    if (!name_length) return not_ipp();
    const std::optional<std::string_view> name = in.take(*name_length);
    const std::optional<std::uint32_t> value_length = name ? in.number(2) : std::nullopt;
    if (!value_length) return not_ipp();
    const std::optional<std::string_view> value = in.take(*value_length);
    if (!value) return not_ipp();

    if (depth == 0) {
      if (!name->empty()) {
        attribute_open = true;
        if (!take_value(*name, tag, *value, answer)) return not_ipp();
      } else if (!attribute_open) {
        return not_ipp();  // a further value of no attribute
      }
    }
    if (tag == kBeginCollection) {
      if (depth == kMaxIppCollectionDepth) {
        return Error(IppAnswerErrc::TooDeep,
                     "collections nested deeper than " + std::to_string(kMaxIppCollectionDepth) + " levels");
      }
      ++depth;
    } else if (tag == kEndCollection) {
      if (depth == 0) return not_ipp();
      --depth;
    }
  }
}

}  // namespace vesk::print_queue
