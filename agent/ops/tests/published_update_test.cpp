// Version order, the short texts of the update server, and when a published program is installed.
#include "ops/published_update.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "ops/self_update.hpp"
#include "ops/update_verify.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ScriptedResponse;

TEST(VersionLess, ComparesDottedNumbers) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.2", "1.10", true}, {"1.2.0", "1.2", false},  {"1.2", "1.2.1", true},
      {"1.x", "1.0", false}, {"0.1.0", "9.9.9", true}, {"2.0", "1.99", false},
      {"1.2", "1.2", false}, {"", "0.0.1", true},      {"1.-1", "1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

class ShortTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
  }
  std::unique_ptr<FakeModelServer> server;
  FakeClock clock;
};

TEST_F(ShortTextTest, RetriesFailuresButNotAMissingFile) {
  server->route("GET", "/flaky", {ScriptedResponse{.status = 500}, ScriptedResponse{.body = " 1.2.3\n"}});
  server->route("GET", "/long", {ScriptedResponse{.body = std::string(300, '7')}});
  server->route("GET", "/missing", {ScriptedResponse{.status = 404}});
  server->route("GET", "/down", {ScriptedResponse{.status = 503}});

  EXPECT_EQ(suGetString(Context::background(), server->baseURL() + "/flaky", nullptr, clock), " 1.2.3\n");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{700ms}));
  EXPECT_EQ(suGetString(Context::background(), server->baseURL() + "/long", nullptr, clock),
            std::string(256, '7'));

  std::string why;
  EXPECT_EQ(suGetString(Context::background(), server->baseURL() + "/missing", &why, clock), "");
  EXPECT_EQ(why, "HTTP 404 from " + server->baseURL() + "/missing");
  EXPECT_EQ(server->requests("GET", "/missing").size(), 1u);

  EXPECT_EQ(suGetString(Context::background(), server->baseURL() + "/down", &why, clock), "");
  EXPECT_EQ(why, "HTTP 503 from " + server->baseURL() + "/down");
  EXPECT_EQ(server->requests("GET", "/down").size(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{700ms, 700ms, 1400ms, 2100ms}));
  EXPECT_EQ(server->requests("GET", "/down").front().header("User-Agent"),
            "kelto-agent/" + config()->version + " (" + updatePlatform() + ")");
}

TEST_F(ShortTextTest, NothingNewerInstallsNothing) {
  Config cfg = defaultConfig();
  cfg.version = "1.2.0";
  cfg.updateBase = server->baseURL();
  publishConfig(cfg);
  for (const char* version : {"", "1.2.0", "1.1.9", "1.2"}) {
    auto r = installPublishedUpdate(Context::background(), server->baseURL(), version, {});
    ASSERT_TRUE(r.has_value()) << version << ": " << r.error().text();
    EXPECT_FALSE(*r) << version;
  }
  EXPECT_TRUE(server->requests().empty());
  publishConfig(defaultConfig());
}

}  // namespace
}  // namespace kelto
