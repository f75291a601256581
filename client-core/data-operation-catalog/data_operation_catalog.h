#pragma once
// Data operation catalogs: which operations of one signed module a data.query
// or data.mutate command may select, and on which lane each runs. The gateway
// sends them in every connect reply; the connect keeps the valid ones, keyed
// by catalog id, and drops the others with one warning.
//
// The rules keep a catalog honest towards the module it targets: it may only
// name operations under the module's own name, and one signed operation can
// appear once, so a reading lane can never be declared for something that
// writes.
//
// The connect step, holding the store's write lock only for the swap:
//
//   LoadedCatalogs loaded = load_catalogs(reply.data_operation_catalogs);
//   const std::size_t attivi = loaded.accepted.size();
//   { auto guard = co_await lock.write(); table = std::move(loaded.accepted); }
//   log_catalog_load(attivi, loaded.rejected);

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::data_operation_catalog {

inline constexpr std::string_view kApiVersionV1 = "vesk.data-operation-catalog/v1";
inline constexpr std::string_view kApiVersionV2 = "vesk.data-operation-catalog/v2";
inline constexpr std::string_view kEngine = "egress-codec";

// One declared parameter. Kept with the catalog; nothing on the device checks
// a command's params against it.
struct ParametroCodec {
  std::string type;
  bool required = false;
  std::optional<std::uint32_t> max_length;  // null or absent: no limit declared
  bool operator==(const ParametroCodec&) const = default;
};

// One selectable operation.
struct OperationCodec {
  std::string id;                          // what a command names in "operation"
  std::string kind;                        // "query" or "mutate" once validated
  std::optional<std::string> description;  // free text, null or absent: none
  std::string operation_ref;               // the module's own name for it
  std::map<std::string, ParametroCodec> params;
  bool operator==(const OperationCodec&) const = default;
};

// The module whose operations the catalog selects.
struct BersaglioV2 {
  std::string engine;
  std::string module_id;
  bool operator==(const BersaglioV2&) const = default;
};

struct DataOperationCatalogV2 {
  std::string api_version;
  std::string catalog_id;
  std::string version;  // a command must name exactly this text
  BersaglioV2 target;
  std::vector<OperationCodec> operations;  // in the gateway's order
  bool operator==(const DataOperationCatalogV2&) const = default;
};

// Unknown keys are skipped; every record is an object (no positional array
// form); a missing required key or a value of the wrong type fails.
inline auto json_describe(json::Of<ParametroCodec>) {
  using R = ParametroCodec;
  return json::record<R>("ParametroCodec", json::required("type", &R::type), json::optional("required", &R::required),
                         json::optional("maxLength", &R::max_length))
      .objects_only();
}
// The record keeps the name its reading errors have always shown.
inline auto json_describe(json::Of<OperationCodec>) {
  using R = OperationCodec;
  return json::record<R>("OperazioneCodec", json::required("id", &R::id), json::required("kind", &R::kind),
                         json::optional("description", &R::description),
                         json::required("operationRef", &R::operation_ref), json::optional("params", &R::params))
      .objects_only();
}
inline auto json_describe(json::Of<BersaglioV2>) {
  using R = BersaglioV2;
  return json::record<R>("BersaglioV2", json::required("engine", &R::engine), json::required("moduleId", &R::module_id))
      .objects_only();
}
inline auto json_describe(json::Of<DataOperationCatalogV2>) {
  using R = DataOperationCatalogV2;
  return json::record<R>("DataOperationCatalogV2", json::required("apiVersion", &R::api_version),
                         json::required("catalogId", &R::catalog_id), json::required("version", &R::version),
                         json::required("target", &R::target), json::optional("operations", &R::operations))
      .objects_only();
}

// Why a readable catalog is refused. Each alternative carries what its
// display text names.
namespace catalog_error {
struct WrongApiVersion {
  bool operator==(const WrongApiVersion&) const = default;
};
struct WrongEngine {
  std::string engine;
  bool operator==(const WrongEngine&) const = default;
};
struct DuplicateOperationId {
  std::string id;
  bool operator==(const DuplicateOperationId&) const = default;
};
struct RepeatedOperationRef {
  std::string operation_ref;
  bool operator==(const RepeatedOperationRef&) const = default;
};
struct ForeignOperation {
  std::string operation_ref;
  std::string module_id;
  bool operator==(const ForeignOperation&) const = default;
};
struct KindNotLane {
  std::string kind;
  bool operator==(const KindNotLane&) const = default;
};
struct ModuleIdGrammar {
  std::string module_id;
  bool operator==(const ModuleIdGrammar&) const = default;
};
}  // namespace catalog_error

using CatalogError =
    std::variant<catalog_error::WrongApiVersion, catalog_error::WrongEngine, catalog_error::DuplicateOperationId,
                 catalog_error::RepeatedOperationRef, catalog_error::ForeignOperation, catalog_error::KindNotLane,
                 catalog_error::ModuleIdGrammar>;

// The accepted catalogs by catalog id: the content of the device's catalog
// store, which every connect replaces as a whole.
using CatalogMap = std::map<std::string, DataOperationCatalogV2>;

struct LoadedCatalogs {
  CatalogMap accepted;
  std::vector<std::string> rejected;  // one text per refused entry, in entry order
};

// Turns the connect reply's catalog entries into the accepted catalogs and
// the rejection texts. Each entry, in order:
// - an object with a member "catalog" stands for that member's value;
// - "apiVersion" v1 is skipped without a trace; anything but v2 (or a
//   candidate that is no object) is rejected "apiVersion assente o ignota";
// - an unreadable catalog is rejected "non deserializzabile: " + the reader's
//   error text;
// - a refused catalog is rejected "<catalogId>: " + the refusal's text;
// - otherwise it is accepted; a later one with the same id replaces it.
// Pure: no lock, no log.
LoadedCatalogs load_catalogs(std::span<const json::Value> entries);

// The first rule the catalog breaks, checked in this order: apiVersion,
// engine, moduleId grammar, then each operation in list order (repeated id,
// repeated operationRef, kind, foreign operationRef); nullopt when it keeps
// them all.
std::optional<CatalogError> validate_catalog(const DataOperationCatalogV2& catalog);

// The refusal's display text (Italian, quoted values between « and »).
std::string format_catalog_error(const CatalogError& error);

// The first operation, in list order, whose id is exactly `id`; null when
// none. The pointer lives as long as the catalog it points into.
const OperationCodec* find_operation(const DataOperationCatalogV2& catalog, std::string_view id);

// What the connect step logs once the store holds the accepted catalogs: a
// warning "cataloghi operazioni SCARTATI: " with the rejected texts joined by
// " | " (field scartati) when any were rejected, then always a debug event
// "dizionari delle operazioni aggiornati" (field attivi).
void log_catalog_load(std::size_t accepted_count, std::span<const std::string> rejected);

}  // namespace vesk::data_operation_catalog
