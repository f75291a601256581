#pragma once
// The local model inventory of the device state report: what each local
// model server offers (at most kMaxListedModels each, with their total),
// and the host's facts. A listing is read as it arrives, never held whole
// nor built into a tree. OllamaRuntime asks the Ollama
// daemon (/api/tags, /api/ps), MlxVlmRuntime the vision-language server
// (/v1/models), CompositeRuntime each of a list in turn and merges.
//
// Nothing fails: a server that is down, slow, answers an error status or a
// body that is no JSON makes its inventory absent; a refused OLLAMA_HOST
// makes the Ollama inventory present and empty (with one warning). Every call
// builds its own HTTP client and reads the environment afresh.
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/session/local_models.h"
#include "host-agent/local-models/pick.h"
#include "json/core/value.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::local_models {

using session::LocalModelRuntime;
using session::ModelInventory;

// Each leaf's time limit per request, as the daemon builds them.
inline constexpr std::chrono::seconds kInventoryRequestTimeout{5};
// The most models each server's part of the report lists; the report's
// total counts them all. A real server lists a few dozen.
inline constexpr std::size_t kMaxListedModels = 64;
// The largest listing read: an entry of a real /api/tags answer takes some
// 350 bytes, so this holds thousands of models, more than any real server.
inline constexpr std::uint64_t kMaxListingBodyBytes = 4 * 1024 * 1024;
// A model whose name is longer than this is counted, not listed: no real
// model name comes near it.
inline constexpr std::size_t kMaxModelNameBytes = 1024;

struct NamedModel {
  std::string name;
  std::optional<std::uint64_t> size;
};
// What one listing holds: its first kMaxListedModels usable models, in
// order, and how many usable ones it had.
struct ModelListing {
  std::vector<NamedModel> models;
  std::uint64_t total = 0;
};

// Reads a listing as it arrives (see StreamPicker): the elements of the
// top-level member `list` that are objects with a non-empty `name` text are
// usable (repeated names kept); each usable one is counted, and listed when
// its name has at most kMaxModelNameBytes and, with `only`, is among those
// names, while fewer than kMaxListedModels are. Its size is the `size`
// member when one is named and it is a non-negative integer. Without the
// array the listing is empty. /api/tags: "models", "name", "size"; /api/ps:
// "models", "name"; /v1/models: "data", "id".
class ListingReader final : public PickTarget {
 public:
  ListingReader(std::string list, std::string name, std::optional<std::string> size = std::nullopt,
                const std::set<std::string>* only = nullptr)
      : list_(std::move(list)), name_(std::move(name)), size_(std::move(size)), only_(only) {}

  const ModelListing& listing() const { return listing_; }

  std::size_t wanted_bytes(PathView path) override;
  void begin(PathView path, bool is_object, bool is_array) override;
  void scalar(PathView path, const Scalar& value) override;
  void end(PathView path) override;

 private:
  bool is_list(PathView path) const;
  bool is_element(PathView path) const;
  bool is_member(PathView path, const std::string& member) const;

  std::string list_, name_;
  std::optional<std::string> size_;
  const std::set<std::string>* only_;
  ModelListing listing_;
  bool in_list_ = false;
  // The element being read.
  bool element_object_ = false;
  std::optional<std::string> element_name_;  // non-empty
  bool element_name_long_ = false;
  std::optional<std::uint64_t> element_size_;
};

// A whole listing's text read as above; an error when it is no JSON.
Result<ModelListing> read_listing(ListingReader& reader, std::string_view text);

// The "capabilities" and "features" of a vision-language model: multimodal
// when its id, lower-cased, holds "vl", "vision" or "ocr".
bool is_multimodal_model(std::string_view id);
json::Value mlx_model_entry(const std::string& id, std::uint16_t port);

class OllamaRuntime final : public LocalModelRuntime {
 public:
  // `system_info` answers runtime_status (the host facts); it runs on
  // `blocking` when one is given (it may wait on nvidia-smi for seconds).
  OllamaRuntime(std::chrono::milliseconds request_timeout, std::function<json::Value()> system_info,
                runtime::BlockingPool* blocking = nullptr)
      : timeout_(request_timeout), system_info_(std::move(system_info)), blocking_(blocking) {}

  boost::asio::awaitable<std::optional<ModelInventory>> inventory() override;
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override;

 private:
  std::chrono::milliseconds timeout_;
  std::function<json::Value()> system_info_;
  runtime::BlockingPool* blocking_;
};

class MlxVlmRuntime final : public LocalModelRuntime {
 public:
  explicit MlxVlmRuntime(std::chrono::milliseconds request_timeout) : timeout_(request_timeout) {}

  boost::asio::awaitable<std::optional<ModelInventory>> inventory() override;
  // Always absent.
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override;

 private:
  std::chrono::milliseconds timeout_;
};

class CompositeRuntime final : public LocalModelRuntime {
 public:
  explicit CompositeRuntime(std::vector<std::unique_ptr<LocalModelRuntime>> inner) : inner_(std::move(inner)) {}

  // Each inner inventory in turn; the entries of those that answered, in
  // order, and their totals summed; absent when none answered.
  boost::asio::awaitable<std::optional<ModelInventory>> inventory() override;
  // The first present status; the adapters after it are not asked.
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override;

 private:
  std::vector<std::unique_ptr<LocalModelRuntime>> inner_;
};

// What the daemon hands the client runtime: Ollama then the vision-language
// server, 5 s per request, the host facts of the running system collected on
// `blocking`.
std::shared_ptr<LocalModelRuntime> build_local_model_runtime(runtime::BlockingPool* blocking);

}  // namespace vesk::local_models
