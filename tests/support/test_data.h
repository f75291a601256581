#pragma once
// Where a test program finds its files, without a per-program -D (every
// test source then compiles with the same definitions): each test program
// built by vesk_component links a generated definition.

#include <filesystem>

namespace vesk::testing {

// The tests/data folder of the test program's own folder.
std::filesystem::path test_data_dir();

// The root of the source tree.
std::filesystem::path source_root();

}  // namespace vesk::testing
