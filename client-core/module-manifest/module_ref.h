#pragma once
// Module references: the short texts by which a sidecar module names the
// device kinds, capabilities, event kinds and data operations it serves,
// either the platform's own ("vesk:<name>") or one project's
// ("project:<slug>:<name>"); plus where a module comes from and the data
// operations it claims. Plain values and pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace vesk::json {
class Input;
class Writer;
}  // namespace vesk::json

namespace vesk::module_manifest {

// A parsed reference. Every text that parses is exactly the text form of what
// it yields, so parse and format are inverse. Segments are non-empty and use
// only a-z, 0-9, "-", "." and "_"; a Platform reference has no slug.
struct ModuleRef {
  enum class Kind { Platform, Project };
  Kind kind = Kind::Platform;
  std::string slug;  // Project only; empty for Platform
  std::string name;

  static ModuleRef platform(std::string name) { return {Kind::Platform, {}, std::move(name)}; }
  static ModuleRef project(std::string slug, std::string name) {
    return {Kind::Project, std::move(slug), std::move(name)};
  }
  bool operator==(const ModuleRef&) const = default;
};

// Why a text is not a reference.
struct ModuleRefError {
  enum class Kind { InvalidForm, InvalidSegment };
  Kind kind = Kind::InvalidForm;
  // InvalidForm: the whole input. InvalidSegment: the offending segment's text.
  std::string text;
  // InvalidSegment only: "slug" or "name".
  std::string segment;
  bool operator==(const ModuleRefError&) const = default;
};

enum class ModuleRefErrc { InvalidForm = 1, InvalidSegment };
constexpr std::string_view error_domain(ModuleRefErrc) { return "module_manifest::module_ref"; }

// Parses `text` as given (no trimming, no case folding; the prefixes are
// matched byte for byte). On failure the error's code is the ModuleRefErrc
// of the kind, its message format_module_ref_error(), and
// `error.detail<ModuleRefError>()` the structured error.
Result<ModuleRef> parse_module_ref(std::string_view text);

// "vesk:<name>" or "project:<slug>:<name>"; also the display form.
std::string format_module_ref(const ModuleRef& ref);

// "ref must be 'vesk:<name>' or 'project:<slug>:<name>', got '<input>'" or
// "invalid <slug|name> segment '<text>' (allowed charset: [a-z0-9-_.], non-empty)".
std::string format_module_ref_error(const ModuleRefError& error);

// On the wire a reference is a JSON string holding its text form. A text that
// does not parse fails the reading with the ModuleRefError's display text
// alone; a value that is not a string fails as a wrong type ("a string").
Result<void> json_read(const json::Input& in, ModuleRef& out);
void json_write(json::Writer& w, const ModuleRef& ref);

// Where a module comes from: "platform" or "project", in this order.
enum class ModuleOrigin { Platform, Project };

// A JSON string that is exactly "platform" or "project"; another string fails
// as an unknown variant naming the two, any other JSON type as a wrong type
// expecting "string or map".
Result<void> json_read(const json::Input& in, ModuleOrigin& out);

// One data operation a module serves. Neither field is judged by the readers:
// the supervisor pairs kind "query" with data.query and "mutate" with
// data.mutate.
struct OperationClaim {
  std::string ref;
  std::string kind;
  bool operator==(const OperationClaim&) const = default;
};

// The strict reader of one claim; what a list of claims is read with unless
// a record names another reader.
Result<void> json_read(const json::Input& in, OperationClaim& out);

// The strict reader of a claim list, as a signed manifest holds it: an array
// (null is not an empty list) of objects with exactly the string members
// "ref" and "kind". Another key, a repeated key, a missing key ("ref" named
// before "kind") or a wrong type fails; an element that is not an object
// fails expecting "struct OperationClaim".
Result<void> read_operation_claims(const json::Input& in, std::vector<OperationClaim>& out);

}  // namespace vesk::module_manifest
