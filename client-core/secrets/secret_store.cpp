/*
 * Stores each secret as one JSON record, sealed under a name built from its address and kept in
 * the value folder. Writing turns a record into JSON text, seals it and hands it to the folder;
 * reading goes the same way back and parses the text. A write reads the old record first to carry
 * its creation time over, and a rotation is a read followed by a write. Clear value bytes are kept
 * in SecretBytes, and the JSON code around them is arranged so that the generic reader and writer
 * do not handle them.
 */
#include "client-core/secrets/secret_store.h"

#include "base/rfc3339/rfc3339.h"
#include "base/secret/json_lift.h"
#include "base/secret/wipe.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "json/core/writer.h"
#include "client-core/later-release/later_release.h"

namespace vesk::secrets {

// These texts must stay the same as those in mode_text, which the writer uses: a mode written with
// a text missing here could not be read back.
inline auto json_describe(json::Of<SecretAccessMode>) {
  return json::enumeration<SecretAccessMode>("SecretAccessMode",
                                             {{"local-use-only", SecretAccessMode::LocalUseOnly},
                                              {"tokenized-egress", SecretAccessMode::TokenizedEgress},
                                              {"jit-release", SecretAccessMode::JitRelease}});
}

inline auto json_describe(json::Of<SecretAccessPolicy>) {
  return json::record<SecretAccessPolicy>("SecretAccessPolicy",
                                          json::optional("access_mode", &SecretAccessPolicy::access_mode),
                                          json::optional("reader_allowlist", &SecretAccessPolicy::reader_allowlist));
}

// value has to stay the first member, because is_value_element takes element 0 of a positional
// record to be the value array. Records without a policy are accepted.
inline auto json_describe(json::Of<StoredSecret>) {
  return json::record<StoredSecret>("StoredSecret", json::required("value", &StoredSecret::value),
                                    json::required("created_at", &StoredSecret::created_at),
                                    json::required("rotated_at", &StoredSecret::rotated_at),
                                    json::optional("policy", &StoredSecret::policy));
}

namespace {

using platform::data_protection::DataProtectionErrc;

constexpr std::string_view kValuePrefix = "drovane-secret::";

// check_address returns this for every refusal, including a colon or a control character in either
// text.
Error bad_address() { return Error(SecretStoreErrc::BadAddress, "device_id and capability must be non-empty"); }

Error os_error(std::string_view step, const Error& cause) {
  return Error(SecretStoreErrc::Os, "OS credential store error: " + std::string(step) + ": " + cause.message());
}

// The step names keep the texts that operators and logs already know.
std::string_view step_name(const Error& e) {
  // Folder errors are tested before sealing errors, and whatever matches none of the tests, a
  // failed unprotect included, gets the last name.
  if (e.is(DataProtectionErrc::OpenFolder)) return "RegOpenKey";
  if (e.is(DataProtectionErrc::CreateFolder)) return "RegCreateKey";
  if (e.is(DataProtectionErrc::Probe)) return "RegQueryValueEx probe";
  if (e.is(DataProtectionErrc::Read)) return "RegQueryValueEx";
  if (e.is(DataProtectionErrc::Write)) return "RegSetValueEx";
  if (e.is(DataProtectionErrc::Delete)) return "RegDeleteValue";
  if (e.is(DataProtectionErrc::Protect)) return "CryptProtectData";
  return "CryptUnprotectData";
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20, so
    // without the cast all non-ASCII text would count as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // For example C2 85 (U+0085) is refused, while C2 A0 (U+00A0, a no-break space) is let
      // through.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The colon is refused because "::" separates the parts of a value name: "a::b" with "c" and "a"
// with "b::c" would otherwise both end in "a::b::c" and share one record.
bool valid_part(std::string_view text) {
  return !text.empty() && text.find(':') == std::string_view::npos && !has_control_character(text);
}

// GCC 12's optimiser misreads the vector's growth inside the wiping
// allocator as a write past the end (-Wstringop-overflow, Release builds
// only); the insert is an ordinary range insert.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
void append(SecretBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The text passes through an ordinary std::string on its way, so use this for times, modes and
// reader names, not for the secret's value.
void append_json_string(SecretBytes& out, std::string_view text) {
  std::string quoted;
  json::write_string(text, quoted);
  append(out, quoted);
}

std::string_view mode_text(SecretAccessMode mode) {
  switch (mode) {
    case SecretAccessMode::LocalUseOnly: return "local-use-only";
    case SecretAccessMode::TokenizedEgress: return "tokenized-egress";
    case SecretAccessMode::JitRelease: return "jit-release";
  }
  // Reached only by a number outside the enumerators, which is written as the local-only mode.
  return "local-use-only";
}

// Where the secret's bytes sit in a stored record: the elements of the
// top-level "value" array, or of the first element of the positional form.
bool is_value_element(std::span<const JsonStep> path) {
  // In {"value":[7,9]} the 9 has the path "value", 1, and in [[7,9],...] it has 0, 1. Entries of
  // the reader list sit three steps deep, so the length test leaves them out.
  return path.size() == 2 && (path[0].is("value") || path[0].is(std::size_t{0})) && path[1].is_index;
}

}  // namespace

Error access_denied_error(std::string_view reader) {
  return Error(SecretStoreErrc::AccessDenied, "secret access denied for reader: " + std::string(reader));
}

Error not_found_error(std::string_view device_id, std::string_view capability) {
  return Error(SecretStoreErrc::NotFound,
               "secret not found: " + std::string(device_id) + "::" + std::string(capability));
}

Error payload_malformed_error(std::string_view detail) {
  return Error(SecretStoreErrc::PayloadMalformed, "stored credential payload malformed: " + std::string(detail));
}

Error password_hash_error(const Error& hash_error) {
  return hash_error.caused(SecretStoreErrc::PasswordHash, "password hash error: " + hash_error.message());
}

Result<void> check_address(std::string_view device_id, std::string_view capability) {
  if (!valid_part(device_id) || !valid_part(capability)) return bad_address();
  return ok();
}

std::string value_name(std::string_view device_id, std::string_view capability) {
  std::string name(kValuePrefix);
  name += device_id;
  name += "::";
  name += capability;
  return name;
}

SecretBytes write_stored_secret(const StoredSecret& secret) {
  SecretBytes out;
  // Room for every byte as "255," plus the other members, so the buffer is
  // allocated once (a regrowth would be wiped anyway).
  out.reserve(secret.value.size() * 4 + secret.created_at.size() + secret.rotated_at.size() + 160 +
              secret.policy.reader_allowlist.size() * 16);
  append(out, "{\"value\":[");
  // Three digits are the most a byte needs, as its highest value is 255.
  char digits[4];
  for (std::size_t i = 0; i < secret.value.size(); ++i) {
    if (i != 0) out.push_back(',');
    unsigned v = secret.value[i];
    std::size_t n = 0;
    // Digits come out lowest first and are then copied backwards: 205 is stored as 5, 0, 2 and
    // written as "205". The test stands at the end so that a zero byte still yields "0" and not an
    // empty element.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(static_cast<std::uint8_t>(digits[--n]));
  }
  // The digits of the last bytes written would otherwise stay behind on the stack.
  wipe_memory(digits, sizeof digits);
  append(out, "],\"created_at\":");
  append_json_string(out, secret.created_at);
  append(out, ",\"rotated_at\":");
  append_json_string(out, secret.rotated_at);
  append(out, ",\"policy\":{\"access_mode\":");
  append_json_string(out, mode_text(secret.policy.access_mode));
  append(out, ",\"reader_allowlist\":[");
  for (std::size_t i = 0; i < secret.policy.reader_allowlist.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, secret.policy.reader_allowlist[i]);
  }
  append(out, "]}}");
  return out;
}

Result<StoredSecret> read_stored_secret(std::string_view text) {
  // The bytes go straight into wiping storage; the JSON reader sees zeros in
  // their place, so none of its buffers (which it frees unwiped, and grows
  // while it parses) ever holds them. An element that is no byte is left for
  // the reader to refuse with its own message.
  SecretBytes bytes;
  std::vector<JsonScalar> lifted;
  // bytes and lifted grow together, so each lifted position has its byte at the same index. With
  // [7,300] only the 7 is lifted; the 300 stays in the text and makes the reader fail.
  visit_json_scalars(text, [&](std::span<const JsonStep> path, const JsonScalar& v) {
    if (v.kind != JsonScalar::Kind::Number || !is_value_element(path)) return;
    if (auto byte = decode_json_byte(text.substr(v.begin, v.end - v.begin))) {
      bytes.push_back(*byte);
      lifted.push_back(v);
    }
  });
  // Captures text and lifted by reference, so it must run before this function returns.
  auto reading = [&] { return json::read_text<StoredSecret>(json_with_stand_ins(text, lifted)); };
  VESK_ASSIGN_OR_RETURN(StoredSecret secret, later_release::read_store("credential store value", reading));
  // A record that reads has exactly one value array, all of whose elements
  // were bytes, and those are the ones lifted.
  if (secret.value.size() != bytes.size()) return Error(json::JsonErrc::Custom, "value bytes out of step");
  // Puts the real bytes in place of the zeros that the reader parsed.
  secret.value = std::move(bytes);
  return secret;
}

DpapiSecretStore::DpapiSecretStore(const Clock& clock)
    : DpapiSecretStore(platform::data_protection::default_user_location(), clock) {}

// The clock is kept as a pointer and not owned, so it must outlive the store.
DpapiSecretStore::DpapiSecretStore(platform::data_protection::StoreLocation location, const Clock& clock)
    : folder_(std::move(location.values_dir)), protector_(std::move(location.key_file)), clock_(&clock) {}

// Nothing stored is a success with an empty optional. Folder and unsealing failures become Os
// errors naming the step, while a payload that unseals but does not parse becomes
// PayloadMalformed.
Result<std::optional<StoredSecret>> DpapiSecretStore::query_and_unprotect(const std::string& name) const {
  auto sealed = folder_.read(name);
  if (!sealed.ok()) return os_error(step_name(sealed.error()), sealed.error());
  if (!sealed->has_value()) return std::optional<StoredSecret>();
  // The name goes into unsealing as well as into the lookup, and must be the one that write passed
  // to protect.
  auto clear = protector_.unprotect(**sealed, name);
  if (!clear.ok()) return os_error(step_name(clear.error()), clear.error());
  // A view into the unsealed buffer, not a copy, so clear has to stay alive until the record is
  // parsed.
  const std::string_view text(reinterpret_cast<const char*>(clear->data()), clear->size());
  auto secret = read_stored_secret(text);
  if (!secret.ok()) return payload_malformed_error("DPAPI secret not JSON: " + secret.error().message());
  return std::optional<StoredSecret>(std::move(secret).value());
}

Result<std::optional<StoredSecret>> DpapiSecretStore::read(std::string_view device_id, std::string_view capability) {
  VESK_TRY(check_address(device_id, capability));
  return query_and_unprotect(value_name(device_id, capability));
}

Result<void> DpapiSecretStore::write(std::string_view device_id, std::string_view capability,
                                     std::span<const std::uint8_t> value, SecretAccessPolicy policy) {
  VESK_TRY(check_address(device_id, capability));
  const std::string name = value_name(device_id, capability);
  // An old record that cannot be read ends the write here with its error, before anything is
  // replaced.
  VESK_ASSIGN_OR_RETURN(std::optional<StoredSecret> previous, query_and_unprotect(name));

  StoredSecret next;
  next.rotated_at = now_rfc3339(*clock_);
  // On a first write both times come from the same clock reading and are equal. Later writes move
  // only rotated_at.
  next.created_at = previous ? std::move(previous->created_at) : next.rotated_at;
  // Releases the old value before the new one is copied in. It must come after created_at has been
  // moved out.
  previous.reset();
  next.value.assign(value.begin(), value.end());
  next.policy = std::move(policy);

  const SecretBytes text = write_stored_secret(next);
  auto sealed = protector_.protect(text, name);
  if (!sealed.ok()) return os_error(step_name(sealed.error()), sealed.error());
  if (auto written = folder_.write(name, *sealed); !written.ok()) {
    return os_error(step_name(written.error()), written.error());
  }
  return ok();
}

Result<std::optional<SecretMetadata>> DpapiSecretStore::read_metadata(std::string_view device_id,
                                                                      std::string_view capability) {
  // The whole record is unsealed, value included; the value is released with this local when the
  // function returns.
  VESK_ASSIGN_OR_RETURN(std::optional<StoredSecret> secret, read(device_id, capability));
  if (!secret) return std::optional<SecretMetadata>();
  return std::optional<SecretMetadata>(
      SecretMetadata{std::move(secret->created_at), std::move(secret->rotated_at), std::move(secret->policy)});
}

// Works from the name alone and does not unseal the record, so an unreadable payload does not stop
// it here.
Result<void> DpapiSecretStore::remove(std::string_view device_id, std::string_view capability) {
  VESK_TRY(check_address(device_id, capability));
  if (auto removed = folder_.remove(value_name(device_id, capability)); !removed.ok()) {
    return os_error(step_name(removed.error()), removed.error());
  }
  return ok();
}

// Unlike write, this refuses an address with nothing stored, with NotFound, and does not create
// it.
Result<void> DpapiSecretStore::rotate(std::string_view device_id, std::string_view capability,
                                      std::span<const std::uint8_t> value) {
  VESK_ASSIGN_OR_RETURN(std::optional<StoredSecret> secret, read(device_id, capability));
  if (!secret) return not_found_error(device_id, capability);
  SecretAccessPolicy policy = std::move(secret->policy);
  // The old value is released before write runs, which reads the record again by itself to keep
  // created_at; only the policy has to be carried over from here.
  secret.reset();
  return write(device_id, capability, value, std::move(policy));
}

}  // namespace vesk::secrets
