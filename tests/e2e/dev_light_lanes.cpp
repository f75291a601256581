/*
 * Prepares the fixtures for end-to-end tests: a signed module installed on disk, and canned HTTP
 * answers on a fake gateway. The installer reports failure as text, with an empty string meaning
 * success, while the serving functions only register routes and return before requests arrive, so
 * their responders own copies of what they need. Manifests served here carry hashes computed by
 * the same manifest_hash function, so a hash and the file list beside it must be built from the
 * same entries. Replies are JSON joined from raw strings without escaping, so project ids, paths
 * and URLs must need none.
 */
#include "tests/e2e/dev_light_lanes.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/digest/digest.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/module-manifest/signed_manifest.h"
#include "client-core/module-manifest/verify.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-module/fake_module.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLanesWatchModule = "vesk.dev_light_watch";
constexpr const char* kLanesDoorbell = "vesk:devlight.change.observed";

// A file that cannot be opened gives an empty string, the same as an empty file, so callers have
// to treat empty as failure.
std::string whole_file_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty when `bytes` were written to `file` with `mode`.
std::string put_file(const fs::path& file, const std::string& bytes, mode_t mode) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the check flushes the buffer, so a write error that only shows at that point is
  // still caught.
  out.close();
  if (!out) return "cannot write " + file.string();
  // Set explicitly because the umask limits a new file's mode, and truncating an existing file
  // keeps its old one.
  if (::chmod(file.c_str(), mode) != 0) return "cannot set the mode of " + file.string();
  return {};
}

}  // namespace

std::string install_signed_watch_module(const fs::path& modules, const Ed25519KeyPair& key) {
  const std::string program = whole_file_of(fake_module_program());
  if (program.empty()) return "cannot read the fake module's program " + fake_module_program().string();
  const auto host = module_manifest::host_platform(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  module_manifest::SignedDrovaneModuleManifest m;
  m.schema_version = std::string(module_manifest::kManifestSchema);
  m.module_id = kLanesWatchModule;
  m.version = "1.0.0";
  m.origin = "platform";
  m.os = host.os;
  m.arch = host.arch;
  // Hashes the same in-memory bytes that are written out below, so the manifest and the installed
  // program agree.
  m.binary_sha256 = sha256_hex(program);
  m.entrypoint = "fake-module";
  m.event_kinds = {kLanesDoorbell};
  m.min_host_agent_version = "0.1.0";
  m.signer_kid = "kid-1";
  m.not_before = "2025-01-01T00:00:00Z";
  m.expires_at = "2099-01-01T00:00:00Z";
  m.crl_epoch = 0;
  // The signature covers this payload as it stands before the signature member is added; any field
  // set on the manifest afterwards would be unsigned.
  const std::string payload = module_manifest::canonical_signing_payload(m);
  auto document = json::parse(payload);
  if (!document.ok()) return "the manifest's signing payload is no JSON: " + document.error().message();
  document->as_object().set("signature", json::Object{{"algorithm", "ed25519"}, {"value", key.sign(payload)}});

  // Folder names repeat the manifest's module id and version, and the program's file name repeats
  // its entrypoint; change each pair together.
  const fs::path folder = modules / kLanesWatchModule / "1.0.0";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return "cannot make " + folder.string() + ": " + error.message();
  // Covers the modules root too, but none of its parents, which create_directories may also have
  // made.
  for (const fs::path& f : {modules, modules / kLanesWatchModule, folder}) {
    fs::permissions(f, fs::perms(0750), error);
    if (error) return "cannot set the mode of " + f.string() + ": " + error.message();
  }
  std::string failed = put_file(folder / "module-manifest.json", json::write_compact(*document), 0640);
  if (failed.empty()) failed = put_file(folder / "fake-module", program, 0750);
  return failed;
}

// Computed once, on first use; the reference stays valid until the program's static objects are
// destroyed.
const std::string& empty_base_hash() {
  static const std::string hash = dev_light::snapshot::manifest_hash({});
  return hash;
}

void serve_lane_pushes(FakeGateway& gw, const std::vector<std::string>& projects, const std::string& expires_at,
                       const std::vector<unsigned>& discovery_status) {
  const std::string base_url = gw.base_url();
  // Each project's session has an upload base of its own: that of the first
  // project the mint's request names (else the last).
  gw.route("POST", "/devices/*/preview-session", Responder([projects, expires_at, base_url](const RecordedRequest& r) {
             std::string project = projects.empty() ? std::string() : projects.back();
             // Walking backwards lets the earliest listed match win by overwriting later ones:
             // with {"a1", "b2"} and a body holding both, the result is "a1". The match is a plain
             // substring search, so ids should not contain one another.
             for (auto p = projects.rbegin(); p != projects.rend(); ++p) {
               if (r.body.find(*p) != std::string::npos) project = *p;
             }
             return FakeReply::json(200, R"({"previewSessionId":"ps-1","token":"ptok-)" + project +
                                             R"(","uploadBasePath":")" + base_url + "/up/" + project +
                                             R"(/","expiresAt":")" + expires_at + "\"}");
           }));
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string up = "/up/" + projects[i];
    const std::string api = "/api/dev-light/" + projects[i];
    // Statuses pair with projects by index and missing ones count as 200: two projects with {503}
    // get 503 and 200.
    gw.route("POST", api + "/discovery/call",
             FakeReply::with_status(i < discovery_status.size() ? discovery_status[i] : 200u, "{}"));
    gw.route("GET", api + "/canonical-base/" + empty_base_hash(),
             FakeReply::json(200, R"({"manifest":{"manifestHash":")" + empty_base_hash() + R"(","files":[]}})"));
    gw.route("POST", up + "/overlays/announce", FakeReply::json(200, "{}"));
    gw.route("POST", up + "/overlays/complete", FakeReply::json(200, R"({"builderJobId":"job-1"})"));
    // Completing an overlay hands out job-1, but asking for any builder job answers 404.
    gw.route("GET", up + "/builder-jobs/*", FakeReply::with_status(404));
  }
}

BaseOfFiles base_of_files(std::size_t files) {
  std::vector<dev_light::base::SnapshotFile> listed;
  listed.reserve(files);
  std::string entries;
  // An entry takes 97 characters, comma included, plus its path, so 106 leaves room for indexes of
  // up to seven digits.
  entries.reserve(files * 106);
  for (std::size_t i = 0; i < files; ++i) {
    std::string path = "s/" + std::to_string(i);
    std::string sha = sha256_hex(path);
    entries += std::string(i == 0 ? "" : ",") + R"({"path":")" + path + R"(","sha256":")" + sha + R"(","size":)" +
               std::to_string(i % 10) + "}";
    // Path and hash are moved only now, after the JSON entry has been built from them. Index 12
    // gives path "s/12" and size 2 in both forms.
    listed.push_back({std::move(path), std::move(sha), i % 10});
  }
  BaseOfFiles base;
  base.hash = dev_light::snapshot::manifest_hash(listed);
  // Drops the listed strings before the answer makes a second copy of the entries.
  listed = {};
  base.answer = R"({"manifest":{"manifestHash":")" + base.hash + R"(","files":[)" + entries + "]}}";
  return base;
}

void serve_alignment_sessions(FakeGateway& gw) {
  gw.route("POST", "/devices/*/alignment-session",
           FakeReply::json(200, R"({"blobBaseUrl":")" + gw.base_url() + R"(/blobs","manifestUrl":")" + gw.base_url() +
                                    R"(/s/manifests/current","token":"sess"})"));
  gw.route("GET", "/s/manifests/*",
           FakeReply::json(200, R"({"manifest":{"manifestHash":")" + empty_base_hash() + R"(","files":[]}})"));
}

// Returns a switch that starts off: the align command is held back until the caller sets it to
// true, and is then handed out once.
std::shared_ptr<std::atomic<bool>> serve_alignment_to_one_file(FakeGateway& gw, const std::string& project,
                                                               const std::string& path, std::uint64_t size,
                                                               FakeReply blob) {
  // The digest depends on the size alone, so a blob meant to match must be the content generated
  // for that size.
  const std::string digest = generated_sha256(size);
  const std::vector<dev_light::base::SnapshotFile> target_files = {{path, digest, size}};
  const std::string target = dev_light::snapshot::manifest_hash(target_files);
  serve_alignment_sessions(gw);
  // Overlaps the wildcard manifest route registered just above, so this relies on the gateway
  // picking this one for the target hash.
  gw.route("GET", "/s/manifests/" + target,
           FakeReply::json(200, R"({"manifest":{"manifestHash":")" + target + R"(","files":[{"path":")" + path +
                                    R"(","sha256":")" + digest + R"(","size":)" + std::to_string(size) + "}]}}"));
  gw.route("GET", "/blobs/*", std::move(blob));
  // The expected base is the empty manifest, which is also what the session's current manifest
  // answers.
  const std::string align = R"({"command":{"id":"a1","kind":"devlight.workspace.align","payload":)"
                            R"({"alignmentId":"align-0001","expectedBaseManifestHash":")" +
                            empty_base_hash() + R"(","targetBaseManifestHash":")" + target +
                            R"("},"project_id":")" + project + R"(","attempts":0}})";
  // Shared ownership keeps both flags alive in the responder after this function returns, and
  // common to all its copies.
  auto offer = std::make_shared<std::atomic<bool>>(false);
  auto offered = std::make_shared<std::atomic<bool>>(false);
  gw.route("GET", kPull, Responder([offer, offered, align](const RecordedRequest&) {
             // The switch is tested first, so polls made while it is off do not use up the single
             // offer. Later polls get 204, even if the switch is set again.
             if (!*offer || offered->exchange(true)) return FakeReply::with_status(204);
             return FakeReply::json(200, align);
           }));
  return offer;
}

}  // namespace vesk::testing
