// The control port: requests reach the main loop, windows' servers answer 501, and a cancelled
// server refuses connections and ends requests that wait.
#include "desktop/core/control_server.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

class ControlServerTest : public testing::DesktopTest {
 protected:
  static int freePort() {
    auto l = kelto::http::listenTCP("127.0.0.1", 0);
    int port = (*l)->port();
    (*l)->close();
    return port;
  }
  // Sends a request from another thread while this one runs the main loop.
  kelto::Result<kelto::http::WholeResponse> request(int port, std::string method, std::string path) {
    std::atomic<bool> done = false;
    kelto::Result<kelto::http::WholeResponse> out = std::unexpected(kelto::Error("not sent"));
    std::thread t([&] {
      kelto::http::ClientRequest req;
      req.method = method;
      req.url = "http://127.0.0.1:" + std::to_string(port) + path;
      req.options.timeout = std::chrono::seconds(10);
      out = kelto::http::fetch(kelto::Context::background(), req, 1 << 20);
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
    t.join();
    return out;
  }
};

TEST_F(ControlServerTest, ForwardsToTheWindowServerWhichAnswers501) {
  int port = freePort();
  ControlServer window(0);
  ControlServer listening(port);
  std::string seenPath, seenHeader;
  listening.forwardRequest = [&](const std::string& method, const std::string& path, const std::string& body,
                                 const ControlHeaders& headers, ControlReply reply) {
    seenPath = path;
    if (auto it = headers.find("Host"); it != headers.end()) seenHeader = it->second;
    window.perform(method, path, body, headers, std::move(reply));
  };
  listening.start();
  ASSERT_TRUE(listening.listening());
  auto res = request(port, "GET", "/health?x=1");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"], std::string(kBrowserUnavailable));
  EXPECT_EQ(seenPath, "/health?x=1");
  EXPECT_EQ(seenHeader, "127.0.0.1:" + std::to_string(port));
  std::string log = kelto::testing::readTestFile(logURL());
  EXPECT_NE(log.find("[control] browser control API on http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);

  listening.cancel();
  EXPECT_FALSE(request(port, "GET", "/health"));
}

TEST_F(ControlServerTest, APortInUseIsLogged) {
  auto taken = kelto::http::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  ControlServer s((*taken)->port());
  s.start();
  EXPECT_FALSE(s.listening());
  EXPECT_NE(kelto::testing::readTestFile(logURL()).find("[control] cannot listen on " +
                                                        std::to_string((*taken)->port()) + ": "),
            std::string::npos);
}

TEST_F(ControlServerTest, CancelEndsARequestWaitingForItsReply) {
  int port = freePort();
  ControlServer s(port);
  ControlReply held;
  s.forwardRequest = [&](auto&, auto&, auto&, auto&, ControlReply reply) { held = std::move(reply); };
  s.start();
  std::atomic<bool> done = false;
  std::optional<int> status;
  std::thread t([&] {
    kelto::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/tabs";
    req.options.timeout = std::chrono::seconds(10);
    auto res = kelto::http::fetch(kelto::Context::background(), req, 1 << 20);
    if (res) status = res->status;
    done = true;
  });
  while (!held) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
  s.cancel();
  t.join();
  EXPECT_TRUE(!status || *status == 503);
  held(200, nlohmann::json::object());  // a late reply after the end changes nothing
}

}  // namespace
}  // namespace keltomac
