#include "host-agent/local-models/runtimes.h"

#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/ascii.h"
#include "host-agent/local-models/endpoints.h"
#include "host-agent/local-models/exchange.h"
#include "host-agent/system-info/system_info.h"

namespace vesk::local_models {
namespace {

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq::local_models";

const json::Array* array_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.as_object().find(key);
  return m != nullptr && m->is_array() ? &m->as_array() : nullptr;
}

// The non-empty text of `key` of an object element, or null.
const std::string* name_member(const json::Value& element, std::string_view key) {
  if (!element.is_object()) return nullptr;
  const json::Value* m = element.as_object().find(key);
  return m != nullptr && m->is_string() && !m->as_string().empty() ? &m->as_string() : nullptr;
}

}  // namespace

std::vector<NamedModel> collect_model_names(const json::Value& tags) {
  std::vector<NamedModel> out;
  const json::Array* models = array_member(tags, "models");
  if (models == nullptr) return out;
  for (const json::Value& element : *models) {
    const std::string* name = name_member(element, "name");
    if (name == nullptr) continue;
    NamedModel model{*name, std::nullopt};
    if (const json::Value* size = element.as_object().find("size"); size != nullptr && size->is_uint()) {
      model.size = size->as_uint();
    }
    out.push_back(std::move(model));
  }
  return out;
}

std::set<std::string> collect_served_names(const json::Value& ps) {
  std::set<std::string> out;
  if (const json::Array* running = array_member(ps, "models")) {
    for (const json::Value& element : *running) {
      if (const std::string* name = name_member(element, "name")) out.insert(*name);
    }
  }
  return out;
}

std::vector<std::string> collect_mlx_model_ids(const json::Value& models) {
  std::vector<std::string> out;
  if (const json::Array* data = array_member(models, "data")) {
    for (const json::Value& element : *data) {
      if (const std::string* id = name_member(element, "id")) out.push_back(*id);
    }
  }
  return out;
}

bool is_multimodal_model(std::string_view id) {
  const std::string lowered = text::ascii_lower(id);
  return lowered.find("vl") != std::string::npos || lowered.find("vision") != std::string::npos ||
         lowered.find("ocr") != std::string::npos;
}

json::Value mlx_model_entry(const std::string& id, std::uint16_t port) {
  const bool multimodal = is_multimodal_model(id);
  json::Array capabilities;
  if (multimodal) {
    capabilities.emplace_back("multimodal.analyze");
    capabilities.emplace_back("image.analyze");
  }
  capabilities.emplace_back("llm.chat");
  capabilities.emplace_back("llm.complete");
  json::Object entry;
  entry.set("capabilities", std::move(capabilities));
  entry.set("features", json::Object{{"functionCalling", false},
                                     {"json", false},
                                     {"streaming", false},
                                     {"vision", multimodal}});
  entry.set("installed", true);
  entry.set("modelId", id);
  entry.set("port", port);
  entry.set("runtime", "mlx");
  entry.set("served", true);
  return entry;
}

boost::asio::awaitable<std::optional<std::vector<json::Value>>> OllamaRuntime::inventory() {
  // The client, then the base address.
  auto client = model_server_client(timeout_);
  if (!client.ok()) co_return std::nullopt;
  auto base = ollama_base_url();
  if (!base.ok()) {
    log::warn(kTarget, "runtime ollama rifiutato \xE2\x80\x94 inventario locale riportato VUOTO",
              {{"reason", base.error().message()}});
    co_return std::vector<json::Value>{};
  }

  // What is installed.
  auto listing = get_json(*client, *base + "/api/tags");
  std::optional<json::Value> tags = co_await std::move(listing);
  if (!tags) co_return std::nullopt;
  const std::vector<NamedModel> models = collect_model_names(*tags);

  // What is loaded; a failure here only means nothing is served.
  auto loading = get_json(*client, *base + "/api/ps");
  std::optional<json::Value> ps = co_await std::move(loading);
  const std::set<std::string> loaded = ps ? collect_served_names(*ps) : std::set<std::string>{};

  // The entries, the port from OLLAMA_HOST itself.
  const std::uint16_t port = ollama_port();
  std::vector<json::Value> entries;
  for (const NamedModel& model : models) {
    const bool served = loaded.contains(model.name);
    json::Object entry;
    entry.set("installed", true);
    entry.set("modelId", model.name);
    if (served) entry.set("port", port);
    entry.set("runtime", "ollama");
    entry.set("served", served);
    if (model.size) entry.set("sizeBytes", *model.size);
    entries.emplace_back(std::move(entry));
  }

  log::debug(kTarget, "local-model inventory gathered", {{"installed", models.size()}, {"served", loaded.size()}});
  co_return entries;
}

boost::asio::awaitable<std::optional<json::Value>> OllamaRuntime::runtime_status() {
  if (blocking_ == nullptr) co_return system_info_();
  auto collecting = runtime::run_blocking(*blocking_, system_info_);
  co_return co_await std::move(collecting);
}

boost::asio::awaitable<std::optional<std::vector<json::Value>>> MlxVlmRuntime::inventory() {
  auto client = model_server_client(timeout_);
  if (!client.ok()) co_return std::nullopt;
  auto listing = get_json(*client, mlx_base_url() + "/v1/models");
  std::optional<json::Value> models = co_await std::move(listing);
  if (!models) co_return std::nullopt;

  const std::vector<std::string> ids = collect_mlx_model_ids(*models);
  const std::uint16_t port = base_url_port(mlx_base_url()).value_or(kDefaultMlxPort);
  std::vector<json::Value> entries;
  for (const std::string& id : ids) entries.push_back(mlx_model_entry(id, port));
  log::debug(kTarget, "mlx-vlm model inventory gathered", {{"served", ids.size()}});
  co_return entries;
}

boost::asio::awaitable<std::optional<json::Value>> MlxVlmRuntime::runtime_status() { co_return std::nullopt; }

boost::asio::awaitable<std::optional<std::vector<json::Value>>> CompositeRuntime::inventory() {
  std::vector<json::Value> combined;
  bool answered = false;
  for (const auto& runtime : inner_) {
    auto asking = runtime->inventory();
    std::optional<std::vector<json::Value>> answer = co_await std::move(asking);
    if (!answer) continue;
    answered = true;
    for (json::Value& entry : *answer) combined.push_back(std::move(entry));
  }
  if (!answered) co_return std::nullopt;
  co_return combined;
}

boost::asio::awaitable<std::optional<json::Value>> CompositeRuntime::runtime_status() {
  for (const auto& runtime : inner_) {
    auto asking = runtime->runtime_status();
    std::optional<json::Value> status = co_await std::move(asking);
    if (status) co_return status;
  }
  co_return std::nullopt;
}

std::shared_ptr<LocalModelRuntime> build_local_model_runtime(runtime::BlockingPool* blocking) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kInventoryRequestTimeout);
  std::vector<std::unique_ptr<LocalModelRuntime>> inner;
  inner.push_back(std::make_unique<OllamaRuntime>(limit, [] { return system_info::collect_system_info(); }, blocking));
  inner.push_back(std::make_unique<MlxVlmRuntime>(limit));
  return std::make_shared<CompositeRuntime>(std::move(inner));
}

}  // namespace vesk::local_models
