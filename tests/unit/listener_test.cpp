#include "platform/net.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quorvel {
namespace {

// A port other than the agent's, so the test never meets a running agent.
constexpr std::uint16_t kPort = 47613;

TEST(Listener, SecondBindOfTheSameEndpointFails) {
  auto first = platform::listenLoopbackExclusive(kPort);
  ASSERT_TRUE(first) << first.error().message;
  auto second = platform::listenLoopbackExclusive(kPort);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("bind: "), std::string::npos) << second.error().message;
  platform::closeSocket(*first);

  // Once the holder is gone the endpoint can be claimed again (a restart).
  auto third = platform::listenLoopbackExclusive(kPort);
  ASSERT_TRUE(third) << third.error().message;
  platform::closeSocket(*third);
}

// Another program asking the system to share the address must still be refused.
TEST(Listener, SharingOptionsOfAnotherSocketDoNotGetItTheEndpoint) {
  auto held = platform::listenLoopbackExclusive(kPort);
  ASSERT_TRUE(held) << held.error().message;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  closesocket(s);
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
#endif
  platform::closeSocket(*held);
}

}  // namespace
}  // namespace quorvel
