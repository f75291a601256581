#pragma once
// The local model inventory of the device state report: what each local
// model server offers, and the host's facts. OllamaRuntime asks the Ollama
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

#include "client-core/session/local_models.h"
#include "json/core/value.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::local_models {

using session::LocalModelRuntime;

// Each leaf's time limit per request, as the daemon builds them.
inline constexpr std::chrono::seconds kInventoryRequestTimeout{5};

struct NamedModel {
  std::string name;
  std::optional<std::uint64_t> size;
};
// The models of an /api/tags answer, in order: every element of "models"
// that is an object with a non-empty "name" text; its "size" when that is a
// non-negative integer. Repeated names are kept. Empty without the array.
std::vector<NamedModel> collect_model_names(const json::Value& tags);
// The loaded models of an /api/ps answer: the non-empty "name" texts of the
// object elements of "models". Empty without the array.
std::set<std::string> collect_served_names(const json::Value& ps);
// The models of a /v1/models answer, in order: the non-empty "id" texts of
// the object elements of "data". Empty without the array.
std::vector<std::string> collect_mlx_model_ids(const json::Value& models);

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

  boost::asio::awaitable<std::optional<std::vector<json::Value>>> inventory() override;
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override;

 private:
  std::chrono::milliseconds timeout_;
  std::function<json::Value()> system_info_;
  runtime::BlockingPool* blocking_;
};

class MlxVlmRuntime final : public LocalModelRuntime {
 public:
  explicit MlxVlmRuntime(std::chrono::milliseconds request_timeout) : timeout_(request_timeout) {}

  boost::asio::awaitable<std::optional<std::vector<json::Value>>> inventory() override;
  // Always absent.
  boost::asio::awaitable<std::optional<json::Value>> runtime_status() override;

 private:
  std::chrono::milliseconds timeout_;
};

class CompositeRuntime final : public LocalModelRuntime {
 public:
  explicit CompositeRuntime(std::vector<std::unique_ptr<LocalModelRuntime>> inner) : inner_(std::move(inner)) {}

  // Each inner inventory in turn; the entries of those that answered, in
  // order; absent when none answered.
  boost::asio::awaitable<std::optional<std::vector<json::Value>>> inventory() override;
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
