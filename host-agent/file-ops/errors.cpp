/*
 * Builds the two error values of the file commands and turns them into text and handler outputs. A
 * factory fills a FileOpError or MutationError, renders its message and attaches the value as the
 * detail of an Error. Later code gets the value back from that detail and does not parse the
 * message. containment() nests the first kind in the second, and mutation_outcome() maps the
 * result to a refusal code or a failure.
 */
#include "host-agent/file-ops/errors.h"

#include <array>

#include "base/text/quote.h"

namespace vesk::file_ops {
namespace {

// The wording used in command outputs by mutation_outcome; the debug text of the same error reads
// "Swapped { expected: ..., found: ... }".
std::string swap_detail(const MutationError& e) {
  return "atteso " + secure_fs::fmt_file_identity_debug(e.expected) + ", trovato " +
         secure_fs::fmt_file_identity_debug(e.found);
}

// The message is rendered first because the value is moved into the detail. Reading value.kind in
// the same statement is fine: the Error is constructed before the argument of with_detail is
// evaluated.
Error mutation_error(MutationError value) {
  std::string message = fmt_containment_error_debug(value);
  return Error(value.kind, std::move(message)).with_detail(std::move(value));
}

}  // namespace

// This text reaches command outputs: unsafe_path("segment `..`") reads "unsafe-path: segment
// `..`". Tests compare it literally.
std::string fmt_file_op_error(const FileOpError& e) {
  switch (e.kind) {
    case FileOpErrc::RootNotFound: return "root-not-found: " + e.text;
    case FileOpErrc::UnsafePath: return "unsafe-path: " + e.text;
    case FileOpErrc::RootEscape: return "root-escape: " + e.text;
    case FileOpErrc::HashMismatch: return "hash-mismatch: expected " + e.expected_sha256 + " got " + e.got_sha256;
    case FileOpErrc::SizeMismatch:
      return "size-mismatch: expected " + std::to_string(e.expected_size) + " got " + std::to_string(e.got_size);
    case FileOpErrc::Conflict: return "conflict-different-bytes: " + e.text;
    case FileOpErrc::AuthorityExpired: return "authority-lease-expired-mid-stream";
    // Io is returned after the switch, with no default case, so the compiler can warn about a new
    // kind that has no text and the function still returns on each path.
    case FileOpErrc::Io: break;
  }
  return "io-error: " + e.text;
}

// The form nested inside "Containment(...)". Texts are quoted here, so their bounds stay visible
// within the surrounding brackets.
std::string fmt_file_op_error_debug(const FileOpError& e) {
  switch (e.kind) {
    case FileOpErrc::RootNotFound: return "RootNotFound(" + text::debug_quote(e.text) + ")";
    case FileOpErrc::UnsafePath: return "UnsafePath(" + text::debug_quote(e.text) + ")";
    case FileOpErrc::RootEscape: return "RootEscape(" + text::debug_quote(e.text) + ")";
    case FileOpErrc::HashMismatch:
      return "HashMismatch { expected: " + text::debug_quote(e.expected_sha256) + ", got: " + text::debug_quote(e.got_sha256) + " }";
    case FileOpErrc::SizeMismatch:
      return "SizeMismatch { expected: " + std::to_string(e.expected_size) + ", got: " + std::to_string(e.got_size) +
             " }";
    case FileOpErrc::Conflict: return "Conflict(" + text::debug_quote(e.text) + ")";
    case FileOpErrc::AuthorityExpired: return "AuthorityExpired";
    case FileOpErrc::Io: break;
  }
  return "Io(" + text::debug_quote(e.text) + ")";
}

Error file_op_error(FileOpError error) {
  std::string message = fmt_file_op_error(error);
  return Error(error.kind, std::move(message)).with_detail(std::move(error));
}

namespace {
// Fills kind and text only; errors that need digests or sizes have their own factories below.
Error with_text(FileOpErrc kind, std::string text) {
  FileOpError e;
  e.kind = kind;
  e.text = std::move(text);
  return file_op_error(std::move(e));
}
}  // namespace

Error root_not_found(std::string text) { return with_text(FileOpErrc::RootNotFound, std::move(text)); }
Error unsafe_path(std::string text) { return with_text(FileOpErrc::UnsafePath, std::move(text)); }
Error root_escape(std::string text) { return with_text(FileOpErrc::RootEscape, std::move(text)); }
Error conflict(std::string text) { return with_text(FileOpErrc::Conflict, std::move(text)); }
Error file_op_io(std::string text) { return with_text(FileOpErrc::Io, std::move(text)); }
// The text stays empty because both formatters print a fixed phrase for this kind.
Error authority_expired() { return with_text(FileOpErrc::AuthorityExpired, {}); }

// Both arguments have the same type, so the compiler does not notice them in the wrong order:
// expected comes first.
Error hash_mismatch(std::string expected, std::string got) {
  FileOpError e;
  e.kind = FileOpErrc::HashMismatch;
  e.expected_sha256 = std::move(expected);
  e.got_sha256 = std::move(got);
  return file_op_error(std::move(e));
}

Error size_mismatch(std::uint64_t expected, std::uint64_t got) {
  FileOpError e;
  e.kind = FileOpErrc::SizeMismatch;
  e.expected_size = expected;
  e.got_size = got;
  return file_op_error(std::move(e));
}

// Null when the error carries no FileOpError; callers must test for it, as containment() does.
const FileOpError* file_op_error_of(const Error& error) { return error.detail<FileOpError>(); }

// The plan's value is the index, so the names must stay in the order of the enumerators, and a new
// plan needs a name here. The names appear in outputs, for example after "file.mkdir.conflict: ".
std::string_view mutation_plan_name(MutationPlan plan) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Apply", "AlreadyPresent", "AlreadyAbsent", "Conflict", "NotOwnedOrModified", "NotEmpty", "UnsafePath"};
  return kNames[static_cast<std::size_t>(plan)];
}

std::string fmt_containment_error_debug(const MutationError& e) {
  switch (e.kind) {
    case MutationErrc::Containment: return "Containment(" + fmt_file_op_error_debug(e.containment) + ")";
    case MutationErrc::NotOwned: return "NotOwned(" + std::string(mutation_plan_name(e.plan)) + ")";
    case MutationErrc::Swapped:
      return "Swapped { expected: " + secure_fs::fmt_file_identity_debug(e.expected) +
             ", found: " + secure_fs::fmt_file_identity_debug(e.found) + " }";
    case MutationErrc::Io: break;
  }
  return "Io(" + text::debug_quote(e.text) + ")";
}

// Keeps the file error whole, so its kind survives the wrapping. An error of another type becomes
// Io with its message, and mutation_outcome then prints it as "io-error: " plus that message under
// ".path_rejected".
Error containment(const Error& file_op) {
  MutationError e;
  e.kind = MutationErrc::Containment;
  if (const FileOpError* inner = file_op_error_of(file_op)) {
    e.containment = *inner;
  } else {
    e.containment.kind = FileOpErrc::Io;
    e.containment.text = file_op.message();
  }
  return mutation_error(std::move(e));
}

// The plan is kept as the reason: for mkdir, Conflict becomes "file.mkdir.conflict: Conflict" in
// mutation_outcome.
Error not_owned(MutationPlan plan) {
  MutationError e;
  e.kind = MutationErrc::NotOwned;
  e.plan = plan;
  return mutation_error(std::move(e));
}

// The identity taken earlier comes first and the one seen now second; both texts rely on that
// order.
Error swapped(secure_fs::FileIdentity expected, secure_fs::FileIdentity found) {
  MutationError e;
  e.kind = MutationErrc::Swapped;
  e.expected = expected;
  e.found = found;
  return mutation_error(std::move(e));
}

Error mutation_io(std::string text) {
  MutationError e;
  e.kind = MutationErrc::Io;
  e.text = std::move(text);
  return mutation_error(std::move(e));
}

// Null when the error is not a MutationError, which mutation_outcome reports as a failure.
const MutationError* mutation_error_of(const Error& error) { return error.detail<MutationError>(); }

// The result is also the prefix of the outcome codes, so changing a name changes the codes that
// are sent.
std::string_view command_name(FileCommand command) {
  switch (command) {
    case FileCommand::Mkdir: return "file.mkdir";
    case FileCommand::Remove: return "file.remove";
    case FileCommand::Deliver: break;
  }
  return "file.deliver";
}

// A refusal has no separate code field here: code and detail share one message, joined by ": ".
handlers::HandlerOutput context_error(std::string_view code, std::string detail) {
  std::string message(code);
  message += ": ";
  message += detail;
  return handlers::Denied{std::move(message)};
}

handlers::HandlerOutput context_error_owned(std::string_view code, std::string_view detail) {
  return context_error(code, std::string(detail));
}

// Separates refusals from failures: containment, ownership and swap errors become Denied with a
// code, while I/O errors and errors of another type become Failed under ".io".
handlers::HandlerOutput mutation_outcome(FileCommand command, const Error& mutation_error) {
  const std::string name(command_name(command));
  const MutationError* e = mutation_error_of(mutation_error);
  if (e == nullptr) return handlers::Failed{name + ".io: " + mutation_error.message()};
  const bool mkdir = command == FileCommand::Mkdir;
  switch (e->kind) {
    // Prints the inner file error alone, without the "Containment(...)" wrapper that the message
    // of the Error carries.
    case MutationErrc::Containment: return context_error(name + ".path_rejected", fmt_file_op_error(e->containment));
    case MutationErrc::NotOwned:
      return context_error_owned(mkdir ? "file.mkdir.conflict" : "file.remove.not_owned", mutation_plan_name(e->plan));
    case MutationErrc::Swapped:
      return context_error(mkdir ? "file.mkdir.parent_swapped" : "file.remove.target_swapped", swap_detail(*e));
    case MutationErrc::Io: break;
  }
  return handlers::Failed{name + ".io: " + e->text};
}

// Keys are added in alphabetical order, which is also their order in the text the tests expect.
json::Value success_result(std::string_view mutation_id, std::string_view root_id, std::string_view relative_path,
                           std::string_view disposition) {
  json::Object result;
  result.push_back("disposition", json::Value(disposition));
  result.push_back("mutationId", json::Value(mutation_id));
  result.push_back("relativePath", json::Value(relative_path));
  result.push_back("rootId", json::Value(root_id));
  return json::Value(std::move(result));
}

}  // namespace vesk::file_ops
