#include "host-agent/doctor-server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/runtime/byte_pace.h"
#include "base/runtime/unless_stopped.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "base/time/token_bucket.h"
#include "host-agent/doctor-server/page.h"
#include "json/core/writer.h"
#include "platform/fd/async_stream.h"
#include "platform/fd/door.h"
#include "platform/fd/peer_uid.h"
#include "platform/fd/socket.h"
#include "platform/fs/fs.h"

namespace vesk::doctor_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kTarget = "vesk_drovane_host_agent_nq::doctor_server";

// Invalid UTF-8 sequences become U+FFFD, as a lenient reader would show them.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      const auto b1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto b1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

std::string plain(int status, std::string_view body) { return build_response(status, "text/plain", body); }

// Ends when the peer of the connection being answered has gone away.
using PeerGone = std::function<asio::awaitable<void>()>;

// One readiness run, going on by itself: the requests that wait for it may
// leave (a peer that went away gives its connection slot back at once) and
// the run still ends, and an open-tier one still fills the cache.
struct PendingRun {
  runtime::AsyncEvent done;
  // Set before `done`; nothing when the run failed.
  std::optional<doctor::ReadinessReport> report;
};

// The shared record behind one mutex; every section is short and none spans
// a suspension. Its times are steady milliseconds (steady_ms).
struct DoctorState {
  std::mutex mu;
  doctor::DoctorContext context;
  DoctorSecret nonce;
  // Stamped when its run ended: a run's whole length would otherwise come
  // off the report's freshness.
  std::optional<std::pair<std::int64_t, doctor::ReadinessReport>> verdict_cache;
  // The open-tier run going on now, if any: every open-tier request that
  // misses the cache meanwhile waits for this one instead of starting its
  // own, so page loads nobody waits for cannot pile runs up.
  std::shared_ptr<PendingRun> open_run;
  std::map<std::string, std::int64_t> sessions;
};

// Why a connection was closed from outside its own task: its deadline
// passed (the sweep), or a newer connection pushed it out of the listener.
enum class Cut : std::uint8_t { None, Deadline, PushedOut };

struct Connection;

// One local user's share of the listener (platform::fd::PeerShares says
// whose a uid is): the connections it holds, the budget its connections are
// read within, and its window of probe runs. Kept while the listener runs,
// so that a user who closes and reopens its connections finds its share as
// it left it.
struct Share {
  Share(uid_t k, std::int64_t read_burst, std::int64_t window_start, std::chrono::steady_clock::time_point now)
      : key(k),
        reads({read_burst, kPeerReadBytesPerInterval, kPeerReadInterval, 0, kPeerReadFloorBytes,
               runtime::FloorCharged::BeforeRead},
              now, runtime::FirstReads{kFreshReadsBurst, kFreshReadInterval}),
        window_start_ms(window_start) {}

  const uid_t key;
  // Under Connections::mu: root's share, or the user's at the console when
  // it last connected; how many connections it holds, and those that may be
  // pushed out (reading their heads or lingering after their answers),
  // oldest first.
  bool favoured = false;
  std::size_t held = 0;
  std::list<std::shared_ptr<Connection>> evictable;

  // The budget its connections are read within (each a runtime::BytePace
  // over it, see connection_task), with its allowance of fresh connections'
  // first reads.
  runtime::BytePool reads;
  // Under mu.
  std::mutex mu;
  std::int64_t window_start_ms;
  std::uint32_t requests_in_window = 0;  // requests that were to run the probes
  std::uint32_t forced_runs_in_window = 0;
};

// One accepted connection from accept to close. Its socket lives on a
// strand of its own, and everything done to it runs there: its reads, its
// writes, and the close that the sweep or a newer connection asks for (a
// close posted to the strand, never a race of waits: the ordinary path of a
// connection arms no timer, cancels nothing and throws nothing).
struct Connection {
  Connection(const asio::any_io_executor& executor, platform::fd::UniqueFd fd)
      : strand(asio::make_strand(executor)), stream(strand, std::move(fd)) {}

  asio::strand<asio::any_io_executor> strand;
  // Watched only while its task waits on it: a peer sending a byte per
  // packet wakes the agent only when it reads, at its read budget's pace.
  platform::fd::AsyncStream stream;
  // Set once, by whoever closes it from outside; read by its own task to
  // tell a deadline from an I/O error.
  std::atomic<Cut> cut{Cut::None};
  // Requested with the close from outside: ends a pause in reading the
  // peer, which no socket wait would.
  runtime::StopRequest closed;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<Share> share;
  // The port its Host and Origin must name: the page's, or for one handed
  // over through the door, the port of the `doctor` it came to.
  std::uint16_t port = 0;
  // Under Connections::mu: when the sweep closes it, and its places (none
  // once it has ended or was pushed out).
  std::chrono::steady_clock::time_point deadline;
  bool listed = false;
  bool evictable = false;
  std::list<std::shared_ptr<Connection>>::iterator live_at;
  std::list<std::shared_ptr<Connection>>::iterator evictable_at;
};

// Every connection the listener holds, and the shares of the users they
// are charged to. The sweep runs while any connection lives: one timer for
// the listener, however many connections come and go.
struct Connections {
  std::mutex mu;
  std::list<std::shared_ptr<Connection>> live;
  std::map<uid_t, std::shared_ptr<Share>> shares;
  bool sweeping = false;
};

// Shares kept at most; past it those holding nothing are forgotten. Shares
// are accounts (every uid without a login account shares one), so this is
// only ever reached on a machine of that many accounts.
constexpr std::size_t kSharesKept = 1024;

struct Server {
  ServerOptions options;
  std::uint16_t port = 0;
  DoctorState state;
  std::shared_ptr<std::atomic<std::int64_t>> last_read_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> last_read_steady_ms =
      std::make_shared<std::atomic<std::int64_t>>(kNeverRead);
  std::atomic<std::size_t> permits{kConnectionPermits};
  Connections connections;
  runtime::StopRequest stop;
  asio::any_io_executor executor;
  // The accept loop's strand: every field below is used on it alone.
  asio::strand<asio::any_io_executor> accept_strand;
  platform::fd::AsyncStream listener;
  sockaddr_in local{};
  platform::fd::LoopbackPeerUids uids;
  platform::fd::PeerShares accounts;
  // The pace connections are taken from the kernel's queue at.
  TokenBucket taking;
  // Connections whose uid the user database is being asked about.
  std::atomic<std::size_t> judging{0};
  // The user at the console, and when it was last asked.
  std::optional<uid_t> console;
  std::optional<std::chrono::steady_clock::time_point> console_asked;
  // When the pace next looks for the operator's connections.
  std::chrono::steady_clock::time_point next_look{};
  // The operator's door, the pace doors are taken at, and the doors open
  // (on the accept strand), least lately used first: each with its caller
  // and its stream, which a newer door of the same caller may close.
  struct OpenDoor {
    uid_t caller = 0;
    platform::fd::AsyncStream* stream = nullptr;
  };
  platform::fd::AsyncStream door;
  TokenBucket knocks;
  std::list<OpenDoor> doors;

  Server(ServerOptions o, asio::any_io_executor ex)
      : options(std::move(o)), executor(ex), accept_strand(asio::make_strand(ex)),
        accounts(options.subordinates_file),
        taking(options.accept_burst, 1, options.accept_interval, options.sleeper->clock().steady_now()),
        knocks(kDoorKnockBurst, 1, kDoorKnockInterval, options.sleeper->clock().steady_now()) {}
};

// A slot to answer one connection whose whole head has arrived, returned
// whatever way the connection ends.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Server> s) : server_(std::move(s)) {}
  Permit(Permit&& o) noexcept : server_(std::move(o.server_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (server_) server_->permits.fetch_add(1);
  }

 private:
  std::shared_ptr<Server> server_;
};

std::optional<Permit> try_acquire(const std::shared_ptr<Server>& server) {
  std::size_t free = server->permits.load();
  while (free > 0) {
    if (server->permits.compare_exchange_weak(free, free - 1)) return Permit(server);
  }
  return std::nullopt;
}

// Closes `connection` on its own strand: whatever it waits for on its
// socket ends with an error there, and its task ends. The first reason
// given is the one its task sees.
void cut(const std::shared_ptr<Connection>& connection, Cut why) {
  Cut none = Cut::None;
  connection->cut.compare_exchange_strong(none, why);
  connection->closed.request();
  asio::post(connection->strand, [connection] { connection->stream.close(); });
}

// Takes `connection` off every list of the listener, its share's count
// with it (under the lock); once only.
void unlist_locked(Connections& all, Connection& connection) {
  if (!connection.listed) return;
  if (connection.evictable) connection.share->evictable.erase(connection.evictable_at);
  connection.evictable = false;
  all.live.erase(connection.live_at);
  connection.share->held -= 1;
  connection.listed = false;
}

void make_evictable_locked(Connection& connection, const std::shared_ptr<Connection>& self) {
  if (!connection.listed || connection.evictable) return;
  connection.evictable_at = connection.share->evictable.insert(connection.share->evictable.end(), self);
  connection.evictable = true;
}

std::size_t held_by_others_locked(const Connections& all) {
  std::size_t held = 0;
  for (const auto& [key, share] : all.shares) {
    if (!share->favoured) held += share->held;
  }
  return held;
}

// Makes room for one more connection of `newcomer` (under the lock): while
// the listener holds its bound, or the users other than root and the one at
// the console hold theirs and the newcomer is one of them, the user holding
// the most (among those others, when only their bound is reached) loses its
// oldest connection that is not being answered. Those pushed out go to
// `out`, for the caller to close. False when nothing could go.
bool make_room_locked(const Server& server, Connections& all, const Share& newcomer,
                      std::vector<std::shared_ptr<Connection>>& out) {
  const std::size_t bound = server.options.held_connections;
  const std::size_t others_bound = bound - std::min(server.options.operator_room, bound);
  for (;;) {
    const bool full = all.live.size() >= bound;
    const bool others_full = !newcomer.favoured && held_by_others_locked(all) >= others_bound;
    if (!full && !others_full) return true;
    Share* most = nullptr;
    for (const auto& [key, share] : all.shares) {
      if (share->evictable.empty() || (!full && share->favoured)) continue;
      if (most == nullptr || share->held > most->held) most = share.get();
    }
    if (most == nullptr) return false;
    std::shared_ptr<Connection> oldest = most->evictable.front();
    unlist_locked(all, *oldest);
    out.push_back(std::move(oldest));
  }
}

// The share of `key`, made for a user not seen before (under the lock).
std::shared_ptr<Share> share_locked(Server& server, uid_t key, bool favoured) {
  Connections& all = server.connections;
  auto it = all.shares.find(key);
  if (it == all.shares.end()) {
    if (all.shares.size() >= kSharesKept) {
      std::erase_if(all.shares, [](const auto& entry) { return entry.second->held == 0 && entry.second.use_count() == 1; });
    }
    const auto now = server.options.sleeper->clock().steady_now();
    it = all.shares.emplace(key, std::make_shared<Share>(key, server.options.peer_read_burst, steady_ms(*server.options.clock), now)).first;
  }
  it->second->favoured = favoured;
  return it->second;
}

void push_out(const std::vector<std::shared_ptr<Connection>>& pushed) {
  for (const auto& connection : pushed) {
    log::debug(kTarget, "doctor: connection closed — the listener is full, the oldest of the user holding most goes");
    cut(connection, Cut::PushedOut);
  }
}

asio::awaitable<void> sweep(std::shared_ptr<Server> server);

// Lists a connection just taken, charged to its user's share and reading its
// head until the head deadline, after making room for it; starts the sweep
// when none runs. False when no room could be made (it is then closed).
bool enlist(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& connection, uid_t key,
            bool favoured) {
  Connections& all = server->connections;
  std::vector<std::shared_ptr<Connection>> pushed;
  bool start_sweep = false;
  bool admitted = false;
  {
    std::lock_guard lock(all.mu);
    connection->share = share_locked(*server, key, favoured);
    admitted = make_room_locked(*server, all, *connection->share, pushed);
    if (!admitted) {
      log::debug(kTarget, "doctor: connection refused — concurrency cap");
    } else {
      connection->deadline = connection->started + server->options.head_deadline;
      connection->live_at = all.live.insert(all.live.end(), connection);
      connection->listed = true;
      connection->share->held += 1;
      make_evictable_locked(*connection, connection);
      start_sweep = !std::exchange(all.sweeping, true);
    }
  }
  push_out(pushed);
  // On a strand of its own: the stop is set from the daemon's thread.
  if (start_sweep) asio::co_spawn(asio::make_strand(server->executor), sweep(server), asio::detached);
  return admitted;
}

// The head has arrived: the connection can no longer be pushed out, and is
// answered within the response deadline from its start.
void to_answering(Server& server, Connection& connection) {
  std::lock_guard lock(server.connections.mu);
  if (connection.evictable) connection.share->evictable.erase(connection.evictable_at);
  connection.evictable = false;
  connection.deadline = connection.started + server.options.response_deadline;
}

// The answer is out: the connection lingers, among those that may be pushed
// out, for at most the linger.
void to_lingering(Server& server, const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(server.connections.mu);
  connection->deadline = server.options.sleeper->clock().steady_now() + server.options.linger;
  make_evictable_locked(*connection, connection);
}

// A connection's place in the lists, left when its task ends.
class Enlisted {
 public:
  Enlisted(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection)
      : server_(std::move(server)), connection_(std::move(connection)) {}
  Enlisted(const Enlisted&) = delete;
  Enlisted& operator=(const Enlisted&) = delete;
  ~Enlisted() {
    std::lock_guard lock(server_->connections.mu);
    unlist_locked(server_->connections, *connection_);
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<Connection> connection_;
};

// Closes every connection whose deadline has passed, a few times a second
// while any connection lives; ends once none does. At the endpoint's stop
// it closes those left and ends.
asio::awaitable<void> sweep(std::shared_ptr<Server> server) {
  runtime::Sleeper& sleeper = *server->options.sleeper;
  Connections& all = server->connections;
  for (;;) {
    auto pause = runtime::sleep_or_stop(sleeper, kSweepPeriod, server->stop);
    const bool stopping = !co_await std::move(pause);
    std::vector<std::shared_ptr<Connection>> expired;
    bool ended = false;
    {
      std::lock_guard lock(all.mu);
      const auto now = sleeper.clock().steady_now();
      for (const auto& connection : all.live) {
        if (stopping || connection->deadline <= now) expired.push_back(connection);
      }
      ended = stopping || all.live.empty();
      if (ended) all.sweeping = false;
    }
    for (const auto& connection : expired) cut(connection, Cut::Deadline);
    if (ended) co_return;
  }
}

// Counts one request of `share`'s user that is about to run the probes in
// that user's window; whether it may. Only probe runs are counted: a count
// that requests running no probe could fill (the page itself, which
// another site may navigate to as often as it likes, or a cached report)
// would let anyone lock the operator out. Refused runs count too, so a
// flood stays refused until its window ends.
bool probe_run_allowed(Share& share, std::int64_t now) {
  std::lock_guard lock(share.mu);
  if (saturating_sub(now, share.window_start_ms) <= kWindowMs) {
    share.requests_in_window += 1;
    return share.requests_in_window <= kRequestsPerWindow;
  }
  share.window_start_ms = now;
  share.requests_in_window = 1;
  share.forced_runs_in_window = 0;
  return true;
}

bool forced_run_allowed(Share& share) {
  std::lock_guard lock(share.mu);
  share.forced_runs_in_window += 1;
  return share.forced_runs_in_window <= kForcedRunsPerWindow;
}

struct HeadRead {
  std::string buffer;
  bool too_large = false;
  boost::system::error_code error;
};

// One read of the peer; end of stream is an error (eof), as it ends every
// use of the connection.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_peer(platform::fd::AsyncStream& stream,
                                                                            char* data, std::size_t size) {
  auto reading = stream.read_some(data, size);
  auto [ec, n] = co_await std::move(reading);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return std::pair{ec, n};
}

asio::awaitable<HeadRead> read_head(platform::fd::AsyncStream& stream, runtime::BytePace& reads) {
  HeadRead head;
  std::array<char, 1024> piece{};
  for (;;) {
    auto pacing = reads.before_read();
    co_await std::move(pacing);
    auto reading = read_peer(stream, piece.data(), piece.size());
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof) co_return head;
    if (ec) {
      head.error = ec;
      co_return head;
    }
    reads.charge(n);
    // Only where the blank line can newly end: a head read in many pieces
    // is searched once, not once per piece.
    const std::size_t from = head.buffer.size() < 3 ? 0 : head.buffer.size() - 3;
    head.buffer.append(piece.data(), n);
    if (head.buffer.size() > kMaxHeadBytes) {
      head.too_large = true;
      co_return head;
    }
    if (head.buffer.find("\r\n\r\n", from) != std::string::npos) co_return head;
  }
}

asio::awaitable<std::string> page_route(Server& server) {
  const std::string csp = random_hex(server.options.random, 16);
  const std::string page = render_page(csp, server.options.repair_help, repair_command(server.options.upgrade_host));
  const std::string policy = "default-src 'none'; script-src 'nonce-" + csp + "'; style-src 'nonce-" + csp +
                             "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  co_return build_response(200, "text/html; charset=utf-8", page, ExtraHeader{"Content-Security-Policy", policy});
}

asio::awaitable<std::string> session_route(Server& server, const DoctorRequest& request, std::int64_t now) {
  const auto presented = header_value(request, "x-doctor-nonce");
  if (!presented) co_return plain(400, "missing nonce header");
  std::string token;
  std::string new_nonce;
  platform::fs::HeldFolder folder;
  {
    std::lock_guard lock(server.state.mu);
    // Both secrets are drawn before the nonce is spent, so a random source
    // that fails leaves the current nonce usable.
    auto minted_token = mint_secret(server.options.random, now, kSessionLifetimeMs);
    auto minted_nonce = mint_secret(server.options.random, now, kNonceLifetimeMs);
    DoctorSecret trial = server.state.nonce;
    if (!consume_secret(trial, *presented, now)) co_return plain(401, "invalid or spent nonce");
    if (!minted_token || !minted_nonce) co_return plain(503, "secret unavailable");
    server.state.sessions[minted_token->text] = now + kSessionLifetimeMs;
    server.state.nonce = minted_nonce->secret;
    token = std::move(minted_token->text);
    new_nonce = std::move(minted_nonce->text);
    folder = server.state.context.health_folder;
  }
  write_nonce_file(folder, new_nonce);
  co_return build_response(200, "application/json",
                           R"({"expires_in_ms":600000,"token":")" + token + R"("})");
}

// Runs the probes as a task of its own, so that nobody who waits for it
// holds it: an open-tier run stores its view in the cache when it ends,
// stamped then, and gives up its place as the shared run.
asio::awaitable<void> run_task(std::shared_ptr<Server> server, std::shared_ptr<PendingRun> pending,
                               doctor::DoctorContext context, bool open_tier) {
  std::optional<doctor::ReadinessReport> report;
  try {
    auto running = server->options.run(std::move(context));
    doctor::ReadinessReport full = co_await std::move(running);
    report = open_tier ? doctor::open_tier_view(full) : std::move(full);
  } catch (const std::exception& e) {
    log::warn(kTarget, "doctor: readiness run failed", {{"error", std::string(e.what())}});
  }
  if (open_tier) {
    std::lock_guard lock(server->state.mu);
    if (report) server->state.verdict_cache.emplace(steady_ms(*server->options.clock), *report);
    if (server->state.open_run == pending) server->state.open_run.reset();
  }
  pending->report = std::move(report);
  pending->done.set();
}

std::shared_ptr<PendingRun> launch_run(const std::shared_ptr<Server>& server, doctor::DoctorContext context,
                                       bool open_tier, std::shared_ptr<PendingRun> pending = nullptr) {
  if (!pending) pending = std::make_shared<PendingRun>();
  // A strand of its own, as every task of the endpoint: the runtime's
  // workers are many threads, and a race inside the run must not have its
  // branches complete on two of them.
  asio::co_spawn(asio::make_strand(server->executor),
                 run_task(server, pending, std::move(context), open_tier), asio::detached);
  return pending;
}

// The run's report, or nothing when the peer went away first (or the run
// failed): then no answer is sent.
asio::awaitable<std::optional<doctor::ReadinessReport>> await_run(std::shared_ptr<PendingRun> pending,
                                                                   const PeerGone& peer_gone) {
  auto finished = pending->done.wait();
  auto gone = peer_gone();
  auto first = co_await runtime::first_of(std::move(finished), std::move(gone));
  if (first.index() == 1) co_return std::nullopt;
  co_return pending->report;
}

std::optional<std::string> report_response(const std::optional<doctor::ReadinessReport>& report) {
  if (!report) return std::nullopt;
  return build_response(200, "application/json", doctor::write_readiness_report(*report));
}

asio::awaitable<std::optional<std::string>> full_tier(const std::shared_ptr<Server>& server, Share& share,
                                                      const DoctorRequest& request, std::int64_t now,
                                                      const PeerGone& peer_gone) {
  const auto auth = header_value(request, "authorization");
  if (!auth || auth->size() <= 6 || !auth->starts_with("Bearer ")) co_return plain(401, "session required");
  const std::string token(text::trim_ascii_space(std::string_view(*auth).substr(7)));
  doctor::DoctorContext context;
  {
    std::lock_guard lock(server->state.mu);
    std::erase_if(server->state.sessions, [now](const auto& entry) { return entry.second <= now; });
    if (!server->state.sessions.contains(token)) co_return plain(401, "session required");
  }
  if (!probe_run_allowed(share, now)) co_return plain(429, "too many requests");
  if (!forced_run_allowed(share)) co_return plain(429, "too many full runs");
  {
    std::lock_guard lock(server->state.mu);
    context = server->state.context;
  }
  auto pending = launch_run(server, std::move(context), false);
  auto waiting = await_run(std::move(pending), peer_gone);
  co_return report_response(co_await std::move(waiting));
}

// The open tier: the cache while it is fresh, else the run going on now,
// else a new one. A forced refresh always starts a new run, which later
// misses then wait for.
asio::awaitable<std::optional<std::string>> open_tier(const std::shared_ptr<Server>& server, Share& share,
                                                      const DoctorRequest& request, std::int64_t now,
                                                      const PeerGone& peer_gone) {
  const bool refresh = (request.query ? query_param(*request.query, "refresh") : std::nullopt) ==
                       std::optional<std::string>("1");
  if (refresh) {
    if (!probe_run_allowed(share, now)) co_return plain(429, "too many requests");
    if (!forced_run_allowed(share)) co_return plain(429, "too many refreshes");
  }
  std::optional<doctor::ReadinessReport> cached;
  std::shared_ptr<PendingRun> pending;
  std::optional<doctor::DoctorContext> start_with;
  {
    std::lock_guard lock(server->state.mu);
    DoctorState& state = server->state;
    if (!refresh && state.verdict_cache && saturating_sub(now, state.verdict_cache->first) <= kCacheFreshMs) {
      cached = state.verdict_cache->second;
    } else if (!refresh && state.open_run) {
      pending = state.open_run;
    } else if (refresh || probe_run_allowed(share, now)) {
      pending = std::make_shared<PendingRun>();
      state.open_run = pending;
      start_with = state.context;
    }
  }
  if (cached) co_return build_response(200, "application/json", doctor::write_readiness_report(*cached));
  if (!pending) co_return plain(429, "too many requests");
  if (start_with) launch_run(server, std::move(*start_with), true, pending);
  auto waiting = await_run(std::move(pending), peer_gone);
  co_return report_response(co_await std::move(waiting));
}

asio::awaitable<std::optional<std::string>> selftest_route(const std::shared_ptr<Server>& server, Share& share,
                                                           const DoctorRequest& request, std::int64_t now,
                                                           const PeerGone& peer_gone) {
  const auto level = request.query ? query_param(*request.query, "level") : std::nullopt;
  if (level == std::optional<std::string>("full")) {
    auto full = full_tier(server, share, request, now, peer_gone);
    co_return co_await std::move(full);
  }
  auto open = open_tier(server, share, request, now, peer_gone);
  co_return co_await std::move(open);
}

// The response to one head, already read; nothing when none is to be sent
// (the peer went away while its report was being made).
asio::awaitable<std::optional<std::string>> respond(const std::shared_ptr<Server>& server, Share& share,
                                                    std::uint16_t port, const HeadRead& head,
                                                    const PeerGone& peer_gone) {
  if (head.too_large) co_return plain(413, "request too large");
  auto parsed = parse_head(head.buffer);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) co_return plain(refusal->status, refusal->body);
  const DoctorRequest& request = std::get<DoctorRequest>(parsed);
  if (!host_allowed(header_value(request, "host").value_or(""), port)) co_return plain(403, "host not allowed");
  if (foreign_request(request, port)) co_return plain(403, "cross-site request refused");
  server->last_read_ms->store(now_unix_ms(*server->options.clock));
  const std::int64_t now = steady_ms(*server->options.clock);
  server->last_read_steady_ms->store(now);
  if (request.method == "GET" && request.path == "/doctor") co_return co_await page_route(*server);
  if (request.method == "POST" && request.path == "/doctor/session") {
    co_return co_await session_route(*server, request, now);
  }
  if (request.method == "GET" && request.path == "/selftest") {
    auto selftest = selftest_route(server, share, request, now, peer_gone);
    co_return co_await std::move(selftest);
  }
  co_return plain(404, "not found");
}

// Ends when the peer has closed its side or the connection failed (or was
// closed by the sweep): a browser closes the connection of a fetch it gave
// up on. Whatever the peer sends after its head is read and dropped (one
// request per connection) within the peer's read budget: a browser sends
// nothing more and its end is seen at once, while a peer that keeps sending
// fills its connection and waits, rather than having the agent read it as
// fast as it comes for as long as its report is being made.
asio::awaitable<void> until_peer_gone(platform::fd::AsyncStream& stream, runtime::BytePace& reads) {
  std::array<char, 16 * 1024> sink{};
  for (;;) {
    auto pacing = reads.before_read();
    co_await std::move(pacing);
    auto reading = read_peer(stream, sink.data(), sink.size());
    auto [ec, got] = co_await std::move(reading);
    if (ec) co_return;
    reads.charge(got);
  }
}

// The peer's unread bytes after the answer, up to 64 KiB, until it closes.
asio::awaitable<void> drain(platform::fd::AsyncStream& stream, runtime::BytePace& reads) {
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  while (drained < 64 * 1024) {
    auto pacing = reads.before_read();
    co_await std::move(pacing);
    auto reading = read_peer(stream, sink.data(), sink.size());
    auto [ec, got] = co_await std::move(reading);
    if (ec) co_return;
    reads.charge(got);
    drained += got;
  }
}

// Writes the response and ends the sending side; the caller then drains. A
// response is written at once as far as the connection takes it (all of
// it, as a rule) and waited on only for the rest: the slot to answer goes
// back without a round through the scheduler.
asio::awaitable<boost::system::error_code> send(platform::fd::AsyncStream& stream, const std::string& response) {
  auto writing = stream.write_all(response);
  if (const boost::system::error_code failed = co_await std::move(writing)) co_return failed;
  (void)::shutdown(stream.native(), SHUT_WR);
  co_return boost::system::error_code{};
}

// How a connection ended before its answer went out, told once.
void log_end(const Connection& connection, const boost::system::error_code& error) {
  switch (connection.cut.load()) {
    case Cut::Deadline: log::debug(kTarget, "doctor: connection timed out"); return;
    case Cut::PushedOut: return;  // told where it was pushed out
    case Cut::None: break;
  }
  log::debug(kTarget, "doctor: connection ended", {{"error", error.message()}});
}

// Answers a head that was read, holding a slot to answer only until the
// answer is written or the peer has gone; the sweep closes the connection
// once its response deadline passes. True when the answer went out.
asio::awaitable<bool> answer_head(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Server>& server,
                                  const HeadRead& head, runtime::BytePace& reads) {
  const auto permit = try_acquire(server);
  if (!permit) {
    log::debug(kTarget, "doctor: connection refused — concurrency cap");
    co_return false;
  }
  platform::fd::AsyncStream& stream = connection->stream;
  const PeerGone gone = [&stream, &reads] { return until_peer_gone(stream, reads); };
  auto responding = respond(server, *connection->share, connection->port, head, gone);
  const std::optional<std::string> response = co_await std::move(responding);
  // Nobody to answer (the peer went away, or the deadline closed the
  // connection): the slot goes back now, not when the run ends.
  if (!response) {
    log_end(*connection, asio::error::eof);
    co_return false;
  }
  auto sending = send(stream, *response);
  if (const boost::system::error_code ec = co_await std::move(sending)) {
    log_end(*connection, ec);
    co_return false;
  }
  co_return true;
}

// One connection from accept to close, on its strand. The head is read
// among the readers only; a slot to answer is taken once the whole head has
// arrived, so connections that never finish one cannot keep the operator
// from being answered.
asio::awaitable<void> connection_task(std::shared_ptr<Connection> connection, std::shared_ptr<Server> server) {
  const Enlisted enlisted(server, connection);
  // What its peer sends is read within its user's budget, head, watch and
  // linger alike, shared by all that user's connections: each read is
  // charged kPeerReadFloorBytes before it is made (and what it brought
  // beyond that after), and waits while the budget is in debt. A browser's
  // head and its close cost a read or two; a user that writes a byte at a
  // time on many connections is read a few times a second in all, not once
  // per byte, and its waiting readers are let through in the order they
  // came. A fresh connection's first read is charged but, within the user's
  // allowance of fresh reads, does not wait: the operator's load, whose head
  // comes whole in its first packet, is read at once however deep its
  // user's other connections ran the budget into debt. Its close from
  // outside ends a wait, and gives the wait's floor back.
  runtime::BytePace reads(*server->options.sleeper, connection->share->reads, &connection->closed);
  auto reading = read_head(connection->stream, reads);
  const HeadRead head = co_await std::move(reading);
  if (head.error) {
    log_end(*connection, head.error);
    co_return;
  }
  to_answering(*server, *connection);
  auto answered = answer_head(connection, server, head, reads);
  if (!co_await std::move(answered)) co_return;
  // The peer's unread bytes are drained before the close: closing with
  // unread input resets the connection and can discard the response still
  // queued (a 413 to a peer that keeps sending). Only briefly, though, and
  // as one of the connections being read, not with a slot to answer: a peer
  // that neither sends nor closes only ever pushes out others of its kind.
  to_lingering(*server, connection);
  auto draining = drain(connection->stream, reads);
  co_await std::move(draining);
}

bool loopback_peer(const sockaddr_in& peer) {
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

// The user at the console, asked at most once a second (on the accept
// strand).
std::optional<uid_t> console_at(Server& server, std::chrono::steady_clock::time_point now) {
  if (!server.options.console_user) return std::nullopt;
  if (!server.console_asked || now - *server.console_asked >= std::chrono::seconds(1) || now < *server.console_asked) {
    server.console = server.options.console_user();
    server.console_asked = now;
  }
  return server.console;
}

// Serves a connection charged to `key`'s share: its task reads its head
// until the head deadline, on its own strand. Closed at once when no room
// could be made for it.
void serve(const std::shared_ptr<Server>& server, const std::shared_ptr<Connection>& connection, uid_t key,
           bool operators) {
  if (!enlist(server, connection, key, operators)) return;
  asio::co_spawn(connection->strand, connection_task(connection, server), asio::detached);
}

// Connections whose uid the user database is being asked about at once, at
// most: past it a connection of a uid not known yet is charged to the
// others' share, so a database that hangs holds a bounded number of
// descriptors.
constexpr std::size_t kMostJudging = 16;

// A connection of a uid not judged lately: the user database is asked off
// the accept strand (it may wait on a directory service), then the
// connection is served as any other.
asio::awaitable<void> judge_then_serve(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                                       uid_t uid, std::optional<uid_t> console) {
  struct Judging {
    std::atomic<std::size_t>& count;
    ~Judging() { count.fetch_sub(1); }
  } const judging{server->judging};
  const auto at = connection->started;
  auto asking = runtime::run_blocking_or_here(server->options.blocking, [server, uid, console, at] {
    return server->accounts.share_of(uid, console, at);
  });
  const uid_t key = co_await std::move(asking);
  serve(server, connection, key, platform::fd::PeerShares::operators(key, console));
}

// One connection just taken from the kernel's queue: charged to its user's
// share and served at once, its own strand and task reading its head until
// the head deadline. What cannot be answered (not loopback, no user to
// charge: a peer that closed its socket already has none) is closed at once.
void take(const std::shared_ptr<Server>& server, platform::fd::UniqueFd fd, const sockaddr_in& peer) {
  if (!loopback_peer(peer)) return;
  const std::optional<uid_t> uid = server->uids.uid_of(peer, server->local);
  if (!uid) return;
  const auto now = server->options.sleeper->clock().steady_now();
  const std::optional<uid_t> console = console_at(*server, now);
  auto connection = std::make_shared<Connection>(server->executor, std::move(fd));
  connection->started = now;
  connection->port = server->port;
  std::optional<uid_t> key = server->accounts.known_share_of(*uid, console, now);
  if (!key && server->judging.fetch_add(1) >= kMostJudging) {
    server->judging.fetch_sub(1);
    key = platform::fd::PeerShares::kOthers;
  }
  if (key) {
    serve(server, connection, *key, platform::fd::PeerShares::operators(*key, console));
    return;
  }
  asio::co_spawn(connection->strand, judge_then_serve(server, connection, *uid, console), asio::detached);
}

// Takes what the kernel has queued, closing it unread, until a connection
// from one of `ports` is taken (which is then served as any taken
// connection), for at most `most` connections or until `until` on the clock;
// with `until` it waits for what comes meanwhile. Whether one was taken.
asio::awaitable<bool> take_ahead(std::shared_ptr<Server> server, const std::vector<std::uint16_t>& ports,
                                 std::size_t most, std::optional<std::chrono::steady_clock::time_point> until) {
  runtime::Sleeper& sleeper = *server->options.sleeper;
  for (std::size_t taken = 0; taken < most && !server->stop.requested();) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(server->listener.native(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ++taken;
      platform::fd::UniqueFd connection(fd);
      if (std::find(ports.begin(), ports.end(), ntohs(peer.sin_port)) == ports.end()) continue;
      server->taking.take(1, /*debt=*/true);
      take(server, std::move(connection), peer);
      co_return true;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    const auto now = sleeper.clock().steady_now();
    if (!until || now >= *until) co_return false;
    auto readable = server->listener.wait_readable();
    auto timeout = runtime::until_passed(sleeper, *until - now);
    co_await runtime::first_of(std::move(readable), std::move(timeout));
  }
  co_return false;
}

// How long before an operator's connect is sent again the queue starts to
// be taken, and how long after it is kept taken.
constexpr std::chrono::milliseconds kRetryLead{10};
constexpr std::chrono::milliseconds kRetryTrail{30};

// Lets the operator's connection ahead of those the pace holds back in the
// kernel's queue: one look at the kernel's table of the clients of the
// page's port. A connection of root's or the console user's that waits in
// the queue is taken at once, what is ahead of it closed unread; one whose
// connect the full queue turned away is met when it comes again, the queue
// taken just before and kept taken a moment after. A look that failed, or
// was abandoned past its bound of records, lets nobody ahead: past a few
// thousand connects the operator comes in through the door.
asio::awaitable<void> operator_first(std::shared_ptr<Server> server) {
  const auto clients = server->uids.clients_of(server->local);
  if (!clients) co_return;
  const auto now = server->options.sleeper->clock().steady_now();
  const std::optional<uid_t> console = console_at(*server, now);
  std::map<uid_t, bool> judged;
  std::vector<std::uint16_t> made;
  std::vector<std::uint16_t> connecting;
  std::optional<std::chrono::milliseconds> retry_in;
  for (const auto& client : *clients) {
    auto [at, fresh] = judged.try_emplace(client.uid, false);
    // Only what is known without asking the user database: the operator's
    // uids are known at once.
    if (fresh) {
      const auto share = server->accounts.known_share_of(client.uid, console, now);
      at->second = share && platform::fd::PeerShares::operators(*share, console);
    }
    if (!at->second) continue;
    if (!client.connecting) {
      made.push_back(client.port);
      continue;
    }
    connecting.push_back(client.port);
    retry_in = std::min(retry_in.value_or(client.retry_in), client.retry_in);
  }
  if (!made.empty()) {
    // Only those still waiting in the queue: the others are being served.
    const auto queued = server->uids.queued_at(server->local);
    if (queued) {
      std::vector<std::uint16_t> waiting;
      for (const std::uint16_t port : made) {
        if (std::find(queued->begin(), queued->end(), port) != queued->end()) waiting.push_back(port);
      }
      if (!waiting.empty()) {
        log::debug(kTarget, "doctor: the operator's connection is let ahead of the queue");
        auto ahead = take_ahead(server, waiting, queued->size() + kAcceptBacklog, std::nullopt);
        co_await std::move(ahead);
        co_return;
      }
    }
  }
  // A connect sent again only after the next look is met then: the pace
  // is never held up longer than between two looks.
  if (connecting.empty() || !retry_in || *retry_in > server->options.operator_look_period + kRetryLead) co_return;
  runtime::Sleeper& sleeper = *server->options.sleeper;
  if (*retry_in > kRetryLead) {
    auto lead = runtime::sleep_or_stop(sleeper, *retry_in - kRetryLead, server->stop);
    if (!co_await std::move(lead)) co_return;
  }
  log::debug(kTarget, "doctor: the queue is taken for the operator's connection");
  const auto until = sleeper.clock().steady_now() + std::min<std::chrono::milliseconds>(*retry_in, kRetryLead) + kRetryTrail;
  auto ahead = take_ahead(server, connecting, std::numeric_limits<std::size_t>::max(), until);
  co_await std::move(ahead);
}

// Every connection handed over through the door is charged to this share,
// the operator's, apart from any uid's own connections to the page's port:
// another user's flood there never takes its room or its read budget.
constexpr uid_t kDoorShare = platform::fd::PeerShares::kOthers - 1;

// A connection `caller` handed over through the door: served as the page's
// own are when it is a TCP connection over loopback whose peer is `caller`
// (the `doctor` and its browser are the same user), its Host and Origin
// naming the port it came to. Anything else is closed unread.
void serve_handed(const std::shared_ptr<Server>& server, platform::fd::UniqueFd fd, uid_t caller) {
  int type = 0;
  int protocol = 0;
  socklen_t type_length = sizeof type;
  socklen_t protocol_length = sizeof protocol;
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &protocol_length) != 0 || protocol != IPPROTO_TCP ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      local_length != sizeof local || local.sin_family != AF_INET ||
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer_length != sizeof peer ||
      !loopback_peer(local) || !loopback_peer(peer)) {
    log::debug(kTarget, "doctor: a handed connection closed — not a loopback connection");
    return;
  }
  // One look for one connection, whatever else is connected.
  if (server->uids.uid_of(peer, local) != std::optional<uid_t>(caller)) {
    log::debug(kTarget, "doctor: a handed connection closed — not the caller's");
    return;
  }
  // The descriptor's flags are shared with the `doctor` that accepted it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  auto connection = std::make_shared<Connection>(server->executor, std::move(fd));
  connection->started = server->options.sleeper->clock().steady_now();
  connection->port = ntohs(local.sin_port);
  serve(server, connection, kDoorShare, /*operators=*/true);
}

// One door a caller that may come in opened: the connections it hands over
// are taken within its budget (a burst, then one every kDoorHandedInterval)
// until it closes the door or the endpoint stops. On the accept strand, the
// one that asks the kernel whose a connection is.
asio::awaitable<void> door_task(std::shared_ptr<Server> server, platform::fd::UniqueFd fd, uid_t caller) {
  runtime::Sleeper& sleeper = *server->options.sleeper;
  platform::fd::AsyncStream door(server->accept_strand, std::move(fd));
  // Listed while it is open, the most lately used last.
  struct Listed {
    std::list<Server::OpenDoor>& doors;
    std::list<Server::OpenDoor>::iterator at;
    ~Listed() { doors.erase(at); }
  } const listed{server->doors, server->doors.insert(server->doors.end(), Server::OpenDoor{caller, &door})};
  TokenBucket budget(kDoorHandedBurst, 1, kDoorHandedInterval, sleeper.clock().steady_now());
  while (!server->stop.requested()) {
    const auto now = sleeper.clock().steady_now();
    budget.refill(now);
    if (budget.level() <= 0) {
      auto pause = runtime::sleep_or_stop(sleeper, budget.until(1, now), server->stop);
      if (!co_await std::move(pause)) co_return;
      continue;
    }
    platform::fd::Handed handed = platform::fd::take_handed(door.native());
    if (handed.ended) co_return;
    if (!handed.connection) {
      auto readable = runtime::unless_stopped(&server->stop, door.wait_readable());
      const std::optional<boost::system::error_code> waited = co_await std::move(readable);
      if (!waited || *waited) co_return;
      continue;
    }
    budget.take(1, /*debt=*/false);
    server->doors.splice(server->doors.end(), server->doors, listed.at);
    serve_handed(server, std::move(handed.connection), caller);
  }
}

// Makes room for one more door of `caller`: at most kDoorsOpen are kept for
// each caller, and its least lately used one is closed for its newest (an
// operator's `doctor` run again is the one it looks at), never another
// caller's: whoever holds doors open holds only its own.
void room_for_door(Server& server, uid_t caller) {
  std::size_t open = 0;
  Server::OpenDoor* oldest = nullptr;
  for (Server::OpenDoor& listed : server.doors) {
    if (listed.caller != caller || !listed.stream->is_open()) continue;
    if (oldest == nullptr) oldest = &listed;
    ++open;
  }
  if (open < kDoorsOpen || oldest == nullptr) return;
  log::debug(kTarget, "doctor: the caller's least lately used door closed for its newest");
  oldest->stream->close();
}

// Takes the callers knocking at the door at its pace: each is asked who it
// is, and only the agent's own user, root and the user at the console are
// let in, at most kDoorsOpen of each at once; every other is closed at once.
asio::awaitable<void> door_loop(std::shared_ptr<Server> server) {
  runtime::Sleeper& sleeper = *server->options.sleeper;
  while (!server->stop.requested() && server->door.is_open()) {
    const auto now = sleeper.clock().steady_now();
    server->knocks.refill(now);
    if (server->knocks.level() <= 0) {
      auto pause = runtime::sleep_or_stop(sleeper, server->knocks.until(1, now), server->stop);
      if (!co_await std::move(pause)) co_return;
      continue;
    }
    const int fd = platform::fd::accept_cloexec(server->door.native());
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) {
        auto waiting = server->door.wait_readable();
        if (const auto failed = co_await std::move(waiting)) co_return;
        continue;
      }
      if (err == EBADF || err == EINVAL) co_return;
      auto pause = runtime::sleep_or_stop(sleeper, server->options.accept_error_pause, server->stop);
      if (!co_await std::move(pause)) co_return;
      continue;
    }
    server->knocks.take(1, /*debt=*/false);
    platform::fd::UniqueFd knocked(fd);
    const std::optional<platform::fd::DoorPeer> caller = platform::fd::door_peer(knocked.get());
    if (!caller) continue;
    const std::optional<uid_t> console = console_at(*server, now);
    if (caller->uid != ::geteuid() && !platform::fd::PeerShares::operators(caller->uid, console)) {
      log::debug(kTarget, "doctor: door closed — the caller is not the operator");
      continue;
    }
    room_for_door(*server, caller->uid);
    asio::co_spawn(server->accept_strand, door_task(server, std::move(knocked), caller->uid), asio::detached);
  }
}

// Takes connections from the kernel's queue at the listener's pace, whoever
// sent them: what comes faster stays queued in the kernel (which turns
// connects away while its queue is full), so a flood of connects costs the
// agent an accept and a lookup a pace's worth of times a second, never at
// the flood's rate. The listener is watched only while nothing is queued
// and the pace allows a take.
asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  runtime::Sleeper& sleeper = *server->options.sleeper;
  while (!server->stop.requested() && server->listener.is_open()) {
    const auto now = sleeper.clock().steady_now();
    server->taking.refill(now);
    if (server->taking.level() <= 0) {
      auto pause_for = server->taking.until(1, now);
      if (server->options.operator_look_period > std::chrono::milliseconds::zero()) {
        if (now >= server->next_look) {
          server->next_look = now + server->options.operator_look_period;
          auto looking = operator_first(server);
          co_await std::move(looking);
          continue;
        }
        pause_for = std::min<std::chrono::steady_clock::duration>(pause_for, server->next_look - now);
      }
      auto pause = runtime::sleep_or_stop(sleeper, pause_for, server->stop);
      if (!co_await std::move(pause)) co_return;
      continue;
    }
    boost::system::error_code ec;
    if (server->options.accept_fault_for_test) ec = server->options.accept_fault_for_test();
    if (!ec) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(server->listener.native(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        server->taking.take(1, /*debt=*/false);
        take(server, platform::fd::UniqueFd(fd), peer);
        continue;
      }
      const int err = errno;
      // None queued, gone before it was taken, or interrupted.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) {
        auto waiting = server->listener.wait_readable();
        if (const auto failed = co_await std::move(waiting)) co_return;
        continue;
      }
      if (err == EBADF || err == EINVAL) co_return;
      ec = boost::system::error_code(err, boost::system::system_category());
    }
    // Out of descriptors the connection stays queued and the listener
    // stays readable, so the next accept would fail at once, again and
    // again: wait a little for a descriptor to come free.
    auto pause = runtime::sleep_or_stop(sleeper, server->options.accept_error_pause, server->stop);
    if (!co_await std::move(pause)) co_return;
  }
}

asio::awaitable<void> nonce_rotation_task(std::shared_ptr<Server> server) {
  for (;;) {
    auto wait = runtime::sleep_or_stop(*server->options.sleeper, server->options.rotation_period, server->stop);
    if (!co_await std::move(wait)) co_return;
    const std::int64_t now = steady_ms(*server->options.clock);
    std::optional<std::string> fresh;
    platform::fs::HeldFolder folder;
    {
      std::lock_guard lock(server->state.mu);
      const DoctorSecret& current = server->state.nonce;
      if (saturating_sub(now, current.issued_at_ms) > current.lifetime_ms) {
        if (auto minted = mint_secret(server->options.random, now, kNonceLifetimeMs)) {
          server->state.nonce = minted->secret;
          fresh = std::move(minted->text);
          folder = server->state.context.health_folder;
        }
      }
    }
    if (fresh) write_nonce_file(folder, *fresh);
  }
}

// Binds and listens; the listener's descriptor goes to `server`, watched
// only while the accept loop waits on it.
std::optional<std::uint16_t> bind_loopback(Server& server, std::uint16_t port, std::string& error) {
  tcp::acceptor acceptor(server.executor);
  boost::system::error_code ec;
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), port);
  // Close-on-exec from the start: a program the agent runs that inherited
  // the listener (and left something running) would keep the port.
  ec = platform::fd::open_cloexec(acceptor, tcp::v4());
  // Every served connection is closed by this side first and leaves a
  // TIME-WAIT socket on the port for about a minute; without this an agent
  // restarted in that minute could not have its port back.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(kAcceptBacklog, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) {
    error = ec.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::nullopt;
  }
  server.local.sin_family = AF_INET;
  server.local.sin_port = htons(bound.port());
  server.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.listener = platform::fd::AsyncStream(server.accept_strand, platform::fd::UniqueFd(acceptor.release()));
  return bound.port();
}

}  // namespace

std::variant<DoctorRequest, Refusal> parse_head(std::string_view buffer) {
  const std::string text = utf8_lossy(buffer);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    const auto at = rest.find("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  if (text.empty()) return Refusal{400, "bad request"};
  const std::string_view request_line = lines.front();
  const auto first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return Refusal{400, "bad request"};
  DoctorRequest request;
  request.method = std::string(request_line.substr(0, first_space));
  std::string_view target = request_line.substr(first_space + 1);
  target = target.substr(0, target.find(' '));
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    request.path = std::string(target.substr(0, q));
    request.query = std::string(target.substr(q + 1));
  } else {
    request.path = std::string(target);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[text::ascii_lower(text::trim_ascii_space(lines[i].substr(0, colon)))] = std::string(text::trim_ascii_space(lines[i].substr(colon + 1)));
  }
  return request;
}

std::optional<std::string> header_value(const DoctorRequest& request, std::string_view name) {
  const auto it = request.headers.find(text::ascii_lower(name));
  if (it == request.headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool foreign_request(const DoctorRequest& request, std::uint16_t port) {
  if (const auto origin = header_value(request, "origin")) {
    constexpr std::string_view kScheme = "http://";
    if (!origin->starts_with(kScheme) || !host_allowed(std::string_view(*origin).substr(kScheme.size()), port)) {
      return true;
    }
  }
  const auto site = header_value(request, "sec-fetch-site");
  if (site != "cross-site" && site != "same-site") return false;
  const bool page_navigation = request.method == "GET" && request.path == "/doctor" &&
                               header_value(request, "sec-fetch-mode") == "navigate" &&
                               header_value(request, "sec-fetch-dest") == "document";
  return !page_navigation;
}

bool host_allowed(std::string_view value, std::uint16_t port) {
  value = text::trim_ascii_space(value);
  std::string_view host;
  std::string_view port_text;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
    host = value.substr(1, close - 1);
    port_text = value.substr(close + 2);
    if (host != "::1") return false;
  } else {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    host = value.substr(0, colon);
    port_text = value.substr(colon + 1);
    if (host != "127.0.0.1" && host != "localhost") return false;
  }
  const std::optional<std::uint64_t> parsed = text::plus_whole_decimal(port_text);
  return parsed && *parsed <= 65535 && *parsed == port;
}

std::int64_t now_unix_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t steady_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count();
}

std::string build_response(int status, std::string_view content_type, std::string_view body,
                           const std::optional<ExtraHeader>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Connection: close\r\n";
  if (extra) out += extra->name + ": " + extra->value + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

std::string endpoint_file_json(std::int64_t pid, std::uint16_t port, const std::optional<EndpointLock>& lock) {
  const std::string p = std::to_string(port);
  std::string out = "{";
  if (lock) {
    out += R"("lock":{"file":)";
    json::write_string(text::to_utf8_lossy(lock->file), out);
    out += R"(,"id":)";
    json::write_string(lock->id, out);
    out += "},";
  }
  return out + R"("pid":)" + std::to_string(pid) + R"(,"port":)" + p +
         R"(,"schema":"vesk.drovane-doctor-endpoint/v1","url":"http://127.0.0.1:)" + p + R"("})";
}

std::string nonce_file_json(std::string_view nonce) {
  return R"({"expires_in_ms":300000,"nonce":")" + std::string(nonce) +
         R"(","schema":"vesk.drovane-doctor-nonce/v1"})";
}

namespace {

// Private, flushed, whole: a reader sees the old file or the new one.
void write_private(const platform::fs::HeldFolder& folder, std::string_view name, std::string_view text) {
  platform::fs::ReplaceOptions options;
  options.temp_prefix = platform::fs::json_tmp_sibling(name).string();
  options.durable = true;
  options.mode = 0600;
  // The doctor reads them as whole files of the default size.
  (void)folder.replace(std::string(name), text, platform::fs::ReaderBound(platform::fs::kDefaultReadLimit), options);
}

}  // namespace

void write_nonce_file(const platform::fs::HeldFolder& folder, std::string_view nonce) {
  // The nonce opens the full tier: a reader must never see half a file, and
  // nobody but the owner may read it.
  write_private(folder, kNonceFileName, nonce_file_json(nonce));
}

void remove_endpoint_files(const platform::fs::HeldFolder& folder) {
  for (std::string_view name : {kEndpointFileName, kNonceFileName, kDoorFileName}) (void)folder.remove(std::string(name));
}

std::optional<DoctorHandle> start(const doctor::DoctorContext& context, ServerOptions options,
                                  asio::any_io_executor executor, std::string& error) {
  auto server = std::make_shared<Server>(std::move(options), executor);
  auto port = bind_loopback(*server, context.preferred_port, error);
  if (!port) {
    log::warn(kTarget, "doctor: preferred port unavailable, falling back to an ephemeral port",
              {{"port", context.preferred_port}, {"error", error}});
    port = bind_loopback(*server, 0, error);
  }
  if (!port) return std::nullopt;
  server->port = *port;

  const std::int64_t now = steady_ms(*server->options.clock);
  auto minted = mint_secret(server->options.random, now, kNonceLifetimeMs);

  // The agent hands in the folder its start judged and holds; without one
  // the address and the nonce are published nowhere (the page still serves
  // the public tier).
  const platform::fs::HeldFolder folder = context.health_folder;
  // The door first: a `doctor` that finds the endpoint file finds it too.
  if (folder.held()) {
    Result<platform::fd::UniqueFd> opened = folder.open();
    Result<platform::fd::UniqueFd> door =
        opened.ok() ? platform::fd::open_door(opened->get(), std::string(kDoorFileName)) : std::move(opened).error();
    if (door.ok()) {
      server->door = platform::fd::AsyncStream(server->accept_strand, std::move(door).value());
    } else {
      log::warn(kTarget, "doctor: the operator's door could not be opened", {{"error", door.error().message()}});
    }
  }
  write_private(folder, kEndpointFileName, endpoint_file_json(::getpid(), server->port, server->options.lock));
  if (minted) {
    write_nonce_file(folder, minted->text);
    server->state.nonce = minted->secret;
  } else {
    // Without randomness there is no nonce to publish; the full tier stays
    // closed until the rotation mints one.
    server->state.nonce.spent = true;
    server->state.nonce.issued_at_ms = std::numeric_limits<std::int64_t>::min();
  }
  server->state.context = context;
  server->state.context.health_folder = folder;

  // Each on a strand: the stop is set from the daemon's thread while their
  // pauses may end on a worker.
  asio::co_spawn(server->accept_strand, accept_loop(server), asio::detached);
  if (server->door.is_open()) asio::co_spawn(server->accept_strand, door_loop(server), asio::detached);
  asio::co_spawn(asio::make_strand(executor), nonce_rotation_task(server), asio::detached);

  DoctorHandle handle;
  handle.addr = tcp::endpoint(asio::ip::address_v4::loopback(), server->port);
  handle.address = "127.0.0.1:" + std::to_string(server->port);
  handle.last_read_ms = server->last_read_ms;
  handle.last_read_steady_ms = server->last_read_steady_ms;
  handle.abort = [server] {
    server->stop.request();
    asio::post(server->accept_strand, [server] {
      server->listener.close();
      server->door.close();
    });
  };
  handle.open_connections_for_test = [server] {
    std::lock_guard lock(server->connections.mu);
    return server->connections.live.size();
  };
  log::info(kTarget, "doctor: listening (tier-1 open, tier-2 nonce-gated)", {{"addr", handle.address}});
  return handle;
}

}  // namespace vesk::doctor_server
