#pragma once
// Sweeping the temporary files a write cut short left (write_atomic and
// replace_in_folder create one, write it and rename it into place; a kill
// in between leaves it): in a folder of the agent's own, and in a folder a
// setting placed one of its stores in, which it may share with others.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk::platform::fs {

// remove_stale_temp_files (fs.h) in the open folder `folder_fd` and below.
std::size_t remove_stale_temp_files_at(int folder_fd, std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::duration min_age);

// In a folder the agent may share with other programs: only the regular
// files directly in the open folder `folder_fd` that a write of one of
// `targets` (names in it) left, named from the target's temporary sibling
// as write_atomic names them (the target with ".tmp" appended, or
// json_tmp_sibling's form) followed by the unique suffix, owned by the
// agent's user and last modified at least `min_age` before `now`. Nothing
// else there is touched, and no link is followed. Returns how many files
// were removed.
std::size_t remove_stale_temp_files_of(int folder_fd, const std::vector<std::string>& targets,
                                       std::chrono::system_clock::time_point now,
                                       std::chrono::system_clock::duration min_age);

}  // namespace vesk::platform::fs
