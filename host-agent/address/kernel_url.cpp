#include "host-agent/address/kernel_url.h"

#include <cstdint>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "client-core/http/url.h"

namespace vesk::address {
namespace {

constexpr const char* kLocalKernel = "http://127.0.0.1:3002";

// The URL Standard drops leading and trailing C0 controls and spaces and then
// every tab and newline anywhere; the URL parser refuses them instead.
std::string clean_url_input(std::string_view text) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::optional<http::ParsedUrl> parse_url(std::string_view text) {
  return http::ParsedUrl::parse(clean_url_input(text), {.guess_scheme = false, .any_scheme = true});
}

// Only these schemes have hosts the URL Standard reads as IPv4 addresses;
// other schemes keep their host as opaque text.
bool is_special_scheme(std::string_view scheme) {
  for (const std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (text::ascii_iequals(scheme, special)) return true;
  }
  return false;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// One dotted part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
// Values past 2^32 saturate; every caller refuses them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

// Whether the URL Standard takes the host for an IPv4 address: its last
// label, ignoring one empty label after a final dot, is a number.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> labels = split_labels(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// The URL Standard's IPv4 host, rendered dotted; nullopt when the host looks
// like an address but is none, which makes the whole URL invalid.
std::optional<std::string> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> labels = split_labels(host);
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view label : labels) {
    const auto number = parse_ipv4_number(label);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

}  // namespace

std::string resolve_kernel_base_url(const std::optional<std::string>& kernel_base_url, std::string_view gateway_url) {
  if (kernel_base_url) {
    const std::string_view trimmed = text::trim_unicode_white_space(*kernel_base_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto url = parse_url(gateway_url);
  if (!url) return kLocalKernel;

  if (auto host = url->part(http::UrlPart::Host)) {
    // The URL parser keeps the letter case of names; addresses compare in lower case.
    *host = text::ascii_lower(*host);
    // The URL parser normalises IPv4 forms only without a final dot ("127.0.0.1." stays
    // a name there) and takes "127.0.0.256" for a name; the URL Standard reads
    // both as addresses, the second one invalid.
    const auto scheme = url->part(http::UrlPart::Scheme);
    if (scheme && is_special_scheme(*scheme) && !host->empty() && host->front() != '[' && ends_in_a_number(*host)) {
      auto address = parse_ipv4_host(*host);
      if (!address) return kLocalKernel;
      *host = std::move(*address);
    }
    if (is_loopback_host(*host)) return kLocalKernel;
    url->set(http::UrlPart::Host, *host);
  }
  url->set(http::UrlPart::Query, std::nullopt);
  url->set(http::UrlPart::Fragment, std::nullopt);
  url->set(http::UrlPart::Path, "");
  auto text = url->text(/*omit_default_port=*/true);
  if (!text) return kLocalKernel;
  while (!text->empty() && text->back() == '/') text->pop_back();
  return *text;
}

}  // namespace vesk::address
