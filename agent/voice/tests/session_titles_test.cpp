// The one-shot call and automatic titles: cleaning, transcript lines, the guarded save, the model
// attempts against the fake service, the title's life over turns, and the start-up backfill.
#include "voice/session_titles.hpp"

#include <gtest/gtest.h>

#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/model_catalog.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using testing::FakeModelServer;
using testing::ScriptedResponse;
namespace openai = testing::openai;

// A chat completion carrying this text, for scripting what the model replies.
ScriptedResponse answer(std::string text) { return openai::completionResponse({.content = std::move(text)}); }

TEST(CleanTitle, Answers) {
  // A line of small talk such as "Sure!" is skipped when a better line follows, but "Sure" alone
  // is kept because nothing else is there. A label is removed in Hebrew as well as in English. The
  // length limit does not count the ellipsis: 70 letters become 60 and the mark, 61 in all.
  const std::pair<std::string, std::string> cases[] = {
      {"Title: Reply to the landlord", "Reply to the landlord"},
      {"Sure!\nBudget for 2025 trip", "Budget for 2025 trip"},
      {"Here is a title:\n\n**Kitchen remodel plan**", "Kitchen remodel plan"},
      {"כותרת: תכנון מעבר דירה", "תכנון מעבר דירה"},
      {"# Weekly report", "Weekly report"},
      {"  “Fix the login page.”  ", "Fix the login page"},
      {"«Quoted»", "Quoted"},
      {"Many   spaces\tinside", "Many spaces inside"},
      {std::string(70, 'w'), std::string(60, 'w') + "…"},
      {"Sure", "Sure"},
      {"x", "x"},
      {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanTitle(in), want) << in;
}

TEST(UserLineTest, BlocksNotesAndPlainText) {
  // The form in which attached text sits in a message: a bracketed header, the text between triple
  // quotes, then a blank line before the user's own words.
  const std::string pasted = "[Attached text · 1,204 chars]\n\"\"\"\nDear landlord,\n  the heating\n\"\"\"\n\n";
  const std::string longBlock =
      "[Quoted message · 300 chars]\n\"\"\"\n" + std::string(300, 'q') + "\n\"\"\"";
  // line is the message with a short note about its attachment, and substance is what the user
  // really contributed. They differ when own words follow a block: the note is then left out of
  // substance.
  struct Case {
    std::string content, line, substance;
  };
  // A message that is nothing but a block has the block's text as its substance, cut to 240
  // characters and an ellipsis. Notices of a stopped turn or a missing answer give neither line
  // nor substance, so they do not count as something the user said.
  const Case cases[] = {
      {"Plan the move", "Plan the move", "Plan the move"},
      {pasted + "answer this", "answer this\n(attached text: Dear landlord, the heating)", "answer this"},
      {pasted, "(pasted text: Dear landlord, the heating)", "Dear landlord, the heating"},
      {longBlock, "(pasted text: " + std::string(240, 'q') + "…)", std::string(240, 'q') + "…"},
      {"[operator inject]\nplease hurry", "please hurry", "please hurry"},
      {"⚠️ The turn stopped", "", ""},
      {"(no answer)", "", ""},
      {R"([{"type":"text","text":"from blocks"}])", "from blocks", "from blocks"},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    UserLine ul = userLine(c.content);
    EXPECT_EQ(ul.line, c.line) << c.content;
    EXPECT_EQ(ul.substance, c.substance) << c.content;
  }
  // Blocks are taken from the front one after another until ordinary text begins, and that text is
  // the rest.
  ContextBlocks two = splitContextBlocks(pasted + longBlock + "\n\nrest");
  EXPECT_EQ(two.blocks.size(), 2u);
  EXPECT_EQ(two.rest, "rest");
}

// Sends the model calls to a local fake through the published configuration, so the tests can
// count requests as well as read the saved titles.
class TitlesTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    configure([&](Config& c) {
      c.provider = "openai_compat";
      c.openaiCompatURL = fake_->baseURL() + "/v1";
      c.openaiCompatKey = "k";
      c.anthropicModel = "fake-model";
    });
    openDB();
    prepareBaseTables();
  }

  void TearDown() override {
    fake_.reset();
    // The pauses are not part of the fixture and would outlast a test that set them to zero, so
    // they go back to 20 s and 1.5 s after each one.
    setBackfillPausesForTesting(std::chrono::seconds(20), std::chrono::milliseconds(1500));
    AgentDBTest::TearDown();
  }

  // Edits a copy of the current configuration and publishes it. Fields that the edit does not
  // touch keep their values, including those of an earlier configure call in the same test.
  void configure(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }

  void add(const std::string& key, const std::string& role, const std::string& content) {
    exec("INSERT INTO conversations(session_key, role, content) VALUES(?,?,?)", dbArgs(key, role, content));
  }

  // Gives title and source joined by a bar, such as "Move planning|2", with NULL written out as
  // "NULL". A conversation without a row gives an empty string.
  std::string title(const std::string& key) {
    auto got = rows("SELECT title, title_src FROM session_meta WHERE session_key=?", dbArgs(key));
    return got.empty() ? "" : got.front();
  }

  // Counts from the last clearRequests(), so a test that clears starts again at zero.
  std::size_t titleRequests() { return openai::chatRequests(*fake_).size(); }

  std::unique_ptr<FakeModelServer> fake_;
};

TEST_F(TitlesTest, OneShotRoutesAndRefusesCLIModels) {
  // The agent names the coding-CLI engine of a model through this hook; the test does as it does.
  setCatalogEngineHooks({.engineForModel = [](std::string_view m) { return cliEngineForModel(m); }});
  // The hook is global. Removing it in a destructor also covers the case where a failed ASSERT
  // leaves the test early.
  struct Unhook {
    ~Unhook() { setCatalogEngineHooks({}); }
  } unhook;
  fake_->route("POST", "/v1/chat/completions", {answer("  hello  ")});
  // The prefix before the slash picks the route and is not sent: "acme/gpt-x" arrives as "gpt-x".
  // The reply comes back trimmed.
  auto got = modelOneShot(Context::background(), "sys", "user text", {"acme/gpt-x"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello");
  const auto sent = openai::chatRequests(*fake_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["model"], "gpt-x");
  EXPECT_EQ(sent[0].lastUserText(), "user text");

  auto refused = modelOneShot(Context::background(), "sys", "user", {"codex-cli/gpt-5"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "an API model is required for this background helper; a CLI routing ID cannot be sent to a provider");
  // Still the one request from the first call, so the CLI model was refused before anything was
  // sent.
  EXPECT_EQ(fake_->requestCount(), 1u);
}

TEST_F(TitlesTest, GenerateTitleAttempts) {
  // One character ends the attempts at once.
  fake_->route("POST", "/v1/chat/completions", {answer("x")});
  // cleanTitle would keep "x", so it is generateTitle that rejects a title of one character, and
  // it does so without a second attempt.
  EXPECT_EQ(generateTitle("User: hi\n\n", "webui:a"), "");
  EXPECT_EQ(titleRequests(), 1u);

  fake_->clearRequests();
  fake_->route("POST", "/v1/chat/completions", {openai::errorResponse(400, {.message = "bad model"})});
  EXPECT_EQ(generateTitle("User: hi\n\n", "webui:a"), "");
  // An error, unlike a useless answer, is tried once more. Two requests go out, and the log has
  // one line for the first failure and one for giving up.
  EXPECT_EQ(titleRequests(), 2u);
  EXPECT_EQ(logsContaining("model naming attempt 1 failed (").size(), 1u);
  EXPECT_EQ(logsContaining("model naming failed (").size(), 1u);
  EXPECT_EQ(logsContaining("— using the message text").size(), 1u);

  fake_->clearRequests();
  fake_->route("POST", "/v1/chat/completions", {answer("Title: Move to the new office")});
  // Of the 3000 characters the prompt carries the first 2400, as the check on the user text shows.
  EXPECT_EQ(generateTitle(std::string(3000, 'a'), "webui:a"), "Move to the new office");
  const auto sent = openai::chatRequests(*fake_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["messages"][0]["content"], kTitleInstruction);
  // Pins the length, so an edit that makes the instruction longer or shorter has to be made here
  // too.
  EXPECT_EQ(kTitleInstruction.size(), 555u);
  EXPECT_EQ(sent[0].lastUserText(), "Conversation so far:\n\n" + std::string(2400, 'a') + "\nTitle:");

  // Demo mode gives a fixed title without asking the model.
  configure([](Config& c) { c.demo = true; });
  EXPECT_EQ(generateTitle("anything", "webui:a"), "Kelto demo");
  // demo has to be switched off again because configure keeps earlier edits, and the fixed demo
  // title would otherwise hide the result for this agent type.
  configure([](Config& c) {
    c.demo = false;
    c.agentType = "claude-code";
  });
  EXPECT_EQ(generateTitle("anything", "webui:a"), "");
  // The one request is from before the two configuration changes, so neither of those calls
  // reached the model.
  EXPECT_EQ(titleRequests(), 1u);
}

// Source 2 is a provisional title, 1 a final one and 0 one the user gave. An automatic title may
// fill an empty place or replace a provisional one, and nothing else.
TEST_F(TitlesTest, SavingKeepsUserAndFinalTitles) {
  struct Case {
    std::string before;  // "" no row; else "title|src" with src "" for NULL
    int source;
    bool saved;
    std::string after;
  };
  // "Old|2" accepts both a final title and a newer provisional one, while "Old|1" refuses to go
  // back to provisional. A title whose source is NULL is treated like the user's own and stays.
  const Case cases[] = {
      {"", 2, true, "New|2"},         {"|", 1, true, "New|1"},        {"Old|2", 1, true, "New|1"},
      {"Old|2", 2, true, "New|2"},    {"Old|1", 2, false, "Old|1"},   {"Mine|0", 1, false, "Mine|0"},
      {"Mine|", 1, false, "Mine|NULL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh key for each row keeps the cases from seeing one another's titles.
    const std::string key = "webui:s" + std::to_string(n++);
    if (!c.before.empty()) {
      // Splits at the first bar: "Mine|" gives the title "Mine" and no source, which is stored as
      // NULL. "|" gives an empty title, which still counts as untitled.
      const auto bar = c.before.find('|');
      const std::string src = c.before.substr(bar + 1);
      exec("INSERT INTO session_meta(session_key, archived, title, title_src) VALUES(?, 0, ?, ?)",
           dbArgs(key, c.before.substr(0, bar), src.empty() ? DBValue{} : DBValue{std::int64_t{std::stoi(src)}}));
    }
    auto saved = setAutoTitle(key, "New", c.source);
    ASSERT_TRUE(saved) << saved.error().text();
    // The result tells whether the title was written. A refusal is a normal false, not an error.
    EXPECT_EQ(*saved, c.saved) << c.before;
    EXPECT_EQ(title(key), c.after) << c.before;
  }
}

TEST_F(TitlesTest, ATitleGrowsFromProvisionalToFinal) {
  fake_->route("POST", "/v1/chat/completions", {answer("Move planning")});
  add("webui:a", "user", "Plan move");
  std::string published;
  // The callback receives the title while the turn is still starting, and the same title is saved
  // with source 2.
  earlyTitle("webui:a", "Plan move", [&](const std::string& t) { published = t; });
  EXPECT_EQ(published, "Move planning");
  EXPECT_EQ(title("webui:a"), "Move planning|2");
  EXPECT_EQ(logsContaining("[session-title] webui:a → \"Move planning\" (model, at turn start)").size(), 1u);

  // After the turn a provisional title stays while the conversation has no more substance.
  add("webui:a", "assistant", "Sure, where to?");
  maybeAutoTitleSession("webui:a", "Plan move");
  // There is still one user message, so the model is not asked again.
  EXPECT_EQ(titleRequests(), 1u);

  // The second user message makes it final.
  fake_->route("POST", "/v1/chat/completions", {answer("Move to Haifa in May")});
  add("webui:a", "user", "To Haifa in May");
  earlyTitle("webui:a", "To Haifa in May", [&](const std::string& t) { published = t; });
  // published is unchanged by the second call, so the early step announces no new name for a
  // conversation that already has one. The final title comes from the step after the turn.
  EXPECT_EQ(published, "Move planning");
  maybeAutoTitleSession("webui:a", "To Haifa in May");
  EXPECT_EQ(title("webui:a"), "Move to Haifa in May|1");
  EXPECT_EQ(logsContaining("(model, after 2 user message(s))").size(), 1u);

  // Final titles and other conversations are left alone.
  add("agent:main:main", "user", "hello there friend");
  // Has enough text for a title, but its key is not that of a web conversation.
  maybeAutoTitleSession("agent:main:main", "hello there friend");
  maybeAutoTitleSession("webui:a", "more");
  EXPECT_EQ(title("agent:main:main"), "");
  // One request for the provisional title and one for the final. The two calls just above added
  // none.
  EXPECT_EQ(titleRequests(), 2u);
}

TEST_F(TitlesTest, WithoutTheModelTheFirstMessageNamesIt) {
  // The error applies to each attempt, so the title has to come from the user's own words.
  fake_->route("POST", "/v1/chat/completions", {openai::errorResponse(400, {.message = "no"})});
  const std::string first = "Plan the move from the old office to the new building next month";
  add("webui:a", "user", first);
  add("webui:a", "assistant", "ok");
  maybeAutoTitleSession("webui:a", first);
  // Cut at the end of a word, after 40 characters, with the ellipsis added. It is saved with
  // source 2, so a later turn can still replace it with a model's title.
  EXPECT_EQ(title("webui:a"), "Plan the move from the old office to the…|2");
  EXPECT_EQ(logsContaining("(provisional, after 1 user message(s))").size(), 1u);
}

TEST_F(TitlesTest, BackfillNamesUntitledConversations) {
  // Without this the backfill would wait 20 s before it starts and 1.5 s between conversations.
  setBackfillPausesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  fake_->route("POST", "/v1/chat/completions", {answer("Garden watering")});
  // One conversation that should be named, followed by three that should not: one the user named,
  // one without a user message and one that came from another channel.
  add("webui:old", "user", "How often should I water the garden beds");
  add("webui:mine", "user", "renamed one");
  exec("INSERT INTO session_meta(session_key, archived, title, title_src) VALUES('webui:mine', 0, 'My name', 0)");
  add("webui:notes", "assistant", "only an answer");
  add("telegram:1", "user", "not a web conversation");
  // Runs to its end in this thread, so the titles can be checked right after it.
  backfillSessionTitles(Context::background());
  // The backfill saves a final title straight away, although the conversation has a single user
  // message and would get a provisional one at turn start.
  EXPECT_EQ(title("webui:old"), "Garden watering|1");
  EXPECT_EQ(title("webui:mine"), "My name|0");
  EXPECT_EQ(title("webui:notes"), "");
  EXPECT_EQ(title("telegram:1"), "");
  EXPECT_EQ(logsContaining("[session-title] backfill webui:old → \"Garden watering\"").size(), 1u);
  // The total counts the conversations that were named, not those that were looked at.
  EXPECT_EQ(logsContaining("[session-title] backfill named 1 untitled conversation(s)").size(), 1u);
}

}  // namespace
}  // namespace kelto
