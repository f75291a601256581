#pragma once
// One dev-light alignment on the gateway double, sized by its manifest: the
// alignment session's mint and the base manifests, every one answered with
// the same manifest of `files` entries, so a test or a benchmark can hand
// the agent a manifest of tens of MiB and read what it cost.
//
//   FakeGateway gw;
//   AlignmentRoutes align(gw, 100'000);
//   ... the connect reply assigns the watch module: align.watch_assignment("proj", root) ...
//   write align.pin_file() to root/.vesk-base-pin.json
//   gw.script("GET", pull, {FakeReply::json(200, align.pulled("a1", "proj")), FakeReply::with_status(204)});
//
// The alignment goes from that manifest's base to itself (or to another
// base, refused after the reads); the agent fetches the manifest twice, as
// the old base and as the target.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/fake-gateway/fake_gateway.h"

namespace vesk::testing {

class AlignmentRoutes {
 public:
  // Routes POST /devices/*/alignment-session and GET /s/manifests/* (every
  // hash) on `gateway`, the manifest holding `files` entries of about 110
  // bytes each.
  AlignmentRoutes(FakeGateway& gateway, std::size_t files);

  // The manifest's hash, as its files give it (the lines "path:sha256"
  // sorted and joined by "\n", hashed).
  const std::string& manifest_hash() const { return hash_; }
  // The manifest answer's length in bytes.
  std::size_t manifest_bytes() const { return body_.size(); }
  // What one manifest's files come to as texts: each path, each 64-digit
  // digest and each size's 8 bytes, the least any reader keeps of them.
  std::uint64_t kept_bytes() const { return kept_; }

  // The `desired_modules` entry assigning the dev-light watch module to
  // `project` with `root` as its workspace.
  static std::string watch_assignment(const std::string& project, const std::filesystem::path& root);
  // The pin a workspace standing on the manifest's base holds.
  std::string pin_file() const;
  // A pull's answer offering the alignment `id` of `project` from the
  // manifest's base to itself, or to the base `target` (whose manifest the
  // gateway answers with the same files, which are not that base: the
  // agent refuses the alignment once it has read both manifests).
  std::string pulled(const std::string& id, const std::string& project, const std::string& target = {}) const;

 private:
  std::string body_;
  std::string hash_;
  std::uint64_t kept_ = 0;
};

}  // namespace vesk::testing
