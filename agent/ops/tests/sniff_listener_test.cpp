// Classifying connections of one port by their first byte.
#include "ops/serving/sniff_listener.hpp"

#include <chrono>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// True when the peer ends the connection within the limit.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;  // end of stream, or a reset for unread input
}

class SniffListenerTest : public ::testing::Test {
 protected:
  // The server whose cap the classified connections count towards; it serves nothing here.
  void start(std::chrono::milliseconds firstByteWait, http::ServerOptions opt = {}) {
    server = http::Server::create([](http::ResponseWriter&, http::Request&) {}, opt);
    auto l = http::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    port = (*l)->port();
    auto made = newSniffListener(std::move(*l), server->admission(), firstByteWait);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    sniff = std::move(*made);
  }
  void TearDown() override {
    if (sniff.tls) sniff.tls->close();
  }
  int dial(std::string_view first) {
    int fd = testing::connectLoopback(port);
    if (fd >= 0 && !first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
  }
  // Everything a side's connection reads first.
  static std::string readFrom(http::Conn& c) {
    char buf[64];
    auto n = c.read(buf);
    return n ? std::string(buf, *n) : "";
  }

  int port = 0;
  std::unique_ptr<http::Server> server;
  SniffListener sniff;
};

TEST_F(SniffListenerTest, FirstByteChoosesTheSideAndStaysReadable) {
  start(300ms);
  int plain = dial("GET / HTTP/1.1\r\n");
  auto p = sniff.plain->accept();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(readFrom(**p), "GET / HTTP/1.1\r\n");

  int tls = dial("\x16\x03\x01");
  auto t = sniff.tls->accept();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(readFrom(**t), "\x16\x03\x01");
  EXPECT_EQ(sniff.tls->addr(), sniff.plain->addr());
  EXPECT_EQ(sniff.tls->port(), port);

  // A silent client is dropped after the first-byte wait.
  int silent = dial("");
  EXPECT_TRUE(closedWithin(silent, 3s));
  for (int fd : {plain, tls, silent}) ::close(fd);
}

TEST_F(SniffListenerTest, ClosingEndsBothSidesAndClosesPendingHandOvers) {
  start(10s);
  // More than a queue holds, none taken: the rest wait for room.
  std::vector<int> fds;
  for (int i = 0; i < 70; ++i) fds.push_back(dial("x"));
  int waiting = dial("");  // still classifying
  std::this_thread::sleep_for(200ms);

  auto blocked = std::async(std::launch::async, [&] { return sniff.tls->accept(); });
  sniff.plain->close();  // does nothing
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  sniff.tls->close();
  ASSERT_EQ(blocked.wait_for(3s), std::future_status::ready);
  auto err = blocked.get();
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().text().find("closed"), std::string::npos) << err.error().text();
  EXPECT_FALSE(sniff.plain->accept().has_value());

  for (int fd : fds) EXPECT_TRUE(closedWithin(fd, 2s));
  EXPECT_TRUE(closedWithin(waiting, 2s));  // well before its first-byte wait would end
  for (int fd : fds) ::close(fd);
  ::close(waiting);
}

TEST_F(SniffListenerTest, ConnectionsBeingClassifiedCountTowardsTheServerCap) {
  http::ServerOptions opt;
  opt.maxConnections = 3;
  opt.overloadTimeout = 60s;  // only the cap is at work here
  start(30s, opt);
  int first = dial("");
  int second = dial("");
  int third = dial("");
  // The cap is full of silent connections: the one waiting longest gives way to the next.
  int next = dial("GET / HTTP/1.1\r\n");
  auto taken = std::async(std::launch::async, [&] { return sniff.plain->accept(); });
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  auto p = taken.get();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(readFrom(**p), "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(closedWithin(first, 10s));  // long before its first-byte wait
  for (int fd : {first, second, third, next}) ::close(fd);
}

TEST_F(SniffListenerTest, SilentConnectionsGiveWayUnderOverload) {
  http::ServerOptions opt;
  opt.maxConnections = 4;
  opt.overloadTimeout = 300ms;
  start(30s, opt);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(dial(""));  // all of the cap: above 90% of it
  for (int fd : fds) EXPECT_TRUE(closedWithin(fd, 10s));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kelto
