#pragma once
// Hermetic test helpers: a temporary folder removed at the end of the test,
// and an environment variable set or unset for the scope of a test.

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to path()/name (creating parent folders) and returns the path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;
  // Reads a whole file; empty optional when it does not exist.
  static std::optional<std::string> read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vesk::testing
