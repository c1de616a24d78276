// Who the team-chat bot answers, who administers it, which persona a channel gets, and the
// override report to the manager.
#include "channels/parlowick_access.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *config(); }
  void TearDown() override { publishConfig(saved_); }
  void set(std::string users, std::string channels, std::map<std::string, std::string> audiences = {}) {
    Config c = saved_;
    c.parlowickAllowedUsers = std::move(users);
    c.parlowickAllowedChannels = std::move(channels);
    c.parlowickChatAudiences = std::move(audiences);
    publishConfig(std::move(c));
  }

 private:
  Config saved_;
};

TEST_F(AccessTest, ListsAudiencesAndTheEveryoneEntry) {
  struct Case {
    const char* users;
    const char* channels;
    std::map<std::string, std::string> audiences;
    const char* user;
    const char* channel;
    bool allowed;
    bool admin;
  };
  const Case cases[] = {
      {"", "", {}, "u1", "c1", false, false},  // nobody until someone is listed
      {"u1, u2", "", {}, "u2", "c1", true, true},
      {"u1, u2", "", {}, "U2", "c1", false, false},
      {"", "c1", {}, "u7", "c1", true, false},  // let in by the channel, not an administrator
      {"", "c1", {}, "u7", "c2", false, false},
      {"", "", {{"c3", "everyone"}}, "u7", "c3", true, false},
      {"", "", {{"c3", "Everyone"}}, "u7", "c3", false, false},
      {"", "", {{"c3", "allowed"}}, "u7", "c3", false, false},
      {"*", "", {}, "anyone", "c9", true, false},
      {"u1,*", "", {}, "*", "c9", true, false},  // "*" admits, it never administers
  };
  for (const Case& c : cases) {
    set(c.users, c.channels, c.audiences);
    EXPECT_EQ(isAllowedOn("parlowick", c.user, c.channel), c.allowed) << c.users << "/" << c.channels << " " << c.user;
    EXPECT_EQ(isAdminUserOn("parlowick", c.user), c.admin) << c.users << " " << c.user;
  }
  set("u1", "");
  EXPECT_FALSE(isAllowedOn("telegram", "u1", "c1")) << "only the team chat has these lists";
  EXPECT_FALSE(parlowickAnswersNoOne());
  set(" ", "");
  EXPECT_TRUE(parlowickAnswersNoOne());
}

TEST_F(AccessTest, PersonaOfTheChannelThenCustomThenDefault) {
  Config c = *config();
  c.personas = {{"pirate", {"Talk like a pirate.", "Pirate"}}, {"custom", {"Custom prompt.", ""}}};
  c.parlowickChatPersonas = {{"c1", "pirate"}, {"c2", "short"}, {"c3", "missing"}, {"c4", ""}};
  publishConfig(c);
  struct Case {
    const char* channel;
    const char* name;
  };
  for (const Case& k : {Case{"c1", "pirate"}, Case{"c2", "short"}, Case{"c3", "custom"}, Case{"c4", "custom"},
                        Case{"c9", "custom"}}) {
    auto p = selectPersonaForChannel("parlowick", k.channel);
    ASSERT_TRUE(p) << k.channel;
    EXPECT_EQ(p->name, k.name) << k.channel;
  }
  auto shortOne = selectPersonaForChannel("parlowick", "c2");
  EXPECT_EQ(shortOne->persona.label, "Short replies (built-in fallback)");
  EXPECT_EQ(shortOne->persona.systemPrompt, builtInShortPersonaPrompt());
  EXPECT_EQ(std::count(builtInShortPersonaPrompt().begin(), builtInShortPersonaPrompt().end(), '\n'), 22);
  EXPECT_TRUE(builtInShortPersonaPrompt().ends_with("- db01  — up, replication healthy"));

  c.personas = {{"default", {"Default.", ""}}};
  publishConfig(c);
  EXPECT_EQ(selectPersonaForChannel("parlowick", "c3")->name, "default");
  c.personas.clear();
  publishConfig(c);
  EXPECT_FALSE(selectPersonaForChannel("parlowick", "c3"));
}

TEST_F(AccessTest, OverrideReportsGoToTheAgentsManagerPath) {
  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made);
  auto& manager = **made;
  manager.route("POST", "/api/agents/7/chat-audience", {testing::jsonAnswer(201, {{"ok", true}})});
  Config c = *config();
  c.agentID = 0;
  c.managerHost = manager.baseURL() + "/";
  c.gatewayToken = "gw";
  publishConfig(c);
  EXPECT_EQ(corvChatOverridePost("/chat-mode", {}).error().text(), "manager_host or agent_id missing");
  EXPECT_EQ(manager.requestCount(), 0u);

  c.agentID = 7;
  publishConfig(c);
  ASSERT_TRUE(corvChatOverridePost("/chat-audience", {{"chat_id", "c1"}, {"audience", "everyone"}}));
  auto sent = manager.requests("POST", "/api/agents/7/chat-audience");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer gw");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].json(), (nlohmann::json{{"chat_id", "c1"}, {"audience", "everyone"}}));
  EXPECT_EQ(corvChatOverridePost("/chat-mode", {{"chat_id", "c1"}}).error().text(), "corv /chat-mode 404");
}

}  // namespace
}  // namespace kelto
