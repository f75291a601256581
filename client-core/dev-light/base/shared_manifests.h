#pragma once
// One packed copy of each base manifest for every lane pinned to it. A
// base's manifest may take tens of MB packed; lanes pinned to one base each
// fetched and packed their own, and lanes pushing at once held one copy
// each. A manifest is named by the hash of its files (every copy is checked
// against it before it is kept), so one copy serves every lane, whatever
// its project.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/result.h"
#include "base/runtime/sync.h"
#include "client-core/dev-light/base/base_files.h"

namespace vesk::dev_light::base {

class SharedBaseManifests {
 public:
  // Brings a manifest checked against its hash, or the reason it could not.
  using Fetch = std::function<boost::asio::awaitable<Result<BaseManifest>>()>;

  // The lanes of the process.
  static SharedBaseManifests& process();

  // The manifest of the base `hash`: the copy a lane holds now when there
  // is one; else `fetch`'s, kept for every lane that asks while any holds
  // it (and dropped with the last). Lanes asking for one base at once wait
  // for one fetch; a failed one is not kept, and the next asks again.
  boost::asio::awaitable<Result<std::shared_ptr<const BaseManifest>>> get(std::string hash, Fetch fetch);

  // Bases whose copy some lane holds (tests).
  std::size_t held_count_for_test();

 private:
  struct Entry {
    runtime::AsyncMutex fetching;
    // Read and set only while `fetching` is held.
    std::weak_ptr<const BaseManifest> kept;
  };
  // The kept copy holds its entry: the entry, and what it kept, stay
  // findable while a lane holds the copy.
  struct Held {
    std::shared_ptr<Entry> entry;
    BaseManifest manifest;
  };

  std::shared_ptr<Entry> entry_for(const std::string& hash);

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Entry>> entries_;
};

}  // namespace vesk::dev_light::base
