/*
 * Puts a fixed set of model routes on top of a FakeGateway, which does the serving and the
 * recording. method_of and path_of turn a ModelRoute into the pair the gateway knows, and serve,
 * script and requests all go through them, so a reply and the requests it answered are looked up
 * under the same key. The constructor gives each route a default reply first, and a test then
 * replaces those it cares about.
 */
#include "tests/fake-model-server/fake_model_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::testing {

// A route added to the enum counts as POST unless it is named here.
const char* method_of(ModelRoute route) {
  return route == ModelRoute::Tags || route == ModelRoute::Ps || route == ModelRoute::Models ? "GET" : "POST";
}

const char* path_of(ModelRoute route) {
  switch (route) {
    case ModelRoute::Tags:
      return "/api/tags";
    case ModelRoute::Ps:
      return "/api/ps";
    case ModelRoute::Chat:
      return "/api/chat";
    case ModelRoute::Generate:
      return "/api/generate";
    case ModelRoute::Models:
      return "/v1/models";
    case ModelRoute::Completions:
      return "/v1/chat/completions";
  }
  // Reached only with a value outside the enumerators; the switch has no default, so compilers can
  // warn about a route without a path.
  return "";
}

FakeModelServer::FakeModelServer() {
  serve(ModelRoute::Tags, FakeReply::json(200, R"({"models":[]})"));
  serve(ModelRoute::Ps, FakeReply::json(200, R"({"models":[]})"));
  serve(ModelRoute::Chat, FakeReply::json(200, R"({"message":{"role":"assistant","content":""},"done":true})"));
  serve(ModelRoute::Generate, FakeReply::json(200, R"({"done":true})"));
  serve(ModelRoute::Models, FakeReply::json(200, R"({"data":[]})"));
  serve(ModelRoute::Completions,
        FakeReply::json(200, R"({"choices":[{"message":{"role":"assistant","content":""}}]})"));
}

void FakeModelServer::serve(ModelRoute route, FakeReply reply) {
  server_.route(method_of(route), path_of(route), std::move(reply));
}

void FakeModelServer::script(ModelRoute route, std::vector<FakeReply> replies) {
  server_.script(method_of(route), path_of(route), std::move(replies));
}

std::vector<RecordedRequest> FakeModelServer::requests(ModelRoute route) const {
  return server_.requests_to(method_of(route), path_of(route));
}

// The port stays 0 from the zeroed address, which makes the kernel pick a free one, and
// getsockname then reads back its choice. The socket never listens, so connecting to the port is
// refused as long as nobody else takes it.
std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The kernel stores the port in network order: 8080 (0x1F90) would read as 36895 (0x901F) on a
  // little-endian machine.
  return ntohs(address.sin_port);
}

}  // namespace vesk::testing
