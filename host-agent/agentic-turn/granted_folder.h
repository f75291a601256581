#pragma once
// A further folder a turn grants the tool ("--add-dir"). The payload names
// it and the settings allow it by name, but the tool is handed the folder
// the name led to when it was judged, and only a folder that cannot be
// re-pointed by another user since: a GrantedFolder exists only as the
// result of that judgement.

#include <filesystem>
#include <string>

#include "base/error/result.h"
#include "host-agent/coding-agent/config.h"

namespace vesk::llm_agentic {

// A refusal of a grant, as TurnErrc::Refused: "llm.agentic_turn
// additionalAllowedDirs: " and `text`.
Error grant_refused(std::string text);

class GrantedFolder {
 public:
  // Judges the folder the payload asked for (`requested`, already found in
  // the allowed list): the protected folders and the workspace root as
  // written, then the folder resolved once by walk_owned_folder (the
  // granted folder itself closed to others, sticky folders allowed above
  // it), then the resolved folder against the protected folders and the
  // workspace root with their links resolved. Refusals carry the text after
  // "llm.agentic_turn additionalAllowedDirs: " ("protected-overlap: {d} vs
  // {p}", "container-grant: {d} vs {root}", "untrusted-grant: {d}: {why}"),
  // as TurnErrc::Refused.
  static Result<GrantedFolder> judge(const coding_agent::AgenticTurnConfig& config, const std::string& requested);

  // As the payload named it, for messages.
  const std::string& requested() const { return requested_; }
  // Where it led, no link in it: what the tool is given.
  const std::filesystem::path& path() const { return path_; }

 private:
  GrantedFolder(std::string requested, std::filesystem::path path)
      : requested_(std::move(requested)), path_(std::move(path)) {}

  std::string requested_;
  std::filesystem::path path_;
};

}  // namespace vesk::llm_agentic
