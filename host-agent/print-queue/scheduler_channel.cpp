#include "host-agent/print-queue/scheduler_channel.h"

#include <cups/ipp.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/text/ascii.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"
#include "host-agent/print-queue/spooler.h"

namespace vesk::print_queue {
namespace {

CURL* easy_of(void* easy) { return static_cast<CURL*>(easy); }

// "30 s", "0.3 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// Whether one of the challenges in a WWW-Authenticate value is the scheme
// `scheme`. Challenges and their parameters are separated by commas (none
// counts inside a quoted string); an element whose first token is followed
// by "=" is a parameter of the challenge before it, not a scheme.
bool offers_scheme(std::string_view value, std::string_view scheme) {
  std::size_t at = 0;
  while (at <= value.size()) {
    // One element: up to the next comma outside quotes.
    std::size_t end = at;
    bool quoted = false;
    for (; end < value.size(); ++end) {
      const char c = value[end];
      if (quoted && c == '\\') {
        ++end;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        break;
      }
    }
    std::string_view element = value.substr(at, std::min(end, value.size()) - at);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    const std::size_t token_end = std::min(element.find_first_of(" \t="), element.size());
    const std::string_view token = element.substr(0, token_end);
    const std::size_t next = element.find_first_not_of(" \t", token_end);
    const bool is_param = next != std::string_view::npos && element[next] == '=';
    if (!is_param && text::ascii_iequals(token, scheme)) return true;
    at = end + 1;
  }
  return false;
}

// The IPP status a refusing HTTP status stands for, as the client library
// reports it.
ipp_status_t ipp_status_of_http(long status) {
  switch (status) {
    case 400: return IPP_STATUS_ERROR_BAD_REQUEST;
    case 401: return IPP_STATUS_ERROR_NOT_AUTHENTICATED;
    case 403: return IPP_STATUS_ERROR_FORBIDDEN;
    case 404: return IPP_STATUS_ERROR_NOT_FOUND;
    case 413: return IPP_STATUS_ERROR_REQUEST_VALUE;
    case 426: return IPP_STATUS_ERROR_CUPS_UPGRADE_REQUIRED;
    case 501: return IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED;
    case 505: return IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED;
    default: return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
}

constexpr auto kUnavailable = static_cast<std::uint32_t>(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE);

bool is_local(const SchedulerAddress& address) { return address.server.starts_with('/'); }

// The request's URL: on a local socket the host is "localhost" (the name
// the scheduler expects from a local client); otherwise the scheduler's
// host (an IPv6 address in brackets) and port.
std::optional<std::string> request_url(const SchedulerAddress& address, std::string_view resource) {
  auto url = http::ParsedUrl::parse("http://localhost/");
  if (!url || !url->set(http::UrlPart::Path, resource)) return std::nullopt;
  if (!is_local(address)) {
    const bool bare_ipv6 = address.server.find(':') != std::string::npos && !address.server.starts_with('[');
    if ((address.tls && !url->set(http::UrlPart::Scheme, "https")) ||
        !url->set(http::UrlPart::Host, bare_ipv6 ? "[" + address.server + "]" : address.server) ||
        !url->set(http::UrlPart::Port, std::to_string(address.port))) {
      return std::nullopt;
    }
  }
  return url->text();
}

}  // namespace

// What one POST sends and what it has received so far; curl's callbacks
// read and fill it.
struct SchedulerChannel::Transfer {
  std::string_view message;
  std::span<const std::uint8_t> document;
  std::uint64_t sent = 0;  // bytes of message + document handed to curl
  std::string answer;
  bool answer_too_long = false;

  std::uint64_t size() const { return message.size() + document.size(); }

  static std::size_t read(char* into, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t room = size * count;
    std::size_t given = 0;
    while (room > 0 && t.sent < t.size()) {
      const bool in_message = t.sent < t.message.size();
      const std::uint64_t from = in_message ? t.sent : t.sent - t.message.size();
      const std::uint64_t left = in_message ? t.message.size() - from : t.document.size() - from;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
      const char* source =
          in_message ? t.message.data() + from : reinterpret_cast<const char*>(t.document.data()) + from;
      std::memcpy(into + given, source, n);
      given += n;
      room -= n;
      t.sent += n;
    }
    return given;
  }

  // curl rewinds the body when it sends the request again on a new
  // connection.
  static int seek(void* self, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.size()) return CURL_SEEKFUNC_FAIL;
    t.sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t.answer.size() + n > kMaxSchedulerAnswerBytes) {
      t.answer_too_long = true;
      return 0;  // ends the transfer
    }
    t.answer.append(data, n);
    return n;
  }
};

Result<std::unique_ptr<SchedulerChannel>> SchedulerChannel::open(SchedulerAddress address, std::string user,
                                                                 std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return spooler_error(kUnavailable, "cannot connect to the print scheduler at " + address.server +
                                           ": no transfer could be set up");
  }
  return std::unique_ptr<SchedulerChannel>(new SchedulerChannel(std::move(address), std::move(user), limit, easy));
}

SchedulerChannel::SchedulerChannel(SchedulerAddress address, std::string user, std::chrono::milliseconds limit,
                                   void* easy)
    : address_(std::move(address)),
      user_(std::move(user)),
      limit_(limit),
      deadline_(std::chrono::steady_clock::now() + limit),
      easy_(easy) {}

SchedulerChannel::~SchedulerChannel() { curl_easy_cleanup(easy_of(easy_)); }

bool SchedulerChannel::expired() const { return spent_ || std::chrono::steady_clock::now() >= deadline_; }

Error SchedulerChannel::did_not_answer(std::optional<std::chrono::milliseconds> limit) const {
  return spooler_error(0, "the print scheduler at " + address_.server + " did not answer within " +
                              seconds_text(limit.value_or(limit_)));
}

Result<std::string> SchedulerChannel::exchange(std::string_view resource, std::string_view message,
                                               std::span<const std::uint8_t> document,
                                               std::optional<std::chrono::milliseconds> cap) {
  // The exchange ends at the job's deadline or at its own cap, whichever
  // comes first; the cap counts from here, the repeat below included.
  std::chrono::steady_clock::time_point deadline = deadline_;
  if (cap && *cap < deadline_ - std::chrono::steady_clock::now()) {
    deadline = std::chrono::steady_clock::now() + *cap;
  } else {
    cap.reset();  // the job's own limit comes first; its text is the one
  }
  bool peer_cred_asked = false;
  Result<std::string> answer = post(resource, message, document, deadline, cap, peer_cred_asked);
  // A local scheduler that wants to know who asks is told on the next
  // request (the socket itself proves it); asked again, the answer stands.
  if (peer_cred_asked && !send_peer_cred_) {
    send_peer_cred_ = true;
    return post(resource, message, document, deadline, cap, peer_cred_asked);
  }
  return answer;
}

Result<std::string> SchedulerChannel::post(std::string_view resource, std::string_view message,
                                           std::span<const std::uint8_t> document,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::optional<std::chrono::milliseconds> cap, bool& peer_cred_asked) {
  peer_cred_asked = false;
  if (expired()) return did_not_answer();
  if (std::chrono::steady_clock::now() >= deadline) {
    spent_ = true;
    return did_not_answer(cap);
  }
  const bool local = is_local(address_);

  const std::optional<std::string> target = request_url(address_, resource);
  if (!target) {
    return spooler_error(kUnavailable, "cannot connect to the print scheduler at " + address_.server +
                                           ": not a usable address");
  }

  curl_slist* headers = nullptr;
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* more = curl_slist_append(headers, line.c_str());
    if (more != nullptr) headers = more;
    return more != nullptr;
  };
  // A local scheduler may want to know who asks: it answers so as soon as
  // it has read the head, and closes with the body unread. A body sent at
  // once then meets a closed socket whenever the scheduler is quicker
  // ("Broken pipe", the job failed), so until the user has been named the
  // body waits for the scheduler's word to go on. Anything else is sent
  // whole at once.
  const bool wait_to_send = local && !send_peer_cred_;
  bool headers_ok =
      add_header("Content-Type: application/ipp") && add_header(wait_to_send ? "Expect: 100-continue" : "Expect:");
  if (send_peer_cred_ && local) headers_ok = headers_ok && add_header("Authorization: PeerCred " + user_);
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  if (!headers_ok) {
    return spooler_error(kUnavailable, "cannot connect to the print scheduler at " + address_.server +
                                           ": no transfer could be set up");
  }

  Transfer transfer;
  transfer.message = message;
  transfer.document = document;
  // The rest of the exchange's time, at least a millisecond (0 would mean
  // none).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const long left_ms = static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, std::numeric_limits<long>::max()));
  char reason[CURL_ERROR_SIZE] = {};

  CURL* easy = easy_of(easy_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(easy, CURLOPT_URL, target->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // the scheduler is reached directly, whatever the environment says
  if (local) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, address_.server.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.size()));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (result == CURLE_OK && status == 401 && local) {
    curl_header* header = nullptr;
    for (std::size_t i = 0; curl_easy_header(easy, "WWW-Authenticate", i, CURLH_HEADER, -1, &header) == CURLHE_OK;
         ++i) {
      if (offers_scheme(header->value, "PeerCred")) peer_cred_asked = true;
      if (i + 1 >= header->amount) break;
    }
  }
  const std::string why = os_errno != 0 ? std::strerror(static_cast<int>(os_errno))
                                        : (reason[0] != '\0' ? reason : curl_easy_strerror(result));
  curl_easy_reset(easy);  // leaves no setting pointing at this call's buffers

  if (result == CURLE_OPERATION_TIMEDOUT ||
      (result != CURLE_OK && std::chrono::steady_clock::now() >= deadline)) {
    spent_ = true;
    return did_not_answer(cap);
  }
  if (transfer.answer_too_long) {
    return spooler_error(static_cast<std::uint32_t>(IPP_STATUS_ERROR_INTERNAL),
                         "the print scheduler at " + address_.server + " sent an answer longer than " +
                             std::to_string(kMaxSchedulerAnswerBytes) + " bytes");
  }
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
    return spooler_error(kUnavailable, "cannot connect to the print scheduler at " + address_.server + ": " + why);
  }
  if (result != CURLE_OK) {
    return spooler_error(kUnavailable, "the connection to the print scheduler at " + address_.server +
                                           " failed: " + why);
  }
  if (status == 200) return std::move(transfer.answer);
  // The standard phrase, never the scheduler's own.
  return spooler_error(static_cast<std::uint32_t>(ipp_status_of_http(status)),
                       std::string(http::reason_phrase(static_cast<int>(status))));
}

}  // namespace vesk::print_queue
