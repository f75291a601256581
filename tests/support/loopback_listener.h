#pragma once

#include <string>

namespace vesk::testing {

// A TCP port on 127.0.0.1 that this test listens on (nothing ever accepts):
// a page's address that answers, until close().
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the socket could not be bound and listened on.
  bool ok() const { return fd_ >= 0; }
  // The port as decimal text, empty when !ok().
  const std::string& port() const { return port_; }
  // The port stops answering.
  void close();

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace vesk::testing
