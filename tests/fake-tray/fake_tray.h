#pragma once
// A stand-in for the desktop tray program in tests: a Unix stream socket
// server that reads one request line per connection and does what the test
// scripted (answer, close without writing, stay silent, ...). Each connection
// is served in turn on one background thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

class FakeTray {
 public:
  // What the tray does with one connection.
  struct Action {
    enum class Kind { Reply, CloseWithoutWriting, StaySilent };
    Kind kind = Kind::Reply;
    std::string bytes;  // for Reply: written verbatim, line feed included if wanted
    // For Reply: when above 0, the bytes go out a byte per write, this long
    // apart.
    std::chrono::microseconds apart{0};
    // The bytes may hold a typed password. The double's own copies are
    // wiped when they go, so that a test looking for the password in freed
    // memory never finds a copy of the double's own (which a later block of
    // the code under test could be carved from).
    ~Action();

    static Action reply(std::string bytes) { return {Kind::Reply, std::move(bytes)}; }
    static Action trickled_reply(std::string bytes, std::chrono::microseconds apart) {
      return {Kind::Reply, std::move(bytes), apart};
    }
    static Action close_without_writing() { return {Kind::CloseWithoutWriting, {}}; }
    // Keeps the connection open without writing until the client leaves or
    // the tray stops.
    static Action stay_silent() { return {Kind::StaySilent, {}}; }
  };
  // Decides the action from the request line (without its line feed).
  using Responder = std::function<Action(std::string_view request_line)>;

  struct Options {
    int backlog = 16;
    // Serve nothing: the test fills the accept queue with fill_accept_queue().
    bool accept = true;
    // Listen as this user, with a group of the same id (the peer credentials
    // a client sees). Needs root;
    // see can_listen_as_other_user().
    std::optional<uid_t> listen_uid;
    // Answer without reading the request first.
    bool skip_request = false;
  };

  FakeTray(std::filesystem::path socket_path, Responder responder);
  FakeTray(std::filesystem::path socket_path, Responder responder, Options options);
  ~FakeTray();
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Request lines received so far, in order (connections closed without a
  // byte written leave none).
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

  // Connects (and keeps) client sockets until the listener's queue is full,
  // so further connects find it busy. Only with Options::accept false.
  void fill_accept_queue();

  static bool can_listen_as_other_user();

  // Reply helpers. The request id is taken from a compact request line.
  static std::string request_id_of(std::string_view request_line);
  static std::string decision_line(std::string_view request_id, std::string_view decision);
  // A password reply, put together in one buffer of its exact size that
  // the action wipes when it goes: no block holding the password is ever
  // freed unwiped by the double (a test looking for the password in freed
  // memory would blame the code under test for it). The password comes
  // first and `padding` blanks end the line, so that a reader growing its
  // line buffer holds the whole password before its last growth. `tail`
  // adds members (",\"cancelled\":true"); the password is written as given,
  // so it must need no escaping.
  static Action password_reply(std::string_view request_id, std::string_view password, std::string_view tail = {},
                               std::size_t padding = 0,
                               std::string_view decided_at = "2025-03-03T10:00:00+00:00");

  // Common responders.
  static Responder answer_decision(std::string decision);
  static Responder answer_decision_for_other_request(std::string decision);
  static Responder answer_password(std::string password, std::optional<bool> cancelled = std::nullopt);
  static Responder fixed(Action action);

 private:
  void serve();
  void handle(int conn);

  std::filesystem::path path_;
  Responder responder_;
  Options options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the tray stops
  std::vector<int> queued_clients_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vesk::testing
