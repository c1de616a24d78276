// The settings view: its sections, the masks of every secret and the effective values it shows.
#include "webui/settings_view.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/proc_entries.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class SettingsViewTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    env_.set("KELTO_PLIMBO_DOMAIN", "plimbo.localhost");
    env_.unset("KELTO_EMBED_URL");
    env_.unset("OSTRABEL_EMBED_URL");
    env_.unset("QUORVANEL_EMBED_URL");
    env_.unset("KELTO_PARENT_PID");
    base_ = *config();
  }
  // The view of the fixture's configuration after edit; every call starts from the same one.
  json view(const std::function<void(Config&)>& edit) {
    // Working on a copy keeps edits from piling up: a level list or key set by one case is gone in
    // the next, so table rows can be reordered freely.
    Config c = base_;
    c.standalone = true;
    c.provider = "anthropic";  // no catalog to fetch while the view is built
    // The edit runs after the defaults above, so a case may replace the provider, and before
    // publishConfig, so the view sees its changes.
    edit(c);
    publishConfig(c);
    return uiSettingsView();
  }
  testing::ScopedEnv env_;
  Config base_;
};

TEST_F(SettingsViewTest, ThirteenSectionsAndNoSecretInClear) {
  const std::string anthropic(36, 'a');
  // The lengths matter as well as the text. The 12 and 16 character secrets are expected back as
  // plain dots, while those of 24 characters or more keep their first five and last four
  // characters.
  const std::vector<std::string> secrets = {"sk-an" + anthropic + "WXYZ",
                                            "tg-token-123",
                                            "compat-key-0123456789abcd",
                                            "pw-token-parlowick-0001",
                                            "tavily-secret-99",
                                            "voyage-secret-0123456789",
                                            "dictation-secret-0123456789",
                                            "mcp-header-secret-0123456789",
                                            "pw-correct-1"};
  json v = view([&](Config& c) {
    c.anthropicKey = secrets[0];
    c.telegramToken = secrets[1];
    c.openaiCompatKey = secrets[2];
    c.parlowickBotToken = secrets[3];
    c.tavilyKey = secrets[4];
    c.voyageKey = secrets[5];
    c.dictationProvider = "elevenlabs";
    c.dictationKey = secrets[6];
    // The servers are given out of name order and one header has no value, which sets up the
    // checks below for sorting and for dropping empty headers.
    c.mcpServers = {{.name = "zeta",
                     .transport = "http",
                     .url = "http://z.test",
                     .headers = {{"Authorization", secrets[7]}, {"X-Empty", ""}}},
                    {.name = "alpha", .transport = "stdio", .command = "mcp-a"}};
    c.webuiUser = "u";
    c.webuiPassword = secrets[8];
  });
  std::vector<std::string> sections;
  for (const auto& [key, _] : v.items()) sections.push_back(key);
  // The match ignores order but is exact, so adding, removing or renaming a section fails here
  // until the list is updated.
  EXPECT_THAT(sections, ::testing::UnorderedElementsAre("engine", "agent", "telegram", "parlowick",
                                                        "behaviour", "updates", "memory", "mcp", "dictation",
                                                        "short_voice", "push", "cloud", "webui"));
  // Searching the whole serialised view catches a secret in any field, including the web password
  // and the Parlowick token, whose masks have no check of their own below.
  const std::string text = v.dump();
  for (const std::string& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s))) << s;

  EXPECT_EQ(v["engine"]["anthropic_key"], "sk-an…WXYZ");
  EXPECT_EQ(v["engine"]["anthropic_key_set"], true);
  // An unset key shows the same dots as a short one, so only the _set flag tells them apart: false
  // here, true for the Telegram token.
  EXPECT_EQ(v["engine"]["openai_key"], "••••");
  EXPECT_EQ(v["engine"]["openai_key_set"], false);
  EXPECT_EQ(v["engine"]["compat_key"], "compa…abcd");
  EXPECT_EQ(v["telegram"]["token"], "••••");
  EXPECT_EQ(v["telegram"]["token_set"], true);
  EXPECT_EQ(v["telegram"]["enabled"], true);
  EXPECT_EQ(v["parlowick"]["enabled"], false);  // a token without an address
  EXPECT_EQ(v["behaviour"]["tavily_key"], "••••");
  EXPECT_EQ(v["memory"]["voyage_key"], "voyag…6789");
  EXPECT_EQ(v["dictation"]["key"], "dicta…6789");
  EXPECT_EQ(v["dictation"]["enabled"], true);
  EXPECT_EQ(v["dictation"]["default_base"], "https://api.elevenlabs.io");
  // A wrong size stops the test here, because the lines below index both entries.
  ASSERT_EQ(v["mcp"].size(), 2u);
  EXPECT_EQ(v["mcp"][0]["name"], "alpha");
  // X-Empty is absent from the expected object. The extra parentheses keep the macro from
  // splitting its argument at the comma inside the braces.
  EXPECT_EQ(v["mcp"][1]["headers"], (json{{"Authorization", "mcp-h…6789"}}));
  EXPECT_EQ(v["mcp"][1]["healthy"], false);
  EXPECT_EQ(v["webui"]["user"], "u");
}

using testing::threadCount;

TEST_F(SettingsViewTest, EffectiveValues) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string pointer;
    // Being json, it lets one table expect null, numbers, strings, booleans and whole objects.
    json want;
  };
  const Case cases[] = {
      {"no levels", [](Config& c) { c.reasoningLevels.clear(); }, "/engine/reasoning_levels", nullptr},
      {"levels",
       [](Config& c) {
         // Only fields that say something are written: "low" has no label and isn't the default,
         // so its object holds just the id.
         c.reasoningLevels = {{.id = "low"}, {.id = "high", .label = "H", .isDefault = true}};
       },
       "/engine/reasoning_levels",
       json::array({{{"id", "low"}}, {{"id", "high"}, {"label", "H"}, {"default", true}}})},
      {"subagents 0", [](Config& c) { c.maxConcurrentSubagents = 0; }, "/engine/max_concurrent_subagents", 5},
      {"subagents -3", [](Config& c) { c.maxConcurrentSubagents = -3; }, "/engine/max_concurrent_subagents",
       5},
      {"subagents 40", [](Config& c) { c.maxConcurrentSubagents = 40; }, "/engine/max_concurrent_subagents",
       16},
      {"subagents 7", [](Config& c) { c.maxConcurrentSubagents = 7; }, "/engine/max_concurrent_subagents", 7},
      {"inverted switches", [](Config& c) { c.disablePlimboSuggestions = true; },
       "/engine/plimbo_suggestions", false},
      {"plimbo base", [](Config&) {}, "/engine/plimbo_url", "https://plimbo.localhost/v1"},
      {"plimbo provider",
       [](Config& c) {
         // The stored provider is openai_compat, yet the view reports plimbo, because the URL's
         // host is a subdomain of the domain set in SetUp.
         c.provider = "openai_compat";
         c.openaiCompatURL = "https://x.plimbo.localhost/v1";
       },
       "/engine/provider", "plimbo"},
      {"contextual model",
       [](Config& c) {
         // Contextual memory wins over the configured model, so voyage-x is not shown.
         c.postgresContextMemory = true;
         c.embedModel = "voyage-x";
       },
       "/memory/model", "voyage-context-4"},
      {"embed model trimmed", [](Config& c) { c.embedModel = " voyage-x "; }, "/memory/model", "voyage-x"},
      {"embed model default", [](Config& c) { c.embedModel = " "; }, "/memory/model", "voyage-3.5"},
      {"embed url normalised", [](Config& c) { c.embedURL = " https://e.test/v1/ "; },
       "/memory/effective_url", "https://e.test/v1/embeddings"},
      {"embed url as stored", [](Config& c) { c.embedURL = " https://e.test/v1/ "; }, "/memory/url",
       " https://e.test/v1/ "},
      {"embed url default", [](Config& c) { c.embedURL = ""; }, "/memory/effective_url",
       "https://api.voyageai.com/v1/embeddings"},
      {"memory status",
       [](Config& c) {
         c.semanticMemory = true;
         c.voyageKey = "k";
       },
       "/memory/status/enabled", true},
      {"memory status names the contextual mode",
       [](Config& c) {
         c.semanticMemory = true;
         c.voyageKey = "k";
       },
       "/memory/status/contextual/selected", false},
      {"update base default", [](Config& c) { c.updateBase = ""; }, "/updates/update_base",
       "https://api.kelto.ai"},
      {"update base trimmed", [](Config& c) { c.updateBase = " https://u.test// "; }, "/updates/update_base",
       "https://u.test"},
      {"short voice defaults", [](Config& c) { c.shortVoice = {}; }, "/short_voice",
       json{{"voice_id", "JBFqnCBsd6RMkjVDRZzb"}, {"speed", 1.0}, {"style", "natural"}}},
      {"plimbo dictation uses the engine key",
       [](Config& c) {
         // No dictation key is set by this edit; the view shows the engine key's mask, engin…cdef,
         // and marks it with main_key.
         c.provider = "openai_compat";
         c.openaiCompatURL = "https://plimbo.localhost/v1";
         c.openaiCompatKey = "engine-key-0123456789abcdef";
         c.dictationProvider = "plimbo";
       },
       "/dictation",
       json{{"provider", "plimbo"},
            {"key", "engin…cdef"},
            {"key_set", true},
            {"main_key", true},
            {"base_url", ""},
            {"batch_only", false},
            {"enabled", true},
            {"plimbo_base", "https://plimbo.localhost/elevenlabs"},
            {"default_base", "https://api.elevenlabs.io"}}},
      {"cloud unlinked",
       [](Config& c) {
         c.cloudLinked = false;
         c.cloudURL = "";
       },
       "/cloud", json{{"linked", false}, {"default_cloud", "https://api.kelto.ai"}, {"app", "kelto-agent"}}},
  };
  // The first view starts the process's timer thread, which stays; only what a view starts of
  // its own must end.
  (void)view(cases[0].edit);
  // Counted after the warm-up view: an earlier count would miss the lasting timer thread, and the
  // final wait would run out its 30 seconds.
  const size_t threadsBefore = threadCount();
  for (const Case& c : cases) {
    json v = view(c.edit);
    // at() throws when the path is missing, so the "no levels" row requires the key to be present
    // with a null value. A plain mismatch is reported under the case's name and the loop goes on.
    EXPECT_EQ(v.at(json::json_pointer(c.pointer)), c.want) << c.name;
  }
  // A Plimbo engine's view starts a model-list refresh of its own; the test ends once it has,
  // so no connection is still being made when the process exits.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= threadsBefore; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kelto
