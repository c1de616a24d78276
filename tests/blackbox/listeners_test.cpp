// The agent's listeners on the interfaces of a private network namespace: every address served,
// addresses followed as they come and go, and the user's choice through the web UI.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ListenersTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << made.error().text();
    ns = std::move(*made);
    ASSERT_TRUE(ns->enter());  // this thread, the agent and every command below live there
    ChatAgentTest::SetUp();
    if (HasFatalFailure()) return;
    cookie = signIn();
  }
  void TearDown() override {
    if (ns) (void)ns->run({"chattr", "-i", dir.file("config.json")});
  }

  Json baseConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  std::string signIn() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/login");
    req.headers.add("Content-Type", "application/json");
    req.body = R"({"user":"u","password":"pw-correct-1"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    const std::string set = r->headers.get("Set-Cookie");
    return set.substr(5, set.find(';') - 5);
  }

  http::WholeResponse listeners(const std::string& method = "GET", const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = url("/ui/api/listeners");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // Status of GET /health at host (an address as a URL holds it), 0 when nothing answers.
  int health(const std::string& host) {
    http::ClientRequest req;
    req.url = "http://" + host + ":" + std::to_string(port) + "/health";
    req.options.noProxy = true;
    req.options.timeout = 2s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 16);
    return r ? r->status : 0;
  }

  bool listed(const std::string& addr) {
    auto out = ns->run({"ss", "-ltnH"});
    return out && out->find(addr + ":" + std::to_string(port) + " ") != std::string::npos;
  }

  std::unique_ptr<NetNamespace> ns;
  std::string cookie;
};

TEST_F(ListenersTest, EveryAddressIsServedAndShown) {
  for (const char* host : {"127.0.0.1", "[::1]", "10.9.8.7"}) EXPECT_EQ(health(host), 200) << host;

  auto r = listeners();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  const std::string p = std::to_string(port);
  const std::string loopback =
      R"({"interfaces":[{"name":"loopback","selected":true,"local":true,"available":true,)"
      R"("urls":[{"url":"http://127.0.0.1:)" +
      p + R"(/ui/","listening":true},{"url":"http://[::1]:)" + p + R"(/ui/","listening":true}]},)";
  EXPECT_TRUE(r.body.starts_with(loopback)) << r.body;
  const Json rows = Json::parse(r.body)["interfaces"];
  ASSERT_EQ(rows.size(), 2u) << r.body;  // v1 has only a link-local address
  EXPECT_EQ(
      rows[1],
      Json::parse(
          R"({"name":"v0","selected":true,"local":false,"available":true,"urls":[{"url":"http://10.9.8.7:)" +
          p + R"(/ui/","listening":true}]})"));

  EXPECT_EQ(listeners("PUT").status, 405);
}

TEST_F(ListenersTest, AddressesAreFollowedAsTheyComeAndGo) {
  ASSERT_TRUE(ns->run({"ip", "addr", "add", "10.9.8.8/24", "dev", "v0"}));
  EXPECT_TRUE(eventually([&] { return health("10.9.8.8") == 200; }, 8s));
  ASSERT_TRUE(ns->run({"ip", "addr", "del", "10.9.8.8/24", "dev", "v0"}));
  EXPECT_TRUE(eventually([&] { return !listed("10.9.8.8"); }, 8s));
  EXPECT_TRUE(listed("10.9.8.7"));
}

TEST_F(ListenersTest, ChoosingInterfaces) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  std::string many = R"({"interfaces":[)";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  many += "]}";
  const std::vector<Case> refused = {
      {R"({"interfaces":["nope0"]})", 409, R"({"error":"Unknown network interface: nope0"})"},
      {many, 400, R"({"error":"Provide a list of network interfaces"})"},
      {R"({"interfaces":null})", 400, R"({"error":"Provide a list of network interfaces"})"},
      {R"({"interfaces":[1]})", 400, R"({"error":"Provide a list of network interfaces"})"},
      {R"({"interfaces":["v0 "]})", 400, R"({"error":"Invalid interface name"})"},
      {R"({"interfaces":[""]})", 400, R"({"error":"Invalid interface name"})"},
      {R"({"interfaces":[")" + std::string(129, 'x') + R"("]})", 400,
       R"({"error":"Invalid interface name"})"},
  };
  for (const auto& c : refused) {
    auto r = listeners("POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(Json::parse(r.body, nullptr, false), Json::parse(c.answer)) << r.body;
  }

  auto none = listeners("POST", R"({"interfaces":[]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(agent->waitForLog("[network] listening interfaces saved: [] (plus loopback)", 5s));
  const std::string saved = readTestFile(dir.file("config.json"));
  EXPECT_EQ(Json::parse(saved)["listen_interfaces"], Json::array());
  EXPECT_EQ(health("10.9.8.7"), 0);
  EXPECT_EQ(health("127.0.0.1"), 200);

  // A save that fails changes nothing.
  ASSERT_TRUE(ns->run({"chattr", "+i", dir.file("config.json")}));
  auto blocked = listeners("POST", R"({"interfaces":["v0","v0"]})");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_TRUE(Json::parse(blocked.body, nullptr, false)
                  .value("error", "")
                  .starts_with("Cannot save network selection: "))
      << blocked.body;
  EXPECT_EQ(health("10.9.8.7"), 0);
  EXPECT_EQ(readTestFile(dir.file("config.json")), saved);
  ASSERT_TRUE(ns->run({"chattr", "-i", dir.file("config.json")}));

  // Repeats are dropped; the choice takes effect at once.
  auto v0 = listeners("POST", R"({"interfaces":["v0","v0"]})");
  ASSERT_EQ(v0.status, 200) << v0.body;
  EXPECT_TRUE(agent->waitForLog("[network] listening interfaces saved: [v0] (plus loopback)", 5s));
  EXPECT_EQ(Json::parse(readTestFile(dir.file("config.json")))["listen_interfaces"], Json::array({"v0"}));
  EXPECT_EQ(health("10.9.8.7"), 200);
}

}  // namespace
}  // namespace kelto::testing
