// The pushed configuration: decoding, one row per adoption rule in the check-in and the push,
// and the managed cloud-engine switch.
#include "manager/sync_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

SyncConfig decoded(std::string_view text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j) << text;
  auto s = decodeSyncConfig(j ? *j : nlohmann::json());
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : SyncConfig{};
}

TEST(DecodeSyncConfig, IgnoresUnknownKeysTakesNullAsAbsentAndRefusesWrongTypes) {
  const SyncConfig s = decoded(R"({"agent_name": "A", "future_key": {"x": 1}, "hub_url": null,
      "allowed_peers": [{"id": 3, "name": "p", "host": "h", "port": 9, "token": "t", "can_message": true,
      "can_assign_task": false, "extra": 1}], "personas": {"x": {"system_prompt": "sp"}}})");
  EXPECT_EQ(s.agentName, "A");
  EXPECT_FALSE(s.hubURL.has_value());
  ASSERT_TRUE(s.allowedPeers.has_value());
  EXPECT_EQ(s.allowedPeers->at(0), (PeerConfig{.id = 3, .name = "p", .host = "h", .port = 9, .token = "t",
                                               .canMessage = true}));
  EXPECT_EQ(s.personas->at("x").systemPrompt, "sp");

  for (std::string_view bad : {R"({"max_tokens": "10"})", R"({"tunnel_mode": 1})", R"({"gateway_models": "a"})",
                               R"({"allowed_peers": [{"port": "x"}]})", R"({"personas": {"x": 1}})",
                               R"({"max_tokens": 1.5})", R"([1])"}) {
    SCOPED_TRACE(bad);
    auto got = decodeSyncConfig(*parseJSON(bad));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), HasSubstr("json: cannot unmarshal"));
  }
}

TEST(DecodeCheckinResponse, ReadsEveryPartAndRefusesAWrongAgentID) {
  auto r = decodeCheckinResponse(*parseJSON(R"({"agent_id": 42, "config": {"agent_name": "P"},
      "permissions": {"shell": true}, "workspace": {"a.txt": "x"}, "mcp_auto_approve": true,
      "mcp_servers": [{"name": "fs", "command": "npx", "enabled": true}]})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->agentID, 42);
  EXPECT_EQ(r->config->agentName, "P");
  EXPECT_EQ(r->permissions->at("shell"), true);
  EXPECT_EQ(r->workspace->at("a.txt"), "x");
  EXPECT_TRUE(r->mcpAutoApprove);
  ASSERT_EQ(r->mcpServers.size(), 1u);
  EXPECT_EQ(r->mcpServers[0].command, "npx");

  for (std::string_view bad : {R"({"agent_id": "x"})", R"({"permissions": {"shell": "yes"}})",
                               R"({"mcp_servers": {}})", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeCheckinResponse(*parseJSON(bad)));
  }
}

// A configuration where every setting the rules touch holds a value.
Config filled() {
  return Config{.anthropicKey = "old-key", .gatewayModels = {"m1"}, .maxTokens = 100, .agentName = "Old",
                .telegramAllowedUsers = "u1", .parlowickMentionOnly = true, .parlowickChatPersonas = {{"c", "p"}},
                .managerToken = "old-mt", .gatewayToken = "old-gw", .offlineKeys = true, .tavilyKey = "tv",
                .webSearchProvider = "tavily", .hubURL = "https://hub", .personas = {{"a", {.systemPrompt = "x"}}},
                .hermesMCPToken = "old-hm"};
}

TEST(AdoptSyncConfig, EachRuleKindInTheCheckinAndThePush) {
  enum Column { kCheckin, kPush };
  struct Case {
    std::string name;
    Column column;
    nlohmann::json push;
    std::function<void(Config&)> want;  // changes from filled()
    bool keepAlways = true;             // send the "always" keys with filled()'s values
  };
  const std::vector<Case> cases = {
      {"non-empty: an empty text keeps", kCheckin, {{"agent_name", ""}, {"max_tokens", 0}}, [](Config&) {}},
      {"non-empty: a text replaces", kPush, {{"agent_name", "New"}, {"max_tokens", 200}},
       [](Config& c) {
         c.agentName = "New";
         c.maxTokens = 200;
         c.maxTokensConfigured = true;
       }},
      {"present: an empty list replaces", kCheckin, {{"gateway_models", nlohmann::json::array()}},
       [](Config& c) { c.gatewayModels = {}; }},
      {"present: null is left out", kPush, {{"gateway_models", nullptr}, {"hub_url", nullptr}}, [](Config&) {}},
      {"always: left out empties, personas too (push)", kPush, nlohmann::json::object(),
       [](Config& c) {
         c.telegramAllowedUsers.clear();
         c.offlineKeys = false;
         c.tavilyKey.clear();
         c.webSearchProvider = "auto";
         c.personas.clear();
       },
       false},
      {"always: left out empties, personas too (check-in)", kCheckin, nlohmann::json::object(),
       [](Config& c) {
         c.telegramAllowedUsers.clear();
         c.tavilyKey.clear();
         c.webSearchProvider = "auto";
         c.personas.clear();
       },
       false},
      {"not used: the check-in ignores gateway_token", kCheckin, {{"gateway_token", "new-gw"}}, [](Config&) {}},
      {"not used: the push ignores hermes_mcp_token", kPush,
       {{"hermes_mcp_token", "new-hm"}, {"gateway_token", "new-gw"}, {"web_search_provider", ""}},
       [](Config& c) {
         c.gatewayToken = "new-gw";
         c.webSearchProvider = "auto";
       }},
      {"parlowick_mention_only false changes nothing", kPush, {{"parlowick_mention_only", false}}, [](Config&) {}},
      {"hub_url empty clears, parlowick personas left out stay", kCheckin, {{"hub_url", ""}},
       [](Config& c) { c.hubURL.clear(); }},
  };
  const nlohmann::json always = {{"telegram_allowed_users", "u1"}, {"tavily_key", "tv"},
                                 {"web_search_provider", "tavily"}, {"offline_keys", true},
                                 {"personas", {{"a", {{"system_prompt", "x"}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json push = c.keepAlways ? always : nlohmann::json::object();
    for (const auto& [k, v] : c.push.items()) push[k] = v;
    Config got = filled();
    AdoptionEffects fx;
    const SyncConfig s = decoded(dumpJSON(push));
    if (c.column == kCheckin) {
      adoptCheckinConfig(got, s, fx);
    } else {
      adoptPushConfig(got, s, fx);
    }
    Config want = filled();
    c.want(want);
    // The local prompt file is looked up beside the program; whatever it gives is not the point.
    want.systemPrompt = got.systemPrompt;
    EXPECT_EQ(got, want);
  }
}

TEST(AdoptSyncConfig, HostsAndAllowedAddressesByColumn) {
  const SyncConfig s = decoded(R"({"manager_host": "ftp://x", "tunnel_host": "http://127.0.0.1:9",
                                   "allowed_ips": []})");
  Config checkin{.managerHost = "http://m"};
  AdoptionEffects fx;
  adoptCheckinConfig(checkin, s, fx);
  EXPECT_EQ(checkin.managerHost, "http://m");
  EXPECT_EQ(checkin.tunnelHost, "http://127.0.0.1:9");
  EXPECT_THAT(fx.logs, ElementsAre(R"([checkin] ignoring malformed manager_host "ftp://x")",
                                   R"([checkin] tunnel_host moved: "" -> "http://127.0.0.1:9")"));
  ASSERT_TRUE(fx.allowedIps.has_value());
  EXPECT_TRUE(fx.allowedIps->empty());

  Config push{.managerHost = "http://m", .allowedIps = std::vector<std::string>{"10.0.0.1"}};
  AdoptionEffects pfx;
  adoptPushConfig(push, s, pfx);
  EXPECT_EQ(push.managerHost, "ftp://x");
  EXPECT_EQ(push.allowedIps, std::vector<std::string>{"10.0.0.1"});  // the network-access list stores it
  ASSERT_TRUE(pfx.allowedIps.has_value());
  EXPECT_TRUE(pfx.allowedIps->empty());
  EXPECT_THAT(pfx.logs, ElementsAre(R"([tunnel] host set via sync: "" -> "http://127.0.0.1:9")"));

  Config standalone{.standalone = true, .allowedIps = std::vector<std::string>{"10.0.0.1"}};
  AdoptionEffects sfx;
  adoptPushConfig(standalone, s, sfx);
  EXPECT_EQ(standalone.allowedIps, std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(sfx.allowedIps.has_value());
}

TEST(ManagedCloudEngine, SwitchesByAgentTypeAndLink) {
  const Config base{.provider = "anthropic", .openaiCompatNoTools = true, .anthropicModel = "claude-x",
                    .openaiKey = "ok", .agentType = "standard", .managerHost = " http://m.example/ ",
                    .gatewayToken = "gw"};
  Config on = base;
  on.anthropicKey = "ak";
  AdoptionEffects fx;
  applyManagedCloudEngine(on, true, fx);
  EXPECT_EQ(on.provider, "openai_compat");
  EXPECT_EQ(on.openaiCompatURL, "http://m.example/v1");
  EXPECT_EQ(on.openaiCompatKey, "gw");
  EXPECT_TRUE(on.anthropicKey.empty());
  EXPECT_TRUE(on.openaiKey.empty());
  EXPECT_FALSE(on.openaiCompatNoTools);
  EXPECT_TRUE(fx.forgetModelRefusals);
  EXPECT_THAT(fx.logs, ElementsAre("[cloud-engine] on — models run through http://m.example/v1, model claude-x"));
  EXPECT_TRUE(managedCloudEngineActive(on));

  AdoptionEffects again;
  applyManagedCloudEngine(on, true, again);
  EXPECT_TRUE(again.logs.empty());

  AdoptionEffects off;
  applyManagedCloudEngine(on, false, off);
  EXPECT_TRUE(on.provider.empty());
  EXPECT_TRUE(on.openaiCompatURL.empty());
  EXPECT_THAT(off.logs, ElementsAre("[cloud-engine] off — back to calling providers directly"));

  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string log;
  };
  const std::vector<Case> refused = {
      {"own engine", [](Config& c) { c.agentType = "claude-code"; },
       R"([cloud-engine] ignored: agent_type "claude-code" runs its own engine)"},
      {"no gateway token", [](Config& c) { c.gatewayToken.clear(); },
       "[cloud-engine] ignored: no manager host or gateway token yet"},
      {"cloud link owns it", [](Config& c) { c.cloudLinked = true; }, ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Config cfg = base;
    c.setup(cfg);
    const Config before = cfg;
    AdoptionEffects rfx;
    applyManagedCloudEngine(cfg, true, rfx);
    EXPECT_EQ(cfg, before);
    if (c.log.empty()) {
      EXPECT_TRUE(rfx.logs.empty());
    } else {
      EXPECT_THAT(rfx.logs, ElementsAre(c.log));
    }
  }
}

}  // namespace
}  // namespace kelto
