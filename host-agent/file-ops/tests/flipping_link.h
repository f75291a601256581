#pragma once
// A folder name that flips, as fast as it can, between a real folder and a
// link to a folder elsewhere: the two entries `name` and `name`.alt swap
// places atomically (RENAME_EXCHANGE) on a thread of its own until the
// object is dropped. It shows walks that check a path and then reopen it.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vesk::file_ops::testing {

class FlippingLink {
 public:
  // `real` must be a folder beside which `link` (the same name with ".alt")
  // is created as a link to `elsewhere`.
  FlippingLink(const std::filesystem::path& real, const std::filesystem::path& elsewhere)
      : real_(real), alt_(real.string() + ".alt") {
    std::filesystem::create_directory_symlink(elsewhere, alt_);
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        (void)::renameat2(AT_FDCWD, real_.c_str(), AT_FDCWD, alt_.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~FlippingLink() {
    stop_ = true;
    thread_.join();
    // Leave the real folder under its own name.
    if (std::filesystem::is_symlink(real_)) {
      (void)::renameat2(AT_FDCWD, real_.c_str(), AT_FDCWD, alt_.c_str(), RENAME_EXCHANGE);
    }
  }
  FlippingLink(const FlippingLink&) = delete;
  FlippingLink& operator=(const FlippingLink&) = delete;

 private:
  std::filesystem::path real_;
  std::filesystem::path alt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vesk::file_ops::testing
