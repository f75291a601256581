#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesk::testing {

// The whole content of `file`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vesk::testing
