/*
 * Asks the local model servers what they have and turns the answers into inventory entries.
 * ListingReader is the PickTarget for this: it picks the name and size of the elements of one
 * top-level array while the text streams through. OllamaRuntime joins two listings, installed and
 * loaded; MlxVlmRuntime reads one; CompositeRuntime asks its runtimes in turn and merges what they
 * say. An inventory of nullopt means that a runtime gave no answer, while an empty inventory is an
 * answer without models.
 */
#include "host-agent/local-models/runtimes.h"

#include <limits>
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

constexpr std::string_view kRuntimesLogTarget = "vesk_drovane_host_agent_nq::local_models";

// A listing's values cost no more than its bytes: its bound is those.
constexpr AnswerBounds kListingBounds{kMaxListingBodyBytes, std::numeric_limits<std::size_t>::max()};

}  // namespace

bool ListingReader::is_list(PathView path) const {
  return path.size() == 1 && !path[0].index && path[0].name == list_;
}

// in_list_ is set only while the list's value is an array, so members of an object in its place
// are not taken for elements.
bool ListingReader::is_element(PathView path) const {
  return in_list_ && path.size() == 2 && is_list(path.first(1)) && path[1].index;
}

// Matches direct members of an element only; a "name" nested deeper has a longer path and is
// passed over.
bool ListingReader::is_member(PathView path, const std::string& member) const {
  return element_object_ && path.size() == 3 && is_element(path.first(2)) && !path[2].index &&
         path[2].name == member;
}

std::size_t ListingReader::wanted_bytes(PathView path) {
  // One byte more than a listed name may have tells a longer one.
  return is_member(path, name_) ? kMaxModelNameBytes + 1 : 0;
}

void ListingReader::begin(PathView path, bool is_object, bool is_array) {
  if (is_list(path)) {
    // Of a member given twice, the last counts.
    listing_ = {};
    in_list_ = is_array;
  } else if (is_element(path)) {
    element_object_ = is_object;
    // Clears what the previous element left, or an element without a size would take over its
    // neighbour's.
    element_name_.reset();
    element_name_long_ = false;
    element_size_.reset();
  } else if (is_member(path, name_)) {
    // A container given as the name voids an earlier one: {"name":"a","name":{}} ends without a
    // name and is not counted.
    element_name_.reset();
  } else if (size_ && is_member(path, *size_)) {
    element_size_.reset();
  }
}

void ListingReader::scalar(PathView path, const Scalar& value) {
  // A list given again as a scalar discards the earlier array: {"models":[...],"models":null}
  // reads as no models.
  if (is_list(path)) {
    listing_ = {};
    in_list_ = false;
  } else if (is_member(path, name_)) {
    element_name_.reset();
    element_name_long_ = false;
    // An empty name counts as none, so end() skips that element altogether.
    if (value.kind == Scalar::Kind::String && !value.text.empty()) {
      element_name_ = std::string(value.text);
      // A name one byte over the limit is still kept whole and is caught by its size; a longer one
      // is caught by having been cut.
      element_name_long_ = !value.whole || value.text.size() > kMaxModelNameBytes;
    }
  } else if (size_ && is_member(path, *size_)) {
    element_size_.reset();
    // Any other kind, such as 1.5, -1 or a string, leaves the size out but keeps the model.
    if (value.kind == Scalar::Kind::Unsigned) element_size_ = value.unsigned_value;
  }
}

void ListingReader::end(PathView path) {
  if (is_list(path)) {
    in_list_ = false;
    return;
  }
  if (!is_element(path) || !element_object_ || !element_name_) return;
  // Every named element counts here, before the tests below, so total can exceed the number of
  // models kept.
  ++listing_.total;
  if (element_name_long_ || listing_.models.size() >= kMaxListedModels) return;
  // Names outside the given set are dropped before they take up room under kMaxListedModels.
  if (only_ != nullptr && !only_->contains(*element_name_)) return;
  listing_.models.push_back(NamedModel{std::move(*element_name_), element_size_});
}

// Use a fresh reader for each text: the listing is cleared only when the list member turns up, so
// a text without it would answer with the models of the one before.
Result<ModelListing> read_listing(ListingReader& reader, std::string_view text) {
  StreamPicker picker(reader, kListingBounds.max_values);
  VESK_TRY(picker.feed(text));
  VESK_TRY(picker.finish());
  return reader.listing();
}

// Goes by the name alone: the letters may stand anywhere and in any ASCII case, so "Qwen2-VL"
// matches through "vl".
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

boost::asio::awaitable<std::optional<ModelInventory>> OllamaRuntime::inventory() {
  // The client, then the base address.
  auto client = model_server_client(timeout_);
  if (!client.ok()) co_return std::nullopt;
  auto base = ollama_base_url();
  if (!base.ok()) {
    log::warn(kRuntimesLogTarget, "runtime ollama rifiutato \xE2\x80\x94 inventario locale riportato VUOTO",
              {{"reason", base.error().message()}});
    // An empty answer rather than none: CompositeRuntime counts it as answered, so it returns an
    // inventory even if its other runtimes give nothing.
    co_return ModelInventory{};
  }

  // What is installed.
  ListingReader tags("models", "name", "size");
  auto listing = get_and_pick(*client, *base + "/api/tags", tags, kListingBounds);
  if (!co_await std::move(listing)) co_return std::nullopt;

  // What of it is loaded; a failure here only means nothing is served.
  std::set<std::string> listed;
  // The second reader keeps a pointer to this set, so the set has to outlive the reading of the
  // loaded models.
  for (const NamedModel& model : tags.listing().models) listed.insert(model.name);
  ListingReader ps("models", "name", std::nullopt, &listed);
  auto loading = get_and_pick(*client, *base + "/api/ps", ps, kListingBounds);
  std::set<std::string> loaded;
  // Names are taken over only after a fully successful read. With a and b installed and a and c
  // loaded, a is served, b is not, and c gives no entry.
  if (co_await std::move(loading)) {
    for (const NamedModel& model : ps.listing().models) loaded.insert(model.name);
  }

  // The entries, the port from OLLAMA_HOST itself.
  const std::uint16_t port = ollama_port();
  ModelInventory inventory;
  inventory.total = tags.listing().total;
  for (const NamedModel& model : tags.listing().models) {
    const bool served = loaded.contains(model.name);
    json::Object entry;
    entry.set("installed", true);
    entry.set("modelId", model.name);
    // Only a served model carries a port; its absence goes with "served" being false.
    if (served) entry.set("port", port);
    entry.set("runtime", "ollama");
    entry.set("served", served);
    if (model.size) entry.set("sizeBytes", *model.size);
    inventory.entries.emplace_back(std::move(entry));
  }

  log::debug(kRuntimesLogTarget, "local-model inventory gathered",
             {{"installed", tags.listing().total}, {"served", ps.listing().total}});
  co_return inventory;
}

boost::asio::awaitable<std::optional<json::Value>> OllamaRuntime::runtime_status() {
  // Without a pool the collecting runs on the calling thread and holds it until done.
  if (blocking_ == nullptr) co_return system_info_();
  auto collecting = runtime::run_blocking(*blocking_, system_info_);
  co_return co_await std::move(collecting);
}

boost::asio::awaitable<std::optional<ModelInventory>> MlxVlmRuntime::inventory() {
  auto client = model_server_client(timeout_);
  if (!client.ok()) co_return std::nullopt;
  // No size member is asked for, and mlx_model_entry marks whatever is listed as both installed
  // and served.
  ListingReader models("data", "id");
  auto listing = get_and_pick(*client, mlx_base_url() + "/v1/models", models, kListingBounds);
  if (!co_await std::move(listing)) co_return std::nullopt;

  const std::uint16_t port = base_url_port(mlx_base_url()).value_or(kDefaultMlxPort);
  ModelInventory inventory;
  inventory.total = models.listing().total;
  for (const NamedModel& model : models.listing().models)
    inventory.entries.push_back(mlx_model_entry(model.name, port));
  log::debug(kRuntimesLogTarget, "mlx-vlm model inventory gathered", {{"served", models.listing().total}});
  co_return inventory;
}

// Has no status of its own; nullopt makes CompositeRuntime go on to its next runtime.
boost::asio::awaitable<std::optional<json::Value>> MlxVlmRuntime::runtime_status() { co_return std::nullopt; }

// Asks one runtime after the other and joins entries without merging equal names, so a model known
// to two runtimes appears twice. If the first gives nothing and the second a total of 3, the
// result is 3; nullopt comes back only when none answered.
boost::asio::awaitable<std::optional<ModelInventory>> CompositeRuntime::inventory() {
  ModelInventory combined;
  bool answered = false;
  for (const auto& runtime : inner_) {
    auto asking = runtime->inventory();
    std::optional<ModelInventory> answer = co_await std::move(asking);
    if (!answer) continue;
    answered = true;
    combined.total += answer->total;
    for (json::Value& entry : answer->entries) combined.entries.push_back(std::move(entry));
  }
  if (!answered) co_return std::nullopt;
  co_return combined;
}

// The first status found wins and later runtimes are not asked, so the order of inner_ matters.
boost::asio::awaitable<std::optional<json::Value>> CompositeRuntime::runtime_status() {
  for (const auto& runtime : inner_) {
    auto asking = runtime->runtime_status();
    std::optional<json::Value> status = co_await std::move(asking);
    if (status) co_return status;
  }
  co_return std::nullopt;
}

// The pool may be null, but one that is given must outlive the runtime, which keeps the pointer
// for later status calls.
std::shared_ptr<LocalModelRuntime> build_local_model_runtime(runtime::BlockingPool* blocking) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kInventoryRequestTimeout);
  std::vector<std::unique_ptr<LocalModelRuntime>> inner;
  // Placed first, so its system information answers runtime_status and its models lead the
  // combined entries.
  inner.push_back(std::make_unique<OllamaRuntime>(limit, [] { return system_info::collect_system_info(); }, blocking));
  inner.push_back(std::make_unique<MlxVlmRuntime>(limit));
  return std::make_shared<CompositeRuntime>(std::move(inner));
}

}  // namespace vesk::local_models
