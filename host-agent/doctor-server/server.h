#pragma once
// The local diagnosis endpoint: a small HTTP/1.1 server on 127.0.0.1 that
// answers one request per connection. It serves the diagnosis page, the
// one-shot nonce exchange and the readiness report (open tier to anyone on
// this computer, full tier to the holder of a session token), and refuses
// everything else. Heads are read leniently and by hand: a strict parser
// would refuse heads this endpoint is meant to answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/time/clock.h"
#include "host-agent/doctor-readiness/report.h"
#include "host-agent/doctor-readiness/snapshot.h"
#include "host-agent/doctor-server/secrets.h"

namespace vesk::doctor_server {

inline constexpr std::size_t kMaxHeadBytes = 8192;
// Connections whose whole head has arrived and that are being answered;
// a slot goes back once the answer is written or the peer has gone.
inline constexpr std::size_t kConnectionPermits = 16;
// Every connection the listener holds (reading its head, being answered,
// lingering after its answer), whoever's: a quarter of the descriptors a
// service gets by default, whatever local users do. Past it the local user
// holding the most loses its oldest connection that is not being answered,
// so a user only ever pushes out its own while it holds more than others.
// kOperatorRoom of them are kept for root and the user at the console: the
// other users together hold at most the rest.
inline constexpr std::size_t kHeldConnections = 256;
inline constexpr std::size_t kOperatorRoom = 32;
// Requests that were to start a probe run (refused ones included) per
// window, for each local user; requests that start none (the page, a cached
// report, a request that waits for the open-tier run already going on) are
// not counted. Another user's runs never use up the operator's.
inline constexpr std::uint32_t kRequestsPerWindow = 60;
inline constexpr std::uint32_t kForcedRunsPerWindow = 6;
inline constexpr std::int64_t kWindowMs = 10000;
inline constexpr std::int64_t kCacheFreshMs = 59999;
// What a local user's connections send (their heads, what comes while an
// answer is being made, what is left after it) is read within one budget
// for that user, however many connections it opens: a burst, then 16 KiB a
// quarter of a second, each read charged at least kPeerReadFloorBytes
// however little it brought. A user that keeps sending waits on its full
// connections, and one that writes a byte at a time, on as many connections
// as it likes, is read some sixteen times a second in all. While a user's
// budget is in debt, the first reads of its fresh connections are still let
// through at once (charged), kFreshReadsBurst and then one every
// kFreshReadInterval: the user's own load of the page, its head whole in
// its first packet, is read beside its own trickling connections, and a
// user opening connection after connection gains two reads a second.
inline constexpr std::int64_t kPeerReadBurstBytes = 64 * 1024;
inline constexpr std::int64_t kPeerReadBytesPerInterval = 16 * 1024;
inline constexpr std::chrono::milliseconds kPeerReadInterval{250};
inline constexpr std::int64_t kPeerReadFloorBytes = 4096;
inline constexpr std::int64_t kFreshReadsBurst = 4;
inline constexpr std::chrono::milliseconds kFreshReadInterval{500};
// Connections are taken from the kernel's queue at this pace, whoever's: a
// burst of kAcceptBurst after a quiet spell, then one every kAcceptInterval
// (32 a second). What comes faster waits in the kernel's queue
// (kAcceptBacklog), and past it the kernel turns connects away: a flood of
// connects costs the agent what it takes, never what the flood brings.
inline constexpr std::int64_t kAcceptBurst = 32;
inline constexpr std::chrono::microseconds kAcceptInterval{31250};
inline constexpr int kAcceptBacklog = 1024;
// While the pace holds connections back, the listener looks this often
// whether one of root's or the console user's waits among them (or was
// turned away by the full queue and is about to connect again), and lets it
// ahead of the rest: a flood of connects by others never keeps the operator
// waiting behind it, and costs the agent a look twice a second and a
// moment of taking what is queued when the operator connects. A look reads
// at most LoopbackPeerUids::kMostLookRecords of the kernel's records: past
// them (a user holding connects by the thousand) it lets nobody ahead, and
// the operator's way in is its door.
inline constexpr std::chrono::milliseconds kOperatorLookPeriod{500};
// The operator's door: a local socket beside the endpoint file, in the
// health file's folder (which only the agent's user and root may enter as
// installed), whose caller the kernel names. The `doctor` command knocks
// there and hands over the connections its browser makes to a loopback
// port of its own, so the operator is never queued behind another user's
// connects to the page's port, however many those are.
// A door connection is kept only for the agent's user, root and the user
// at the console; at most kDoorsOpen doors of each caller are kept at once
// (its newest closes its least lately used), a new one is taken every
// kDoorKnockInterval past a burst of kDoorKnockBurst, and each takes
// kDoorHandedBurst connections, then one every kDoorHandedInterval.
inline constexpr std::string_view kDoorFileName = "doctor-door.sock";
inline constexpr std::size_t kDoorsOpen = 4;
inline constexpr std::int64_t kDoorKnockBurst = 4;
inline constexpr std::chrono::milliseconds kDoorKnockInterval{250};
inline constexpr std::int64_t kDoorHandedBurst = 16;
inline constexpr std::chrono::milliseconds kDoorHandedInterval{125};
// How often the deadlines of the open connections (head, response, linger)
// are checked while any is open: one timer for the listener, none per
// connection.
inline constexpr std::chrono::milliseconds kSweepPeriod{250};

struct DoctorRequest {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct Refusal {
  int status = 0;
  std::string body;
};

// Parses a head read so far (with or without the blank line).
std::variant<DoctorRequest, Refusal> parse_head(std::string_view buffer);

std::optional<std::string> header_value(const DoctorRequest& request, std::string_view name);
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// Whether a Host value names 127.0.0.1, localhost or [::1] with exactly `port`.
bool host_allowed(std::string_view host, std::uint16_t port);
// Whether a browser says the request comes from a page of another site:
// Sec-Fetch-Site "cross-site" or "same-site", or an Origin that is not this
// endpoint's own (http:// and an allowed Host). A top-level navigation to the
// page itself is not: that is how a link or the doctor command's redirect
// page brings the operator here.
bool foreign_request(const DoctorRequest& request, std::uint16_t port);
std::int64_t now_unix_ms(const Clock& clock);
// Milliseconds on the steady clock: what windows, the cache and lifetimes
// are measured in. Never negative in a difference, whatever the wall does.
// Any value, 0 and below included (a fake clock starts at 0).
std::int64_t steady_ms(const Clock& clock);

struct ExtraHeader {
  std::string name;
  std::string value;
};
// The whole response: head and body.
std::string build_response(int status, std::string_view content_type, std::string_view body,
                           const std::optional<ExtraHeader>& extra = std::nullopt);

// The lock the agent holds on its state folder while it runs: its file and
// its identity as the system's lock table names it (platform/fs/file_locks.h).
// The endpoint file carries it so that `doctor` finds the process that
// wrote the file wherever the health file and the state folder are.
struct EndpointLock {
  std::string file;
  std::string id;
};

// The endpoint and nonce files' names in the folder of the health file (the
// door's is kDoorFileName).
inline constexpr std::string_view kEndpointFileName = "doctor-endpoint.json";
inline constexpr std::string_view kNonceFileName = "doctor-nonce.json";

// The doctor-endpoint.json and doctor-nonce.json texts. The endpoint file's
// members, sorted: "lock" ({"file", "id"}, when there is a lock), "pid",
// "port", "schema", "url".
std::string endpoint_file_json(std::int64_t pid, std::uint16_t port,
                               const std::optional<EndpointLock>& lock = std::nullopt);
std::string nonce_file_json(std::string_view nonce);
// In the held folder of the health file, by name, through a temporary file
// of its own and a rename, flushed, owner-only; failures ignored.
void write_nonce_file(const platform::fs::HeldFolder& folder, std::string_view nonce);
// Both files and the door removed from the held folder; failures ignored.
void remove_endpoint_files(const platform::fs::HeldFolder& folder);

// One readiness run: probes, snapshot, diagnosis.
using ReadinessRun = std::function<boost::asio::awaitable<doctor::ReadinessReport>(doctor::DoctorContext)>;

struct ServerOptions {
  // The wall clock only dates the last read (which the daemon's stop compares
  // with its own wall time); the rate window, the report cache and the
  // lifetimes of nonces and tokens run on its steady clock, so a clock
  // correction (which the page itself may ask for) neither locks the routes
  // nor keeps an old report or a secret alive.
  const Clock* clock = nullptr;
  runtime::Sleeper* sleeper = nullptr;   // deadlines and the nonce rotation
  RandomSource random = system_random;
  ReadinessRun run;
  // Reading the head must end within this; a slow or silent client is cut.
  std::chrono::milliseconds head_deadline{10000};
  // A request whose head was read is answered within this from the
  // connection's start, even when the probes take longer than the head's
  // deadline.
  std::chrono::milliseconds response_deadline{30000};
  std::chrono::milliseconds rotation_period{60000};
  // Once the response is out, the peer's unread bytes are drained for at
  // most this long before the close, among the connections being read (the
  // slot to answer is back already), so a client that never closes ends
  // after this instead of at the response deadline.
  std::chrono::milliseconds linger{1000};
  // The pace connections are taken at (see kAcceptBurst).
  std::int64_t accept_burst = kAcceptBurst;
  std::chrono::steady_clock::duration accept_interval = kAcceptInterval;
  // The burst of each user's read budget (see kPeerReadBurstBytes).
  std::int64_t peer_read_burst = kPeerReadBurstBytes;
  // What the listener holds in all, and the room in it kept for root and
  // the user at the console (see kHeldConnections).
  std::size_t held_connections = kHeldConnections;
  std::size_t operator_room = kOperatorRoom;
  // How often the pace looks for the operator's connections (see
  // kOperatorLookPeriod); zero: never.
  std::chrono::milliseconds operator_look_period = kOperatorLookPeriod;
  // The user at the console (platform::identity::console_user), asked at
  // most once a second; unset or nothing when there is none (root still has
  // its room). Its connections are its own share, with the operator's room,
  // whatever its account.
  std::function<std::optional<uid_t>()> console_user;
  // The subordinate ranges that say whose share a user namespace's uid is
  // charged to (platform::fd::PeerShares); every other uid is judged by the
  // system's user database.
  std::string subordinates_file = "/etc/subuid";
  // Where the user database is asked about a uid not judged lately (it may
  // wait on a directory service); none: on the connection's own strand.
  runtime::BlockingPool* blocking = nullptr;
  // A failed accept (no descriptor left) leaves the connection queued and
  // the next accept fails at once: the loop waits this long before trying
  // again instead of spinning.
  std::chrono::milliseconds accept_error_pause{100};
  // Tests only: asked before each accept; an error it returns stands for a
  // failed accept (no descriptor left) and no accept is made. Unset in the
  // agent. (Exhausting the real descriptor table would also starve the
  // sanitizers' own checks in a test process.)
  std::function<boost::system::error_code()> accept_fault_for_test;
  // The help line and the host of the upgrade command on the page.
  std::string repair_help;
  std::string upgrade_host;
  // The state folder's lock, named in the endpoint file; none in tests of
  // the server alone.
  std::optional<EndpointLock> lock;
};

// The steady read cell's value before the first read. No steady reading is
// this far below the clock's epoch.
inline constexpr std::int64_t kNeverRead = std::numeric_limits<std::int64_t>::min();

struct DoctorHandle {
  boost::asio::ip::tcp::endpoint addr;
  std::string address;  // "127.0.0.1:<port>"
  // Unix milliseconds of the last request that passed the Host check; 0
  // until the first one. For showing; a wall time jumps with corrections.
  std::shared_ptr<std::atomic<std::int64_t>> last_read_ms;
  // steady_ms of that same request, kNeverRead until the first one: what
  // "read lately" is measured on.
  std::shared_ptr<std::atomic<std::int64_t>> last_read_steady_ms;
  // Ends the accept loop and the nonce rotation, and closes the
  // connections still open.
  std::function<void()> abort;
  // Connections accepted and not ended yet.
  std::function<std::size_t()> open_connections_for_test;
};

// Binds, writes both sidecar files, and starts the accept loop and the nonce
// rotation on `executor`. Nothing when no port could be bound (the error
// text in `error`).
std::optional<DoctorHandle> start(const doctor::DoctorContext& context, ServerOptions options,
                                  boost::asio::any_io_executor executor, std::string& error);

}  // namespace vesk::doctor_server
