/*
 * Builds one synthetic manifest in memory, hashes it, and registers it on the gateway as a fixed
 * answer. The constructor does all the work: one pass over the file indices fills the JSON
 * entries, the lines to hash and the byte count, after which the hash goes into the body and the
 * body into the route. The other methods splice that stored hash into the texts a test hands to
 * the agent.
 */
#include "tests/fake-gateway/alignment_routes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/digest/digest.h"

namespace vesk::testing {

AlignmentRoutes::AlignmentRoutes(FakeGateway& gateway, std::size_t files) {
  std::vector<std::string> lines;
  lines.reserve(files);
  std::string entries;
  entries.reserve(files * 112);
  for (std::size_t i = 0; i < files; ++i) {
    // Path and digest depend on the index alone, so equal `files` give equal manifests: i = 100
    // gives "src/module-3/file-100.txt", as 100 % 97 is 3.
    const std::string path = "src/module-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".txt";
    const std::string sha = sha256_hex(path);
    if (i > 0) entries += ',';
    entries += R"({"path":")" + path + R"(","sha256":")" + sha + R"(","size":)" + std::to_string(i) + "}";
    lines.push_back(path + ":" + sha);
    kept_ += path.size() + sha.size() + sizeof(std::uint64_t);
  }
  // Sorted as text, so "src/module-10/file-10.txt" comes before "src/module-2/file-2.txt". The
  // entries in the body stay in index order; only the hashed lines are sorted.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  hash_ = sha256_hex(joined);
  body_ = R"({"manifest":{"manifestHash":")" + hash_ + R"(","files":[)" + entries + "]}}";
  gateway.route("POST", "/devices/*/alignment-session",
                FakeReply::json(200, R"({"blobBaseUrl":")" + gateway.base_url() + R"(/blobs","manifestUrl":")" +
                                         gateway.base_url() + R"(/s/manifests/current","token":"sess"})"));
  // The route holds its own copy of the body, so it goes on answering after this object is gone.
  gateway.route("GET", "/s/manifests/*", FakeReply::json(200, body_));
}

std::string AlignmentRoutes::watch_assignment(const std::string& project, const std::filesystem::path& root) {
  return R"({"moduleId":"vesk.dev_light_watch","version":"1.0.0","origin":"platform","projectId":")" + project +
         R"(","eventKinds":["vesk:devlight.change.observed"],"moduleConfig":{"workspaceRoot":")" + root.string() +
         R"("}})";
}

std::string AlignmentRoutes::pin_file() const { return R"({"canonicalManifestHash":")" + hash_ + R"("})"; }

std::string AlignmentRoutes::pulled(const std::string& id, const std::string& project,
                                    const std::string& target) const {
  return R"({"command":{"id":")" + id + R"(","kind":"devlight.workspace.align","payload":{"alignmentId":")" + id +
         R"(","expectedBaseManifestHash":")" + hash_ + R"(","targetBaseManifestHash":")" +
         (target.empty() ? hash_ : target) +
         R"("},"project_id":")" + project + R"(","attempts":0}})";
}

}  // namespace vesk::testing
