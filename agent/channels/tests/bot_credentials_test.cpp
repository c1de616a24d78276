// The bots' credential tests against the fake Bot API and a fake Parlowick server.
#include "channels/bot_credentials.hpp"

#include <gtest/gtest.h>

#include "channels/chat_send.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;
namespace tg = testing::telegram;
namespace pw = testing::parlowick;

constexpr std::string_view kToken = "123456:SECRET-bot-token";

class BotCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    env.set(std::string(kTelegramBaseURLEnv), server->baseURL());
  }
  testing::ScopedEnv env;
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(BotCredentialsTest, TelegramAnswers) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string want, error;
  };
  const Case cases[] = {
      {"the bot", tg::getMeAnswer("kelto_bot"), "kelto_bot", ""},
      {"ok false", jsonAnswer(200, {{"ok", false}, {"description", "Bot was blocked"}}), "", "Bot was blocked"},
      {"revoked token", tg::errorAnswer(401, "Unauthorized"), "", "rejected (HTTP 401) — wrong or revoked key"},
      {"busy", tg::errorAnswer(429, "Too Many Requests: retry after 5"), "",
       R"(HTTP 429: {"description":"Too Many Requests: retry after 5","error_code":429,"ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    server->route("GET", tg::methodPath(kToken, "getMe"), {c.answer});
    auto got = testTelegramToken(kToken);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
  }
}

// The token is part of the request path; a failure printed to the terminal must not show it.
TEST_F(BotCredentialsTest, TelegramFailuresNeverShowTheToken) {
  const int closed = testing::freePort();
  env.set(std::string(kTelegramBaseURLEnv), "http://127.0.0.1:" + std::to_string(closed));
  auto got = testTelegramToken(kToken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
  EXPECT_EQ(got.error().text().find("SECRET"), std::string::npos);
}

TEST_F(BotCredentialsTest, ParlowickServerForms) {
  server->route("GET", std::string(pw::kUsersMePath), {pw::usersMeAnswer("bot")});
  const std::string base = server->baseURL();
  for (const std::string& given : {base, base + "/", "  " + base + "///  "}) {
    server->clearRequests();
    auto got = testParlowick(given, "pw-token");
    ASSERT_TRUE(got) << given << ": " << got.error().text();
    EXPECT_EQ(*got, "bot");
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, pw::kUsersMePath);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer pw-token");
  }
  // Without a scheme the server is spoken to over HTTPS: the plain fake cannot answer that.
  server->clearRequests();
  auto noScheme = testParlowick("127.0.0.1:" + std::to_string(server->port()), "pw-token");
  ASSERT_FALSE(noScheme);
  EXPECT_EQ(server->requests(std::string_view("GET"), pw::kUsersMePath).size(), 0u) << noScheme.error().text();

  server->route("GET", std::string(pw::kUsersMePath), {pw::errorAnswer(401, "Invalid or expired session")});
  auto refused = testParlowick(base, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rejected (HTTP 401) — wrong or revoked key");
  EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer");  // sent, empty token and all

  server->route("GET", std::string(pw::kUsersMePath), {jsonAnswer(200, {{"id", "u1"}})});
  EXPECT_EQ(testParlowick(base, "t").value(), "");
}

}  // namespace
}  // namespace kelto
