#pragma once
// A stand-in for the local model servers on loopback: the Ollama routes
// (/api/tags, /api/ps, /api/chat, /api/generate) and the vision-language
// routes (/v1/models, /v1/chat/completions) on one real HTTP server with an
// ephemeral port, each answering with a scripted status, body and delay, and
// every request recorded.
//
//   vesk::testing::FakeModelServer server;
//   server.serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[{"name":"m"}]})"));
//   ScopedEnv host("OLLAMA_HOST", server.base_url());
//   ... run the agent code ...
//   auto sent = server.requests(ModelRoute::Generate);
//
// By default every route answers 200 with an empty but well-formed answer.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake-gateway/fake_gateway.h"

namespace vesk::testing {

enum class ModelRoute { Tags, Ps, Chat, Generate, Models, Completions };

class FakeModelServer {
 public:
  FakeModelServer();

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>".
  std::string base_url() const { return server_.base_url(); }

  // Every request to `route` gets `reply` (its status, body and delay).
  void serve(ModelRoute route, FakeReply reply);
  // Requests to `route` get `replies` in order; the last one repeats.
  void script(ModelRoute route, std::vector<FakeReply> replies);
  // What was sent to `route`, oldest first; or to any route.
  std::vector<RecordedRequest> requests(ModelRoute route) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // The underlying server, for routes of its own.
  FakeGateway& server() { return server_; }

 private:
  FakeGateway server_;
};

// The method and path of a route.
const char* method_of(ModelRoute route);
const char* path_of(ModelRoute route);

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace vesk::testing
