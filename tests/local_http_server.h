// A plain HTTP server on 127.0.0.1 for tests of the endpoint probe: routes are added before
// start(), the server runs on its own thread until destruction.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.h"

namespace zererir {

class LocalHttpServer {
 public:
  LocalHttpServer() = default;
  ~LocalHttpServer() {
    server.stop();
    if (_thread.joinable()) _thread.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void start() {
    _port = server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("cannot bind a local HTTP server");
    _thread = std::thread([this] { server.listen_after_bind(); });
    if (!wait_until([this] { return server.is_running(); }))
      throw std::runtime_error("local HTTP server did not start");
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }

  httplib::Server server;

 private:
  int _port = 0;
  std::thread _thread;
};

// A loopback port on which nothing listens (it was free a moment ago).
inline int unused_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot find a free local port");
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zererir
