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

}  // namespace vesk::testing
