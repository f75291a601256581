// The main of every test program. Before any test runs, ProgramData points
// at a folder of this program's own that looks like the state folder of a
// machine where another agent once ran as the service: Vesk/HostAgent
// holding its agent.lock. A test that runs the entry, the doctor or the
// daemon without a state folder of its own then meets that agent on every
// machine, not only on one where the service once ran, and nothing a test
// writes reaches the machine's own folder. After each test that folder must
// be as it was: a test that wrote there used a place that is not its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace stdfs = std::filesystem;

// Every entry under `root` with its size (0 for a folder).
std::map<std::string, std::uintmax_t> entries(const stdfs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_error;
    const std::uintmax_t size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
    out[it->path().lexically_relative(root).string()] = size_error ? 0 : size;
  }
  return out;
}

class MachineStateStandIn : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    std::string folder = (stdfs::temp_directory_path() / "vesk-machine-state-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      std::fprintf(stderr, "no folder for the machine's state folder's stand-in\n");
      std::abort();
    }
    root_ = folder;
    plant();
    ::setenv("ProgramData", root_.c_str(), 1);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto now = entries(root_);
    if (now == before_) return;
    ADD_FAILURE() << "the test changed the machine's state folder (" << root_.string()
                  << " stands for it): a test keeps its state in a folder of its own (ProgramData, HEALTH_FILE)";
    plant();  // as it was, for the next test
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

 private:
  void plant() {
    std::error_code ec;
    stdfs::remove_all(root_ / "Vesk", ec);
    stdfs::create_directories(root_ / "Vesk" / "HostAgent");
    std::ofstream(root_ / "Vesk" / "HostAgent" / "agent.lock") << "1\n";
    before_ = entries(root_);
  }

  stdfs::path root_;
  std::map<std::string, std::uintmax_t> before_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Appended after the printer: end events run in reverse order, so a
  // failure found at a test's end is counted before its result is printed.
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachineStateStandIn);
  return RUN_ALL_TESTS();
}
