// The blocking secret card: a waiting tool call answered through the page's route, and the
// refusals of both sides; the value ends only in the Vault.
#include "session/secret_requests.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "session/session_schema.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_store.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

// Runs the blocking secret card from both ends: raise() starts executeSecretRequest on a second
// thread, and post() answers the card through uiHandleSecretRequests on the test's own thread. The
// publisher hook runs with the tool call and hands the card id over in lastID under mu. A card is
// ended by a save, a skip, a forgotten conversation or a cancelled turn, and the tests then
// compare the tool's result, the stored row and the Vault.
class SecretRequestsTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    ensureVaultTable(*agentDB());
    // This call creates the table and also turns pending rows into interrupted ones, which the
    // restart test uses by calling it again.
    ASSERT_TRUE(ensureSecretRequests(*agentDB()));
    exec("INSERT INTO conversations(session_key, role, content) VALUES('webui:s', 'user', 'hi')");
    setUserInputHooks({.cardPublisher = [this](const Context& ctx) -> CardPublisher {
                         if (!ctx.value(hookKey)) return {};
                         return [this](std::string_view type, const CardJSON& card) {
                           std::lock_guard lock(mu);
                           events.push_back(std::string(type) + " " + card.dump());
                           // Setting lastID is what lets raise() return, so it happens under the
                           // same lock that raise() polls with.
                           lastID = card["id"];
                         };
                       }});
  }
  void TearDown() override {
    setUserInputHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  Context turn(const std::string& session = "webui:s") {
    return withValue(withSessionKeyValue(Context::background(), session), hookKey, true);
  }
  std::pair<int, nlohmann::json> post(nlohmann::json body) {
    RecordingWriter w;
    http::Request r = makeRequest("POST", "/ui/api/secret-requests", body.dump(),
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    uiHandleSecretRequests(w, r);
    return {w.status(), nlohmann::json::parse(w.body())};
  }
  // Starts a waiting vault_request and returns once its card is registered.
  std::future<Result<std::string>> raise(const Context& ctx) {
    // launch::async is needed: a deferred call would not start before get(), and no card would
    // ever appear. The Context is copied into the lambda for the new thread. The future's
    // destructor waits for the call, so a test has to end the card before it leaves.
    auto f = std::async(std::launch::async, [ctx] {
      return executeSecretRequest(ctx, R"({"name":"deploy.token","title":"Deploy token","description":"push"})");
    });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !lastID.empty();
    }));
    return f;
  }
  std::string id() {
    std::lock_guard lock(mu);
    return lastID;
  }
  std::string status() {
    // The query has no WHERE clause and relies on a test raising a single card.
    std::string s;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), "SELECT status FROM secret_requests", {}, s));
    return s;
  }

  static inline const ContextKey<bool> hookKey{"test card hook"};
  std::mutex mu;
  std::vector<std::string> events;
  std::string lastID;
};

TEST_P(SecretRequestsTest, SaveWakesTheToolWithTheOutcomeAndTheValueStaysInTheVault) {
  auto call = raise(turn());
  const std::string card = id();
  // 65,001 bytes is one over the limit. The refusal leaves the row pending and the tool waiting,
  // so the same card can take the next save.
  auto tooBig = post({{"id", card}, {"session_key", "webui:s"}, {"action", "save"}, {"value", std::string(65001, 'v')}});
  EXPECT_EQ(tooBig.first, 400);
  EXPECT_EQ(tooBig.second["error"], "Enter a secret up to 65,000 bytes");
  EXPECT_EQ(status(), "pending");
  auto [st, body] = post({{"id", card}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "tok-x9q"}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body, nlohmann::json({{"status", "saved"}}));
  // get() returns once the tool thread has finished, so both publications are in events when it is
  // read below.
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, R"({"name":"deploy.token","status":"saved"})");
  EXPECT_EQ(**vaultGetLocal("deploy.token"), "tok-x9q");
  std::lock_guard lock(mu);
  // One card is published twice, when it is raised and with its outcome, and neither event may
  // hold the value.
  ASSERT_EQ(events.size(), 2u);
  for (const std::string& e : events) EXPECT_EQ(e.find("tok-x9q"), std::string::npos) << e;
  auto listed = listSecretRequests("webui:s");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "saved");
  // exists follows the Vault: the save has just created the item.
  EXPECT_EQ((*listed)[0]["exists"], true);
}

TEST_P(SecretRequestsTest, ExistingItemNeedsReplaceAndRepeatedSkipIsHarmless) {
  ASSERT_TRUE(vaultPutWithProjects("deploy.token", "old", "", std::nullopt));
  auto call = raise(turn());
  const std::string card = id();
  // The item already exists and the request does not allow replacement. The 409 does not end the
  // card, so the skip below still reaches a waiting tool.
  auto clash = post({{"id", card}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "new"}});
  EXPECT_EQ(clash.first, 409);
  EXPECT_EQ(clash.second["error"], "A secret with this name already exists. Select it or explicitly allow replacement.");
  EXPECT_EQ(post({{"id", card}, {"session_key", "webui:s"}, {"action", "skip"}}).second["status"], "cancelled");
  EXPECT_EQ(*call.get(), R"({"name":"deploy.token","status":"cancelled"})");
  // Repeating the skip gives 200 again, so a page may resend it; a save after the skip is refused,
  // because it would change the outcome.
  EXPECT_EQ(post({{"id", card}, {"session_key", "webui:s"}, {"action", "skip"}}).first, 200);
  auto late = post({{"id", card}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "x"}});
  EXPECT_EQ(late.first, 409);
  EXPECT_EQ(late.second["error"], "This secret card is no longer waiting");
  EXPECT_EQ(**vaultGetLocal("deploy.token"), "old");
}

// A conversation removed by its project's retention takes its waiting cards along: the tool call
// returns and the card takes no value any more.
TEST_P(SecretRequestsTest, ForgottenConversationEndsItsCards) {
  auto call = raise(turn());
  forgetSecretCards("webui:other");
  // Forgetting another conversation must not wake this call: after 50 ms it is still waiting.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  forgetSecretCards("webui:s");
  // A forgotten conversation gives the tool a normal result with status cancelled, whereas a
  // cancelled turn, in the next test, gives it an error.
  EXPECT_EQ(*call.get(), R"({"name":"deploy.token","status":"cancelled"})");
  auto late = post({{"id", id()}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "v"}});
  EXPECT_EQ(late.first, 409);
  EXPECT_EQ(status(), "cancelled");
  EXPECT_FALSE(vaultExists("deploy.token"));
}

TEST_P(SecretRequestsTest, StoppedTurnCancelsTheCardAndARestartInterruptsPendingOnes) {
  auto [ctx, cancel] = withCancel(turn());
  auto call = raise(ctx);
  // raise() has returned, so the card is registered and the cancellation meets a call that is
  // already waiting.
  cancel();
  EXPECT_FALSE(call.get());
  EXPECT_EQ(status(), "cancelled");
  auto late = post({{"id", id()}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "v"}});
  EXPECT_EQ(late.first, 409);

  // Setting the row back to pending by hand imitates a process that ended while the card waited.
  // No tool call is left to take a value, so the next ensureSecretRequests marks the row
  // interrupted and a late save gets 409.
  exec("UPDATE secret_requests SET status='pending'");
  ASSERT_TRUE(ensureSecretRequests(*agentDB()));
  EXPECT_EQ(status(), "interrupted");
  auto after = post({{"id", id()}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "v"}});
  EXPECT_EQ(after.first, 409);
  EXPECT_EQ(after.second["error"], "This secret card is no longer waiting");
}

TEST_P(SecretRequestsTest, ToolRefusals) {
  struct Case {
    Context ctx;
    std::string input, error;
  };
  const std::string bad = "provide a valid vault name, title (1-120 characters) and purpose (1-200 characters)";
  // A carriage return counts as a line break in the title. The description may hold one: the last
  // case passes validation with line\nfeed and fails later, because webui:empty has no
  // conversation row.
  const std::vector<Case> cases = {
      {withSessionKeyValue(Context::background(), "telegram:1"), R"({"name":"a","title":"t","description":"d"})",
       "secret cards require the standalone app/web chat. Ask the user to add the named secret in the agent's "
       "Vault UI, never in a chat message"},
      {turn(), R"({"name":"a","title":"t","description":"d","value":"x"})",
       "expected name, title, description and optional scope"},
      {turn(), R"({"name":"a","title":"t\rx","description":"d"})", bad},
      {turn(), R"({"name":"a","title":")" + std::string(121, 't') + R"(","description":"d"})", bad},
      {turn(), R"({"name":"a","title":"t","description":""})", bad},
      {turn("webui:empty"), R"({"name":"a","title":"t","description":"line\nfeed"})", "cannot create secret card"},
  };
  for (const Case& c : cases) {
    // The tool is called directly on this thread, since a refusal returns without waiting for an
    // answer.
    auto r = executeSecretRequest(c.ctx, c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
  // Starting at -1 keeps a query that stored nothing from passing as zero rows.
  std::int64_t rows = -1;
  ASSERT_TRUE(agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM secret_requests", {}, rows));
  EXPECT_EQ(rows, 0);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SecretRequestsTest);

}  // namespace
}  // namespace kelto::testing
