/*
 * Runs the listener against real loopback sockets: a connection on a free port, a port already
 * taken, a close during a blocked accept, and malformed addresses. Port 0 is used wherever a
 * socket is really bound, so the tests need no fixed port.
 */
#include "base/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kavex::base {
namespace {

// Connects over IPv4, which for ":0" also exercises the dual-stack socket. The connection
// completes in the kernel's queue, so Dial returns before Accept is called.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(Listener, AcceptsOnAFreePortAndShowsTheAddress) {
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto& listener = *l.value();
  EXPECT_GT(listener.Port(), 0);
  EXPECT_EQ(listener.Addr(), ":" + std::to_string(listener.Port()));
  int client = Dial(listener.Port());
  auto conn = listener.Accept();
  ASSERT_TRUE(conn.ok());
  close(*conn);
  close(client);
}

TEST(Listener, BusyPortIsRefused) {
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto second = Listener::Listen("127.0.0.1:" + std::to_string(first.value()->Port()));
  ASSERT_FALSE(second.ok());
  // The lower-case text depends on the listener changing the system's message.
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos) << second.error().Message();
}

TEST(Listener, CloseWakesABlockedAcceptAndASecondCloseSaysClosed) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Listener& listener = *l.value();
  std::thread t([&] {
    auto conn = listener.Accept();
    EXPECT_FALSE(conn.ok());
    EXPECT_TRUE(Is(conn.error(), Listener::ErrClosed()));
  });
  // Gives the thread time to block in Accept. If it is slower, Accept finds the listener closed
  // and returns the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(listener.Close().ok());
  t.join();
  EXPECT_TRUE(Is(listener.Close(), Listener::ErrClosed()));
}

TEST(Listener, BadAddresses) {
  // In turn: no colon, a port above 65535, and a host that is not a numeric address.
  EXPECT_FALSE(Listener::Listen("5000").ok());
  EXPECT_FALSE(Listener::Listen(":70000").ok());
  EXPECT_FALSE(Listener::Listen("not-an-ip:1").ok());
}

}  // namespace
}  // namespace kavex::base
