#pragma once
// A folder as the agent reaches the folders of its own files: the folder
// it lies in held, and the folder itself opened through that at each use,
// as the journals' folders below the health file's folder are.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/held_folder.h"

namespace vesk::testing {

// `folder`'s parent held (made when missing), `folder` below it.
inline platform::fs::HeldFolder held_below(const std::filesystem::path& folder) {
  auto above = platform::fs::HeldFolder::open_by_name(folder.parent_path(), true);
  EXPECT_TRUE(above.ok()) << above.error().message();
  return above.ok() ? above->below(folder.filename().string()) : platform::fs::HeldFolder();
}

// The file at `path` as the agent keeps its stores: its folder held (made
// when missing), the file named in it.
inline platform::fs::HeldFile held_file(const std::filesystem::path& path) {
  auto folder = platform::fs::HeldFolder::open_by_name(path.parent_path(), true);
  EXPECT_TRUE(folder.ok()) << folder.error().message();
  return {folder.ok() ? *folder : platform::fs::HeldFolder(), path.filename().string()};
}

}  // namespace vesk::testing
