#pragma once
// file.remove: deletes one file inside an authorised root, but only a file
// the agent put there and nobody changed since: the provenance journal must
// hold it as an active file with a digest and a size, and the file on disk,
// the journal and the command must agree on both. A removal leaves a
// tombstone carrying the command's mutation id, so a repeated command for a
// file that is already gone is answered "already_absent", and only then.
//
// After the authority gate and the root lookup (deliver grant), in order:
// the journal; the path; the root, reached by the one trusted way and held
// (a way someone changed is refused with the step named); the presence of
// the target below it (a link at its end followed); the
// ownership check, which holds the target's folder and the target itself
// open and hashes exactly the file it holds; the deletion of that entry
// through the held folder once it still shows the verified identity; the
// tombstone, whose failure to be stored is only logged. Everything below
// the root is done as the root's owner.
//
// Only a target that is not there (ENOENT, ENOTDIR, a dangling link) counts
// as absent: any other failure to read its metadata is a retryable I/O
// failure, so an unreadable file is never answered as already removed.
//
// The file-system and journal work, the digest included, runs on the
// blocking pool; the body waits for it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/state.h"
#include "client-core/secure-fs/secure_fs.h"
#include "host-agent/file-ops/held_root.h"
#include "json/core/value.h"
#include "platform/fd/unique_fd.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::file_remove {

// The command's payload; the texts are used as received.
struct FileRemovePayload {
  std::string mutation_id;
  std::string root_id;
  std::string relative_path;
  std::string expected_sha256;  // 64 hexadecimal digits of either case; compared in lower case
  std::uint64_t expected_size_bytes = 0;
};

// Reads the payload (an object, or an array of the five values in this
// order) and checks, in order: "mutationId is empty", "rootId is empty",
// "relativePath is empty" (blank once Unicode white space is trimmed), then
// "expectedSha256 must be 64 hex chars". Unknown keys are ignored; a
// repeated key fails.
Result<FileRemovePayload> read_payload(const json::Value& payload);

// The file the ownership check verified, held open until the command ends.
struct VerifiedTarget {
  std::filesystem::path path;
  std::string name;                 // its entry in the held folder
  platform::fs::HeldFolder parent;      // the folder, as itself; the deletion goes through it
  platform::fd::UniqueFd fd;            // the file itself, open for reading
  secure_fs::FileIdentity identity;
};

// Whether the target below `root` is an agent's file that nobody changed:
// contained in the resolved root, a regular file (a link or mount point is
// UnsafePath, a folder or other non-regular file Conflict), recorded active
// with a digest and a size, and digest and size on disk and in the record
// equal to the expected ones (else NotOwnedOrModified); finally the path
// must still lead to the file checked. Errors are MutationErrors; an I/O
// failure on the way is Io with the system's text.
// Done below the held root `held` (its configured path `root`, shown in
// messages), as its owner.
Result<VerifiedTarget> verify_owned_target(const file_ops::HeldFileRoot& held, const std::filesystem::path& root,
                                           std::string_view relative_path,
                                           const fs_provenance::ProvenanceJournal& journal,
                                           std::string_view expected_sha256_lower, std::uint64_t expected_size);

// What the daemon gives the handler.
struct RemoveContext {
  // The journals' folder beside the health file, reached through the held
  // health file's folder.
  platform::fs::HeldFolder provenance_dir;
  std::shared_ptr<session::SharedDevicePolicyState> policy_state;
  std::shared_ptr<session::SharedGatewaySession> session;
  runtime::BlockingPool* blocking = nullptr;  // the runtime's blocking pool; must be set

  // Test seams, empty in production. The presence read returns 0 or the
  // errno of stat(2) on the path; the hook runs between the ownership check
  // and the deletion.
  std::function<int(const std::filesystem::path&)> presence_stat_for_test;
  std::function<void()> before_delete_for_test;
};

// The whole command; never fails otherwise than through its output.
boost::asio::awaitable<handlers::HandlerOutput> run(const RemoveContext& context, const command::DeviceCommand& cmd);

class FileRemoveHandler final : public handlers::CommandHandler {
 public:
  explicit FileRemoveHandler(RemoveContext context);

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  RemoveContext context_;
};

}  // namespace vesk::file_remove
