/*
 * Turns an unattended start request into one run of NUL-ended texts and back. The encoder writes
 * the texts in a fixed order and the decoder takes them off through Reader in the same order, so a
 * change to one needs the same change in the other. Each departure from that form ends in one and
 * the same error. Descriptors are not part of the bytes: the send function passes them beside the
 * request.
 */
#include "platform/process/unattended_request.h"

#include <charconv>
#include <cstdint>

#include "base/text/decimal.h"
#include "platform/fd/message.h"

namespace vesk::platform::process::detail {
namespace {

constexpr std::string_view kVersion = "vesk-unattended-1";

void put(std::string& out, std::string_view text) {
  out += text;
  out += '\0';
}

// Reads the texts of a request one by one.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // An empty text is a valid answer, while bytes with no NUL left give nullopt, so a request cut
  // short is told apart from an empty field.
  std::optional<std::string_view> text() {
    const std::size_t end = rest_.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view got = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return got;
  }

  // A count no larger than the texts left could hold.
  std::optional<std::size_t> count() {
    const std::optional<std::uint64_t> n = number(text());
    // Each text takes at least its NUL, so n texts need n bytes or more. With 4 bytes left a count
    // of 5 is refused here, before texts() reserves room for it.
    if (!n || *n > rest_.size()) return std::nullopt;
    return static_cast<std::size_t>(*n);
  }

  bool done() const { return rest_.empty(); }

  static std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return text::whole_decimal(*text);
  }

 private:
  std::string_view rest_;
};

std::optional<std::vector<std::string>> texts(Reader& in) {
  const std::optional<std::size_t> n = in.count();
  if (!n) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    const std::optional<std::string_view> t = in.text();
    if (!t) return std::nullopt;
    out.emplace_back(*t);
  }
  return out;
}

std::optional<RunAs> identity(std::string_view text) {
  RunAs who;
  std::vector<std::uint64_t> numbers;
  // "1000 1000 27" gives uid 1000, gid 1000 and the one group 27.
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::optional<std::uint64_t> n = Reader::number(text.substr(0, space));
    // A larger number would be cut by the casts below: 4294967296 would become 0, root's id.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    numbers.push_back(*n);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  if (numbers.size() < 2) return std::nullopt;
  who.uid = static_cast<uid_t>(numbers[0]);
  who.gid = static_cast<gid_t>(numbers[1]);
  for (std::size_t i = 2; i < numbers.size(); ++i) who.groups.push_back(static_cast<gid_t>(numbers[i]));
  return who;
}

}  // namespace

std::string encode_unattended_request(const UnattendedRequest& request) {
  std::string out;
  put(out, kVersion);
  put(out, request.program);
  put(out, std::to_string(request.args.size()));
  for (const std::string& a : request.args) put(out, a);
  put(out, std::to_string(request.env.size()));
  for (const std::string& e : request.env) put(out, e);
  put(out, request.cwd.value_or(""));
  // With both flags set the session wins, and the decoder gives back new_session alone.
  put(out, request.new_session ? "session" : request.new_process_group ? "group" : "none");
  std::string who;
  if (request.run_as) {
    who = std::to_string(request.run_as->uid) + " " + std::to_string(request.run_as->gid);
    for (const gid_t g : request.run_as->groups) who += " " + std::to_string(g);
  }
  put(out, who);
  return out;
}

Result<UnattendedRequest> decode_unattended_request(std::string_view bytes) {
  const Error malformed(ProcessErrc::Spawn, "malformed unattended start request");
  if (bytes.size() > kMaxUnattendedRequestBytes) return malformed;
  Reader in(bytes);
  UnattendedRequest out;
  // A missing text compares unequal to the mark, so empty input is refused here too.
  if (in.text() != kVersion) return malformed;
  const std::optional<std::string_view> program = in.text();
  if (!program || program->empty()) return malformed;
  out.program = std::string(*program);
  std::optional<std::vector<std::string>> args = texts(in);
  if (!args) return malformed;
  out.args = std::move(*args);
  std::optional<std::vector<std::string>> env = texts(in);
  if (!env) return malformed;
  out.env = std::move(*env);
  const std::optional<std::string_view> cwd = in.text();
  if (!cwd) return malformed;
  // Empty stands for no folder, so a request encoded with an empty cwd comes back with none.
  if (!cwd->empty()) out.cwd = std::string(*cwd);
  const std::optional<std::string_view> grouping = in.text();
  if (grouping == "session") {
    out.new_session = true;
  } else if (grouping == "group") {
    out.new_process_group = true;
  } else if (grouping != "none") {
    // A missing text also ends here, as nullopt equals none of the three words.
    return malformed;
  }
  const std::optional<std::string_view> who = in.text();
  if (!who) return malformed;
  if (!who->empty()) {
    out.run_as = identity(*who);
    if (!out.run_as) return malformed;
  }
  // Bytes left behind the identity make the whole request malformed.
  if (!in.done()) return malformed;
  return out;
}

ssize_t send_unattended_request(int connection, std::string_view bytes, const int (&fds)[kUnattendedRequestFds]) {
  static_assert(kUnattendedRequestFds <= fd::kMostMessageDescriptors);
  return fd::send_with_descriptors(connection, bytes, fds);
}

}  // namespace vesk::platform::process::detail
