// The model catalog against the fake's model list: the reader and its refusals, the reasoning
// shapes, the hints, context lengths and their sources, the cache's freshness and hold-off, and
// the refresh that writes the configured model's values.
#include "models/model_catalog.hpp"

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/catalog_dialect.hpp"
#include "models/model_services.hpp"
#include "models/tests/model_test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ScriptedResponse;
namespace catalog = testing::catalog;

// What a level list reads as: "id", "id*" for the default, "id(Label)".
std::string levelsText(const CatalogLevels& l) {
  // The star comes from the level's own flag and the tail from the separate defaultLevel, so a
  // disagreement between the two shows: a level "a" with the default "z" reads "a default=z".
  // Nothing at all reads " default=", with the leading space.
  std::string out;
  for (const auto& level : l.levels) {
    if (!out.empty()) out += ",";
    out += level.id;
    if (!level.label.empty()) out += "(" + level.label + ")";
    if (level.isDefault) out += "*";
  }
  return out + " default=" + l.defaultLevel;
}

// The engine rule of the coding CLIs, as the entry installs it.
CatalogEngineHooks testEngineHooks(int kimiSize = 0) {
  // A kimiSize of 0 means the engine reports no size: "kimi-code/k2" then gets its window from the
  // source "known", and with 256000 from "engine".
  return {
      .engineForModel = [](std::string_view m) -> std::string {
        // A name belongs to an engine when it is the bare name or starts with the name and a
        // slash, so a longer name that merely begins with the same letters does not match. The
        // prefix need not be the engine's name: "kimi-code/" leads to "kimi-cli" and "claudecli/"
        // to "claude-code".
        if (m == "codex-cli" || m.starts_with("codex-cli/")) return "codex-cli";
        if (m == "kimi-cli" || m.starts_with("kimi-code/")) return "kimi-cli";
        if (m == "claudecli" || m.starts_with("claudecli/")) return "claude-code";
        // Empty means that no engine claims the model, which leaves it to the configured values
        // and the catalog.
        return "";
      },
      .codexLevels =
          [](std::string_view) {
            // The level is flagged as the default and also named as defaultLevel, since readers
            // may look at either.
            return CatalogLevels{{{"xhigh", "", true}}, "xhigh"};
          },
      .kimiContextSize = [kimiSize](std::string_view) { return kimiSize; },
  };
}

// Gives each test its own fake server, data directory and published config that points at that
// server. The config, the engine hooks and the catalog cache are shared by the whole process, so
// they are set up before a test and cleared after it.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
    // must not touch fake_.
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
    setCatalogEngineHooks(testEngineHooks());
    Config cfg;
    // The refresh saves config.json in this directory, where the refresh tests read it back.
    cfg.dataDir = dir_.path();
    cfg.provider = "openai_compat";
    // The URL carries the chat path and a trailing slash on purpose: requests must still arrive at
    // /v1/models.
    cfg.openaiCompatURL = fake_->baseURL() + "/v1/chat/completions/";
    cfg.openaiCompatKey = "sk-cat";
    // This field names the configured model whatever the provider is. "m-cat" is therefore the one
    // model that the override, the saved levels and the refresh's writes apply to.
    cfg.anthropicModel = "m-cat";
    publishConfig(cfg);
    resetCatalogCache();
  }

  // None of the three goes away with the fixture object. A cache or hook left behind would answer
  // lookups of the next test in the same process.
  void TearDown() override {
    resetCatalogCache();
    setCatalogEngineHooks({});
    publishConfig(Config{});
  }

  // Reads the published config at the time of the call, so after an editConfig it returns the new
  // values. rememberCatalog accepts entries only under the connection in force.
  CatalogConnection connection() const {
    auto cfg = config();
    return {cfg->openaiCompatURL, cfg->openaiCompatKey, cfg->openaiCompatInsecureTLS};
  }

  // Counts from the start of the test and is not lowered by resetCatalogCache, so later checks
  // compare with a running total.
  size_t fetches() const { return catalog::catalogRequests(*fake_).size(); }

  testing::TempDir dir_;
  std::unique_ptr<FakeModelServer> fake_;
};

// ---- reading ----

TEST_F(CatalogTest, ReadsTheListUnderTheServerBase) {
  // Null, an object without an id, a number as id and an empty id are skipped one by one without
  // refusing the list. That leaves "b", "a" and "b" again.
  catalog::serveCatalog(
      *fake_, json::array({catalog::modelEntry("b", 100), nullptr, json{{"object", "model"}}, json{{"id", 7}},
                           json{{"id", ""}}, catalog::modelEntry("a"), catalog::modelEntry("b", 200)}));
  // The spaces, the trailing slash and the chat path all have to be trimmed before the list's path
  // is added.
  auto got = compatCatalog("  " + fake_->baseURL() + "/v1/chat/completions/ ", "sk-1", false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The ids keep the server's order and its duplicates, while the entries are keyed by id: three
  // ids, two entries.
  EXPECT_EQ(got->ids, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(got->entries.at("b")["context_length"], 200);  // the later element replaces the first

  auto sent = catalog::catalogRequests(*fake_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/models");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-1");

  // An empty key must leave the header out altogether rather than send "Bearer " with nothing
  // behind it. This base already ends in /v1, which must not be doubled.
  ASSERT_TRUE(compatCatalog(fake_->baseURL() + "/v1", "", false).has_value());
  sent = catalog::catalogRequests(*fake_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].headers.has("Authorization"));
}

// The rows share one route. Each installs its answer just before its own fetch, so building the
// table serves nothing yet.
TEST_F(CatalogTest, BadAnswersAreRefusedWithTheirTexts) {
  const std::string base = fake_->baseURL() + "/v1";
  // 313 bytes long, so the error text must cut it to the first 160 and add an ellipsis.
  const std::string html = "<html>" + std::string(300, 'h') + "</html>";
  struct Case {
    const char* name;
    // The lambdas capture the locals above by reference and run only inside this test.
    std::function<void()> serve;
    std::string want;  // error text; "" for a valid, empty catalog
  };
  const Case cases[] = {
      {"error status", [&] { catalog::serveCatalogError(*fake_, 500, "boom"); },
       "HTTP 500 from " + base + "/models — boom"},
      {"error page",
       [&] { fake_->route("GET", "/v1/models", {ScriptedResponse{.status = 502, .body = html}}); },
       "HTTP 502 from " + base + "/models — " + html.substr(0, 160) + "…"},
      {"redirect", [&] { catalog::serveCatalogError(*fake_, 301, "moved"); },
       "HTTP 301 from " + base + "/models — moved"},
      {"over 4 MiB", [&] { catalog::serveOversizedCatalog(*fake_); }, "model catalog exceeds 4 MiB"},
      {"error over 4 MiB",
       [&] {
         // One byte over the limit of 4,194,304. The size refusal wins over the status: the text
         // speaks of 4 MiB, not of HTTP 500.
         fake_->route("GET", "/v1/models",
                      {ScriptedResponse{.status = 500, .body = std::string((4u << 20) + 1, 'e')}});
       },
       "model catalog exceeds 4 MiB"},
      {"no data", [&] { catalog::serveCatalogWithoutData(*fake_); }, "invalid model catalog JSON"},
      {"data null", [&] { catalog::serveCatalogBody(*fake_, R"({"data":null})"); },
       "invalid model catalog JSON"},
      {"data an object", [&] { catalog::serveCatalogBody(*fake_, R"({"data":{"id":"m"}})"); },
       "invalid model catalog JSON"},
      {"element a text", [&] { catalog::serveCatalogBody(*fake_, R"({"data":[{"id":"m"},"m2"]})"); },
       "invalid model catalog JSON"},
      {"a list", [&] { catalog::serveCatalogBody(*fake_, R"([{"id":"m"}])"); }, "invalid model catalog JSON"},
      {"not JSON", [&] { catalog::serveCatalogBody(*fake_, "<html>"); }, "invalid model catalog JSON"},
      {"cut short", [&] { catalog::serveCatalogBody(*fake_, R"({"data":[{"id":"m")"); },
       "invalid model catalog JSON"},
      {"empty list", [&] { catalog::serveCatalog(*fake_, json::array()); }, ""},
  };
  for (const auto& c : cases) {
    c.serve();
    auto got = compatCatalog(base + "/", "k", false);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // An empty list is a valid answer, unlike a missing or null "data", which is refused.
      EXPECT_TRUE(got->ids.empty() && got->entries.empty()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }

  // Once spaces, slashes and the chat path are trimmed, neither address has anything left to build
  // a request on.
  EXPECT_EQ(compatCatalog("  / ", "k", false).error().text(), "no server URL");
  EXPECT_EQ(compatCatalog("/chat/completions", "k", false).error().text(), "no server URL");

  ScriptedResponse dropped;
  dropped.body = R"({"data":[{"id":"m"},{"id":"n"}]})";
  // The connection ends after `{"data":[{`, well short of the full body. This is a failed read and
  // must not be reported as invalid JSON, as the complete but malformed "cut short" body above is.
  dropped.dropAfterBytes = 10;
  fake_->route("GET", "/v1/models", {dropped});
  auto cut = compatCatalog(base, "k", false);
  ASSERT_FALSE(cut.has_value());
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(cut.error().text().starts_with("could not read the model catalog: ")) << cut.error().text();
}

// ---- levels, hints, lengths ----

TEST(CatalogReasoningLevelsTest, EveryShape) {
  // A "reasoning" object is looked at first. A list member of the wrong type there ends the
  // search, so "levels":"low" yields nothing even with reasoning_efforts beside it, whereas a null
  // member counts as absent and the next name is tried. A default found in "reasoning" is kept
  // even when the list comes from another member.
  struct Case {
    const char* name;
    std::string entry;
    // Written as levelsText prints it, so a row checks order, labels, flags and default in one
    // string.
    std::string want;
  };
  // In "capabilities" the members "default" and "supported" steer the reading and are not levels.
  // Known names come first in order of strength and the others follow alphabetically: zeta, alpha
  // and max read "max,alpha,zeta". In lists, elements without a usable id or name are dropped. A
  // default flag counts only as a real true, so "yes" is ignored, and a flagged level beats the
  // entry-level default.
  const Case cases[] = {
      {"reasoning levels", R"({"reasoning":{"levels":["low","high"],"default":"high"}})",
       "low,high* default=high"},
      {"reasoning levels a text stops", R"({"reasoning":{"levels":"low"},"reasoning_efforts":["a"]})",
       " default="},
      {"reasoning null member is absent",
       R"({"reasoning":{"levels":null,"enum":["x","y"],"default_effort":"y"}})", "x,y* default=y"},
      {"reasoning without a list member", R"({"reasoning":{"default":"b"},"reasoning_efforts":["a","b"]})",
       "a,b* default=b"},
      {"reasoning a text", R"({"reasoning":"high","thinking_levels":["t"]})", "t default="},
      {"reasoning default of the wrong type", R"({"reasoning":{"levels":["a"],"default":5}})", "a default="},
      {"efforts object switched off", R"({"reasoning_efforts":{"support":false,"levels":["no"]},
        "think_efforts":{"valid_efforts":["low","max"],"default_effort":"max"}})",
       "low,max* default=max"},
      {"efforts object without a list",
       R"({"reasoning_efforts":{"default":"m"},"reasoning_levels":["m","h"]})", "m*,h default=m"},
      {"efforts member a number", R"({"reasoning_efforts":3,"supported_reasoning_efforts":["s"]})",
       "s default="},
      {"documented parameter",
       R"({"plimbo_documented_parameters":{"reasoning_effort":{"enum":["minimal","low"],
        "default":"low"}}})",
       "minimal,low* default=low"},
      {"capabilities", R"({"capabilities":{"effort":{"high":true,"low":{"supported":true},"turbo":true,
        "medium":false,"xhigh":{"supported":false},"default":"low","supported":true}}})",
       "low*,high,turbo default=low"},
      {"capabilities unknown names sorted",
       R"({"capabilities":{"effort":{"zeta":true,"alpha":true,"max":true}}})", "max,alpha,zeta default="},
      {"capabilities switched off", R"({"capabilities":{"effort":{"supported":false,"high":true}}})",
       " default="},
      {"entry-level default", R"({"reasoning_efforts":["low","high"],"default_reasoning_effort":"high"})",
       "low,high* default=high"},
      {"thinking-level default", R"({"default_thinking_level":"deep"})", " default=deep"},
      {"objects", R"({"reasoning_efforts":[{"name":"fast","title":"Fast"},{"id":"deep","label":"Deep",
        "default":true},{"label":"no id"},{"id":"","name":""},42,null,"plain"]})",
       "fast(Fast),deep(Deep)*,plain default=deep"},
      {"last flagged default wins",
       R"({"reasoning_efforts":[{"id":"a","default":true},{"id":"b","default":true},
        {"id":"c","default":"yes"}],"default_reasoning_effort":"c"})",
       "a,b*,c default=b"},
      {"default naming no level", R"({"reasoning":{"levels":["a"],"default":"z"}})", "a default=z"},
      {"nothing", R"({"id":"m"})", " default="},
      {"not an object", R"("m")", " default="},
  };
  for (const auto& c : cases) {
    auto entry = parseJSON(c.entry);
    // Without this check a typing error in a row could pass for an entry without levels, which
    // several rows expect.
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(levelsText(catalogReasoningLevels(*entry)), c.want) << c.name;
  }
}

// What the entry states comes before any rule on the model's name: "o3-mini" with a parameter list
// of only "tools" is not supported, though the name alone would say yes. A parameter member that
// is a text is ignored, and the name decides again. For openai_compat there is no name rule, so
// even "gpt-5" stays unknown.
TEST(ReasoningHintTest, EntryThenProviderRules) {
  struct Case {
    std::string provider;
    std::string model;
    // No value means that the catalog has no entry, which is passed as a null pointer.
    std::optional<std::string> entry;
    bool supported;
    // Separates a definite no (false, true) from having nothing to go by (false, false).
    bool known;
  };
  const Case cases[] = {
      {"openai_compat", "m", R"({"reasoning_efforts":["low"]})", true, true},
      {"openai_compat", "m", R"({"supported_parameters":["tools","include_reasoning"]})", true, true},
      {"openai_compat", "m", R"({"supported_parameters":["reasoning_effort"]})", true, true},
      {"openai", "o3-mini", R"({"supported_parameters":["tools"]})", false, true},
      {"openai", "o3-mini", R"({"supported_parameters":"reasoning"})", true, true},
      {"openai_compat", "m", R"({"supported_parameters":"reasoning"})", false, false},
      {"openai", "GPT-5-mini", std::nullopt, true, true},
      {"openai", "gpt-4o", std::nullopt, false, true},
      {"anthropic", "Claude-opus", std::nullopt, true, true},
      {"anthropic", "llama", std::nullopt, false, true},
      {"openai_compat", "gpt-5", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The entry is a local because reasoningHint takes a pointer, which has to stay valid through
    // the call.
    json entry = c.entry ? parseJSON(*c.entry).value_or(nullptr) : json();
    auto hint = reasoningHint(c.provider, c.model, c.entry ? &entry : nullptr);
    EXPECT_EQ(hint.supported, c.supported) << c.provider << " " << c.model;
    EXPECT_EQ(hint.known, c.known) << c.provider << " " << c.model;
  }
}

// Zero, negative numbers and other types are passed over, and the next member is tried. The first
// positive number settles the matter, even when it does not fit an int: 2147483648 gives no length
// although a usable context_window of 8192 follows. Fractions are cut off, so 32768.9 gives 32768
// and 0.5 gives nothing.
TEST(CatalogEntryContextLengthTest, FirstPositiveNumberWithinRange) {
  struct Case {
    std::string entry;
    std::optional<int> want;
  };
  const Case cases[] = {
      {R"({"context_length":131072})", 131072},
      {R"({"context_length":-5,"context_window":0,"max_context_tokens":"9","max_input_tokens":4096})", 4096},
      {R"({"context_length":null,"context_window":32768.9})", 32768},
      {R"({"context_length":0.5})", std::nullopt},
      {R"({"context_length":2147483647})", 2147483647},
      {R"({"context_length":2147483648,"context_window":8192})", std::nullopt},
      {R"({"context_length":1e300})", std::nullopt},
      {R"({"context_length":18446744073709551615})", std::nullopt},
      {R"({"context_length":true,"context_window":[1]})", std::nullopt},
      {R"([131072])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = parseJSON(c.entry);
    ASSERT_TRUE(entry.has_value()) << c.entry;
    EXPECT_EQ(catalogEntryContextLength(*entry), c.want) << c.entry;
  }
}

// For the configured model the override comes first, then the length saved in the config. Other
// models go by their engine, the fetched list, the known names and last the default. Names match
// without regard to case, as "M-CAT" and "O3-mini" show.
TEST_F(CatalogTest, ContextWindowSources) {
  catalog::serveCatalog(*fake_,
                        json::array({catalog::modelEntry("listed", 32768), catalog::modelEntry("m-cat")}));
  struct Case {
    std::string model;
    // The user's override, where 0 means none is set.
    int contextWindow;
    // The length an earlier refresh saved in the config for the configured model; 0 means none.
    int catalogLength;
    int kimiSize;
    std::string want;
  };
  const Case cases[] = {
      {"m-cat", 0, 8192, 0, "catalog"},
      {"M-CAT", 0, 8192, 0, "catalog"},
      {"m-cat", 4096, 8192, 0, "override"},
      {"listed", 0, 0, 0, "catalog"},
      {"listed", 4096, 0, 0, "catalog"},  // the override is the configured model's only
      {"gpt-4o-mini", 0, 0, 0, "known"},
      {"O3-mini", 0, 0, 0, "known"},
      {"claude-sonnet-4", 0, 0, 0, "known"},
      {"llama-3", 0, 0, 0, "default"},
      {"m-cat", 0, 0, 0, "default"},  // listed without a length
      {"codex-cli/gpt-5", 4096, 0, 0, "engine"},
      {"kimi-code/k2", 0, 0, 256000, "engine"},
      {"kimi-code/k2", 0, 0, 0, "known"},
      {"claudecli/opus", 0, 0, 0, "known"},
  };
  for (const auto& c : cases) {
    // Both fields are written for each row, so no value of the row before carries over.
    testing::editConfig([&](Config& cfg) {
      cfg.contextWindow = c.contextWindow;
      cfg.catalogContextLength = c.catalogLength;
    });
    // Installs the complete set again, since the reported size is captured when the hooks are
    // built.
    setCatalogEngineHooks(testEngineHooks(c.kimiSize));
    EXPECT_EQ(contextWindowSource(c.model), c.want) << c.model << " window " << c.contextWindow;
  }
  // The override holds for an engine's model too, once that model is the configured one. In the
  // table "codex-cli/gpt-5" gave "engine" despite a window of 4096, because "m-cat" was configured
  // then.
  testing::editConfig([](Config& cfg) {
    cfg.anthropicModel = "kimi-cli";
    cfg.contextWindow = 1000;
  });
  EXPECT_EQ(contextWindowSource("kimi-cli"), "override");
  EXPECT_EQ(fetches(), 1u);  // one fetch served every lookup
}

// The configured model's saved levels come first, then the engine's, and only then the catalog,
// which is why the first three lookups reach no server.
TEST_F(CatalogTest, LevelsOfAModel) {
  catalog::serveCatalog(
      *fake_,
      json::array({catalog::withReasoningObject(catalog::modelEntry("m-cat"), {"low", "high"}, "high"),
                   catalog::withEffortMember(catalog::modelEntry("other"), "reasoning_efforts", {"x"})}));
  testing::editConfig([](Config& cfg) {
    cfg.reasoningLevels = {{"mine", "", true}};
    cfg.reasoningDefault = "mine";
  });
  EXPECT_EQ(levelsText(catalogLevelsFor("M-Cat")), "mine* default=mine");
  EXPECT_EQ(levelsText(catalogLevelsFor("codex-cli/gpt-5")), "xhigh* default=xhigh");
  // The engine is recognised but no hook supplies levels for it, so the answer is empty and the
  // catalog is not asked.
  EXPECT_EQ(levelsText(catalogLevelsFor("claudecli")), " default=");
  EXPECT_EQ(fetches(), 0u);
  // The first lookup that needs the list. The later ones use the same fetch.
  EXPECT_EQ(levelsText(catalogLevelsFor("other")), "x default=");
  EXPECT_EQ(levelsText(catalogLevelsFor("missing")), " default=");
  EXPECT_EQ(levelsText(catalogLevelsFor("")), " default=");
  // Only the levels are cleared; reasoningDefault still says "mine". The catalog's "high" must
  // come back all the same, as levels and default are taken from one source together.
  testing::editConfig([](Config& cfg) { cfg.reasoningLevels.clear(); });
  EXPECT_EQ(levelsText(catalogLevelsFor("m-cat")), "low,high* default=high");
  EXPECT_EQ(fetches(), 1u);
}

// ---- the cache ----

TEST_F(CatalogTest, FreshForTenMinutesThenFetchedAgain) {
  FakeClock clock;
  // Declared after the clock, so it is destroyed first and the model code never holds a clock that
  // is gone.
  testing::ModelClockScope scope(clock);
  catalog::serveCatalog(*fake_, json::array({catalog::modelEntry("m-cat", 1000)}));
  // With true the call waits for the fetch, with false it returns what is cached at once.
  auto first = catalogSnapshot(true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->contains("m-cat"));
  clock.advance(9min + 59s);
  // Compares pointers: the same snapshot object is handed out, not an equal copy.
  EXPECT_EQ(catalogSnapshot(true), first);
  EXPECT_EQ(catalogSnapshot(false), first);
  EXPECT_EQ(fetches(), 1u);
  // Now 10 minutes and 1 second after the fetch, just past the limit.
  clock.advance(2s);
  auto second = catalogSnapshot(true);
  EXPECT_EQ(fetches(), 2u);
  ASSERT_TRUE(second);
  // The served list has not changed, so only the address tells the two apart. Holding first keeps
  // its address from being reused.
  EXPECT_NE(second, first);
}

TEST_F(CatalogTest, AFailedFetchHoldsOffTheNextForAMinute) {
  FakeClock clock;
  testing::ModelClockScope scope(clock);
  catalog::serveCatalogError(*fake_, 500, "boom");
  // After a failed fetch the result is an empty map, not null. Null is kept for a connection with
  // nothing cached or a provider without a catalog.
  auto empty = catalogSnapshot(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One second short of the hold-off; the next step brings it to 61 seconds and allows a new
  // fetch.
  clock.advance(59s);
  EXPECT_TRUE(catalogSnapshot(true));
  EXPECT_EQ(fetches(), 1u);

  clock.advance(2s);
  catalog::serveCatalog(*fake_, json::array({catalog::modelEntry("m-cat")}));
  auto got = catalogSnapshot(true);
  EXPECT_EQ(fetches(), 2u);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->contains("m-cat"));

  // A later failure keeps the entries it had.
  clock.advance(10min);
  catalog::serveCatalogError(*fake_, 503, "down");
  // The entries are past their ten minutes and the new fetch fails, yet the very same snapshot is
  // returned: old entries are worth more than none.
  EXPECT_EQ(catalogSnapshot(true), got);
  clock.advance(30s);
  EXPECT_EQ(catalogSnapshot(true), got);
  // The call 30 seconds later falls into the hold-off of that failure and sends nothing.
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(CatalogTest, AChangedConnectionEmptiesTheCacheAndRefreshesInTheBackground) {
  catalog::serveCatalog(*fake_, json::array({catalog::modelEntry("m-cat")}));
  ASSERT_TRUE(catalogSnapshot(true));
  // The key is part of what the cache belongs to. Entries fetched with the old one must not be
  // shown for the new one, though the URL is the same.
  testing::editConfig([](Config& cfg) { cfg.openaiCompatKey = "sk-new"; });
  EXPECT_FALSE(catalogSnapshot(false));  // nothing cached for the new key yet
  // However often it is asked, one background refresh runs.
  ASSERT_TRUE(testing::eventually([&] { return catalogSnapshot(false) != nullptr; }));
  // Lets any further background request arrive before counting; otherwise a surplus one could be
  // missed.
  ASSERT_TRUE(fake_->waitIdle(10s));
  auto sent = catalog::catalogRequests(*fake_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer sk-new");

  // With this provider there is no compatible server to list, so even a waiting call gives null.
  testing::editConfig([](Config& cfg) { cfg.provider = "anthropic"; });
  EXPECT_FALSE(catalogSnapshot(true));
  // The URL and key still match the config, so it is the provider alone that makes the store
  // refused.
  EXPECT_FALSE(rememberCatalog(connection(), {}));
  EXPECT_EQ(catalogSnapshot(true), nullptr);
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(CatalogTest, AStoreDuringAFetchIsNotOverwritten) {
  // Atomic because the server's handler reads it while the test thread writes it.
  std::atomic<bool> release{false};
  // Holds the answer back until release is set, which keeps the fetch open while the test stores
  // entries of its own.
  fake_->route("GET", "/v1/models", [&](const testing::RecordedRequest&) {
    (void)testing::eventually([&] { return release.load(); });
    return testing::jsonAnswer(200, {{"data", json::array({catalog::modelEntry("fetched")})}});
  });
  // Written by the waiter thread and read only after join, so it needs no lock.
  std::shared_ptr<const CatalogEntries> seen;
  std::thread waiter([&] { seen = catalogSnapshot(true); });
  // Without this wait the store could come before the fetch starts, and the case under test would
  // not occur.
  ASSERT_TRUE(fake_->waitForRequests(1, 10s));
  // Entries of another server are refused, or one server's models would be shown for another.
  EXPECT_FALSE(rememberCatalog({"http://elsewhere/v1", "sk-cat", false}, {{"x", json::object()}}));
  EXPECT_TRUE(rememberCatalog(connection(), {{"stored", json::object()}}));
  // The late answer carries "fetched" and must be dropped in favour of the newer "stored".
  release = true;
  waiter.join();
  ASSERT_TRUE(seen);
  // The waiting caller gets the stored entries too, not the answer its own fetch brought.
  EXPECT_TRUE(seen->contains("stored"));
  auto now = catalogSnapshot(false);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->contains("stored"));
  EXPECT_FALSE(now->contains("fetched"));

  resetCatalogCache();
  release = true;
  // Also replaces the handler that refers to the local release. After the reset a fetch fills the
  // cache as usual, so the earlier store has no lasting effect.
  catalog::serveCatalog(*fake_, json::array({catalog::modelEntry("again")}));
  auto refetched = catalogSnapshot(true);
  ASSERT_TRUE(refetched);
  EXPECT_TRUE(refetched->contains("again"));
}

// ---- the refresh ----

TEST_F(CatalogTest, RefreshWritesTheConfiguredModelsValues) {
  // The "default" member names a level and is not one itself, so two levels result.
  catalog::serveCatalog(
      *fake_,
      json::array({catalog::withEffortCapabilities(catalog::modelEntry("m-cat", 65536),
                                                   {{"low", true}, {"high", true}, {"default", "high"}})}));
  testing::LogCapture log;
  // The spaces must be trimmed, or the name would not match the configured model and nothing would
  // be written.
  refreshCatalogForModel(" m-cat ", 10s);
  auto cfg = config();
  EXPECT_EQ(cfg->catalogContextLength, 65536);
  EXPECT_EQ(cfg->reasoningDefault, "high");
  EXPECT_EQ(levelsText({cfg->reasoningLevels, cfg->reasoningDefault}), "low,high* default=high");
  // Reads the file itself, since the published config alone would not show that the values survive
  // a restart.
  auto saved = parseJSON(testing::readTestFile(dir_.file("config.json")));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["catalog_context_length"], 65536);
  // The default flag is written only for the level that has it, and an empty label is left out.
  EXPECT_EQ((*saved)["reasoning_levels"], json::parse(R"([{"id":"low"},{"id":"high","default":true}])"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("config.json").c_str(), &st), 0);
  // Masks off the file type bits; what remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.containing("[catalog] m-cat: context window 65536 tokens, 2 thinking level(s) (from provider "
                           "catalog)")
                .size(),
            1u);
  // The fetched list is the cache now.
  EXPECT_EQ(catalogLevelsFor("m-cat").defaultLevel, "high");
  EXPECT_EQ(fetches(), 1u);
}

// Each entry spoils both the length and the levels: a negative number with a text for a list, a
// length beyond int with support switched off, and a length given as text with effort as an array.
// The refresh must fetch every time and still leave the config alone.
TEST_F(CatalogTest, RefreshWritesNothingForUnusableEntries) {
  const json unusable[] = {
      json::parse(R"({"id":"m-cat","context_length":-5,"reasoning":{"levels":"low","default":3}})"),
      json::parse(
          R"({"id":"m-cat","context_length":1e12,"reasoning_efforts":{"support":false,"levels":["a"]}})"),
      json::parse(R"({"id":"m-cat","context_window":"131072","capabilities":{"effort":[true]}})"),
  };
  testing::LogCapture log;
  size_t n = 0;
  for (const auto& entry : unusable) {
    // Drops what the previous entry left in the cache, so each row stands alone.
    resetCatalogCache();
    catalog::serveCatalog(*fake_, json::array({entry}));
    refreshCatalogForModel("m-cat", 10s);
    EXPECT_EQ(fetches(), ++n) << entry;
    EXPECT_EQ(config()->catalogContextLength, 0) << entry;
    EXPECT_TRUE(config()->reasoningLevels.empty()) << entry;
  }
  EXPECT_TRUE(log.containing("[catalog]").empty());
  // The file must not exist at all: with nothing usable the config is not saved, not even
  // unchanged.
  EXPECT_FALSE(std::ifstream(dir_.file("config.json")).good());

  // Another model than the configured one is remembered but not written.
  catalog::serveCatalog(*fake_, json::array({catalog::modelEntry("m-other", 4096)}));
  // The cache is still fresh from the loop and is not reset here, yet the count rises: a refresh
  // goes to the server regardless.
  refreshCatalogForModel("m-other", 10s);
  EXPECT_EQ(fetches(), ++n);
  EXPECT_EQ(config()->catalogContextLength, 0);
  // Answered from the list the refresh has just remembered, as the unchanged count at the end
  // confirms.
  EXPECT_EQ(catalogCtxLenFor("m-other"), 4096);

  // Coding-CLI models and an empty name fetch nothing.
  refreshCatalogForModel("codex-cli/gpt-5", 10s);
  refreshCatalogForModel("  ", 10s);
  EXPECT_EQ(fetches(), n);
}

}  // namespace
}  // namespace kelto
