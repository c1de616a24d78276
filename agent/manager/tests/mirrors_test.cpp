// The manager mirrors and the session-preference route: the long-message archive's threshold,
// request and answers; the compaction mirror's refusals; /session-prefs reads, changes, refusals
// and its lists; the catalog's model ids.
#include "manager/mirrors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "models/model_catalog.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;
using ::testing::ElementsAre;
using ::testing::SizeIs;
namespace mgr = testing::manager;

// Shared by the config and the fake manager, which is given it as the token to expect.
constexpr std::string_view kMirrorGateway = "gw-mirror-0123456789";

// Adds a fake manager server to the session database fixture and publishes a config that points at
// it. Tests change single settings by copying the current config and publishing the copy.
class MirrorsTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    Config c = *config();
    c.managerHost = server->baseURL();
    c.gatewayToken = std::string(kMirrorGateway);
    // Must be off for the manager calls to go out. The archive test turns it on to show that the
    // same text then sends nothing.
    c.standalone = false;
    // The model, effort and gate set here are what the preference tests expect back as defaults,
    // and as effective values while a session has none of its own.
    c.provider = "anthropic";
    c.anthropicModel = "claude-sonnet-4-5";
    c.effort = "high";
    c.permissionGate = true;
    publishConfig(c);
    // The model catalog is cached outside the fixture, so it is cleared on both sides of a test.
    // Otherwise a list fetched from one test's server could answer in the next.
    resetCatalogCache();
  }
  void TearDown() override {
    resetCatalogCache();
    SessionDBTest::TearDown();
  }

  // Calls the route handler directly, without a listening server. A handler that sets no status
  // counts as 200, and a body that is not JSON comes back as null.
  std::pair<int, json> prefs(const std::string& body, const std::string& method = "POST") {
    http::MemoryResponseWriter w;
    http::Request r = testing::makeRequest(method, "/session-prefs", body);
    handleSessionPrefs(w, r);
    return {w.statusOr200(), parseJSON(w.body()).value_or(json())};
  }

  std::unique_ptr<FakeModelServer> server;
};

TEST_F(MirrorsTest, LongAnswersAreArchivedFromTheirThresholdOn) {
  mgr::serveLongMessage(*server, std::string(kMirrorGateway), "https://m.example/l/abc", "abc");
  // One byte below the threshold gives an empty link and no request. The text of exactly
  // kLongMessageBytes below is sent, and its log lines give that length as 2500.
  EXPECT_EQ(saveLongMessageToManager(std::string(kLongMessageBytes - 1, 'x'), "telegram", "telegram:5"), "");
  EXPECT_TRUE(server->requests().empty());

  const std::string text(kLongMessageBytes, 'y');
  EXPECT_EQ(saveLongMessageToManager(text, "telegram", "telegram:5"), "https://m.example/l/abc");
  const auto reqs = server->requests("POST", std::string(mgr::kLongMessagePath));
  ASSERT_THAT(reqs, SizeIs(1));
  // Compares the whole object, so an added, missing or renamed field in the request fails as well
  // as a wrong value.
  EXPECT_EQ(reqs[0].json(), json({{"channel", "telegram"}, {"session_id", "telegram:5"}, {"content", text}}));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_THAT(logsContaining("[long-msg] archived 2500 chars → https://m.example/l/abc"), SizeIs(1));
  EXPECT_THAT(logsContaining("[long-msg] posting 2500 chars channel=telegram session=telegram:5 → " +
                             server->baseURL() + "/api/agent/long-message"),
              SizeIs(1));

  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  EXPECT_EQ(saveLongMessageToManager(text, "telegram", "telegram:5"), "");
  // Still the one request from before: in standalone mode the call returns without contacting the
  // manager.
  EXPECT_THAT(server->requests("POST", std::string(mgr::kLongMessagePath)), SizeIs(1));
}

// Callers see just the link, so an empty string covers every failure and the log line is what
// tells the causes apart. The 3000 characters are above the threshold, so the length is not the
// reason.
TEST_F(MirrorsTest, EveryOtherLongMessageOutcomeIsAnEmptyLinkAndALogLine) {
  struct Case {
    std::string name;
    testing::ScriptedResponse answer;
    std::string log;
  };
  for (const Case& c : {
           Case{"empty url", jsonAnswer(200, {{"url", ""}, {"slug", "s-1"}}),
                "[long-msg] manager returned empty url (slug=s-1)"},
           Case{"not json", testing::ScriptedResponse{.status = 200, .body = "<html>"}, "[long-msg] decode response failed: "},
           Case{"refused", jsonAnswer(500, {{"error", "disk full"}}), "[long-msg] HTTP 500 from manager: "},
       }) {
    SCOPED_TRACE(c.name);
    // Log lines pile up within a test, so they are cleared to make the count of one apply to the
    // current case.
    clearLogs();
    server->route("POST", std::string(mgr::kLongMessagePath), {c.answer});
    EXPECT_EQ(saveLongMessageToManager(std::string(3000, 'z'), "telegram", "telegram:1"), "");
    EXPECT_THAT(logsContaining(c.log), SizeIs(1));
  }
  Config c = *config();
  // Without a token the archive gives up before posting, but logs it, since a long text then goes
  // out with no link to its full version.
  c.gatewayToken.clear();
  publishConfig(c);
  EXPECT_EQ(saveLongMessageToManager(std::string(3000, 'z'), "telegram", "telegram:1"), "");
  EXPECT_THAT(logsContaining("[long-msg] skip: GatewayToken is empty (cannot archive 3000 chars)"), SizeIs(1));
}

TEST_F(MirrorsTest, TheCompactionMirrorPostsTheSummary) {
  mgr::serveCompactSession(*server);
  // Both refusals come from the arguments, before any request. The fake would have accepted the
  // call, so the empty request list shows that the check is local.
  EXPECT_EQ(mirrorCompactToManager("", "s", 1, 2).error().text(), "empty session_key");
  EXPECT_EQ(mirrorCompactToManager("telegram:1", "", 1, 2).error().text(), "empty summary");
  EXPECT_TRUE(server->requests().empty());
  ASSERT_TRUE(mirrorCompactToManager("telegram:1", "the summary", 12, 4));
  const auto reqs = server->requests("POST", std::string(mgr::kCompactSessionPath));
  ASSERT_THAT(reqs, SizeIs(1));
  EXPECT_EQ(reqs[0].json(),
            json({{"session_id", "telegram:1"}, {"summary", "the summary"}, {"compacted_count", 12}, {"keep_recent", 4}}));
}

TEST_F(MirrorsTest, PreferencesAreReadAndChangedInOneCall) {
  // A key of blanks stands for the main session, "agent:main:main". The change and the read happen
  // in one call, so the reply already shows the new value.
  auto [status, out] = prefs(R"({"session_key":"  ","auto_compact":false})");
  ASSERT_EQ(status, 200) << out;
  EXPECT_EQ(out["session_key"], "agent:main:main");
  EXPECT_EQ(out["prefs"]["auto_compact"], false);
  EXPECT_EQ(out["levels"], json::array());
  EXPECT_EQ(out["models"], json::array());
  EXPECT_EQ(out["effective"], json({{"model", "claude-sonnet-4-5"}, {"effort", "high"}, {"permission_gate", true}}));
  EXPECT_EQ(out["defaults"], json({{"model", "claude-sonnet-4-5"}, {"effort", "high"}, {"permission_gate", true}}));
  EXPECT_TRUE(out["context_window"].is_number_integer());
  EXPECT_TRUE(out["engine"].is_string());
  EXPECT_EQ(out["prompt"], json({{"id", ""}, {"name", ""}}));
  // Reads the store directly, so a reply that merely echoed the request would not be enough.
  EXPECT_FALSE(getSessionPrefs("agent:main:main").autoCompact);

  // Only the key: nothing changes.
  std::tie(status, out) = prefs(R"({"session_key":"agent:main:main"})");
  EXPECT_EQ(out["prefs"]["auto_compact"], false);

  // Session values win over the defaults in the effective set. The permission "bypass" shows up
  // there as permission_gate false, although the configured gate is on.
  std::tie(status, out) = prefs(R"({"session_key":"k","model":"gpt-x","permission":"bypass","effort":"low"})");
  ASSERT_EQ(status, 200) << out;
  EXPECT_EQ(out["effective"], json({{"model", "gpt-x"}, {"effort", "low"}, {"permission_gate", false}}));
  // Empty and null differ. The empty model clears the session's choice, so the default returns,
  // while the null permission counts as not given and leaves "bypass" in place.
  std::tie(status, out) = prefs(R"({"session_key":"k","model":"","permission":null})");
  EXPECT_EQ(out["effective"]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(out["prefs"]["permission"], "bypass");
}

TEST_F(MirrorsTest, RefusedPreferencesChangeNothing) {
  // A known value to compare with at the end, where the effort must still be "low" after the
  // refused calls.
  ASSERT_EQ(prefs(R"({"session_key":"k","effort":"low"})").first, 200);
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  // The last case pairs a valid effort with a bad permission. It is refused as a whole, so the
  // effort "high" must not be stored.
  for (const Case& c : {
           Case{"GET", "", 405, "POST only"},
           Case{"POST", "{", 400, "Invalid preferences JSON"},
           Case{"POST", R"({"session_key":"k","auto_compact":"no"})", 400, "Invalid preferences JSON"},
           Case{"POST", R"(["k"])", 400, "Invalid preferences JSON"},
           Case{"POST", R"({"session_key":"k","pad":")" + std::string(8200, ' ') + "\"}", 400,
                "Invalid preferences JSON"},
           Case{"POST", R"({"session_key":"k","effort":"high","permission":"sometimes"})", 400,
                "permission must be ask, bypass or empty"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto [status, out] = prefs(c.body, c.method);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, json({{"error", c.error}}));
  }
  EXPECT_EQ(getSessionPrefs("k").effort, "low");
}

TEST_F(MirrorsTest, ModelIDsComeFromTheCompatibleCatalogOnly) {
  // The provider is still "anthropic" here, which yields an empty list.
  EXPECT_THAT(catalogModelIDs(), ::testing::IsEmpty());
  testing::catalog::serveCatalog(*server, json::array({testing::catalog::modelEntry("zeta"),
                                                      testing::catalog::modelEntry("Alpha"),
                                                      testing::catalog::modelEntry("beta", 64000)}));
  Config c = *config();
  c.provider = "openai_compat";
  c.openaiCompatURL = server->baseURL() + "/v1/chat/completions";
  // Names the catalog entry of 64000 tokens, so the context window in the reply has to come from
  // the catalog entry of the model in use.
  c.anthropicModel = "beta";
  publishConfig(c);
  // Served as zeta, Alpha, beta and returned sorted, so the order does not depend on the server.
  EXPECT_THAT(catalogModelIDs(), ElementsAre("Alpha", "beta", "zeta"));
  auto [status, out] = prefs(R"({"session_key":"k"})");
  EXPECT_EQ(out["models"], json({"Alpha", "beta", "zeta"}));
  EXPECT_EQ(out["context_window"], 64000);
}

}  // namespace
}  // namespace kelto
