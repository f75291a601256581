#include "client-core/module-protocol/module_to_host.h"

#include <optional>
#include <string>

#include "base/text/white_space.h"
#include "json/core/error.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::module_protocol {

inline auto json_describe(json::Of<ModuleManifest>) {
  using M = ModuleManifest;
  return json::record<M>("ModuleManifest", json::required("id", &M::id), json::required("version", &M::version),
                         json::required("origin", &M::origin).read_with(read_module_origin),
                         json::required("device_kind_refs", &M::device_kind_refs).read_with(read_ref_list),
                         json::required("capability_refs", &M::capability_refs).read_with(read_ref_list),
                         json::required("event_kinds", &M::event_kinds).read_with(read_ref_list),
                         json::optional("command_kinds", &M::command_kinds).read_with(read_text_list),
                         json::optional("operation_claims", &M::operation_claims).read_with(read_operation_claims),
                         json::optional("transports", &M::transports).read_with(read_text_list),
                         json::optional("native_drivers", &M::native_drivers).read_with(read_text_list))
      .objects_only();
}

inline auto json_describe(json::Of<ModuleEventProposal>) {
  using E = ModuleEventProposal;
  return json::record<E>("ModuleEventProposal", json::required("event_kind", &E::event_kind),
                         json::required("payload", &E::payload),
                         json::required("idempotency_key", &E::idempotency_key),
                         json::required("captured_at_unix_ms", &E::captured_at_unix_ms))
      .objects_only();
}

inline auto json_describe(json::Of<OutcomeOk>) {
  return json::record<OutcomeOk>("Ok", json::required("result", &OutcomeOk::result)).objects_only();
}
inline auto json_describe(json::Of<OutcomeRefused>) {
  return json::record<OutcomeRefused>("Refused", json::required("code", &OutcomeRefused::code),
                                      json::required("detail", &OutcomeRefused::detail))
      .objects_only();
}
inline auto json_describe(json::Of<OutcomeFailed>) {
  return json::record<OutcomeFailed>("Failed", json::required("code", &OutcomeFailed::code),
                                     json::required("detail", &OutcomeFailed::detail))
      .objects_only();
}
inline auto json_describe(json::Of<OutcomeUnknown>) {
  return json::record<OutcomeUnknown>("Unknown", json::required("detail", &OutcomeUnknown::detail)).objects_only();
}
inline auto json_describe(json::Of<ModuleCommandOutcome>) {
  return json::internally_tagged<ModuleCommandOutcome>(
             "ModuleCommandOutcome", "status", json::alt<OutcomeOk>("ok"), json::alt<OutcomeRefused>("refused"),
             json::alt<OutcomeFailed>("failed"), json::alt<OutcomeUnknown>("unknown"))
      .objects_only();
}

inline auto json_describe(json::Of<ModuleCommandResult>) {
  using R = ModuleCommandResult;
  return json::record<R>("ModuleCommandResult", json::required("command_id", &R::command_id),
                         json::required("outcome", &R::outcome).read_with(read_command_outcome))
      .objects_only();
}

inline auto json_describe(json::Of<ModuleHealth>) {
  return json::record<ModuleHealth>("ModuleHealth", json::required("healthy", &ModuleHealth::healthy),
                                    json::optional("detail", &ModuleHealth::detail))
      .objects_only();
}

inline auto json_describe(json::Of<ModuleLogLevel>) {
  return json::enumeration<ModuleLogLevel>("ModuleLogLevel", {{"trace", ModuleLogLevel::Trace},
                                                              {"debug", ModuleLogLevel::Debug},
                                                              {"info", ModuleLogLevel::Info},
                                                              {"warn", ModuleLogLevel::Warn},
                                                              {"error", ModuleLogLevel::Error}});
}

inline auto json_describe(json::Of<ModuleLog>) {
  return json::record<ModuleLog>("ModuleLog", json::required("level", &ModuleLog::level).read_with(read_log_level),
                                 json::required("message", &ModuleLog::message))
      .objects_only();
}

inline auto json_describe(json::Of<ModuleToHost>) {
  return json::internally_tagged<ModuleToHost>("ModuleToHost", "type", json::alt<ModuleManifest>("manifest"),
                                               json::alt<ModuleEventProposal>("event_proposal"),
                                               json::alt<ModuleCommandResult>("command_result"),
                                               json::alt<ModuleHealth>("health"), json::alt<ModuleLog>("log"))
      .objects_only();
}

namespace {

// A module's claims name more than the agent reads (hints, descriptions):
// those keys are skipped.
auto lenient_claim() {
  return json::record<OperationClaim>("OperationClaim", json::required("ref", &OperationClaim::ref),
                                      json::required("kind", &OperationClaim::kind))
      .objects_only();
}

// --- The tag pass -----------------------------------------------------------
//
// The whole line is parsed before its members are read, but a bad tag must
// end the line where it stands: a module that writes a wrong "type" and then
// garbage is told about the tag. So the top-level members are walked as text
// first, up to the first tag fault. Walking only finds boundaries; the
// parser proves that everything before the fault is sound JSON by parsing
// that part closed off, so a syntax error before the tag still wins.

constexpr std::string_view kTagKey = "type";
constexpr std::size_t npos = std::string_view::npos;

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && text::is_json_space(text[i])) ++i;
  return i;
}

// Just past the string literal that opens at `i`, or npos.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Just past the value that starts at `i`, or npos. Nested values are matched
// by their brackets only; whether they are sound is the parser's to say.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return npos;
  const char c = text[i];
  if (c == '"') return string_end(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        i = string_end(text, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  const std::size_t start = i;
  while (i < text.size() && !text::is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i == start ? npos : i;
}

// `fault` when `sound_prefix` (the line up to the fault, closed off) parses.
std::optional<Error> if_sound(const std::string& sound_prefix, Error fault) {
  if (!json::parse(sound_prefix).ok()) return std::nullopt;
  return fault;
}

Error positioned(json::JsonErrc code, std::string message, std::string_view text, std::size_t at) {
  return Error(code, message + json::position_suffix(text, at));
}

// What the walk over the top-level members found: the first tag fault, when
// everything before it is sound JSON, and the tag, when a sound one was
// seen.
struct TagPass {
  std::optional<Error> fault;
  std::optional<std::string> tag;
};

TagPass tag_pass(std::string_view text) {
  static const auto tags = json_describe(json::Of<ModuleToHost>{}).tags();
  TagPass pass;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return pass;
  ++i;
  while (true) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') return pass;
    const std::size_t key_end = string_end(text, i);
    if (key_end == npos) return pass;
    auto key = json::parse(text.substr(i, key_end - i));
    if (!key.ok()) return pass;
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return pass;
    i = skip_space(text, i + 1);
    if (i >= text.size()) return pass;

    if (key->as_string() == kTagKey) {
      const std::string up_to_key(text.substr(0, key_end));
      if (pass.tag) {
        pass.fault = if_sound(up_to_key + ":null}", positioned(json::JsonErrc::DuplicateField,
                                                               json::duplicate_field_text(kTagKey), text, key_end));
        return pass;
      }
      if (text[i] == '{' || text[i] == '[') {
        const json::Value found = text[i] == '{' ? json::Value(json::Object{}) : json::Value(json::Array{});
        pass.fault = if_sound(up_to_key + ":null}", positioned(json::JsonErrc::InvalidType,
                                                               json::invalid_type_text(found, "variant identifier"),
                                                               text, i + 1));
        return pass;
      }
      const std::size_t end = value_end(text, i);
      if (end == npos) return pass;
      auto tag = json::parse(text.substr(i, end - i));
      if (!tag.ok()) return pass;
      const std::string up_to_tag = std::string(text.substr(0, end)) + "}";
      const std::string* name = tag->if_string();
      if (name == nullptr) {
        pass.fault = if_sound(up_to_tag, positioned(json::JsonErrc::InvalidType,
                                                    json::invalid_type_text(*tag, "variant identifier"), text, end));
        return pass;
      }
      bool known = false;
      for (std::string_view t : tags) known = known || t == *name;
      if (!known) {
        pass.fault = if_sound(up_to_tag, positioned(json::JsonErrc::UnknownVariant,
                                                    json::unknown_variant_text(*name, tags), text, end));
        return pass;
      }
      pass.tag = *name;
      i = end;
    } else {
      i = value_end(text, i);
      if (i == npos) return pass;
    }
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != ',') return pass;
    ++i;
  }
}

// --- What is built ------------------------------------------------------------
//
// A line is parsed into a tree of only the members its message reads: the
// tag, the message's own fields, and inside them only what their records
// read (a command outcome's status and fields, a claim's ref and kind). A
// member the protocol does not know is checked and counted, never built.

// The members of the record `R`'s description, each kept whole, and the tag.
template <typename R>
json::Shape record_shape() {
  json::Shape shape = json::Shape::names({kTagKey});
  for (std::string_view key : json_describe(json::Of<R>{}).keys()) shape = shape.with(std::string(key), json::Shape());
  return shape;
}

const json::Shape& shape_of(std::string_view tag) {
  static const json::Shape manifest =
      record_shape<ModuleManifest>().with("operation_claims", json::Shape::names({"ref", "kind"}));
  static const json::Shape proposal = record_shape<ModuleEventProposal>();
  static const json::Shape result = record_shape<ModuleCommandResult>().with(
      "outcome", json::Shape::names({"status", "result", "code", "detail"}));
  static const json::Shape health = record_shape<ModuleHealth>();
  static const json::Shape log = record_shape<ModuleLog>();
  // No sound tag: the line fails for it, so nothing of it needs building.
  static const json::Shape none = json::Shape::none();
  if (tag == "manifest") return manifest;
  if (tag == "event_proposal") return proposal;
  if (tag == "command_result") return result;
  if (tag == "health") return health;
  if (tag == "log") return log;
  return none;
}

}  // namespace

Result<ModuleToHost> read_module_to_host(std::string_view line, std::size_t max_values, std::size_t* values) {
  if (values != nullptr) *values = 0;
  TagPass pass = tag_pass(line);
  if (pass.fault) return std::move(*pass.fault);
  json::ParseOptions options;
  options.shape = shape_of(pass.tag.value_or(""));
  options.max_values = max_values;
  return json::read_text<ModuleToHost>(line, options, values);
}

Result<void> read_module_origin(const json::Input& in, ModuleOrigin& out) { return json::read(in, out); }

Result<void> read_ref_list(const json::Input& in, std::vector<ModuleRef>& out) { return json::read(in, out); }

Result<void> read_text_list(const json::Input& in, std::vector<std::string>& out) { return json::read(in, out); }

Result<void> read_operation_claims(const json::Input& in, std::vector<OperationClaim>& out) {
  const json::Array* list = in.value().if_array();
  if (list == nullptr) return in.invalid_type("a sequence");
  std::vector<OperationClaim> claims;
  claims.reserve(list->size());
  for (const json::Value& element : *list) {
    OperationClaim claim;
    VESK_TRY(json::read_as(in.child(element), lenient_claim(), claim));
    claims.push_back(std::move(claim));
  }
  out = std::move(claims);
  return ok();
}

Result<void> read_command_outcome(const json::Input& in, ModuleCommandOutcome& out) { return json::read(in, out); }

Result<void> read_log_level(const json::Input& in, ModuleLogLevel& out) { return json::read(in, out); }

}  // namespace vesk::module_protocol
