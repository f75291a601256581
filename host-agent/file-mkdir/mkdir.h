#pragma once
// file.mkdir: creates one folder (the last component of the relative path)
// inside an authorised root and records in the provenance journal that the
// agent made it. It never replaces or changes anything already there: a
// file, a link or a folder the journal does not attribute to the agent is a
// conflict; a folder the journal records as the agent's is answered
// "already_present", so a repeated command is harmless.
//
// After the authority gate and the root lookup, in order: the journal; the
// path; the parent folder, resolved under the resolved root and then held
// open as itself with its identity; the target's state read relative to the
// held parent; the plan; a pending record stored before anything is
// created; the folder created with mkdirat on the held parent. The parent's
// identity is re-checked by path before the intent, right before the create
// and right after it; a swap seen after the create removes the new folder.
// The record becomes active once the folder exists; a failure to store that
// is only logged (the folder stays, the record stays pending).
//
// The file-system and journal work runs on the blocking pool; the body waits
// for it.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/state.h"
#include "json/core/value.h"
#include "platform/fs/held_folder.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::file_mkdir {

// The command's payload; the texts are used as received.
struct FileMkdirPayload {
  std::string mutation_id;
  std::string root_id;
  std::string relative_path;
};

// Reads the payload (an object, or an array of the three texts in this
// order) and checks that no text is blank: "mutationId is empty", "rootId is
// empty", "relativePath is empty". Unknown keys are ignored; a repeated key
// fails.
Result<FileMkdirPayload> read_payload(const json::Value& payload);

// Points where the body lets a test change the disk.
enum class Step {
  ParentOpened,  // the parent is held and its identity taken (before the target is read)
  IntentStored,  // the pending record is on disk (before the second re-check)
  BeforeCreate,  // right before mkdirat
  AfterCreate,   // right after mkdirat (before the third re-check)
};

// What the daemon gives the handler.
struct MkdirContext {
  // The journals' folder beside the health file, reached through the held
  // health file's folder; made by the journal store.
  platform::fs::HeldFolder provenance_dir;
  std::shared_ptr<session::SharedDevicePolicyState> policy_state;
  std::shared_ptr<session::SharedGatewaySession> session;
  runtime::BlockingPool* blocking = nullptr;  // the runtime's blocking pool; must be set
  // Empty in production.
  std::function<void(Step)> on_step_for_test;
};

// The whole command; never fails otherwise than through its output.
boost::asio::awaitable<handlers::HandlerOutput> run(const MkdirContext& context, const command::DeviceCommand& cmd);

class FileMkdirHandler final : public handlers::CommandHandler {
 public:
  explicit FileMkdirHandler(MkdirContext context);

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  MkdirContext context_;
};

}  // namespace vesk::file_mkdir
