#include "host-agent/agentic-turn/folder_walk.h"

#include <unistd.h>

namespace vesk::llm_agentic {

Result<platform::fs::TrustedFolder> walk_owned_folder(const std::filesystem::path& path, const FolderRoles& roles,
                                                      bool allow_missing) {
  platform::fs::TrustedWalkOptions options;
  options.user = ::geteuid();
  options.owners_text = "the agent's user or root";
  options.roles = roles;
  options.allow_missing = allow_missing;
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(path, options);
  if (!walked.ok()) return Error(FolderWalkErrc::Untrusted, walked.error().message());
  return walked;
}

}  // namespace vesk::llm_agentic
