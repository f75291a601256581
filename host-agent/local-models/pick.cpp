/*
 * Turns JSON text that arrives in pieces into calls on a PickTarget, holding only the current path
 * and scalar in memory. StreamPicker passes each piece to Boost.JSON's push parser, whose
 * callbacks land in Handler; Handler keeps path_ in step with the nesting, joins split keys,
 * strings and numbers, and counts values against the bound. The text goes through feed piece by
 * piece, then finish is called, and only a finish without error means it was one complete JSON
 * value. A target has already been told of the values before an error, so what it gathered is
 * partial then.
 */
#include "host-agent/local-models/pick.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "base/text/decimal.h"
#include "base/text/white_space.h"
#include "host-agent/local-models/endpoints.h"

namespace vesk::local_models {
namespace {

// A number's text longer than this is no count of ours (it would not fit 64
// bits): only whether it was an unsigned integer is kept.
constexpr std::size_t kMaxNumberText = 32;

// path_ has one step per open container and says where the next value sits. In
// {"models":[{"name":"x"}]} the root begins at the empty path, the array at [models], the object
// at [models, 0] and the string at [models, 0, name]; once the object closes, the position becomes
// 1.
class Handler {
 public:
  // Boost.JSON reads these four limits from its handler. At their maximum no text is refused for a
  // size, so memory is held down by the cuts below, max_values_ and the depth in options().
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Handler(PickTarget& target, std::size_t max_values) : target_(target), max_values_(max_values) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_array_begin(boost::json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_part(std::string_view(s.data(), s.size()));
    return true;
  }
  // Receives the last piece of a key, so the name is complete only here; it replaces the name of
  // the previous member in the same object.
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_part(std::string_view(s.data(), s.size()));
    Step& top = path_.back();
    top.name = std::move(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    // A string split over several pieces is counted, and the target asked about it, at its first
    // piece only.
    if (!in_string_) {
      if (!begin_value(ec)) return false;
      in_string_ = true;
      string_.clear();
      string_whole_ = true;
      wanted_ = target_.wanted_bytes(path_);
    }
    string_part(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
    // The last piece takes the same route as earlier ones, which also begins a string that comes
    // in a single piece.
    if (!on_string_part(s, n, ec)) return false;
    in_string_ = false;
    Scalar value;
    value.kind = Scalar::Kind::String;
    // A view of string_, which the next string clears: a target that needs the text after scalar()
    // must copy it.
    value.text = string_;
    value.whole = string_whole_;
    deliver(value);
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_part(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }

  bool on_bool(bool, boost::json::error_code& ec) { return plain(Scalar::Kind::Bool, ec); }
  bool on_null(boost::json::error_code& ec) { return plain(Scalar::Kind::Null, ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  bool too_many() const { return too_many_; }

 private:
  // Counts one more value against the bound.
  bool begin_value(boost::json::error_code& ec) {
    // Containers and scalars count one each, keys nothing: with a bound of 3, the fourth value
    // fails. The error code merely stops the parser; failure() goes by too_many_.
    if (++values_ > max_values_) {
      too_many_ = true;
      ec = boost::json::error::extra_data;
      return false;
    }
    return true;
  }
  // The step of a value inside an array is its position.
  void end_value() {
    if (!path_.empty() && path_.back().index) ++path_.back().position;
  }

  bool open(bool object, boost::json::error_code& ec) {
    if (!begin_value(ec)) return false;
    // Announced before its children's step is pushed, so that begin and the matching end see the
    // same path.
    target_.begin(path_, object, !object);
    Step step;
    step.index = !object;
    path_.push_back(std::move(step));
    return true;
  }
  bool close() {
    path_.pop_back();
    // The position may move on only after this call, which still has to see the element being
    // closed.
    target_.end(path_);
    end_value();
    return true;
  }

  void key_part(std::string_view s) {
    // A key of 300 bytes keeps 256 with the last one overwritten, while a key of exactly 256 stays
    // intact.
    const std::size_t room = key_.size() < kMaxStepNameBytes ? kMaxStepNameBytes - key_.size() : 0;
    key_.append(s.substr(0, room));
    if (s.size() > room) key_long_ = true;
    if (key_long_ && key_.size() == kMaxStepNameBytes) {
      // A cut name must match no member's: an unpaired surrogate's first
      // byte cannot end a name that was UTF-8.
      key_.back() = '\xED';
      key_long_ = false;
    }
  }

  void string_part(std::string_view s) {
    // With wanted_ at 5, the pieces "abc" and "defg" leave "abcde" and string_whole_ false.
    const std::size_t room = string_.size() < wanted_ ? wanted_ - string_.size() : 0;
    if (s.size() > room) string_whole_ = false;
    string_.append(s.substr(0, room));
  }

  void number_part(std::string_view s) {
    if (number_.size() + s.size() > kMaxNumberText) {
      // What number_ holds is incomplete from here on, so number() goes by this flag and does not
      // read the digits.
      number_long_ = true;
      return;
    }
    number_.append(s);
  }
  bool number(boost::json::string_view last, boost::json::error_code& ec) {
    number_part(std::string_view(last.data(), last.size()));
    Scalar value;
    value.kind = Scalar::Kind::OtherNumber;
    // The kind is judged from the text, not from the callback the parser chose: a 40-digit integer
    // is an OtherNumber.
    if (const std::optional<std::uint64_t> u = number_long_ ? std::nullopt : text::whole_decimal(number_)) {
      value.kind = Scalar::Kind::Unsigned;
      value.unsigned_value = *u;
    }
    number_.clear();
    number_long_ = false;
    if (!begin_value(ec)) return false;
    deliver(value);
    return true;
  }

  bool plain(Scalar::Kind kind, boost::json::error_code& ec) {
    if (!begin_value(ec)) return false;
    Scalar value;
    value.kind = kind;
    deliver(value);
    return true;
  }

  void deliver(const Scalar& value) {
    target_.scalar(path_, value);
    end_value();
  }

  PickTarget& target_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  bool too_many_ = false;
  std::vector<Step> path_;
  std::string key_;
  bool key_long_ = false;
  bool in_string_ = false;
  std::string string_;
  bool string_whole_ = true;
  std::size_t wanted_ = 0;
  std::string number_;
  bool number_long_ = false;
};

boost::json::parse_options options() {
  boost::json::parse_options opt;
  // As deep as the tree reader goes.
  opt.max_depth = 128;
  return opt;
}

}  // namespace

bool path_is(PathView path, std::initializer_list<std::string_view> members) {
  if (path.size() != members.size()) return false;
  std::size_t i = 0;
  for (std::string_view member : members) {
    const Step& step = path[i++];
    const std::optional<std::uint64_t> position = text::whole_decimal(member);
    // A member text that reads as a decimal matches array positions only: "0" matches the first
    // element, never an object's member named 0.
    if (position ? (!step.index || step.position != *position) : (step.index || step.name != member)) return false;
  }
  return true;
}

struct StreamPicker::Impl {
  // The handler inside the parser keeps a reference to the target, which must therefore outlive
  // the picker.
  Impl(PickTarget& target, std::size_t max_values) : parser(options(), target, max_values) {}
  boost::json::basic_parser<Handler> parser;
  std::size_t max_values = 0;
  bool done = false;
};

StreamPicker::StreamPicker(PickTarget& target, std::size_t max_values)
    : impl_(std::make_unique<Impl>(target, max_values)) {
  impl_->max_values = max_values;
}

StreamPicker::~StreamPicker() = default;

namespace {

Error failure(const boost::json::basic_parser<Handler>& parser, std::size_t max_values,
              const boost::json::error_code& ec) {
  if (parser.handler().too_many()) {
    return Error(LocalModelsErrc::TooLarge, "more than " + std::to_string(max_values) + " JSON values");
  }
  return Error(LocalModelsErrc::NotJson, ec.message());
}

}  // namespace

Result<void> StreamPicker::feed(std::string_view bytes) {
  if (impl_->done) {
    // After the complete value only white space may follow, in the same piece or a later one.
    for (const char c : bytes) {
      if (!text::is_json_space(c)) return Error(LocalModelsErrc::NotJson, "trailing characters");
    }
    return ok();
  }
  boost::json::error_code ec;
  const std::size_t n = impl_->parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) return failure(impl_->parser, impl_->max_values, ec);
  if (impl_->parser.done()) {
    impl_->done = true;
    // The bytes the parser did not take go through the white space check above; since done is now
    // set, this recurses only once.
    return feed(bytes.substr(n));
  }
  return ok();
}

Result<void> StreamPicker::finish() {
  if (impl_->done) return ok();
  boost::json::error_code ec;
  // Tells the parser that no more text comes. A top-level number such as 12 ends only here, as
  // further digits could have followed until now.
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) return failure(impl_->parser, impl_->max_values, ec);
  if (!impl_->parser.done()) return Error(LocalModelsErrc::NotJson, "EOF while parsing a value");
  impl_->done = true;
  return ok();
}

}  // namespace vesk::local_models
