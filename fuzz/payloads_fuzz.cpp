// The payloads of the newer command kinds, read as their handlers read them
// before anything runs. The first byte picks the kind, the rest is the
// payload's JSON text. Besides not crashing: a payload that reads is written
// back (where the record has a writer: none with a number that is not a
// count) and reads again to the same text; and the pure checks the handlers apply next keep their word (an
// admitted inspection command matches an allow-list entry, a delivery that
// passes its field rules is a write or a delete of a checked path, an
// invitation's signalling base is a prefix of its address).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text/base64.h"
#include "fuzz/fuzz_support.h"
#include "host-agent/agentic-turn/payload.h"
#include "host-agent/dev-light/align/handler.h"
#include "host-agent/dev-light/deliver/handler.h"
#include "host-agent/inspect-exec/exec_handler.h"
#include "host-agent/inspect-exec/exec_rules.h"
#include "host-agent/inspect-fs/fs_handlers.h"
#include "host-agent/local-models/infer.h"
#include "host-agent/local-models/model_commands.h"
#include "host-agent/local-models/serve.h"
#include "host-agent/maintenance/remote_assist.h"
#include "host-agent/maintenance/update.h"
#include "host-agent/network-probe/probe.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace {

using namespace vesk;
using fuzz::check;

// The first input byte, taken modulo Count, becomes one of these values, so their order is part of
// the input format: a kind added or moved in the middle makes existing inputs reach a different
// reader.
enum class Kind : std::uint8_t {
  DevLightDeliver,
  DevLightAlign,
  InspectExec,
  InspectFsRead,
  InspectFsWrite,
  InspectNetworkProbe,
  AgentUpdate,
  ModelList,
  ModelInstall,
  ModelServe,
  ModelInfer,
  AgenticTurn,
  RemoteSessionInvite,
  // Stays last, so that its value equals the number of kinds (13) and serves as the divisor for
  // the first byte.
  Count
};

// Writes `value` to text, reads it again with `read` and checks that the
// second reading writes the same text.
template <typename T, typename Read>
void writes_back(const T& value, Read read, const char* what) {
  const std::string text = json::to_text(value);
  auto parsed = json::parse(text);
  check(parsed.ok(), what);
  auto again = read(*parsed);
  check(again.ok(), what);
  // Texts are compared rather than records, so T needs a writer and a reader but no equality
  // operator.
  check(json::to_text(*again) == text, what);
}

// Fixes the record type in a one-argument function, so that the same reader can take the first
// reading and be handed to writes_back for the second.
template <typename T>
Result<T> read_record(const json::Value& payload) {
  return json::read_value<T>(payload);
}

void exec_payload(const json::Value& payload) {
  auto read = read_record<inspect_exec::InspectExecPayload>(payload);
  if (!read.ok()) return;
  writes_back(*read, read_record<inspect_exec::InspectExecPayload>, "an exec payload reads back");
  // The entries differ in shape on purpose: a bare name, an absolute path, a name followed by an
  // argument, and a name with an extension.
  const std::vector<std::string> allowed = {"git", "/usr/bin/ls", "ping -c", "ipconfig.exe"};
  auto admitted = inspect_exec::admit_command(allowed, read->command, read->args);
  if (admitted.ok()) {
    bool matched = false;
    for (const std::string& entry : allowed) {
      // Only the command word is compared: "ping -c" gives "ping", while "git" has no space, so
      // find returns npos and substr keeps it whole. The check therefore says nothing about an
      // entry's arguments.
      const std::string first = entry.substr(0, entry.find(' '));
      matched = matched || inspect_exec::command_matches(first, read->command);
    }
    check(matched, "an admitted command matches an allow-list entry");
  }
  // The empty pattern is there as an edge case beside an ordinary one; the answer is dropped,
  // since only getting through the call matters.
  const std::vector<std::string> patterns = {"--output", ""};
  (void)inspect_exec::check_deny_patterns(read->args, patterns);
  const std::vector<std::string> roots = {"/srv/shop", "C:\\Shop"};
  // Resolves no path, so this callback never consults the disk and the path checks meet the case
  // of a path without a canonical form.
  const auto nowhere = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  inspect_exec::PathRules rules;
  rules.roots = roots;
  rules.canonicalise = nowhere;
  // A payload without a working directory skips this check, but its arguments are still checked
  // below, with an empty text in the directory's place.
  if (read->cwd) (void)inspect_exec::check_cwd(*read->cwd, rules);
  (void)inspect_exec::check_arguments(read->args, rules, read->cwd.value_or(""));
  auto screened = inspect_exec::screen_git_args(read->command, read->args);
  // Compares counts only: two arguments may come out as two or more, never as one.
  if (screened.ok()) check(screened->size() >= read->args.size(), "screening only adds arguments");
}

void devlight_deliver(const json::Value& payload) {
  namespace d = dev_light::deliver_command;
  auto read = d::read_payload(payload);
  if (!read.ok()) return;
  // A broken field rule ends the run here, because the checks below are promised only for a
  // delivery that passes those rules.
  if (d::field_rule_violation(*read)) return;
  check(read->op == "write" || read->op == "delete", "a delivery is a write or a delete");
  check(read->relative_path.size() <= 1024, "a delivered path is bounded");
  // Compares two booleans, so it fails both ways: for a write without a token and for a delete
  // that has one.
  check((read->op == "write") == read->download_session_token.has_value(), "only a write carries a token");
}

// Looks only at the refusal side: whatever error the reader gives must turn into a non-empty
// message. A payload that reads is not examined further.
void agentic_turn(const json::Value& payload) {
  auto read = llm_agentic::read_payload(payload);
  if (!read.ok()) check(!llm_agentic::payload_invalid_message(read.error()).empty(), "a refusal has a text");
}

void model_infer(const json::Value& payload) {
  auto read = local_models::read_infer_payload(payload);
  if (!read.ok()) return;
  // One message in block form is enough to set this; with no messages at all it stays false, and
  // Ollama's body must then be built.
  bool blocks = false;
  for (const local_models::InferMessage& message : read->messages) blocks = blocks || message.content.is_blocks();
  // The inequality demands success without blocks and refusal with them, so an unexpected refusal
  // fails as surely as an unexpected success.
  check(local_models::ollama_chat_body(*read).ok() != blocks, "Ollama's body refuses exactly the block form");
  check(local_models::mlx_chat_body(*read).is_object(), "the vision server's body is a record");
}

void remote_session_invite(const json::Value& payload) {
  auto read = read_record<maintenance::InvitePayload>(payload);
  if (!read.ok()) return;
  writes_back(*read, read_record<maintenance::InvitePayload>, "an invitation reads back");
  const std::string base = maintenance::signaling_base(read->signaling_url, read->session_id);
  check(read->signaling_url.starts_with(base), "the signalling base is a prefix of the address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come first: data[0] needs at least one byte, and size - 1 would wrap round to a huge
  // length at zero.
  if (size == 0) return 0;
  // The modulo makes every byte value a usable kind: 2 and 15 both give InspectExec, since 15 % 13
  // is 2.
  const auto kind = static_cast<Kind>(data[0] % static_cast<std::uint8_t>(Kind::Count));
  auto payload = json::parse(fuzz::as_text(data + 1, size - 1));
  if (!payload.ok()) return 0;
  const json::Value& p = *payload;
  switch (kind) {
    case Kind::DevLightDeliver:
      devlight_deliver(p);
      break;
    case Kind::DevLightAlign:
      if (auto read = dev_light::align_command::read_payload(p); read.ok()) {
        writes_back(*read, dev_light::align_command::read_payload, "an align payload reads back");
      }
      break;
    case Kind::InspectExec:
      exec_payload(p);
      break;
    case Kind::InspectFsRead:
      if (auto read = read_record<inspect_fs::InspectFsReadPayload>(p); read.ok()) {
        writes_back(*read, read_record<inspect_fs::InspectFsReadPayload>, "an fs-read payload reads back");
      }
      break;
    case Kind::InspectFsWrite:
      // After the round trip the content is also decoded with padding required; the outcome is
      // ignored, so content that does not decode fails nothing here.
      if (auto read = read_record<inspect_fs::InspectFsWritePayload>(p); read.ok()) {
        writes_back(*read, read_record<inspect_fs::InspectFsWritePayload>, "an fs-write payload reads back");
        (void)text::decode_base64_strict(read->content_base64, text::Base64Padding::Required);
      }
      break;
    case Kind::InspectNetworkProbe:
      (void)network_probe::read_payload(p);
      break;
    case Kind::AgentUpdate:
      if (auto read = read_record<maintenance::UpdatePayload>(p); read.ok()) {
        writes_back(*read, read_record<maintenance::UpdatePayload>, "an update payload reads back");
      }
      break;
    case Kind::ModelList:
      if (auto read = local_models::read_list_payload(p); read.ok()) {
        writes_back(*read, local_models::read_list_payload, "a list payload reads back");
      }
      break;
    case Kind::ModelInstall:
      if (auto read = read_record<local_models::InstallPayload>(p); read.ok()) {
        writes_back(*read, read_record<local_models::InstallPayload>, "an install payload reads back");
      }
      break;
    case Kind::ModelServe:
      if (auto read = read_record<local_models::ServePayload>(p); read.ok()) {
        writes_back(*read, read_record<local_models::ServePayload>, "a serve payload reads back");
      }
      break;
    case Kind::ModelInfer:
      model_infer(p);
      break;
    case Kind::AgenticTurn:
      agentic_turn(p);
      break;
    case Kind::RemoteSessionInvite:
      remote_session_invite(p);
      break;
    // Not reachable after the modulo; naming it instead of using a default lets compiler warnings
    // point out a new kind that has no case.
    case Kind::Count:
      break;
  }
  return 0;
}
