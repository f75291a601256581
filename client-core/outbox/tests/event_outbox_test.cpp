#include "client-core/outbox/event_outbox.h"
#include "client-core/outbox/tests/event_keys.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/log/subscriber.h"
#include "tests/support/log_capture.h"

namespace vesk::outbox {
namespace {

constexpr std::string_view kFull = "outbox FULL \u2014 oldest admitted event DESTROYED undelivered";
constexpr std::string_view kDead = "device event exceeded max retries \u2014 dead-lettered";

std::shared_ptr<EventOutbox> make_outbox(const Clock& clock = system_clock()) {
  return new_outbox(nullptr, session::make_gateway_session("dev-1"), clock);
}

void push_n(EventOutbox& outbox, const std::string& prefix, int from, int to, const std::string& source = {}) {
  for (int i = from; i < to; ++i) {
    (void)outbox.push(prefix + std::to_string(i), "scan.event.captured", json::Value(i), 1000 + i, source);
  }
}

// How many queued events each source has, by the events' own records.
std::map<std::string, std::size_t> held(const std::deque<OutboxEvent>& events) {
  std::map<std::string, std::size_t> out;
  for (const auto& e : events) ++out[e.source];
  return out;
}

std::vector<std::string> range(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(EventOutbox, FullQueueEvictsTheOldestAndKeepsTheNewest) {
  testing::LogCapture logs;
  auto outbox = make_outbox();
  EXPECT_EQ(outbox->pending_len(), 0u);
  EXPECT_EQ(outbox->evicted_total(), 0u);

  push_n(*outbox, "e", 0, 1023);
  EXPECT_EQ(outbox->push("e1023", "scan.event.captured", json::Value(), 0), std::nullopt);
  EXPECT_EQ(outbox->pending_len(), 1024u);
  EXPECT_EQ(logs.count(kFull), 0);

  auto evicted = outbox->push("e1024", "scan.event.captured", json::Value(), 0);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->idempotency_key, "e0");
  EXPECT_EQ(evicted->wire_kind, "scan.event.captured");
  EXPECT_EQ(evicted->attempts, 1u);
  EXPECT_EQ(outbox->evicted_total(), 1u);
  EXPECT_EQ(logs.count(kFull), 1);
  EXPECT_EQ(logs.count("evicted_idem=e0"), 1);
  EXPECT_EQ(logs.count("cap=1024"), 1);
  EXPECT_EQ(logs.count("evicted_total=1"), 1);

  auto events = outbox->take_all();
  EXPECT_EQ(keys(events), range("e", 1, 1025));
  EXPECT_EQ(events.front().attempts, 1u);
  EXPECT_EQ(events.front().state, EventState::Pending);
  EXPECT_EQ(events.front().captured_at_unix_ms, 1001u);
  EXPECT_EQ(events.front().payload_json, "1");
  EXPECT_EQ(outbox->pending_len(), 0u);
}

TEST(EventOutbox, TwelfthFailureDeadLettersTheEvent) {
  testing::LogCapture logs;
  auto outbox = make_outbox();
  (void)outbox->push("k", "scan.event.captured", json::Value(), 0);
  auto pass = outbox->take_all();
  ASSERT_EQ(pass.size(), 1u);

  // Attempts 1..12 are posted; each failure before the twelfth keeps the event.
  OutboxEvent event = std::move(pass.front());
  for (std::uint32_t posted = 1; posted <= 11; ++posted) {
    EXPECT_EQ(event.attempts, posted);
    std::deque<OutboxEvent> kept;
    record_failed_push(kept, std::move(event));
    ASSERT_EQ(kept.size(), 1u) << "after attempt " << posted;
    event = std::move(kept.front());
  }
  EXPECT_EQ(event.attempts, 12u);
  std::deque<OutboxEvent> kept;
  record_failed_push(kept, std::move(event));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.count(kDead), 1);
  EXPECT_EQ(logs.count("attempts=13"), 1);
  EXPECT_EQ(logs.count("idem=k"), 1);
}

TEST(EventOutbox, SaturatedAttemptsStayAndDeadLetter) {
  testing::LogCapture logs;
  OutboxEvent event;
  event.idempotency_key = "max";
  event.attempts = std::numeric_limits<std::uint32_t>::max();
  std::deque<OutboxEvent> kept;
  record_failed_push(kept, std::move(event));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(logs.count("attempts=4294967295"), 1);
}

TEST(EventOutbox, PutBackGoesAheadOfNewEventsInOrder) {
  auto outbox = make_outbox();
  push_n(*outbox, "old", 0, 3);
  auto pass = outbox->take_all();
  push_n(*outbox, "new", 0, 2);  // pushed while the pass runs
  pass.pop_front();              // delivered
  outbox->put_back(std::move(pass));
  EXPECT_EQ(outbox->evicted_total(), 0u);
  EXPECT_EQ(keys(outbox->take_all()), (std::vector<std::string>{"old1", "old2", "new0", "new1"}));
}

// What a pass has taken counts against the capacity until it is put back:
// pushes meanwhile make room from the queue, and a source with nothing
// left queued loses the new event; the put-back then never overflows.
TEST(EventOutbox, APassesEventsCountAgainstTheCapacityUntilPutBack) {
  struct Case {
    int kept;
    int pushed_meanwhile;
    std::vector<std::string> expect;  // queued after the put-back
  };
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {10, 1014, join(range("kept", 0, 10), range("new", 0, 1014))},
      // The 1015th push gives up the oldest queued event, new0.
      {10, 1015, join(range("kept", 0, 10), range("new", 1, 1015))},
      {10, 1024, join(range("kept", 0, 10), range("new", 10, 1024))},
      // Nothing queued to give up: every push meanwhile loses its own event.
      {1024, 1024, range("kept", 0, 1024)},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto outbox = make_outbox();
    push_n(*outbox, "kept", 0, c.kept);
    auto pass = outbox->take_all();
    push_n(*outbox, "new", 0, c.pushed_meanwhile);
    const auto evicted = static_cast<std::uint64_t>(c.kept + c.pushed_meanwhile) - c.expect.size();
    EXPECT_EQ(outbox->evicted_total(), evicted) << c.kept;
    outbox->put_back(std::move(pass));
    EXPECT_EQ(outbox->evicted_total(), evicted) << c.kept;
    // The first eviction in full; the rest of the window only counted.
    EXPECT_EQ(logs.count(kFull), evicted > 0 ? 1 : 0);

    std::vector<std::string> expect = c.expect;
    // A push on the full queue still evicts exactly one, the front.
    if (outbox->pending_len() == 1024) {
      auto last = outbox->push("last", "k", json::Value(), 0);
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->idempotency_key, expect.front());
      expect.erase(expect.begin());
      expect.push_back("last");
      EXPECT_EQ(outbox->pending_len(), 1024u);
    }
    EXPECT_EQ(keys(outbox->take_all()), expect) << c.kept;
  }
}

// On the first eviction line, asks from another thread whether the outbox
// answers, i.e. whether its lock is free while the line is written.
class LockProbeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LockProbeSink(std::shared_ptr<EventOutbox> outbox) : outbox_(std::move(outbox)) {}
  int lines = 0;
  std::optional<bool> lock_free_while_logging;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(kFull) == std::string_view::npos) return;
    ++lines;
    if (lock_free_while_logging) return;
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    // Detached: were the lock held, the probe could only finish after this line.
    std::thread([outbox = outbox_, answered] {
      (void)outbox->pending_len();
      answered->set_value();
    }).detach();
    lock_free_while_logging = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  void flush_() override {}

 private:
  std::shared_ptr<EventOutbox> outbox_;
};

TEST(EventOutbox, EvictionsAreLoggedWithTheQueueUnlocked) {
  auto outbox = make_outbox();
  push_n(*outbox, "kept", 0, 10);
  auto pass = outbox->take_all();

  auto probe = std::make_shared<LockProbeSink>(outbox);
  log::uninstall_for_test();
  log::SubscriberOptions options;
  options.filter = *log::Filter::parse("warn");
  options.color = false;
  ASSERT_TRUE(log::install(options, probe).ok());
  push_n(*outbox, "new", 0, 1024);
  outbox->put_back(std::move(pass));
  (void)outbox->push("last", "k", json::Value(), 0);
  outbox->report_evictions(/*now=*/true);
  log::uninstall_for_test();

  // The first eviction in full, the other ten in one count.
  EXPECT_EQ(probe->lines, 2);
  EXPECT_EQ(outbox->evicted_total(), 11u);
  EXPECT_EQ(probe->lock_free_while_logging, true);
}

// Module sessions push from several workers while delivery passes take and
// put back: every event is delivered, still queued or counted as evicted,
// never lost or seen twice.
TEST(EventOutbox, ConcurrentPushersAndPassesAccountForEveryEvent) {
  auto outbox = make_outbox();
  constexpr int kPushers = 4;
  constexpr int kEach = 2000;
  std::atomic<int> pushers_done{0};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      push_n(*outbox, "p" + std::to_string(p) + "-", 0, kEach);
      ++pushers_done;
    });
  }
  std::set<std::string> delivered;
  std::size_t duplicates = 0;
  bool last_pass = false;
  while (!last_pass) {
    last_pass = pushers_done == kPushers;
    auto pass = outbox->take_all();
    std::deque<OutboxEvent> kept;
    bool keep = false;
    for (auto& event : pass) {
      // Every other event "fails" once and goes back, as a pass would.
      if (keep && event.attempts == 1) {
        record_failed_push(kept, std::move(event));
      } else if (!delivered.insert(event.idempotency_key).second) {
        ++duplicates;
      }
      keep = !keep;
    }
    outbox->put_back(std::move(kept));
  }
  for (auto& t : pushers) t.join();
  for (auto& event : outbox->take_all()) {
    if (!delivered.insert(event.idempotency_key).second) ++duplicates;
  }
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(delivered.size() + outbox->evicted_total(), static_cast<std::size_t>(kPushers * kEach));
}

TEST(EventOutbox, EvictionAfterAPassTakesAPutBackEventFirst) {
  auto outbox = make_outbox();
  push_n(*outbox, "e", 0, 1024);
  auto pass = outbox->take_all();
  std::deque<OutboxEvent> kept;
  record_failed_push(kept, std::move(pass.back()));  // e1023 failed once
  outbox->put_back(std::move(kept));
  push_n(*outbox, "n", 0, 1023);
  auto evicted = outbox->push("n1023", "k", json::Value(), 0);
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(evicted->idempotency_key, "e1023");
  EXPECT_EQ(evicted->attempts, 2u);
}

// A flooding source only ever destroys its own events once it is at its
// share; a source under its share takes its room from the biggest holder.
TEST(EventOutbox, EachSourceHasItsShareAndAFloodEvictsOnlyItsOwn) {
  {
    SCOPED_TRACE("a quiet source first, then a flood");
    auto outbox = make_outbox();
    push_n(*outbox, "q", 0, 3, "quiet@p1");
    push_n(*outbox, "f", 0, 5000, "flood@p1");
    EXPECT_EQ(outbox->pending_len(), kCapacity);
    EXPECT_EQ(outbox->evicted_total(), 5000u + 3u - kCapacity);
    auto events = outbox->take_all();
    EXPECT_EQ(held(events), (std::map<std::string, std::size_t>{{"flood@p1", kCapacity - 3}, {"quiet@p1", 3}}));
    // The flood kept its newest; the quiet source's events are all there, in order.
    EXPECT_EQ(events.front().idempotency_key, "q0");
    EXPECT_EQ(events.back().idempotency_key, "f4999");
  }
  {
    SCOPED_TRACE("a flood first, then newcomers under their share");
    auto outbox = make_outbox();
    push_n(*outbox, "f", 0, static_cast<int>(kCapacity), "flood@p1");
    push_n(*outbox, "q", 0, 3, "quiet@p1");
    push_n(*outbox, "f", 1024, 2000, "flood@p1");
    // Three sources: a share of 341 each; the third's push takes room from
    // the flood, and the flood's next pushes its own oldest.
    push_n(*outbox, "t", 0, 2, "third@p1");
    push_n(*outbox, "f", 2000, 2100, "flood@p1");
    auto events = outbox->take_all();
    EXPECT_EQ(events.size(), kCapacity);
    EXPECT_EQ(held(events),
              (std::map<std::string, std::size_t>{{"flood@p1", kCapacity - 5}, {"quiet@p1", 3}, {"third@p1", 2}}));
    EXPECT_EQ(events.back().idempotency_key, "f2099");
  }
  {
    SCOPED_TRACE("a put-back over the capacity cuts the biggest holder");
    auto outbox = make_outbox();
    push_n(*outbox, "a", 0, 600, "a@p1");
    auto pass = outbox->take_all();
    push_n(*outbox, "b", 0, 500, "b@p1");
    outbox->put_back(std::move(pass));
    auto events = outbox->take_all();
    EXPECT_EQ(held(events), (std::map<std::string, std::size_t>{{"a@p1", kCapacity - 500}, {"b@p1", 500}}));
    EXPECT_EQ(events.front().idempotency_key, "a" + std::to_string(600 - (kCapacity - 500)));
  }
}

std::string payload_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

std::size_t bytes_of(const std::deque<OutboxEvent>& events) {
  std::size_t total = 0;
  for (const auto& e : events) total += event_bytes(e);
  return total;
}

// Big payloads fill the byte budget long before the slots: what is held,
// in the queue and in a pass, stays within it, and a source's share of the
// bytes is kept from a flood of big events like its share of the slots.
TEST(EventOutbox, HeldEventsStayWithinTheByteBudget) {
  const std::string big = payload_of(kMaxPayloadBytes);
  {
    SCOPED_TRACE("a flood of big payloads");
    auto outbox = make_outbox();
    for (int i = 0; i < 600; ++i) (void)outbox->push("b" + std::to_string(i), "k", big, 0, "flood@p1");
    auto events = outbox->take_all();
    EXPECT_LE(bytes_of(events), kByteBudget);
    EXPECT_GT(bytes_of(events), kByteBudget - event_bytes(events.front()));
    EXPECT_LT(events.size(), kByteBudget / kMaxPayloadBytes + 1);
    EXPECT_EQ(events.back().idempotency_key, "b599");  // the newest kept
    EXPECT_EQ(outbox->evicted_total(), 600u - events.size());
  }
  {
    SCOPED_TRACE("a pass holds the budget while the flood goes on, as during a gateway outage");
    auto outbox = make_outbox();
    for (int i = 0; i < 500; ++i) (void)outbox->push("a" + std::to_string(i), "k", big, 0, "flood@p1");
    auto pass = outbox->take_all();
    const std::size_t in_pass = bytes_of(pass);
    const std::size_t taken = pass.size();
    for (int i = 500; i < 1000; ++i) (void)outbox->push("a" + std::to_string(i), "k", big, 0, "flood@p1");
    EXPECT_EQ(outbox->pending_len(), 0u);  // no room while the pass holds it all
    EXPECT_LE(in_pass, kByteBudget);
    EXPECT_EQ(outbox->held_bytes(), in_pass);
    // Settled events make room at once.
    for (int i = 0; i < 10; ++i) {
      outbox->settled(pass.front().source, event_bytes(pass.front()));
      pass.pop_front();
    }
    for (int i = 1000; i < 1010; ++i) (void)outbox->push("a" + std::to_string(i), "k", big, 0, "flood@p1");
    EXPECT_EQ(outbox->pending_len(), 10u);
    outbox->put_back(std::move(pass));
    EXPECT_LE(outbox->held_bytes(), kByteBudget);
    EXPECT_EQ(outbox->take_all().size(), taken);  // the kept and the 10 pushed in the room settled
  }
  {
    SCOPED_TRACE("a quiet source keeps its events against a flood of big ones");
    auto outbox = make_outbox();
    push_n(*outbox, "q", 0, 3, "quiet@p1");
    for (int i = 0; i < 600; ++i) (void)outbox->push("b" + std::to_string(i), "k", big, 0, "flood@p1");
    auto events = outbox->take_all();
    EXPECT_EQ(held(events)["quiet@p1"], 3u);
    EXPECT_LE(bytes_of(events), kByteBudget);
  }
  {
    SCOPED_TRACE("a newcomer under its share gets in while the flood is in the pass; the put-back cuts the flood");
    auto outbox = make_outbox();
    for (int i = 0; i < 300; ++i) (void)outbox->push("a" + std::to_string(i), "k", big, 0, "flood@p1");
    auto pass = outbox->take_all();
    push_n(*outbox, "q", 0, 3, "quiet@p1");
    EXPECT_EQ(outbox->pending_len(), 3u);
    outbox->put_back(std::move(pass));
    EXPECT_LE(outbox->held_bytes(), kByteBudget);
    auto events = outbox->take_all();
    EXPECT_EQ(held(events)["quiet@p1"], 3u);
    EXPECT_EQ(events.back().idempotency_key, "q2");
  }
}

// What the budget counts is what the events hold: a payload written by a
// growing buffer (as the JSON writer's) has up to twice its length behind it.
TEST(EventOutbox, TheBytesHeldStayWithinTheBudgetWhateverTheBuffersSlack) {
  auto outbox = make_outbox();
  const std::size_t length = 61447;
  for (int i = 0; i < 600; ++i) {
    std::string payload = payload_of(length);
    payload.reserve(2 * 61440);
    ASSERT_GE(payload.capacity(), 2 * 61440u);
    (void)outbox->push("s" + std::to_string(i), "k", std::move(payload), 0, "slack@p1");
  }
  const auto events = outbox->take_all();
  std::size_t held = 0;
  for (const auto& e : events) {
    held += sizeof(OutboxEvent) + e.idempotency_key.capacity() + e.wire_kind.capacity() + e.payload_json.capacity() +
            e.source.capacity();
  }
  EXPECT_LE(held, kByteBudget);
  EXPECT_LE(held, outbox->held_bytes());
  // The budget is not spent on slack: about as many events as their lengths allow.
  EXPECT_GT(events.size(), kByteBudget / (length + 1024) - 1);
}

// However many events a flood destroys, the log gets the first of each
// 10 s window in full and the rest as one count when the window has passed
// (at the next eviction, or when the delivery task reports).
TEST(EventOutbox, EvictionsAreWrittenInFullOncePerWindowAndOtherwiseCounted) {
  testing::LogCapture logs;
  FakeClock clock;
  auto outbox = make_outbox(clock);
  push_n(*outbox, "e", 0, static_cast<int>(kCapacity) + 100);
  EXPECT_EQ(logs.count(kFull), 1);
  EXPECT_EQ(logs.count("evicted_idem=e0 evicted_attempt=1 cap=1024 evicted_total=1"), 1) << logs.text();
  // Within the window the count waits.
  clock.advance(std::chrono::milliseconds(9999));
  outbox->report_evictions();
  EXPECT_EQ(logs.count(kFull), 1);
  // The window has passed: the count is written, then the next eviction
  // opens a new window in full.
  clock.advance(std::chrono::milliseconds(1));
  push_n(*outbox, "n", 0, 1);
  EXPECT_EQ(logs.count(kFull), 3);
  EXPECT_EQ(logs.count("evicted=99 window=10s cap=1024 evicted_total=100"), 1) << logs.text();
  EXPECT_EQ(logs.count("evicted_total=101"), 1);
  // A flood that has ended is told when the delivery task reports.
  push_n(*outbox, "n", 1, 6);
  outbox->report_evictions();
  EXPECT_EQ(logs.count(kFull), 3);
  clock.advance(kWarningWindow);
  outbox->report_evictions();
  EXPECT_EQ(logs.count("evicted=5 window=10s cap=1024 evicted_total=106"), 1) << logs.text();
  outbox->report_evictions(/*now=*/true);
  EXPECT_EQ(logs.count(kFull), 4);
}

}  // namespace
}  // namespace vesk::outbox
