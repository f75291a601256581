/*
 * Hands out shared copies of fetched manifests through a map that owns none of them. `mu_` guards
 * the map alone and is released before any wait; the entry's own lock then spans the fetch, so a
 * slow fetch holds up only callers of the same hash.
 */
#include "client-core/dev-light/base/shared_manifests.h"

#include <utility>

namespace vesk::dev_light::base {

SharedBaseManifests& SharedBaseManifests::process() {
  // Never destroyed: a lane's task may still drop its copy as the process
  // ends.
  static SharedBaseManifests* const manifests = new SharedBaseManifests();
  return *manifests;
}

std::shared_ptr<SharedBaseManifests::Entry> SharedBaseManifests::entry_for(const std::string& hash) {
  std::lock_guard lock(mu_);
  // Entries no lane holds or asks for any more go as others are made.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expired() ? entries_.erase(it) : std::next(it);
  }
  std::weak_ptr<Entry>& slot = entries_[hash];
  std::shared_ptr<Entry> entry = slot.lock();
  if (!entry) {
    entry = std::make_shared<Entry>();
    slot = entry;
  }
  return entry;
}

boost::asio::awaitable<Result<std::shared_ptr<const BaseManifest>>> SharedBaseManifests::get(std::string hash,
                                                                                            Fetch fetch) {
  const std::shared_ptr<Entry> entry = entry_for(hash);
  auto locking = entry->fetching.lock();
  const runtime::LockGuard guard = co_await std::move(locking);
  // A caller that waited behind another's fetch finds that copy here and does not run its own
  // `fetch`.
  if (std::shared_ptr<const BaseManifest> kept = entry->kept.lock()) co_return kept;
  auto fetching = fetch();
  Result<BaseManifest> fetched = co_await std::move(fetching);
  if (!fetched.ok()) co_return std::move(fetched).error();
  // The returned pointer owns the whole `Held` while pointing at its manifest, so a copy keeps its
  // entry alive; the entry's weak link back makes no cycle.
  auto held = std::make_shared<Held>(Held{entry, std::move(*fetched)});
  std::shared_ptr<const BaseManifest> kept(held, &held->manifest);
  entry->kept = kept;
  co_return kept;
}

std::size_t SharedBaseManifests::held_count_for_test() {
  std::lock_guard lock(mu_);
  std::size_t held = 0;
  for (const auto& [hash, entry] : entries_) {
    if (!entry.expired()) ++held;
  }
  return held;
}

}  // namespace vesk::dev_light::base
