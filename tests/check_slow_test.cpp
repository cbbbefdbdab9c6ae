// The endpoint probe's time-out: a server that accepts the connection and never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"

using namespace zererir;

namespace {

TEST(ProbeTimeoutTest, SilentServerTimesOut) {
  // The kernel completes the handshake for a listening socket; nothing ever reads or answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  Config config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const auto [reachable, detail] = _probe_endpoint(config);
  ::close(fd);
  EXPECT_FALSE(reachable);
  EXPECT_TRUE(detail.starts_with("CURLE_OPERATION_TIMEDOUT: ")) << detail;
}

}  // namespace
