// What the local model servers answer and what their tools print: a chat
// answer of either server, the Ollama daemon's tags and ps answers, the
// vision-language server's model list, `ollama list` and nvidia-smi's CSV.
// The first byte picks the reader, the rest is the body. Besides not
// crashing: a chat answer either gives a result carrying the answer's text
// or a refusal; a listing keeps its bound and every model named has a
// non-empty name within its bound; every listed model and GPU entry is a
// record with the members the report relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host-agent/local-models/infer.h"
#include "host-agent/local-models/model_commands.h"
#include "host-agent/local-models/runtimes.h"
#include "host-agent/system-info/system_info.h"

namespace {

using namespace vesk;
using namespace vesk::local_models;
using fuzz::check;

enum class Reader : std::uint8_t { OllamaChat, MlxChat, Tags, Ps, Models, OllamaList, GpuLines, Count };

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

void chat(std::string_view body, bool ollama) {
  auto answer = read_chat_answer(ollama, body);
  if (!answer.ok()) return;
  InferPayload payload;
  payload.request_id = "req-1";
  payload.runtime = ollama ? "ollama" : "mlx";
  payload.model_id = "model-1";
  auto result = ollama ? ollama_chat_result(payload, *answer, 7) : mlx_chat_result(payload, *answer, 7);
  if (!result.ok()) {
    check(!result.error().message().empty(), "a refused answer says why");
    return;
  }
  const json::Value* content = member(*result, "content");
  check(content != nullptr && content->is_string(), "a result carries the answer's text");
  const json::Value* reason = member(*result, "finishReason");
  check(reason != nullptr && reason->is_string() &&
            (reason->as_string() == "stop" || reason->as_string() == "length"),
        "a result ends with stop or length");
}

void listed(const json::Array& models) {
  for (const json::Value& entry : models) {
    const json::Value* id = member(entry, "modelId");
    check(id != nullptr && id->is_string() && !id->as_string().empty(), "a listed model has a name");
    if (const json::Value* size = member(entry, "sizeBytes")) check(size->is_uint(), "a listed size is a count");
  }
}

void gpus(const json::Array& found) {
  for (const json::Value& gpu : found) {
    const json::Value* model = member(gpu, "model");
    check(model != nullptr && model->is_string() && !model->as_string().empty(), "a GPU has a model name");
    const json::Value* vram = member(gpu, "vram_bytes");
    check(vram != nullptr && vram->is_uint() && vram->as_uint() % (1u << 20) == 0, "a GPU's memory is whole MiB");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto reader = static_cast<Reader>(data[0] % static_cast<std::uint8_t>(Reader::Count));
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  if (reader == Reader::OllamaList) {
    listed(parse_ollama_list(body));
    return 0;
  }
  if (reader == Reader::GpuLines) {
    gpus(system_info::parse_gpu_lines(body));
    return 0;
  }
  switch (reader) {
    case Reader::OllamaChat:
    case Reader::MlxChat:
      chat(body, reader == Reader::OllamaChat);
      break;
    case Reader::Tags:
    case Reader::Ps:
    case Reader::Models: {
      ListingReader listing(reader == Reader::Models ? "data" : "models", reader == Reader::Models ? "id" : "name",
                            reader == Reader::Tags ? std::optional<std::string>("size") : std::nullopt);
      auto read = read_listing(listing, body);
      if (!read.ok()) break;
      check(read->models.size() <= kMaxListedModels, "a listing keeps its bound");
      check(read->total >= read->models.size(), "the total counts every listed model");
      for (const NamedModel& model : read->models) {
        check(!model.name.empty() && model.name.size() <= kMaxModelNameBytes, "a model has a name within bounds");
        if (reader == Reader::Models) check(mlx_model_entry(model.name, 8106).is_object(), "a served model makes an entry");
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
