#pragma once
// Looks into every heap block the program frees, while it watches, for traces
// of a secret: a test that a password or a key does not linger in freed
// memory.
//
// Only frees on the threads that joined the watch are looked at, so a
// stand-in peer on its own thread (a fake tray writing the password) does not
// count. Under AddressSanitizer every free is seen (C and C++ alike);
// without it, only frees through operator delete.
//
//   FreedMemoryWatch watch;
//   watch.look_for_bytes("correct horse");
//   watch.start();              // this thread joins
//   ... run the code under test ...
//   watch.stop();
//   EXPECT_EQ(watch.hits(), 0u);

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

class FreedMemoryWatch {
 public:
  FreedMemoryWatch() = default;
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // What to look for; set before start().
  // The bytes as they are, anywhere in a block.
  void look_for_bytes(std::string needle);
  // `run` consecutive values of `values` held as 64-bit little-endian words
  // at one fixed distance apart (8 to 64 bytes): how an array of parsed JSON
  // numbers lies in memory.
  void look_for_words(std::vector<std::uint8_t> values, std::size_t run);

  // Starts watching; the calling thread joins. One watch at a time.
  void start();
  // Joins the calling thread (e.g. a worker thread) to the running watch.
  static void join_this_thread();
  static void leave_this_thread();
  // Stops watching; the calling thread leaves.
  void stop();

  // Blocks freed, while watching, that held a trace, and the size of the
  // first few of them.
  std::size_t hits() const;
  std::vector<std::size_t> hit_sizes() const;

 private:
  friend bool freed_block_matches(const FreedMemoryWatch&, const unsigned char*, std::size_t);
  std::vector<std::string> needles_;
  std::vector<std::uint8_t> words_;
  std::size_t run_ = 0;
  bool running_ = false;
};

}  // namespace vesk::testing
