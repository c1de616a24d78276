// The settings patch: decoding, the checks, the rules that prepare and store each member, and the
// route that applies a patch all or nothing.
#include "webui/settings_patch.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "ops/web_tls.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kPlimboDomain = "plimbo.localhost";

// A configuration to apply patches to: an API engine on a compatible server, nothing linked.
Config baseConfig() {
  // The limits start inside their ranges, so clamping in a test comes from the patch and not from
  // here. The password is the one the cases send as the current one.
  Config c;
  c.standalone = true;
  c.provider = "openai_compat";
  c.agentType = "standard";
  c.openaiCompatURL = "http://127.0.0.1:9/v1";
  c.anthropicModel = "m-1";
  c.maxIterations = 60;
  c.browserTurnBudget = 30;
  c.maxConcurrentSubagents = 5;
  c.webuiUser = "u";
  c.webuiPassword = "pw-correct-1";
  return c;
}

// Reports a refusal and goes on with an empty patch. ASSERT can't be used here, as it needs a
// function that returns nothing. A broken body therefore shows twice: here, and in what the caller
// expects next.
UISettingsPatch decoded(const std::string& body) {
  auto p = decodeSettingsPatch(body);
  EXPECT_TRUE(p) << body << ": " << (p ? "" : p.error().text());
  return p ? *p : UISettingsPatch{};
}

// The patch applied to cfg; the change list.
std::vector<std::string> changesOf(Config& cfg, const std::string& body) {
  return applySettingsPatch(decoded(body), cfg).changes;
}

TEST(SettingsPatchDecodeTest, AnythingButOneWellTypedObjectIsRefused) {
  // A second object or a stray character after the first is refused. 4294967296 is 2 to the 32nd,
  // one past the largest unsigned 32-bit number, and must be refused rather than wrapped to 0; 1.5
  // must not be cut to 1. Lists are checked by element too: a reasoning level has to be an object,
  // not a string.
  for (const char* bad :
       {"", "not json", "{} {}", "{}x", "[]", "5", R"({"engine":5})", R"({"engine":{"max_tokens":"x"}})",
        R"({"engine":{"max_tokens":4294967296}})", R"({"engine":{"max_tokens":1.5}})",
        R"({"engine":{"reasoning_levels":"low"}})", R"({"engine":{"reasoning_levels":["low"]}})",
        R"({"webui":{"tls":"yes"}})", R"({"short_voice":{"speed":"fast"}})", R"({"unlink_cloud":1})"}) {
    EXPECT_FALSE(decodeSettingsPatch(bad)) << bad;
  }
}

TEST(SettingsPatchDecodeTest, NullAndUnknownMembersLeaveSettingsAlone) {
  UISettingsPatch p = decoded(R"({"engine":{"max_tokens":null,"zzz":1,"Context_Window":7},"agent":null,
                                  "made_up":{"x":1},"memory":{}})");
  // The section is there though its max_tokens was null, which reads as not sent. Taking null as 0
  // would be a change, since 0 is a value of its own that means automatic.
  ASSERT_TRUE(p.engine);
  EXPECT_FALSE(p.engine->maxTokens);
  EXPECT_EQ(p.engine->contextWindow, 7);  // names match regardless of case, as record fields do
  EXPECT_FALSE(p.agent);
  EXPECT_TRUE(p.memory);  // an empty section is still a section
  // A bare null is taken as an empty patch, though an array or a number is refused.
  EXPECT_FALSE(decoded("null").engine);

  Config cfg = baseConfig();
  const Config before = cfg;
  // Names such as port and standalone resemble settings but are no part of the patch, so they are
  // skipped like made-up ones. The whole configuration is compared afterwards, which catches a
  // value that changed without an entry.
  EXPECT_THAT(changesOf(cfg, R"({"port":1,"standalone":false,"manager_token":"x","webui":{"enabled":false}})"),
              IsEmpty());
  EXPECT_EQ(cfg, before);
}

TEST(SettingsPatchCheckTest, RefusalsNameTheirField) {
  // field is empty for refusals of the voice and dictation sections. The password ones carry a
  // webui_ prefix, so they differ from the member names in the patch.
  struct Case {
    std::string body;
    int status;  // 0: passes
    std::string field, error;
  };
  // Edges are tested on both sides: 1 and 16 subagents pass, 0 and 17 don't. A voice section is
  // judged whole, so one without a speed fails the range of 0.7 to 1.2. The dictation provider is
  // trimmed and matched regardless of case, but the voice style has to match exactly. Blank
  // certificate fields count as not given and an empty password as no change, so neither asks for
  // the rest of its group.
  const Case cases[] = {
      {R"({"engine":{"max_concurrent_subagents":0}})", 400, "max_concurrent_subagents",
       "Concurrent subagents per conversation must be between 1 and 16"},
      {R"({"engine":{"max_concurrent_subagents":17}})", 400, "max_concurrent_subagents",
       "Concurrent subagents per conversation must be between 1 and 16"},
      {R"({"engine":{"max_concurrent_subagents":1}})", 0, "", ""},
      {R"({"engine":{"max_concurrent_subagents":16}})", 0, "", ""},
      {R"({"engine":{"max_tokens":-1}})", 400, "max_tokens",
       "max_tokens must be zero (automatic) or a positive number"},
      {R"({"engine":{"context_window":-5}})", 400, "context_window",
       "context_window must be zero (automatic) or a positive number"},
      {R"({"engine":{"max_tokens":0,"context_window":0}})", 0, "", ""},
      {R"({"short_voice":{"voice_id":"","speed":1,"style":"natural"}})", 0, "", ""},
      {R"({"short_voice":{"voice_id":"a b","speed":1,"style":"natural"}})", 400, "",
       "Choose a valid ElevenLabs voice ID"},
      {R"({"short_voice":{"style":"natural"}})", 400, "", "Voice speed must be between 0.7 and 1.2"},
      {R"({"short_voice":{"speed":1.2,"style":"Natural"}})", 400, "",
       "Voice style must be natural, steady or expressive"},
      {R"({"dictation":{"provider":"bogus"}})", 400, "",
       "dictation provider must be elevenlabs, plimbo or empty"},
      {R"({"dictation":{"provider":" ElevenLabs "}})", 0, "", ""},
      {R"({"dictation":{"provider":""}})", 0, "", ""},
      {R"({"webui":{"tls_cert":"/x/cert.pem"}})", 400, "tls_cert",
       "give both a certificate and a key file, or neither (self-signed)"},
      {R"({"webui":{"tls_cert":" ","tls_key":""}})", 0, "", ""},
      {R"({"webui":{"password":"1234567","confirm":"1234567","current":"pw-correct-1"}})", 400,
       "webui_password", "password must be at least 8 characters"},
      {R"({"webui":{"password":"12345678","confirm":"12345679","current":"pw-correct-1"}})", 400,
       "webui_confirm", "the two passwords do not match"},
      {R"({"webui":{"password":"12345678","current":"pw-correct-1"}})", 400, "webui_confirm",
       "the two passwords do not match"},
      {R"({"webui":{"password":"12345678","confirm":"12345678"}})", 400, "webui_current",
       "current password required"},
      {R"({"webui":{"password":"12345678","confirm":"12345678","current":"pw-correct-2"}})", 400,
       "webui_current", "current password required"},
      {R"({"webui":{"password":"12345678","confirm":"12345678","current":"pw-correct-1"}})", 0, "", ""},
      {R"({"webui":{"password":""}})", 0, "", ""},
  };
  const Config cfg = baseConfig();
  for (const Case& c : cases) {
    // kSkip leaves certificate files unread, so the rows need none on disk; the half pair is
    // refused by its form alone.
    auto refused = checkSettingsPatch(decoded(c.body), cfg, CertFiles::kSkip);
    if (c.status == 0) {
      EXPECT_FALSE(refused) << c.body << ": " << refused->error;
      continue;
    }
    ASSERT_TRUE(refused) << c.body;
    EXPECT_EQ(refused->status, c.status) << c.body;
    EXPECT_EQ(refused->field, c.field) << c.body;
    EXPECT_EQ(refused->error, c.error) << c.body;
  }
}

TEST(SettingsPatchCheckTest, TheCloudsEngineIsLeftOnlyOnRequest) {
  Config cfg = baseConfig();
  cfg.cloudLinked = true;
  // The blanks and the slash show that the host is trimmed before it is compared with the engine's
  // address.
  cfg.managerHost = " https://cloud.test/ ";
  cfg.openaiCompatURL = "https://cloud.test/v1";
  cfg.openaiCompatKey = cfg.gatewayToken = "gw-token";
  cfg.anthropicModel = "cloud-model";
  cfg.cloudPrevEngine = CloudEngineConfig{.provider = "anthropic", .model = "claude-own"};

  struct Case {
    std::string engine;
    bool leaves;
  };
  // Posting the engine form back unchanged doesn't leave the cloud: the address with an extra
  // slash and blank is the same one, and gw-token is the same key. Another provider, address or
  // key does leave it, and without unlink_cloud that is refused with 409.
  const Case cases[] = {
      {R"({"max_tokens":10})", false},
      {R"({"provider":"openai_compat","compat_url":"https://cloud.test/v1/ ","compat_key":"gw-token"})",
       false},
      {R"({"provider":"plimbo"})", true},
      {R"({"provider":"openai"})", true},
      {R"({"compat_url":"https://other.test/v1"})", true},
      {R"({"compat_key":"another"})", true},
  };
  for (const Case& c : cases) {
    UISettingsPatch p = decoded(R"({"engine":)" + c.engine + "}");
    EXPECT_EQ(settingsPatchLeavesCloud(*p.engine, cfg), c.leaves) << c.engine;
    auto refused = checkSettingsPatch(p, cfg, CertFiles::kSkip);
    EXPECT_EQ(refused.has_value(), c.leaves) << c.engine;
    if (refused) {
      EXPECT_EQ(refused->status, 409);
      EXPECT_EQ(refused->error, "cloud_linked");
      EXPECT_EQ(refused->field, "provider");
      EXPECT_THAT(refused->message, HasSubstr("linked to Kelto Cloud"));
    }
  }

  // Asked to unlink, the patch is applied over the engine kept from before the link.
  UISettingsPatch leave = decoded(R"({"engine":{"provider":"openai"},"unlink_cloud":true})");
  EXPECT_FALSE(checkSettingsPatch(leave, cfg, CertFiles::kSkip));
  // Unlinking comes first: it puts back the kept engine with claude-own and empties the token and
  // the key. The patch then sets openai on top, so the model is the kept one and the provider the
  // new one. The kept engine is used up by this, hence the last check.
  SettingsOutcome out = applySettingsPatch(leave, cfg);
  EXPECT_TRUE(out.cloudUnlinked);
  EXPECT_THAT(out.changes, ElementsAre("cloud=disconnected", "engine=openai"));
  EXPECT_FALSE(cfg.cloudLinked);
  EXPECT_EQ(cfg.gatewayToken, "");
  EXPECT_EQ(cfg.openaiCompatKey, "");
  EXPECT_EQ(cfg.anthropicModel, "claude-own");
  EXPECT_EQ(cfg.provider, "openai");
  EXPECT_FALSE(cfg.cloudPrevEngine);
}

TEST(SettingsPatchEngineTest, EngineSwitchTable) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", kPlimboDomain);
  // from edits the base configuration before the patch, and sent is the engine id that is posted.
  // The id isn't always the stored provider: plimbo is stored as openai_compat with its own
  // address, and the CLI engines change agentType and leave provider alone.
  struct Case {
    std::string name;
    std::function<void(Config&)> from;
    std::string sent;
    std::vector<std::string> changes;
    std::string provider, agentType, url;
  };
  const std::string plimboBase = std::string("https://") + kPlimboDomain + "/v1";
  // A subdomain of the domain counts as the same engine, so an eu address isn't overwritten with
  // the default one.
  const auto onPlimbo = [](Config& c) {
    c.openaiCompatURL = std::string("https://eu.") + kPlimboDomain + "/v1";
  };
  const Case cases[] = {
      {"compat to plimbo",
       [](Config&) {},
       "plimbo",
       {"engine=plimbo"},
       "openai_compat",
       "standard",
       plimboBase},
      {"plimbo already",
       onPlimbo,
       "plimbo",
       {},
       "openai_compat",
       "standard",
       std::string("https://eu.") + kPlimboDomain + "/v1"},
      {"plimbo keeps its own address",
       [&](Config& c) {
         // The address is plimbo's but the agent type isn't the standard one, so the switch is
         // recorded and resets agentType, while the eu address stays.
         onPlimbo(c);
         c.agentType = "codex-cli";
       },
       "plimbo",
       {"engine=plimbo"},
       "openai_compat",
       "standard",
       std::string("https://eu.") + kPlimboDomain + "/v1"},
      {"openai", [](Config&) {}, "openai", {"engine=openai"}, "openai", "standard", "http://127.0.0.1:9/v1"},
      {"anthropic needs a standard agent type",
       [](Config& c) {
         // The provider is right already, but the empty agentType has to become standard, and that
         // counts as a switch with an entry.
         c.provider = "anthropic";
         c.agentType = "";
       },
       "anthropic",
       {"engine=anthropic"},
       "anthropic",
       "standard",
       "http://127.0.0.1:9/v1"},
      {"compat already",
       [](Config&) {},
       "openai_compat",
       {},
       "openai_compat",
       "standard",
       "http://127.0.0.1:9/v1"},
      {"compat on a plimbo address stays plimbo",
       onPlimbo,
       "openai_compat",
       {},
       "openai_compat",
       "standard",
       std::string("https://eu.") + kPlimboDomain + "/v1"},
      {"claude code",
       [](Config&) {},
       "claude-cli",
       {"engine=claude-cli"},
       "openai_compat",
       "claude-code",
       "http://127.0.0.1:9/v1"},
      {"gemini",
       [](Config&) {},
       "gemini-cli",
       {"engine=gemini-cli"},
       "openai_compat",
       "gemini-cli",
       "http://127.0.0.1:9/v1"},
      {"kimi already",
       [](Config& c) { c.agentType = "kimi-cli"; },
       "kimi-cli",
       {},
       "openai_compat",
       "kimi-cli",
       "http://127.0.0.1:9/v1"},
      {"codex always counts",
       [](Config& c) { c.agentType = "codex-cli"; },
       "codex-cli",
       {"engine=codex-cli"},
       "openai_compat",
       "codex-cli",
       "http://127.0.0.1:9/v1"},
      {"unknown ids are ignored",
       [](Config&) {},
       "plimbo2",
       {},
       "openai_compat",
       "standard",
       "http://127.0.0.1:9/v1"},
  };
  // An entry doesn't always mean a changed value: codex-cli is recorded even when it is already
  // the engine, while kimi-cli is not. An unknown id such as plimbo2 changes nothing and isn't
  // refused here.
  for (const Case& c : cases) {
    Config cfg = baseConfig();
    // Turned on so that a switch to plimbo can be seen turning it off. The check below covers just
    // the rows that record such a switch.
    cfg.openaiCompatInsecureTLS = true;
    c.from(cfg);
    std::vector<std::string> changes = changesOf(cfg, R"({"engine":{"provider":")" + c.sent + R"("}})");
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(cfg.provider, c.provider) << c.name;
    EXPECT_EQ(cfg.agentType, c.agentType) << c.name;
    EXPECT_EQ(cfg.openaiCompatURL, c.url) << c.name;
    if (c.sent == "plimbo" && !changes.empty()) {
      EXPECT_FALSE(cfg.openaiCompatInsecureTLS) << c.name;
    }
    if (c.sent == "claude-cli") {
      EXPECT_EQ(cfg.anthropicModel, "claudecli");
    }
  }
}

TEST(SettingsPatchEngineTest, ANewConnectionOrModelClearsWhatTheCatalogSaid) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", kPlimboDomain);
  auto withCatalog = [] {
    Config c = baseConfig();
    c.openaiCompatClaudeCache = true;
    c.reasoningSupport = "accepted";
    c.reasoningLevels = {{.id = "low"}, {.id = "high", .isDefault = true}};
    c.reasoningDefault = "high";
    c.catalogContextLength = 8192;
    return c;
  };
  struct Case {
    std::string engine;
    bool cleared, connection, model;
    std::vector<std::string> changes;
  };
  // What the catalog said belongs to one connection and one model, so a new one of either clears
  // it. The same address with blanks and a slash is no change, nor is a blank model. A new address
  // also gives an entry for the Claude cache; a new key does not. The max_tokens row shows that
  // another engine member leaves the catalog values alone.
  const Case cases[] = {
      {R"({"provider":"plimbo"})", true, true, false, {"engine=plimbo"}},
      {R"({"compat_url":" http://127.0.0.1:9/v1/ "})", false, false, false, {}},
      {R"({"compat_url":"http://127.0.0.1:10/v1"})",
       true,
       true,
       false,
       {"openai_compat_url", "openai_compat_claude_cache"}},
      {R"({"compat_key":"k2"})", true, true, false, {"openai_compat_key"}},
      {R"({"compat_insecure":true})", true, true, false, {"openai_compat_insecure_tls"}},
      {R"({"model":" m-2 "})", true, false, true, {"model"}},
      {R"({"model":"  "})", false, false, false, {}},
      {R"({"model":"m-1"})", false, false, false, {}},
      {R"({"max_tokens":10})", false, false, false, {"max_tokens"}},
  };
  for (const Case& c : cases) {
    Config cfg = withCatalog();
    SettingsOutcome out = applySettingsPatch(decoded(R"({"engine":)" + c.engine + "}"), cfg);
    EXPECT_EQ(out.changes, c.changes) << c.engine;
    EXPECT_EQ(out.connectionChanged, c.connection) << c.engine;
    EXPECT_EQ(out.modelChanged, c.model) << c.engine;
    EXPECT_EQ(cfg.reasoningLevels.empty(), c.cleared) << c.engine;
    EXPECT_EQ(cfg.reasoningSupport.empty(), c.cleared) << c.engine;
    EXPECT_EQ(cfg.catalogContextLength == 0, c.cleared) << c.engine;
  }

  // A model stored as sent, with its blanks; a known context length is kept and adds no entry.
  Config cfg = withCatalog();
  // The length sent must be stored after the model change has cleared the old one, or 131072 would
  // be wiped to 0 with it.
  EXPECT_THAT(changesOf(cfg, R"({"engine":{"model":" m-2 ","context_length":131072}})"), ElementsAre("model"));
  EXPECT_EQ(cfg.anthropicModel, " m-2 ");
  EXPECT_EQ(cfg.catalogContextLength, 131072);

  // Levels are recorded even when they are the same; a default without levels is ignored.
  cfg = withCatalog();
  EXPECT_THAT(changesOf(cfg, R"({"engine":{"reasoning_levels":[{"id":"low"},{"id":"high","default":true}],
                                        "reasoning_default":"low"}})"),
              ElementsAre("reasoning_levels"));
  EXPECT_EQ(cfg.reasoningDefault, "low");
  // An empty list counts as no levels, so the default high is ignored and low from the step before
  // stays.
  EXPECT_THAT(changesOf(cfg, R"({"engine":{"reasoning_levels":[],"reasoning_default":"high"}})"), IsEmpty());
  EXPECT_EQ(cfg.reasoningDefault, "low");
}

TEST(SettingsPatchEngineTest, LimitsAreClampedAfterComparing) {
  struct Case {
    std::string engine;
    int stored;  // the setting before, where it matters
    int want;
    bool recorded;
  };
  // Gives back the stored value and whether an entry was recorded, since the two can disagree: 900
  // over a stored 500 is recorded though the value stays 500.
  const auto run = [](const std::string& engine, const std::function<void(Config&)>& preset,
                      const std::function<int(const Config&)>& read) {
    Config cfg = baseConfig();
    preset(cfg);
    auto changes = changesOf(cfg, R"({"engine":)" + engine + "}");
    return std::pair{read(cfg), !changes.empty()};
  };
  // 0 passes through as it is, and the others are brought into 30 to 85: 10 gives 30 and 95 gives
  // 85. With 85 stored, 95 gives no entry, so this limit is compared after clamping, unlike
  // max_iterations below.
  const Case percent[] = {{R"({"compact_trigger_percent":10})", 0, 30, true},
                          {R"({"compact_trigger_percent":95})", 0, 85, true},
                          {R"({"compact_trigger_percent":0})", 50, 0, true},
                          {R"({"compact_trigger_percent":95})", 85, 85, false}};
  for (const Case& c : percent) {
    auto [got, recorded] = run(
        c.engine, [&](Config& cfg) { cfg.compactTriggerPercent = c.stored; },
        [](const Config& cfg) { return cfg.compactTriggerPercent; });
    EXPECT_EQ(got, c.want) << c.engine;
    EXPECT_EQ(recorded, c.recorded) << c.engine;
  }
  // The range is 10 to 500. Zero and negative numbers are ignored instead of being raised to 10,
  // so the stored 60 stays.
  const Case iterations[] = {
      {R"({"max_iterations":3})", 60, 10, true},     {R"({"max_iterations":900})", 60, 500, true},
      {R"({"max_iterations":900})", 500, 500, true},  // compared before clamping
      {R"({"max_iterations":0})", 60, 60, false},    {R"({"max_iterations":-4})", 60, 60, false},
      {R"({"max_iterations":60})", 60, 60, false}};
  for (const Case& c : iterations) {
    auto [got, recorded] = run(
        c.engine, [&](Config& cfg) { cfg.maxIterations = c.stored; },
        [](const Config& cfg) { return cfg.maxIterations; });
    EXPECT_EQ(got, c.want) << c.engine << " from " << c.stored;
    EXPECT_EQ(recorded, c.recorded) << c.engine << " from " << c.stored;
  }
  auto [budget, recorded] = run(R"({"browser_turn_budget":2})", [](Config&) {},
                                [](const Config& cfg) { return cfg.browserTurnBudget; });
  EXPECT_EQ(budget, 5);
  EXPECT_TRUE(recorded);
}

TEST(SettingsPatchRulesTest, PreparedValuesAndTheirEntries) {
  // preset prepares the configuration, and read joins the settings of interest into one string to
  // compare. An entry ending in * stands for a setting that needs a restart, and the loop below
  // derives the expected restart flag from it.
  struct Case {
    std::string body;
    std::function<void(Config&)> preset;
    std::function<std::string(const Config&)> read;
    std::string want;
    std::vector<std::string> changes;
  };
  const auto none = [](Config&) {};
  // A service's usual address is stored as empty, so sending it where nothing else was stored is
  // no change. Entries follow the order of the rules, not of the patch: auto_update* comes before
  // update_base* though it was sent second. Not every value is tidied: the search provider keeps
  // its closing blank and the memory address its closing slash.
  const Case cases[] = {
      {R"({"updates":{"update_base":" https://api.kelto.ai/ "}})",
       [](Config& c) { c.updateBase = "https://u.test"; },
       [](const Config& c) { return c.updateBase; },
       "",
       {"update_base*"}},
      {R"({"updates":{"update_base":" https://api.kelto.ai/ "}})",
       none,
       [](const Config& c) { return c.updateBase; },
       "",
       {}},
      {R"({"updates":{"update_base":"https://u.test//","auto_update":false}})",
       none,
       [](const Config& c) { return c.updateBase + (c.disableAutoUpdate ? " off" : " on"); },
       "https://u.test off",
       {"auto_update*", "update_base*"}},
      {R"({"dictation":{"provider":" ElevenLabs ","base_url":"https://api.elevenlabs.io/"}})",
       [](Config& c) { c.dictationBaseURL = "https://speech.test"; },
       [](const Config& c) { return c.dictationProvider + "|" + c.dictationBaseURL; },
       "elevenlabs|",
       {"dictation_provider", "dictation_base_url"}},
      {R"({"memory":{"model":" voyage-3.5 ","url":"https://api.voyageai.com/v1"}})",
       [](Config& c) {
         // Other values have to be there first, or emptying them would be no change and leave no
         // entry. The model and address sent both end up stored as empty.
         c.embedModel = "voyage-x";
         c.embedURL = "https://e.test";
       },
       [](const Config& c) { return c.embedModel + "|" + c.embedURL; },
       "|",
       {"embed_model", "embed_url"}},
      {R"({"memory":{"url":" https://api.voyageai.com/v1/embeddings "}})",
       none,
       [](const Config& c) { return c.embedURL; },
       "",
       {}},
      {R"({"memory":{"url":"https://e.test/v1/"}})",
       none,
       [](const Config& c) { return c.embedURL; },
       "https://e.test/v1/",
       {"embed_url"}},
      {R"({"behaviour":{"browser_service_url":" http://b.test:3000// ","web_search_provider":"Tavily "}})",
       none,
       [](const Config& c) { return c.browserServiceURL + "|" + c.webSearchProvider; },
       "http://b.test:3000|Tavily ",
       {"web_search_provider", "browser_service_url"}},
      {R"({"agent":{"name":"A2","workspace_dir":"/w"},"telegram":{"token":"t"},"parlowick":{"url":"p"}})",
       none,
       [](const Config& c) { return c.agentName; },
       "A2",
       {"agent_name", "workspace_dir*", "telegram_token*", "parlowick_url*"}},
      {R"({"webui":{"user":"  ","tls":true}})",
       none,
       [](const Config& c) { return c.webuiUser; },
       "u",
       {"webui_tls*"}},
      {R"({"webui":{"user":" v "}})", none, [](const Config& c) { return c.webuiUser; }, "v", {"webui_user"}},
      {R"({"webui":{"tls_cert":" ","tls_key":" "}})",
       [](Config& c) {
         c.webuiTLSCert = "/c.pem";
         c.webuiTLSKey = "/k.pem";
       },
       [](const Config& c) { return c.webuiTLSCert + c.webuiTLSKey; },
       "",
       {"webui_tls_cert*", "webui_tls_key*"}},
      {R"({"webui":{"password":"pw-correct-1","confirm":"pw-correct-1","current":"pw-correct-1"}})",
       none,
       [](const Config& c) { return c.webuiPassword; },
       "pw-correct-1",
       {}},
      {R"({"short_voice":{"voice_id":"v1","speed":1.1,"style":"steady"}})",
       none,
       [](const Config& c) { return c.shortVoice.voiceID + "|" + c.shortVoice.style; },
       "v1|steady",
       {"short_voice"}},
  };
  for (const Case& c : cases) {
    Config cfg = baseConfig();
    c.preset(cfg);
    SettingsOutcome out = applySettingsPatch(decoded(c.body), cfg);
    EXPECT_EQ(c.read(cfg), c.want) << c.body;
    EXPECT_EQ(out.changes, c.changes) << c.body;
    bool restart = std::ranges::any_of(c.changes, [](const std::string& e) { return e.ends_with('*'); });
    EXPECT_EQ(out.restartRequired(), restart) << c.body;
  }
}

TEST(SettingsPatchRulesTest, PlimboEngineEnforcesItsSemanticMemoryOnce) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", kPlimboDomain);
  Config cfg = baseConfig();
  cfg.openaiCompatURL = std::string("https://") + kPlimboDomain + "/v1";
  cfg.openaiCompatKey = "plimbo-key";
  const std::vector<std::string> enforced = {"semantic_memory=on", "voyage_key=plimbo", "embed_url=plimbo",
                                             "embed_model=kelto-embed"};
  // The memory section is ignored on this engine.
  SettingsOutcome first =
      applySettingsPatch(decoded(R"({"agent":{"name":"B"},"memory":{"enabled":false}})"), cfg);
  // The patch's own entry comes first and the enforced ones follow. The request to turn memory off
  // leaves no trace among them.
  std::vector<std::string> want = {"agent_name"};
  want.insert(want.end(), enforced.begin(), enforced.end());
  EXPECT_EQ(first.changes, want);
  EXPECT_TRUE(cfg.semanticMemory);
  EXPECT_EQ(cfg.voyageKey, "plimbo-key");
  EXPECT_EQ(cfg.embedURL, std::string("https://") + kPlimboDomain + "/v1/embeddings");
  EXPECT_EQ(cfg.embedModel, "kelto-embed");
  // Memory went on and its embedding settings changed, so the indexer is to be both started and
  // woken. The second patch finds these values in place, records nothing for them and asks for
  // neither.
  EXPECT_TRUE(first.startIndexer);
  EXPECT_TRUE(first.wakeIndexer);

  SettingsOutcome second = applySettingsPatch(decoded(R"({"agent":{"name":"C"}})"), cfg);
  EXPECT_THAT(second.changes, ElementsAre("agent_name"));
  EXPECT_FALSE(second.startIndexer);
  EXPECT_FALSE(second.wakeIndexer);

  // Without a key the page's memory section counts again.
  cfg.openaiCompatKey = " ";
  // A key of one blank counts as no key. Memory is still on from the first patch, so turning it
  // off is a change and gets its entry.
  EXPECT_THAT(changesOf(cfg, R"({"memory":{"enabled":false}})"), ElementsAre("semantic_memory"));
}

// ---- the route ----

class SettingsRouteTest : public testing::AgentDBTest {
 protected:
  // The data directory is set before publishing and saving, so config.json is written in the
  // test's own folder. The file exists from then on, which lets tests compare it before and after
  // a request.
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = baseConfig();
    c.dataDir = dir_.path();
    c.webuiEnabled = true;
    c.provider = "anthropic";  // no catalog to fetch while the view is built
    publishConfig(c);
    ASSERT_TRUE(saveConfig());
    resetWebUIAuthForTesting();
  }
  // The clock is a local of the test body and gone by now, so the pointer to it has to be cleared
  // before the time is read again.
  void TearDown() override {
    setWebUIAuthClockForTesting(nullptr);
    resetWebUIAuthForTesting();
    AgentDBTest::TearDown();
  }

  struct Reply {
    int status;
    json body;
  };
  // Calls the handler directly. The host matches the Origin that post() sends, which is what lets
  // those requests through the guard. A reply that isn't JSON parses to a discarded value instead
  // of throwing, so the test goes on to its own checks.
  static Reply send(http::Request r) {
    r.host = "agent.test:1";
    testing::RecordingWriter w;
    uiHandleSettings(w, r);
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  static http::Request post(const std::string& body, const std::string& cookie = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"Origin", "http://agent.test:1"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", "zkui=" + cookie);
    return testing::makeRequest("POST", "/ui/api/settings", body, headers);
  }
  std::string configFile() { return readFile(dir_.file("config.json")).value_or(""); }
};

TEST_F(SettingsRouteTest, OnlySameOriginJSONPostsChangeAnything) {
  const std::string before = configFile();
  const std::string body = R"({"updates":{"update_base":"https://evil.test"}})";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // The method is judged before the headers: DELETE without a content type gets 405, not 403. A
  // different port is a different origin, so agent.test:2 is refused on agent.test:1.
  // Sec-Fetch-Site is enough to refuse a request that carries no Origin.
  const Case cases[] = {
      {"PUT", {{"Content-Type", "application/json"}}, 405, "method not allowed"},
      {"DELETE", {}, 405, "method not allowed"},
      {"POST",
       {{"Content-Type", "text/plain"}, {"Origin", "http://agent.test:1"}},
       403,
       "same-origin JSON request required"},
      {"POST",
       {{"Content-Type", "application/json"}, {"Origin", "http://agent.test:2"}},
       403,
       "same-origin JSON request required"},
      {"POST",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "same-origin JSON request required"},
  };
  for (const Case& c : cases) {
    Reply r = send(testing::makeRequest(c.method, "/ui/api/settings", body, c.headers));
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.method;
  }
  EXPECT_EQ(config()->updateBase, "");
  EXPECT_EQ(configFile(), before);

  // The last body is valid JSON, but its name alone is one byte over 1 MiB. It gets the same
  // answer as broken and mistyped JSON.
  for (const std::string& bad : {std::string("{\"agent\":"), std::string(R"({"engine":{"max_tokens":"x"}})"),
                                 "{\"agent\":{\"name\":\"" + std::string((1 << 20) + 1, 'n') + "\"}}"}) {
    Reply r = send(post(bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"error", "invalid JSON"}}));
  }
  EXPECT_EQ(configFile(), before);
}

TEST_F(SettingsRouteTest, ARefusalLeavesMemoryAndFileAsTheyWere) {
  const std::string before = configFile();
  const Config live = *config();
  // Each body puts an acceptable change beside the refused one, so a patch applied in part would
  // show in memory or in the file. The last is refused because its certificate comes without a
  // key.
  const std::string refused[] = {
      R"({"short_voice":{"voice_id":"","speed":1,"style":"steady"},"engine":{"max_tokens":1234},
          "dictation":{"provider":"bogus"}})",
      R"({"engine":{"max_tokens":1234},"webui":{"password":"12345678","confirm":"12345678"}})",
      R"({"agent":{"name":"A2"},"webui":{"tls_cert":"/nowhere/cert.pem"}})",
  };
  for (const std::string& body : refused) {
    Reply r = send(post(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(*config(), live) << body;
    EXPECT_EQ(configFile(), before) << body;
  }

  // A patch with nothing in it is answered as a success that wrote nothing. changed is null then,
  // not an empty list, and the current settings still come back.
  Reply empty = send(post("{}"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["saved"], false);
  EXPECT_EQ(empty.body["changed"], nullptr);
  EXPECT_EQ(empty.body["restart_required"], false);
  EXPECT_EQ(empty.body["password_changed"], false);
  EXPECT_TRUE(empty.body["settings"].is_object());
  EXPECT_EQ(configFile(), before);

  // The next save holds only its own change.
  Reply saved = send(post(R"({"agent":{"name":"A2"}})"));
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body["changed"], json::array({"agent_name"}));
  EXPECT_EQ(saved.body["settings"]["agent"]["name"], "A2");
  // Had the refused 1234 or the steady voice stayed in memory, this later save would have carried
  // them into the file.
  EXPECT_THAT(configFile(), Not(HasSubstr("1234")));
  EXPECT_EQ(config()->shortVoice, ShortVoiceConfig{});
}

TEST_F(SettingsRouteTest, ANewPasswordEndsEveryOtherSessionAndItsGrants) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  exec("CREATE TABLE agent_mfa_grants (actor TEXT PRIMARY KEY, expires INTEGER NOT NULL)");
  // mine sends the change and other stands for a second browser. Grants are stored under web: and
  // the session key made from the token, not under the token itself, so the check at the end
  // builds the same name.
  const std::string mine = uiNewSession(), other = uiNewSession();
  for (const std::string& token : {mine, other}) {
    exec("INSERT INTO agent_mfa_grants (actor, expires) VALUES (?, 4102444800)",
         dbArgs("web:" + uiSessionKey(token)));
  }
  Reply r = send(post(
      R"({"webui":{"password":"new-password","confirm":"new-password","current":"pw-correct-1"}})", mine));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["password_changed"], true);
  EXPECT_EQ(r.body["changed"], json::array({"webui_password"}));
  EXPECT_THAT(r.body.dump(), Not(HasSubstr("new-password")));
  EXPECT_EQ(config()->webuiPassword, "new-password");

  auto signedIn = [](const std::string& token) {
    return uiSessionOK(testing::makeRequest("GET", "/ui/api/me", "", {{"Cookie", "zkui=" + token}}));
  };
  // The session that made the change stays signed in and keeps its grant, while the other one
  // loses both.
  EXPECT_TRUE(signedIn(mine));
  EXPECT_FALSE(signedIn(other));
  EXPECT_EQ(rows("SELECT actor FROM agent_mfa_grants"),
            std::vector<std::string>{"web:" + uiSessionKey(mine)});
  EXPECT_THAT(configFile(), HasSubstr("new-password"));
}

// A stolen cookie guessing the current password meets the sign-in's limits and its pause.
TEST_F(SettingsRouteTest, CurrentPasswordGuessesCountAgainstTheSignInLimits) {
  // Stands in for the real clock, so the pauses are recorded rather than waited out and the minute
  // below passes at once.
  FakeClock clock;
  setWebUIAuthClockForTesting(&clock);
  const auto change = [&](const std::string& current) {
    return send(post(R"({"webui":{"password":"new-password","confirm":"new-password","current":")" + current +
                     R"("}})"));
  };
  std::vector<int> statuses;
  for (int i = 0; i < 30; ++i) statuses.push_back(change("guess-" + std::to_string(i)).status);
  // The first five wrong guesses are answered 400, each after a pause of 600 ms. From the sixth on
  // the answer is 429 without a pause, which leaves five sleeps for thirty requests.
  EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 5, 400), 5);
  EXPECT_EQ(std::count(statuses.begin() + 5, statuses.end(), 429), 25);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(5, std::chrono::milliseconds(600)));

  // Blocked, the right password is refused the sign-in's way too, and nothing changes.
  Reply blocked = change("pw-correct-1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, (json{{"error", "too many attempts — try again in a minute"}}));
  EXPECT_EQ(config()->webuiPassword, "pw-correct-1");

  // The block ends with time, not with the right password: 60 seconds on, the request refused just
  // before goes through.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(change("pw-correct-1").status, 200);
  EXPECT_EQ(config()->webuiPassword, "new-password");
}

TEST_F(SettingsRouteTest, CertificatePathsAreCheckedWithoutQuotingOrBlocking) {
  auto pair = ensureSelfSignedCert(false);
  ASSERT_TRUE(pair) << pair.error().text();
  const std::string secret = dir_.file("secret.txt");
  testing::writeTestFile(secret, "TOP-SECRET-CONTENT\n");
  const std::string fifo = dir_.file("fifo");
  // Opening a pipe for reading waits until something opens it for writing, so a check that simply
  // opened the path would hang the request here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string missing = dir_.file("missing.pem");
  // Four paths that hold no certificate: no file, plain text, a pipe and a private key. The key
  // path is good each time, so tls_cert is the field named. The error may give a reason but no
  // text out of the file, since the page could otherwise be used to read files on the host.
  for (const std::string& cert : {missing, secret, fifo, pair->key}) {
    Reply r = send(post(json{{"webui", {{"tls_cert", cert}, {"tls_key", pair->key}}}}.dump()));
    EXPECT_EQ(r.status, 400) << cert;
    EXPECT_EQ(r.body["field"], "tls_cert") << cert;
    EXPECT_THAT(r.body["error"].get<std::string>(), HasSubstr("certificate/key not loadable: ")) << cert;
    EXPECT_THAT(r.body.dump(), Not(HasSubstr("TOP-SECRET"))) << cert;
  }
  EXPECT_EQ(config()->webuiTLSCert, "");

  // The blank before the path is trimmed, so the stored value equals the plain path. Both entries
  // carry the * that sets restart_required.
  Reply ok = send(post(json{{"webui", {{"tls_cert", " " + pair->cert}, {"tls_key", pair->key}}}}.dump()));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["changed"], json::array({"webui_tls_cert*", "webui_tls_key*"}));
  EXPECT_EQ(ok.body["restart_required"], true);
  EXPECT_EQ(config()->webuiTLSCert, pair->cert);
}

}  // namespace
}  // namespace kelto
