// list_models and switch_model over a fake OpenAI-compatible catalogue: the order of CLI and
// provider models, paging, a catalogue that fails, and the checks before a switch.
#include "tools/model_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/model_catalog.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_context.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// Runs both model tools against a fake provider catalogue and a real session database. The
// installed hooks read the fixture's members through this, so a test steers the tools by assigning
// local_, allowed_ or scope_, and reads a switch back from the shared switch_ turn.
class ModelToolsTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // An ASSERT inside a called function returns from that function alone; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    ASSERT_NO_FATAL_FAILURE(
        exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)"));
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    // The entries differ on purpose: b-model gives its length as context_window, the others that
    // have one as context_length, and shared-id has none. The 100000 tokens of "small" set the
    // boundary in the switch test.
    testing::openai::serveModels(*fake_, json::array({{{"id", "current"}, {"context_length", 400000}},
                                                      {{"id", "b-model"}, {"context_window", 8000}},
                                                      {{"id", "shared-id"}},
                                                      {{"id", "small"}, {"context_length", 100000}}}));
    Config c = *config();
    c.provider = "openai_compat";
    // The setting holds the full chat address, while the catalogue is fetched from /v1/models on
    // the same server.
    c.openaiCompatURL = fake_->baseURL() + "/v1/chat/completions";
    c.anthropicModel = "current";
    c.agentType = "";
    publishConfig(c);
    // Both caches outlive a single test, so they are emptied before and after each one.
    resetCatalogCache();
    resetSessionPrefsCacheForTesting();
    // With an empty history nothing is added to the turn's promptTokens, which lets a test set the
    // estimated context size to the token.
    setTokenEstimateHooks({.modelHistory = [](const Context&, const std::string&) -> Result<std::vector<Message>> {
      return std::vector<Message>{};
    }});
    // The list is read when the hook is called, so a value assigned to local_ after SetUp still
    // counts.
    hooks_.cliEngineModelChoices = [this] { return local_; };
    hooks_.sessionAllowsModelSwitch = [this](std::string_view) { return allowed_; };
    hooks_.modelReference = [](const json& v) -> Result<std::string> {
      if (v.is_string()) return v.get<std::string>();
      return fail("model must be an ID, default, or a favorite number 1–9");
    };
    hooks_.resolveModelReference = [](std::string_view ref) -> Result<std::string> { return std::string(ref); };
    hooks_.newSessionModelScope = [this] { return scope_; };
    setModelToolHooks(hooks_);
    // The session key in ctx() and both turns name the same session. A switch is refused when the
    // switch turn names another one.
    switch_->session = "webui:a";
    switch_->model = "current";
    context_->session = "webui:a";
    context_->model = "current";
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture and are reachable from outside it, so they must be
    // gone before the object is destroyed.
    setModelToolHooks({});
    setTokenEstimateHooks({});
    resetCatalogCache();
    resetSessionPrefsCacheForTesting();
    AgentDBTest::TearDown();
  }

  // Builds a fresh context for each call, but around the same shared turn objects. What a tool
  // writes to the switch turn is therefore visible in switch_ afterwards.
  Context ctx() const {
    return withModelSwitchTurn(
        withSessionContextTurn(withSessionKeyValue(Context::background(), "webui:a"), context_), switch_);
  }
  json list(std::string_view input) {
    auto r = executeListModels(ctx(), input);
    // ASSERT cannot be used in a function that returns a value, hence EXPECT and the null result
    // on failure.
    EXPECT_TRUE(r) << r.error().text();
    return r ? json::parse(*r) : json();
  }
  static std::vector<std::string> ids(const json& listed) {
    std::vector<std::string> out;
    for (const auto& m : listed["models"]) out.push_back(m["id"]);
    return out;
  }
  // Folds success and refusal into one string, so callers tell them apart by the text: JSON for a
  // switch, a sentence for a refusal.
  std::string switchTo(std::string_view input) {
    auto r = executeSwitchModel(ctx(), input);
    return r ? *r : r.error().text();
  }

  std::unique_ptr<testing::FakeModelServer> fake_;
  ModelToolHooks hooks_;
  std::vector<std::string> local_;
  bool allowed_ = true;
  std::string scope_ = "scope-1";
  std::shared_ptr<ModelSwitchTurn> switch_ = std::make_shared<ModelSwitchTurn>();
  std::shared_ptr<SessionContextTurn> context_ = std::make_shared<SessionContextTurn>();
};

TEST_F(ModelToolsTest, LocalModelsComeFirstOnceAndPagesFollowTheTotal) {
  // Unsorted, with an empty name and one ID the provider has too. The empty one is dropped and
  // shared-id counts once, so three local and three provider models make the total of 6, each
  // group sorted by itself.
  local_ = {"zz-local", "codex-cli/gpt-5", "shared-id", ""};
  const json all = list("{}");
  EXPECT_THAT(ids(all), ElementsAre("codex-cli/gpt-5", "shared-id", "zz-local", "b-model", "current", "small"));
  EXPECT_EQ(all["total"], 6);
  EXPECT_EQ(all["has_more"], false);
  EXPECT_EQ(all["current_model"], "current");
  EXPECT_TRUE(all.contains("local_cli_note"));
  EXPECT_EQ(all["models"][0]["source"], "local_cli");
  EXPECT_EQ(all["models"][0]["engine"], "codex-cli");
  EXPECT_FALSE(all["models"][0].contains("context_length"));  // Codex reports none
  EXPECT_EQ(all["models"][1]["source"], "local_cli");         // also the provider's, listed once
  EXPECT_EQ(all["models"][3]["context_length"], 8000);
  EXPECT_EQ(all["models"][5]["context_length"], 100000);

  // The query is trimmed and matched without regard to case anywhere in the ID. The total counts
  // the matches, here 1, not the whole list.
  const json page = list(R"({"query":" -MODEL ","offset":0,"limit":1})");
  EXPECT_THAT(ids(page), ElementsAre("b-model"));
  EXPECT_EQ(page["total"], 1);
  // Offset 1 plus the two models returned gives next_offset 3, and 3 of 6 leaves more to fetch.
  const json paged = list(R"({"limit":2,"offset":1})");
  EXPECT_THAT(ids(paged), ElementsAre("shared-id", "zz-local"));
  EXPECT_EQ(paged["has_more"], true);
  EXPECT_EQ(paged["next_offset"], 3);
  const json beyond = list(R"({"offset":40})");
  EXPECT_TRUE(beyond["models"].empty());
  // An offset past the end is no error; it is brought back to the total of 6.
  EXPECT_EQ(beyond["offset"], 6);
  EXPECT_EQ(beyond["has_more"], false);

  // The limits 0 and 201 lie just outside the allowed range, and bad values are refused rather
  // than clamped.
  for (const char* bad : {R"({"offset":-1})", R"({"limit":0})", R"({"limit":201})"}) {
    auto r = executeListModels(ctx(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "offset must be nonnegative and limit must be 1–200");
  }
}

TEST_F(ModelToolsTest, AFailingCatalogueIsAWarningBesideLocalModelsOnly) {
  fake_->route("GET", "/v1/models", {testing::jsonAnswer(500, {{"error", "down"}})});
  auto alone = executeListModels(ctx(), "{}");
  ASSERT_FALSE(alone);
  EXPECT_THAT(alone.error().text(), ::testing::StartsWith("Could not load the configured provider's model catalog: "));
  // With one local model the same failure no longer fails the call; its text moves into
  // catalog_warning.
  local_ = {"kimi-cli"};
  const json listed = list("{}");
  EXPECT_THAT(ids(listed), ElementsAre("kimi-cli"));
  EXPECT_EQ(listed["catalog_warning"], alone.error().text());
}

TEST_F(ModelToolsTest, ASwitchChecksTheCatalogueTheContextAndThePermission) {
  const std::string tooLarge =
      "Current context (~80001 tokens) is too large to switch safely to small (100000 tokens). Finish this turn, "
      "request compact_context, then retry on a later turn";
  // The bound is 80 percent of the target's context: of 100000 tokens, 80000 still pass and 80001
  // do not.
  context_->promptTokens = 80001;
  EXPECT_EQ(switchTo(R"({"model":"small"})"), tooLarge);
  context_->promptTokens = 80000;
  EXPECT_EQ(json::parse(switchTo(R"({"model":"small"})")),
            (json{{"status", "selected"},
                  {"previous_model", "current"},
                  {"model", "small"},
                  {"applies", "next_model_request"},
                  {"session", "webui:a"}}));
  // The switch must reach both places: the running turn for the next request, and the stored
  // preferences for the session.
  EXPECT_EQ(switch_->model, "small");
  EXPECT_EQ(getSessionPrefs("webui:a").model, "small");

  const struct {
    std::string input, want;
  } refused[] = {
      {R"({"model":"missing"})", "Model \"missing\" is not in this provider's catalog; use list_models"},
      {R"({"model":"kimi-cli"})",
       "switch_model cannot change an active API turn to a local CLI engine. On a standalone agent, use "
       "spawn_subagent.model with this exact CLI model ID instead"},
      {R"({"model":"small","extra":1})", "json: unknown field \"extra\""},
      {R"({"model":true})", "model must be an ID, default, or a favorite number 1–9"},
      {R"({"model":"small"} x)", "Expected one JSON object"},
  };
  // local_ is empty here, so kimi-cli is recognised as a CLI engine without being offered as a
  // local model. The last row shows that text after the object is refused too.
  for (const auto& c : refused) EXPECT_EQ(switchTo(c.input), c.want) << c.input;

  allowed_ = false;
  EXPECT_EQ(switchTo(R"({"model":"current"})"),
            "Autonomous model selection is disabled. The user must enable it in this project's Behavior settings; "
            "continue using the current model");
  // Permission is given back so that the next refusal can come only from the session mismatch.
  allowed_ = true;
  switch_->session = "webui:other";
  EXPECT_EQ(switchTo(R"({"model":"current"})"), "switch_model requires this conversation's active API turn");
}

TEST_F(ModelToolsTest, AProviderChangeDuringTheSwitchIsRefused) {
  hooks_.resolveModelReference = [this](std::string_view ref) -> Result<std::string> {
    // The scope is scope-1 when the switch begins and scope-2 once the reference is resolved. The
    // tool has to compare the two before it applies anything.
    scope_ = "scope-2";  // the settings change while the checks run
    return std::string(ref);
  };
  // Changing hooks_ does not alter what SetUp installed, so the set is installed again.
  setModelToolHooks(hooks_);
  EXPECT_EQ(switchTo(R"({"model":"current"})"), "Provider changed; use list_models again");
  EXPECT_EQ(switch_->model, "current");
}

}  // namespace
}  // namespace kelto
