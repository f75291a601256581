/*
 * Passes each JSON entry through three gates (version, deserialization, module rules) and turns a
 * failure into one Italian text, so a bad entry never stops the batch. load_catalogs drives the
 * pass: it unwraps an entry, reads it, hands it to validate_catalog and lets format_catalog_error
 * word a refusal. find_operation and log_catalog_load work on the results afterwards. The
 * functions share no mutable state.
 */
#include "client-core/data-operation-catalog/data_operation_catalog.h"

#include <set>
#include <utility>

#include "base/log/log.h"

namespace vesk::data_operation_catalog {

namespace {

constexpr std::string_view kTarget = "client_core::data_operation_catalog";
constexpr std::size_t kMaxNameBytes = 32;

// Explicit ASCII ranges keep the answer independent of the locale, and the bytes of a non-ASCII
// UTF-8 character fall outside them whether char is signed or not.
bool is_token_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Empty text passes because no byte refuses it, so is_name and module_name test for emptiness
// themselves.
bool is_token(std::string_view s) {
  for (char c : s) {
    if (!is_token_byte(c)) return false;
  }
  return true;
}

// The name must be able to prefix an operationRef ("<name>."), so it holds no
// dot and starts with a letter.
bool is_name(std::string_view name) {
  // The emptiness test must stay first, since front() on an empty view is undefined. The limit is
  // inclusive: 32 bytes pass, 33 do not.
  return !name.empty() && name.size() <= kMaxNameBytes && name.front() >= 'a' && name.front() <= 'z' && is_token(name);
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> segments;
  for (;;) {
    // When no dot is left, substr(0, npos) takes the whole rest, so the last segment is stored
    // before the return. "vesk." gives "vesk" and "", and empty text gives one empty segment. The
    // segments are views into the caller's text.
    const std::size_t dot = text.find('.');
    segments.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return segments;
    text.remove_prefix(dot + 1);
  }
}

// The module's name when `module_id` follows the grammar.
std::optional<std::string_view> module_name(std::string_view module_id) {
  const std::vector<std::string_view> segments = split_at_dots(module_id);
  std::string_view name;
  // Matching exact segment counts is what refuses extra dots: "vesk.a.b" has three segments but
  // does not start with "project". Unlike the name, the slug may begin with a digit or a dash.
  if (segments.size() == 2 && segments[0] == "vesk") {
    name = segments[1];
  } else if (segments.size() == 3 && segments[0] == "project" && !segments[1].empty() && is_token(segments[1])) {
    name = segments[2];
  } else {
    return std::nullopt;
  }
  if (!is_name(name)) return std::nullopt;
  return name;
}

// The entry's candidate: the value of its "catalog" member when it has one.
const json::Value& unwrap(const json::Value& entry) {
  // Only one level is unwrapped, and the result refers into the entry. A null "catalog" member is
  // still returned, which load_catalogs then rejects as no object.
  if (entry.is_object()) {
    if (const json::Value* inner = entry.find("catalog")) return *inner;
  }
  return entry;
}

}  // namespace

LoadedCatalogs load_catalogs(std::span<const json::Value> entries) {
  LoadedCatalogs out;
  for (const json::Value& entry : entries) {
    const json::Value& candidate = unwrap(entry);
    const json::Value* api = candidate.is_object() ? candidate.find("apiVersion") : nullptr;
    const std::string* api_text = api != nullptr ? api->if_string() : nullptr;
    // This test precedes the full read, so a v1 entry lacking v2's required keys is not reported
    // as unreadable.
    if (api_text != nullptr && *api_text == kApiVersionV1) continue;
    if (api_text == nullptr || *api_text != kApiVersionV2) {
      out.rejected.emplace_back("apiVersion assente o ignota");
      continue;
    }
    Result<DataOperationCatalogV2> catalog = json::read_value<DataOperationCatalogV2>(candidate);
    if (!catalog.ok()) {
      out.rejected.push_back("non deserializzabile: " + catalog.error().message());
      continue;
    }
    if (std::optional<CatalogError> refusal = validate_catalog(*catalog)) {
      out.rejected.push_back(catalog->catalog_id + ": " + format_catalog_error(*refusal));
      continue;
    }
    // The key is a separate copy because the catalog is moved into the map and must keep its own
    // catalog_id.
    std::string id = catalog->catalog_id;
    out.accepted.insert_or_assign(std::move(id), std::move(*catalog));
  }
  return out;
}

std::optional<CatalogError> validate_catalog(const DataOperationCatalogV2& catalog) {
  using namespace catalog_error;
  if (catalog.api_version != kApiVersionV2) return WrongApiVersion{};
  if (catalog.target.engine != kEngine) return WrongEngine{catalog.target.engine};
  const std::optional<std::string_view> name = module_name(catalog.target.module_id);
  if (!name) return ModuleIdGrammar{catalog.target.module_id};
  // The dot ends the name: for "printer", the ref "printers.status" fails the prefix test while a
  // bare "printer." passes.
  const std::string prefix = std::string(*name) + ".";

  // Both sets hold views into the catalog's own strings, which outlive them.
  std::set<std::string_view> ids;
  std::set<std::string_view> refs;
  for (const OperationCodec& op : catalog.operations) {
    if (!ids.insert(op.id).second) return DuplicateOperationId{op.id};
    if (!refs.insert(op.operation_ref).second) return RepeatedOperationRef{op.operation_ref};
    if (op.kind != "query" && op.kind != "mutate") return KindNotLane{op.kind};
    if (!op.operation_ref.starts_with(prefix)) return ForeignOperation{op.operation_ref, catalog.target.module_id};
  }
  return std::nullopt;
}

std::string format_catalog_error(const CatalogError& error) {
  using namespace catalog_error;
  // One overload per alternative: a new CatalogError alternative without an overload here makes
  // std::visit fail to compile.
  struct Text {
    std::string operator()(const WrongApiVersion&) const { return "apiVersion non e' vesk.data-operation-catalog/v2"; }
    std::string operator()(const WrongEngine& e) const {
      // A hex escape swallows every hex digit after it, so the character following one of these
      // byte pairs must not be 0-9 or a-f in either case.
      return "motore \xC2\xAB" + e.engine + "\xC2\xBB: in v2 esiste solo egress-codec";
    }
    std::string operator()(const DuplicateOperationId& e) const { return "id duplicato: " + e.id; }
    std::string operator()(const RepeatedOperationRef& e) const {
      return "operationRef ripetuto \xC2\xAB" + e.operation_ref +
             "\xC2\xBB \xE2\x80\x94 due voci per la stessa operazione firmata possono dichiarare kind diversi, "
             "e la corsia di lettura diventerebbe una porta di servizio verso la scrittura";
    }
    std::string operator()(const ForeignOperation& e) const {
      return "\xC2\xAB" + e.operation_ref + "\xC2\xBB non appartiene al modulo \xC2\xAB" + e.module_id +
             "\xC2\xBB: un catalogo puo' selezionare solo operazioni del PROPRIO modulo";
    }
    std::string operator()(const KindNotLane& e) const {
      return "kind \xC2\xAB" + e.kind + "\xC2\xBB: ammessi solo query e mutate";
    }
    std::string operator()(const ModuleIdGrammar& e) const {
      return "moduleId \xC2\xAB" + e.module_id +
             "\xC2\xBB fuori grammatica: vesk.<nome> | project.<slug>.<nome>, e il nome deve poter prefissare un "
             "operationRef";
    }
  };
  return std::visit(Text{}, error);
}

const OperationCodec* find_operation(const DataOperationCatalogV2& catalog, std::string_view id) {
  for (const OperationCodec& op : catalog.operations) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

void log_catalog_load(std::size_t accepted_count, std::span<const std::string> rejected) {
  if (!rejected.empty()) {
    std::string message = "cataloghi operazioni SCARTATI: ";
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      if (i > 0) message += " | ";
      message += rejected[i];
    }
    log::warn(kTarget, message, {{"scartati", rejected.size()}});
  }
  // Outside the condition, so a load with nothing accepted and nothing rejected still reports a
  // count of 0.
  log::debug(kTarget, "dizionari delle operazioni aggiornati", {{"attivi", accepted_count}});
}

}  // namespace vesk::data_operation_catalog
