#pragma once
// Process-wide state a test changes for a while (the file mode mask, a
// resource limit), put back when the guard goes however the test ends: a
// failed assertion returns early, and the tests after it in the same
// process must not run under a mask or limit they never asked for.

#include <sys/resource.h>
#include <sys/stat.h>

namespace vesk::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

  // The mask the process had before.
  mode_t previous() const { return previous_; }

 private:
  mode_t previous_;
};

// The limit `resource` as it is now, put back when the guard goes.
class ScopedLimit {
 public:
  explicit ScopedLimit(int resource) : resource_(resource), saved_ok_(::getrlimit(resource, &saved_) == 0) {}
  ~ScopedLimit() {
    if (saved_ok_) ::setrlimit(resource_, &saved_);
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

  // False when the limit could not be read (nothing would be put back) or
  // not set.
  bool set(const rlimit& limit) const { return saved_ok_ && ::setrlimit(resource_, &limit) == 0; }
  const rlimit& saved() const { return saved_; }

 private:
  int resource_;
  rlimit saved_{};
  bool saved_ok_;
};

}  // namespace vesk::testing
