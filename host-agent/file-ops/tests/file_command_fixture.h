#pragma once
// What the file command handlers' tests share: a root below a temporary
// folder, assigned to project p1 by the live module set, a provenance
// folder, a gateway session for device dev-1, a blocking pool, and commands
// that pass the authority gate.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/runtime/blocking_pool.h"
#include "client-core/command/command.h"
#include "client-core/fs-provenance/provenance.h"
#include "client-core/session/gateway_session.h"
#include "client-core/session/state.h"
#include "host-agent/file-ops/paths.h"
#include "json/core/reader.h"
#include "platform/fs/held_folder.h"
#include "tests/support/temp_dir.h"

namespace vesk::file_ops::testing {

class FileCommandFixture {
 public:
  // `permissions` as the JSON array of the root's grant words.
  explicit FileCommandFixture(const char* permissions = R"(["deliver","mkdir"])")
      : base_(std::filesystem::canonical(tmp_.path())), root_(base_ / "root"), provenance_(base_ / "provenance") {
    std::filesystem::create_directory(root_);
    held_base_ = *platform::fs::HeldFolder::open_by_name(base_);
    records::DesiredModule assignment;
    assignment.module_id = "vesk.file-deliver";
    assignment.project_id = "p1";
    assignment.module_config = *json::parse(R"({"roots":[{"rootId":"docs","path":")" + root_.string() +
                                            R"(","permissions":)" + permissions + "}]}");
    session::DevicePolicyState set;
    set.admitted_modules.push_back(std::move(assignment));
    live_ = std::make_shared<session::SharedDevicePolicyState>(std::move(set));
  }

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& provenance() const { return provenance_; }
  // The journals' folder as the handlers reach it: the folder it lies in
  // held, the journals' folder opened through it.
  platform::fs::HeldFolder provenance_folder() const { return held_base_.below(provenance_.filename().string()); }
  const std::shared_ptr<session::SharedDevicePolicyState>& live() const { return live_; }
  const std::shared_ptr<session::SharedGatewaySession>& session() const { return session_; }
  runtime::BlockingPool& pool() { return pool_; }

  // A command of `kind` with `payload` whose lease (generation 2, reference
  // "any-ref") is live for p1 and dev-1.
  static command::DeviceCommand command(command::DeviceCommandKind kind, const std::string& payload,
                                        const std::string& id = "cmd-1") {
    command::DeviceCommand c;
    c.id = id;
    c.kind = kind;
    c.payload = *json::parse(payload);
    c.project_id = "p1";
    c.authority_lease = *json::parse(R"({"leaseKind":"deliver-command","projectId":"p1","drovaneRef":"any-ref",
        "deviceId":"dev-1","generation":2,"authorityEpoch":0,"materializationId":null,
        "issuedAtMs":1000,"notAfterMs":901000})");
    c.current_authority = *json::parse(R"({"currentEpoch":0,"currentGeneration":2,"servedAtMs":5000})");
    return c;
  }

  // The journal of root "docs" for the commands above.
  fs_provenance::ProvenanceJournal journal() const {
    return *fs_provenance::load_journal(provenance_folder(), scope());
  }
  void store(fs_provenance::ProvenanceJournal journal) const {
    ASSERT_TRUE(fs_provenance::store_journal(provenance_folder(), journal).ok());
  }
  static fs_provenance::JournalScope scope() { return journal_scope("p1", "any-ref", "docs", 2); }

  // Makes the next journal store fail without touching what was stored: the
  // provenance folder moves aside and a file takes its name. Tests call it
  // from the handlers' step hooks, after the journal was loaded.
  void block_provenance() const {
    if (std::filesystem::exists(provenance_)) std::filesystem::rename(provenance_, aside());
    std::ofstream(provenance_) << "not a folder";
  }
  void unblock_provenance() const {
    std::filesystem::remove(provenance_);
    if (std::filesystem::exists(aside())) std::filesystem::rename(aside(), provenance_);
  }

 private:
  vesk::testing::TempDir tmp_;
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path provenance_;
  platform::fs::HeldFolder held_base_;
  std::filesystem::path aside() const { return base_ / "provenance.aside"; }

  std::shared_ptr<session::SharedDevicePolicyState> live_;
  std::shared_ptr<session::SharedGatewaySession> session_ = session::make_gateway_session("dev-1");
  runtime::BlockingPool pool_{1};
};

}  // namespace vesk::file_ops::testing
