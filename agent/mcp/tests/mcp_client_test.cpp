// The MCP client against the SDK's fixture server and against the fault server.
#include "mcp/mcp_client.hpp"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "mcp/tests/mcp_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using json = nlohmann::json;

std::shared_ptr<MCPClient> stdio(std::vector<std::string> args, MCPClosedHandler onClosed = {},
                                 std::vector<std::string> env = currentEnvironment()) {
  auto c = startStdioMCPClient(
      {.name = "t", .command = "node", .args = std::move(args), .env = std::move(env), .onClosed = std::move(onClosed)});
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

std::vector<std::string> names(const std::vector<MCPToolInfo>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::string firstText(const MCPCallResult& r) { return r.content.at(0).value("text", ""); }

// The same session against the SDK server on both transports: handshake, listing, a call.
void expectFixtureSession(MCPClient& c) {
  const Context ctx = withTimeout(Context::background(), 60s).ctx;
  auto version = c.initialize(ctx, "kelto-agent", "test");
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, "2024-11-05");
  auto tools = c.listTools(ctx);
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_THAT(names(*tools), ElementsAre("echo", "add", "two_images", "gif_as_png", "list_projects", "slow"));
  EXPECT_EQ(tools->front().description, "Echo the text");
  auto echoed = c.callTool(ctx, "echo", {{"text", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(firstText(*echoed), "hi");
  auto unknown = c.callTool(ctx, "nope", json::object());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->isError);
}

TEST(MCPClient, TalksToTheSDKServerOverStdio) {
  auto c = stdio({testing::sdkServer()});
  ASSERT_TRUE(c);
  expectFixtureSession(*c);
  c->close();
  auto after = c->listTools(Context::background());
  EXPECT_FALSE(after);
}

// The SDK refuses requests without the session id, and calls before the initialized notification.
TEST(MCPClient, TalksToTheSDKServerOverStreamableHTTP) {
  testing::HTTPFixture server(testing::sdkServer());
  ASSERT_FALSE(server.url().empty());
  auto c = newHTTPMCPClient({.url = server.url()});
  ASSERT_TRUE(c);
  expectFixtureSession(**c);
  (*c)->close();
}

TEST(MCPClient, SkipsBannersAndPagesAndOddToolEntries) {
  testing::LogCapture log;
  auto c = stdio({testing::faultServer(), "--banner", "--noisy"});
  const Context ctx = withTimeout(Context::background(), 60s).ctx;
  ASSERT_TRUE(c->initialize(ctx, "kelto-agent", "test"));
  auto tools = c->listTools(ctx);
  ASSERT_TRUE(tools) << tools.error().text();
  // The nameless entry is dropped; the rest keep their schemas as sent.
  EXPECT_THAT(names(*tools), ElementsAre("echo", "untyped", "odd", "big", "probe"));
  auto big = c->callTool(ctx, "big", json::object());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "response too large");
  auto after = c->callTool(ctx, "echo", {{"text", "still here"}});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(firstText(*after), "still here");
  // Ten megabytes of standard error went to the log line by line without blocking the child.
  EXPECT_TRUE(eventually([&] { return log.containing("[mcp] t: eeee").size() >= 10000; }, 60s));
  c->close();

  // Its own budget: the log wait above may spend most of the first one on a loaded machine.
  const Context pagedCtx = withTimeout(Context::background(), 60s).ctx;
  auto paged = stdio({testing::faultServer(), "--paged"});
  ASSERT_TRUE(paged->initialize(pagedCtx, "kelto-agent", "test"));
  auto first = paged->listTools(pagedCtx);
  ASSERT_TRUE(first);
  EXPECT_THAT(names(*first), ElementsAre("echo"));
}

TEST(MCPClient, AnswersTheServersPingAndRefusesItsOtherRequests) {
  auto c = stdio({testing::faultServer()});
  const Context ctx = withTimeout(Context::background(), 60s).ctx;
  ASSERT_TRUE(c->initialize(ctx, "kelto-agent", "test"));
  auto probe = c->callTool(ctx, "probe", json::object());
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(firstText(*probe), R"({} {"code":-32601,"message":"Method not found"})");
}

TEST(MCPClient, AnInitializeWithoutAnswerEndsWithItsContext) {
  auto c = stdio({testing::faultServer(), "--silent-init"});
  auto r = c->initialize(withTimeout(Context::background(), 300ms).ctx, "kelto-agent", "test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errDeadlineExceeded()));
}

TEST(MCPClient, AChildThatExitsIsReportedWithItsStatus) {
  std::mutex mu;
  std::vector<std::string> reasons;
  auto c = stdio({testing::faultServer(), "--exit-after-call"}, [&](const std::string& why) {
    std::lock_guard lk(mu);
    reasons.push_back(why);
  });
  const Context ctx = withTimeout(Context::background(), 60s).ctx;
  ASSERT_TRUE(c->initialize(ctx, "kelto-agent", "test"));
  ASSERT_TRUE(c->callTool(ctx, "echo", {{"text", "x"}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !reasons.empty();
  }));
  EXPECT_THAT(reasons, ElementsAre("server process exited (status 3)"));
  auto later = c->callTool(ctx, "echo", {{"text", "x"}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "server process exited (status 3)");
}

TEST(MCPClient, HTTPRedirectsAreRefusedAndALostSessionIsReported) {
  const Context ctx = withTimeout(Context::background(), 60s).ctx;
  testing::HTTPFixture redirecting(testing::faultServer(), {"--redirect"});
  auto r = newHTTPMCPClient({.url = redirecting.url()});
  ASSERT_TRUE(r);
  auto init = (*r)->initialize(ctx, "kelto-agent", "test");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), kMCPRedirectRefused);

  testing::HTTPFixture expiring(testing::faultServer(), {"--expire-after-call"});
  std::atomic<int> lost{0};
  auto c = newHTTPMCPClient({.url = expiring.url(), .onClosed = [&](const std::string& why) {
                               if (why == "session expired") ++lost;
                             }});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->initialize(ctx, "kelto-agent", "test"));
  auto once = (*c)->callTool(ctx, "echo", {{"text", "plain json"}});
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(firstText(*once), "plain json");
  auto twice = (*c)->callTool(ctx, "echo", {{"text", "x"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "session expired");
  EXPECT_EQ(lost.load(), 1);
}

TEST(MCPClient, TheChildEnvironmentHoldsOnlyHarmlessVariablesAndTheRecordsOwn) {
  const std::vector<std::string> agent = {"PATH=/bin",          "HOME=/h",
                                          "LC_ALL=C",           "LANG=en",
                                          "TZ=UTC",             "KELTO_MANAGER_TOKEN=secret",
                                          "ANTHROPIC_API_KEY=k", "GATEWAY_TOKEN=g",
                                          "LD_PRELOAD=/x.so",   "TERM=xterm"};
  EXPECT_THAT(mcpChildEnvironment(agent, {{"API_TOKEN", "mine"}, {"HOME", "/other"}}),
              ElementsAre("PATH=/bin", "HOME=/other", "LC_ALL=C", "LANG=en", "TZ=UTC", "TERM=xterm",
                          "API_TOKEN=mine"));

  // And a real child sees exactly that.
  testing::TempDir dir;
  const std::string out = dir.file("env.json");
  auto c = stdio({testing::sdkServer()}, {},
                 mcpChildEnvironment(editEnvironment(currentEnvironment(), {"KELTO_SECRET=s", "OPENAI_API_KEY=o"}),
                                     {{"FIXTURE_ENV_OUT", out}}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return readFile(out).has_value() && !readFile(out)->empty(); }));
  auto seen = parseJSON(*readFile(out));
  ASSERT_TRUE(seen);
  const json& env = (*seen)["env"];
  EXPECT_EQ(env.value("FIXTURE_ENV_OUT", ""), out);
  EXPECT_FALSE(env.contains("KELTO_SECRET"));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_TRUE(env.contains("PATH"));
}

}  // namespace
}  // namespace kelto
