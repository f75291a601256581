#pragma once
// The desired module set most recently received from the gateway, shared by
// the runtime (which replaces it after a connect or a module reconcile) and
// its readers (the file commands' root lookup, the module supervisor). The
// lock is asynchronous and held only while a caller's function copies or
// scans: no file, network or other wait ever happens under it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/runtime/sync.h"
#include "client-core/records/desired_module.h"

namespace vesk::transport {

struct LiveModuleSet {
  std::vector<records::DesiredModule> desired_modules;  // in the order the gateway sent them
  std::uint64_t revision = 0;                           // 0 until a set is put in force
};

class SharedLiveModuleSet {
 public:
  SharedLiveModuleSet() = default;
  explicit SharedLiveModuleSet(LiveModuleSet initial) : state_(std::move(initial)) {}
  SharedLiveModuleSet(const SharedLiveModuleSet&) = delete;
  SharedLiveModuleSet& operator=(const SharedLiveModuleSet&) = delete;

  // Runs `visit` on the set under the read lock. `visit` may not block or
  // suspend; it copies what it needs.
  boost::asio::awaitable<void> read(std::function<void(const LiveModuleSet&)> visit);
  // Runs `change` on the set under the write lock, with the same rule.
  boost::asio::awaitable<void> update(std::function<void(LiveModuleSet&)> change);

 private:
  runtime::AsyncRwLock lock_;
  LiveModuleSet state_;
};

using LiveModuleSetHandle = std::shared_ptr<SharedLiveModuleSet>;

}  // namespace vesk::transport
