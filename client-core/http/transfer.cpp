#include "client-core/http/transfer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <map>

#include "base/text/utf8.h"
#include "client-core/http/status.h"
#include "client-core/http/url.h"

namespace vesk::http::detail {

namespace {

// The library opens its connections without close-on-exec: every program
// the agent starts (and whatever that leaves running) would hold the
// gateway connection.
// The connections curl opened through open_socket_cloexec and has not
// closed: curl names a transfer's socket only once the transfer is done, so
// a transfer finds its own here by its ports (find_connection). A connected
// socket's ports never change, so each is asked for them once, at the first
// request that finds it connected, not again for every request it carries.
struct Ports {
  int local = 0;
  int remote = 0;
};
struct OpenSockets {
  std::mutex mu;
  std::map<int, std::optional<Ports>> fds;  // the ports once connected
};
OpenSockets& open_sockets() {
  static OpenSockets sockets;
  return sockets;
}

curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) {
    const std::scoped_lock lock(open_sockets().mu);
    open_sockets().fds.insert_or_assign(fd, std::nullopt);
  }
  return fd;
}

int close_socket(void*, curl_socket_t fd) {
  {
    const std::scoped_lock lock(open_sockets().mu);
    open_sockets().fds.erase(fd);
  }
  return ::close(fd);
}

std::optional<int> port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

// The ports of a connected socket; none while it is not connected (or not
// TCP or UDP).
std::optional<Ports> ports_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    return std::nullopt;
  }
  const auto local_port = port_of(local);
  const auto remote_port = port_of(remote);
  if (!local_port || !remote_port) return std::nullopt;
  return Ports{*local_port, *remote_port};
}

// The open connection whose local and remote ports are these; -1 when none
// is (a connection not opened here, or not TCP).
int find_connection(int local_port, int remote_port) {
  const std::scoped_lock lock(open_sockets().mu);
  for (auto& [fd, ports] : open_sockets().fds) {
    if (!ports) ports = ports_of(fd);
    if (ports && ports->local == local_port && ports->remote == remote_port) return fd;
  }
  return -1;
}

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// A value with CR, LF or NUL would end the header early and let the rest be
// read as further headers.
bool is_safe_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The library would guess a scheme the text leaves out ("host/x" becomes
// http, "ftp.host" ftp); the agent's addresses must say http or https.
std::optional<std::string> url_problem(const std::string& url) {
  const auto parsed = ParsedUrl::parse(url, UrlReading{.any_scheme = true});
  if (!parsed) return "malformed URL or no http or https scheme";
  const auto scheme = parsed->part(UrlPart::Scheme);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return "unsupported URL scheme";
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer or a proxy's CONNECT
    // answer comes before the real one.
    t.head.headers.clear();
    t.head_complete = false;
    return total;
  }
  if (t.head_complete) return total;  // trailers
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return total;  // interim answer; the final one follows
    t.head.status = static_cast<int>(status);
    t.head_complete = true;
    const bool success = is_success(status);
    if (t.want_body && !t.want_body(t.head)) {
      t.body_use = Transfer::BodyUse::Drop;
      if (t.streaming) deliver_head(t);
      return total;
    }
    if (!success) {
      t.body_use = Transfer::BodyUse::Prefix;
      if (t.streaming) deliver_head(t);
      return total;
    }
    t.body_use = Transfer::BodyUse::Whole;
    // The length a HEAD answer announces is that of a body it does not send.
    if (const auto announced = t.head.content_length();
        announced && *announced > t.max_body_bytes && t.method != "HEAD" && status != 204) {
      t.body_error = too_large(t);
      return 0;
    }
    if (t.sink != nullptr) {
      t.sink_active = true;
      auto begun = t.sink->begin(t.head);
      if (!begun) {
        t.body_error = std::move(begun).error();
        return 0;
      }
    }
    if (t.streaming) deliver_head(t);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.head.headers.push_back(
      Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return total;
}

void charge_answer_read(Transfer& t, std::size_t got) {
  const std::int64_t shortfall = kAnswerReadFloorBytes - std::min<std::int64_t>(static_cast<std::int64_t>(got),
                                                                               kAnswerReadFloorBytes);
  if (shortfall == 0) return;
  t.read_pace.refill(std::chrono::steady_clock::now());
  t.read_pace.take(shortfall, /*debt=*/true);
}

// Every byte of an answer at the read pace: its head, its chunks' framing
// (extensions and trailers included), its encoded body (a gzip header's
// file name included), whatever curl reads of it. curl hands the head over
// a line at a time and the body only once it decodes to something, so a
// peer trickling bytes that decode to nothing reaches no callback per read:
// after each round of curl's work, the bytes the connection has received
// since the last look are charged as one read (look_at_answer, once a
// round: curl reads only inside its rounds, and a look is a system call,
// which the several callbacks curl makes within one round each paid for
// the same count). A whole answer comes in full reads and never meets the pace.
// While the caller's queue holds curl back, what arrives waits in the
// kernel and is charged with the look after the queue is taken down. A
// connection that reports no count (not TCP) is charged by the body's
// pieces instead (on_body). (The connection is known from its ports:
// on_request_ready.)
// The kernel's connection facts as far as the bytes received: the C
// library's tcp_info stops short of them, and the kernel's own header
// cannot be included beside it.
struct TcpInfoToBytesReceived {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
};
static_assert(offsetof(TcpInfoToBytesReceived, bytes_received) == 128, "the kernel's layout");

std::optional<std::uint64_t> bytes_received(int fd) {
  TcpInfoToBytesReceived info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return std::nullopt;
  return info.bytes_received;
}

// Before each request is sent, on a new connection or one used again: which
// connection the answer comes on, and what it had received before.
int on_request_ready(void* user, char*, char*, int remote_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  t.answer_socket = find_connection(local_port, remote_port);
  t.bytes_seen = t.answer_socket >= 0 ? bytes_received(t.answer_socket).value_or(0) : 0;
  return CURL_PREREQFUNC_OK;
}

// Counts decoded bytes (curl hands them over already inflated, a piece at a
// time) and stops the transfer by returning a short count as soon as a limit
// is passed, so a compressed body is never inflated past it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t.answer_socket < 0) charge_answer_read(t, total);
  if (t.streaming && t.body_use != Transfer::BodyUse::Drop) return stream_body(t, data, total);
  const std::uint64_t before = t.body_bytes;
  t.body_bytes += total;
  switch (t.body_use) {
    case Transfer::BodyUse::Drop:
      if (t.body_bytes <= kMaxErrorBodyBytes) return total;
      t.stopped_reading = true;
      return 0;
    case Transfer::BodyUse::Prefix: {
      const std::uint64_t room = t.max_error_body_bytes - std::min(before, t.max_error_body_bytes);
      if (total <= room) {
        t.body.append(data, total);
        return total;
      }
      t.body.append(data, static_cast<std::size_t>(room));
      t.body_cut = true;
      t.stopped_reading = true;
      return 0;
    }
    case Transfer::BodyUse::Whole:
      break;
  }
  if (t.body_bytes > t.max_body_bytes) {
    t.body_error = too_large(t);
    return 0;
  }
  if (t.sink_active) {
    auto written = t.sink->write(std::string_view(data, total));
    if (!written) {
      t.body_error = std::move(written).error();
      return 0;
    }
  } else {
    t.body.append(data, total);
  }
  return total;
}

std::size_t on_read_source(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t.body_source_left));
  if (room == 0) return 0;
  Result<std::size_t> read = t.body_source->read(buffer, room);
  if (!read.ok()) {
    t.body_error = Error(HttpErrc::Body, read.error().message());
    return CURL_READFUNC_ABORT;
  }
  // A source that ends early would leave the announced length unmet.
  if (*read == 0 || *read > room) {
    t.body_error = Error(HttpErrc::Body, "the request body ended before its announced length");
    return CURL_READFUNC_ABORT;
  }
  t.body_source_left -= *read;
  return *read;
}

int on_seek_source(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t.body_source->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  t.body_source_left = t.body_source->size();
  return CURL_SEEKFUNC_OK;
}

Headers merged_headers(const Headers& defaults, const Headers& own) {
  Headers out;
  for (const auto& h : defaults) {
    if (find_header(own, h.name) == nullptr) out.push_back(h);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// The most characters of a URL an error text shows: a path holds the peer's
// ids, of the peer's length.
constexpr std::size_t kShownUrlChars = 300;

// The request as error texts name it: its route, else its URL.
std::string shown_as(const Request& request) {
  if (!request.route.empty()) return request.route;
  return text::cut_shown(redact_url(request.url), kShownUrlChars);
}

}  // namespace

void look_at_answer(Transfer& t) {
  if (t.answer_socket < 0) return;
  {
    const std::lock_guard lock(t.completion_mu);
    if (t.paused) return;  // curl reads nothing while the caller's queue is full
  }
  const std::optional<std::uint64_t> received = bytes_received(t.answer_socket);
  if (!received || *received < t.bytes_seen) return;
  const std::uint64_t got = *received - t.bytes_seen;
  if (got == 0) return;  // a round of curl's work for another transfer or a timer
  t.bytes_seen = *received;
  charge_answer_read(t, static_cast<std::size_t>(std::min<std::uint64_t>(got, kAnswerReadFloorBytes)));
}

Result<void> prepare(Transfer& t, const ClientOptions& options, Request request) {
  if (t.streaming && request.sink != nullptr) {
    return Error(HttpErrc::InvalidRequest,
                 request.method + " " + shown_as(request) + ": a streamed request takes no sink");
  }
  t.method = std::move(request.method);
  t.shown_as = shown_as(request);
  t.sink = request.sink;
  t.max_body_bytes = request.max_body_bytes.value_or(options.max_body_bytes);
  t.max_error_body_bytes = request.max_error_body_bytes;
  t.want_body = std::move(request.want_body);
  if (!is_token(t.method)) return t.error(HttpErrc::InvalidRequest, "invalid method");
  if (request.url.size() > kMaxUrlBytes) {
    return t.error(HttpErrc::InvalidRequest, "URL longer than " + std::to_string(kMaxUrlBytes) + " bytes");
  }
  if (auto problem = url_problem(request.url)) return t.error(HttpErrc::InvalidRequest, *problem);

  const Headers headers = merged_headers(options.default_headers, request.headers);
  for (const auto& h : headers) {
    if (!is_token(h.name) || !is_safe_header_value(h.value)) {
      return t.error(HttpErrc::InvalidRequest, "invalid header " + (is_token(h.name) ? h.name : "name"));
    }
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) return t.error(HttpErrc::Setup, "cannot create a transfer");
  CURL* e = t.easy;

  // The settings that keep the client from being steered by a server or a
  // URL; refusing to run without them is the only safe answer.
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK) {
    return t.error(HttpErrc::Setup, "the HTTP library refused the protocol restrictions");
  }
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cloexec);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_request_ready);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // An empty proxy name turns off the proxy variables too.
  if (options.direct && curl_easy_setopt(e, CURLOPT_PROXY, "") != CURLE_OK) {
    return t.error(HttpErrc::Setup, "the HTTP library refused to connect without a proxy");
  }
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (t.streaming) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReadBytes);
  if (const auto timeout = request.timeout ? request.timeout : options.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
  }
  if (request.stall_timeout) {
    // Below the rate for the whole window counts as stalled.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint32_t>(request.stall_min_rate, 1)));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall_timeout->count(), 1)));
  }

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (!has_body && t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (!has_body && t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method goes out with a body, empty if none was given, so
    // that a length is always announced.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (auto* stream = std::get_if<BodyStream>(&request.body)) {
      if (stream->source == nullptr) return t.error(HttpErrc::InvalidRequest, "no request body source");
      t.body_source = stream->source;
      t.body_source_left = stream->source->size();
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read_source);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek_source);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_source_left));
    } else {
      if (auto* text = std::get_if<std::string>(&request.body)) t.memory_body = std::move(*text);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.memory_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.memory_body.c_str());
    }
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return false;
    t.header_list = next;
    return true;
  };
  bool appended = true;
  for (const auto& h : headers) {
    // "Name;" is the library's way to send a header with an empty value.
    appended = appended && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No automatic form content type and no 100-continue round trip.
  if (has_body && find_header(headers, "Content-Type") == nullptr) appended = appended && append("Content-Type:");
  appended = appended && append("Expect:");
  if (!appended) return t.error(HttpErrc::Setup, "out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  return ok();
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error too_large(const Transfer& t) {
  return Error(HttpErrc::TooLarge, "answer body larger than " + std::to_string(t.max_body_bytes) + " bytes");
}

HttpErrc classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrc::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrc::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrc::InvalidRequest;
    default: return HttpErrc::Transport;
  }
}

}  // namespace vesk::http::detail
