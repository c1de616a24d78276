// The persona a chat answers in, the persona and mode commands' answers that need no manager, and
// the model menu's rows.
#include "channels/chat_personas.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "channels/telegram_model_menu.hpp"
#include "channels/tests/config_scope.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

PersonaConfig catalogueEntry(std::string label) { return PersonaConfig{"prompt of " + label, std::move(label)}; }

TEST(SelectPersona, ChatThenUserThenCustomThenDefault) {
  struct Case {
    std::map<std::string, PersonaConfig> catalogue;
    std::string chatEntry, userEntry;
    std::string wantName;  // "" for none
  };
  const Case cases[] = {
      {{}, "short", "", "short"},  // the built-in one
      {{{"short", catalogueEntry("Mine")}}, "short", "", "short"},
      {{{"tech", catalogueEntry("T")}, {"custom", catalogueEntry("C")}}, "ops", "tech", "tech"},
      {{{"custom", catalogueEntry("C")}, {"default", catalogueEntry("D")}}, "ops", "gone", "custom"},
      {{{"default", catalogueEntry("D")}}, "ops", "", "default"},
      {{{"tech", catalogueEntry("T")}}, "ops", "", ""},
  };
  for (const Case& c : cases) {
    ConfigScope scope([&](Config& cfg) {
      cfg.personas = c.catalogue;
      cfg.telegramChatPersonas = {{"-5", c.chatEntry}};
      cfg.telegramUserPersonas = {{"9", c.userEntry}};
    });
    auto got = selectPersona(-5, 9);
    EXPECT_EQ(got ? got->name : "", c.wantName) << c.chatEntry << "/" << c.userEntry;
    if (got && c.wantName == "short" && c.catalogue.empty()) {
      EXPECT_FALSE(got->persona.systemPrompt.empty());
    }
  }
}

TEST(PersonaState, ListsTheImplicitAndBuiltInRowsBeforeTheCatalogue) {
  ConfigScope scope([](Config& cfg) {
    cfg.personas = {{"ops", catalogueEntry("Operations")}};
    cfg.telegramChatPersonas = {{"-5", "ops"}};
  });
  EXPECT_EQ(showPersonaState(-5, 9),
            "Current: ops (chat lock)\n\nAvailable:\n"
            "  default    — Default (full responses) (implicit — falls back to the agent soul)\n"
            "  short      — Short replies (built-in fallback — admin can override in Corv)\n"
            "▶ ops        — Operations\n"
            "\nUse /persona <slug> to switch (admin needed to loosen).\nA switch applies from the next message.");
}

// Answers that come before any manager call, and the failure without a linked manager.
TEST(ChatCommands, RefusalsAndTheUnlinkedManager) {
  ConfigScope scope([](Config& cfg) {
    cfg.personas = {{"default", catalogueEntry("D")}, {"custom", catalogueEntry("C")}, {"ops", catalogueEntry("O")}, {"tech", catalogueEntry("T")}};
    cfg.managerHost = "";
    cfg.agentID = 0;
    cfg.telegramChatModes = {};
  });
  const OpenPersonas open{"tech", "short", "custom"};
  std::vector<std::string> replies;
  const ChatReply reply = [&](std::string_view t) { replies.emplace_back(t); };
  struct Case {
    std::function<bool()> run;
    std::string want;
  };
  const Case cases[] = {
      {[&] { return setChatPersonaCmd(-5, 9, "nope", false, open, reply); },
       "❌ unknown persona \"nope\". available: [default custom ops tech]"},
      {[&] { return setChatPersonaCmd(-5, 9, "default", false, open, reply); },
       "⛔ Only admins can switch to a less restricted persona (e.g. /full or /persona default)."},
      {[&] { return setChatPersonaCmd(-5, 9, "ops", false, open, reply); },
       "⛔ Only admins can switch to a less restricted persona (e.g. /full or /persona default)."},
      {[&] { return setChatPersonaCmd(-5, 9, "tech", false, open, reply); },
       "❌ persona update failed: manager_host or agent_id missing"},
      {[&] { return setChatModeCmd(-5, 9, "Secure", true, reply); }, "❌ unknown mode. options: secure, disabled, inline"},
      {[&] { return setChatModeCmd(-5, 9, "inline", false, reply); },
       "⛔ Only admins can switch to inline (loosens security)."},
      {[&] { return setChatModeCmd(-5, 9, "out_of_band", false, reply); },
       "❌ mode update failed: manager_host or agent_id missing"},
      {[&] { return setChatAudienceCmd(-5, 9, "everyone", reply); },
       "❌ audience update failed: manager_host or agent_id missing"},
  };
  for (const Case& c : cases) {
    replies.clear();
    EXPECT_TRUE(c.run());
    ASSERT_EQ(replies.size(), 1u) << c.want;
    EXPECT_EQ(replies[0], c.want);
  }
  // Nothing changed locally.
  EXPECT_TRUE(config()->telegramChatPersonas.empty());
  EXPECT_TRUE(config()->telegramChatModes.empty());
  EXPECT_TRUE(config()->telegramChatAudiences.empty());
  EXPECT_EQ(showModeState(-5), "mode=inline (default)\nadmins: []\nuse: /mode <secure|disabled|inline>");
}

TEST(ModelMenu, TheCLIRowOnlyWithAClaudeProgramOnThePath) {
  testing::TempDir bin;
  testing::ScopedEnv env;
  env.set("PATH", bin.path());
  auto ids = [] {
    std::vector<std::string> out;
    for (const ModelMenuRow& r : modelMenuRows()) out.push_back(r.id);
    return out;
  };
  const std::vector<std::string> fixed = {"claude-opus-4-8", "claude-opus-4-7", "claude-sonnet-4-6",
                                          "claude-haiku-3-5"};
  EXPECT_EQ(ids(), fixed);
  testing::writeTestFile(bin.file("claude"), "#!/bin/sh\n");
  EXPECT_EQ(ids(), fixed);  // not executable
  ASSERT_EQ(::chmod(bin.file("claude").c_str(), 0755), 0);
  const auto rows = modelMenuRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].id, "claudecli");
  EXPECT_EQ(rows[4].label, "💻 Claude CLI");
  EXPECT_EQ(rows[4].desc, "Use the Claude Code CLI (no API key, uses your login)");
}

}  // namespace
}  // namespace kelto
