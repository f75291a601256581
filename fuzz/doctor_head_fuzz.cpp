// The head of a request to the diagnosis page, as a local browser (or any
// local program) sends it, through the head reader and the checks the
// server applies to what it read: the Host rule and the query lookup.
// Besides not crashing: header names come out lower-cased and trimmed, the
// path holds neither a space nor a "?", a header is found under any letter
// case of its name, a Host value is allowed only when it names a loopback
// form with the port, and a query parameter found is a piece of the query.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "host-agent/doctor-server/server.h"

namespace {

using namespace vesk;
using fuzz::check;

constexpr std::uint16_t kPort = 3011;

bool is_lower_name(std::string_view name) {
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return name.empty() || (name.front() != ' ' && name.back() != ' ' && name.front() != '\t' && name.back() != '\t');
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// What an allowed Host names once the port is taken off: the three loopback
// spellings and nothing else.
bool names_loopback(std::string_view host) {
  for (std::string_view form : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (host.find(form) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head = fuzz::as_text(data, size);
  auto parsed = doctor_server::parse_head(head);
  if (const auto* refusal = std::get_if<doctor_server::Refusal>(&parsed)) {
    check(refusal->status >= 400 && refusal->status <= 499 && !refusal->body.empty(), "a refusal is a 4xx with a body");
    return 0;
  }
  const doctor_server::DoctorRequest& request = std::get<doctor_server::DoctorRequest>(parsed);
  check(request.path.find_first_of(" ?") == std::string::npos, "the path holds no space and no query");
  check(!request.query || request.query->find(' ') == std::string::npos, "the query holds no space");
  for (const auto& [name, value] : request.headers) {
    check(is_lower_name(name), "header names are lower-cased and trimmed");
    check(doctor_server::header_value(request, upper(name)) == value, "a header is found under any letter case");
  }

  const std::string host = doctor_server::header_value(request, "host").value_or("");
  if (doctor_server::host_allowed(host, kPort)) {
    check(names_loopback(host), "an allowed Host names the loopback address");
    check(host.find(std::to_string(kPort)) != std::string::npos, "an allowed Host names the port");
    check(!doctor_server::host_allowed(host, kPort + 1), "an allowed Host names one port only");
  }
  if (request.query) {
    for (std::string_view name : {"level", "refresh", ""}) {
      if (auto value = doctor_server::query_param(*request.query, name)) {
        check(request.query->find(std::string(name) + "=" + *value) != std::string::npos,
              "a query parameter is a piece of the query");
      }
    }
  }
  return 0;
}
