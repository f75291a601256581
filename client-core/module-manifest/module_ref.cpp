/*
 * Turns module reference texts into values and back, and reads references, origins and operation
 * claims from JSON. Parsing splits off a known prefix and checks what remains segment by segment;
 * a failure becomes a structured error whose display text the JSON reader passes on. The claim and
 * origin readers are thin calls over descriptions held in the unnamed namespace.
 */
#include "client-core/module-manifest/module_ref.h"

#include "json/core/record.h"

namespace vesk::module_manifest {

namespace {

// Claims inside a signed manifest: exactly "ref" and "kind", objects only.
auto strict_claim() {
  // The order of the members matters: a claim that lacks both is reported as missing "ref".
  return json::record<OperationClaim>("OperationClaim", json::required("ref", &OperationClaim::ref),
                                      json::required("kind", &OperationClaim::kind))
      .refuse_unknown()
      .objects_only();
}

auto origin_names() {
  return json::enumeration<ModuleOrigin>("ModuleOrigin",
                                         {{"platform", ModuleOrigin::Platform}, {"project", ModuleOrigin::Project}});
}

constexpr std::string_view kPlatformPrefix = "vesk:";
constexpr std::string_view kProjectPrefix = "project:";

// Works on bytes and accepts only the listed ASCII characters, so capitals, spaces and UTF-8
// sequences fail. Refusing ":" is what keeps the formatted text unambiguous to parse.
bool is_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error ref_error(ModuleRefError e) {
  const ModuleRefErrc code =
      e.kind == ModuleRefError::Kind::InvalidForm ? ModuleRefErrc::InvalidForm : ModuleRefErrc::InvalidSegment;
  // The text has to be built before the next line moves the error into the detail.
  std::string text = format_module_ref_error(e);
  return Error(code, std::move(text)).with_detail(std::move(e));
}

Error invalid_segment(std::string_view which, std::string_view segment) {
  return ref_error({ModuleRefError::Kind::InvalidSegment, std::string(segment), std::string(which)});
}

}  // namespace

// "project:a:b:c" gives slug "a" and name "b:c", which fails as a name. "project::x" fails on its
// empty slug, while "project:a" lacks the second colon and so has an invalid form.
Result<ModuleRef> parse_module_ref(std::string_view text) {
  if (text.starts_with(kPlatformPrefix)) {
    const std::string_view name = text.substr(kPlatformPrefix.size());
    if (!is_segment(name)) return invalid_segment("name", name);
    return ModuleRef::platform(std::string(name));
  }
  if (text.starts_with(kProjectPrefix)) {
    const std::string_view rest = text.substr(kProjectPrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      return ref_error({ModuleRefError::Kind::InvalidForm, std::string(text), {}});
    }
    // The slug is judged first; further colons stay in the name and break it.
    const std::string_view slug = rest.substr(0, colon);
    const std::string_view name = rest.substr(colon + 1);
    if (!is_segment(slug)) return invalid_segment("slug", slug);
    if (!is_segment(name)) return invalid_segment("name", name);
    return ModuleRef::project(std::string(slug), std::string(name));
  }
  return ref_error({ModuleRefError::Kind::InvalidForm, std::string(text), {}});
}

// Checks nothing: a reference built by hand with a bad segment yields a text that parse_module_ref
// refuses. A slug on a Platform reference is ignored.
std::string format_module_ref(const ModuleRef& ref) {
  if (ref.kind == ModuleRef::Kind::Platform) return std::string(kPlatformPrefix) + ref.name;
  return std::string(kProjectPrefix) + ref.slug + ":" + ref.name;
}

std::string format_module_ref_error(const ModuleRefError& error) {
  if (error.kind == ModuleRefError::Kind::InvalidForm) {
    return "ref must be 'vesk:<name>' or 'project:<slug>:<name>', got '" + error.text + "'";
  }
  return "invalid " + error.segment + " segment '" + error.text + "' (allowed charset: [a-z0-9-_.], non-empty)";
}

Result<void> json_read(const json::Input& in, ModuleRef& out) {
  const std::string* s = in.value().if_string();
  if (s == nullptr) return in.invalid_type("a string");
  auto parsed = parse_module_ref(*s);
  // Only the message goes on; the code and the structured detail stay behind. `out` is left
  // untouched on failure.
  if (!parsed.ok()) return in.custom(parsed.error().message());
  out = std::move(parsed).value();
  return ok();
}

void json_write(json::Writer& w, const ModuleRef& ref) { w.string(format_module_ref(ref)); }

Result<void> json_read(const json::Input& in, OperationClaim& out) {
  return json::read_as(in, strict_claim(), out);
}

Result<void> json_read(const json::Input& in, ModuleOrigin& out) { return json::read_as(in, origin_names(), out); }

// The elements are read by the OperationClaim reader above, so its strictness applies to the whole
// list.
Result<void> read_operation_claims(const json::Input& in, std::vector<OperationClaim>& out) {
  return json::read(in, out);
}

}  // namespace vesk::module_manifest
