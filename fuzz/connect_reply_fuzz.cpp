// The gateway's connect reply through its reader. Besides not crashing: a
// reply that reads is JSON and reads alike from its parsed value and with
// white space after it; every device policy in it (what the policy cache
// stores) and every desired module is written to text that reads back equal;
// every data operation catalog the connect keeps is keyed by its id, keeps
// every rule, and is written to text that reads back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client-core/data-operation-catalog/data_operation_catalog.h"
#include "client-core/records/connect_response.h"
#include "client-core/records/desired_module.h"
#include "client-core/records/device_policy.h"
#include "fuzz/fuzz_support.h"
#include "json/core/reader.h"
#include "json/core/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  using fuzz::check;
  const std::string_view body = fuzz::as_text(data, size);

  auto reply = records::read_connect_response(body);
  if (!reply.ok()) return 0;

  auto value = json::parse(body);
  check(value.ok(), "a reply that reads is JSON");
  // The text reader refuses repeated keys, the value reader keeps the last;
  // without repeats both read the same reply.
  auto from_value = json::read_value<records::ConnectResponse>(*value);
  check(from_value.ok() && *from_value == *reply, "a reply reads alike from its value");
  auto padded = records::read_connect_response(std::string(body) + " \t\r\n");
  check(padded.ok() && *padded == *reply, "white space after a reply changes nothing");

  for (const auto& [project, policy] : reply->policy_by_project) {
    auto back = records::read_device_policy(records::write_device_policy(policy));
    check(back.ok() && *back == policy, "a written device policy reads back equal");
  }
  for (const auto& module : reply->desired_modules) {
    auto back = json::read_text<records::DesiredModule>(json::to_text(module));
    check(back.ok() && *back == module, "a written desired module reads back equal");
  }

  namespace catalogs = data_operation_catalog;
  const catalogs::LoadedCatalogs loaded = catalogs::load_catalogs(reply->data_operation_catalogs);
  check(loaded.accepted.size() + loaded.rejected.size() <= reply->data_operation_catalogs.size(),
        "each catalog entry is kept, refused or skipped once");
  for (const auto& [id, catalog] : loaded.accepted) {
    check(id == catalog.catalog_id, "a kept catalog is keyed by its id");
    check(!catalogs::validate_catalog(catalog).has_value(), "a kept catalog keeps every rule");
    for (const auto& operation : catalog.operations) {
      check(operation.kind == "query" || operation.kind == "mutate", "a kept operation is a query or a mutation");
      check(catalogs::find_operation(catalog, operation.id) == &operation, "a kept operation's id is its own");
    }
    auto back = json::read_text<catalogs::DataOperationCatalogV2>(json::to_text(catalog));
    check(back.ok() && *back == catalog, "a written catalog reads back equal");
  }

  (void)records::home_project_id(*reply);
  return 0;
}
