// One-time reveal cards: a card made by the tool gives its value once over a secure connection,
// and only the sealed value it was made with; refusals leave nothing behind.
#include "session/secret_deliveries.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "session/session_schema.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_store.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Follows a one-time secret card from the tool call that makes it to the HTTP request that reveals
// it. deliver() runs executeSecretDelivery under the Context from turn() and returns the card id;
// reveal() and revealCard() pass an id to uiHandleSecretDeliveries and keep the reply. SetUp
// supplies what creation needs: standalone mode, a stored Vault item and a conversation with a
// message in it. Expiry follows the fixture's FakeClock, and published cards collect in events,
// guarded by mu.
class SecretDeliveriesTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before agentDB() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    ensureVaultTable(*agentDB());
    // A card is placed after a message of its conversation, so webui:s needs a row. This row's id
    // is the after_message_id of 1 that the first test expects.
    exec("INSERT INTO conversations(session_key, role, content) VALUES('webui:s', 'user', 'hi')");
    ASSERT_TRUE(vaultPutWithProjects("deploy.token", "tok-x9q", "", std::nullopt));
    // Cards are kept behind free functions, not in the fixture, so leftovers of an earlier test
    // would count toward the limit.
    clearSecretDeliveries();
    setSecretDeliveryHooks({.clock = &clock});
    setUserInputHooks({.cardPublisher = [this](const Context& ctx) -> CardPublisher {
      // A Context without hookKey gets an empty publisher; turn() sets the key.
      if (!ctx.value(hookKey)) return {};
      return [this](std::string_view type, const CardJSON& card) {
        std::lock_guard lock(mu);
        events.push_back(std::string(type) + " " + card.dump());
      };
    }});
  }
  // The hooks hold this and &clock, which end with the fixture, so they are replaced before the
  // object is destroyed.
  void TearDown() override {
    clearSecretDeliveries();
    setUserInputHooks({});
    setSecretDeliveryHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  Context turn(const std::string& session = "webui:s") {
    return withValue(withSessionKeyValue(Context::background(), session), hookKey, true);
  }
  // A refusal is recorded as a non-fatal failure and gives an empty id, so the calling test runs
  // on.
  std::string deliver(const std::string& name = "deploy.token") {
    auto r = executeSecretDelivery(turn(), Json{{"name", name}, {"title", "Token"}}.dump());
    EXPECT_TRUE(r) << r.error().text();
    return r ? Json::parse(*r).value("delivery_id", "") : "";
  }

  struct Reply {
    int status;
    Json body;
    RecordingWriter w;
  };
  // The default host and peer are both loopback, which counts as secure without TLS. Tests that
  // keep the defaults therefore get past the transport check and meet the later refusals.
  std::unique_ptr<Reply> reveal(const std::string& body, const std::string& host = "localhost:18669",
                                const std::string& peer = "127.0.0.1:50000",
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto out = std::make_unique<Reply>();
    extra.emplace_back("Content-Type", "application/json");
    extra.emplace_back("Sec-Fetch-Site", "same-origin");
    http::Request r = makeRequest("POST", "/ui/api/secret-deliveries", body, extra);
    r.host = host;
    r.remoteAddr = peer;
    uiHandleSecretDeliveries(out->w, r);
    out->status = out->w.status();
    // With exceptions off, a body that is not JSON becomes a discarded value instead of ending the
    // test here, so the status can still be checked.
    out->body = Json::parse(out->w.body(), nullptr, false);
    return out;
  }
  std::unique_ptr<Reply> revealCard(const std::string& id, const std::string& session) {
    return reveal(Json{{"id", id}, {"session_key", session}}.dump());
  }

  static inline const ContextKey<bool> hookKey{"test card hook"};
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_P(SecretDeliveriesTest, ACardRevealsItsValueOnceAndNothingElseCarriesIt) {
  // Name and title are padded to check trimming: the name still finds deploy.token, and the card
  // below is titled Token.
  auto made = executeSecretDelivery(turn(), R"({"name":" deploy.token ","title":" Token "})");
  ASSERT_TRUE(made) << made.error().text();
  const Json result = Json::parse(*made);
  EXPECT_EQ(result["status"], "card_created");
  const std::string id = result["delivery_id"];
  // The id is 32 lower-case hex digits. RevealRefusals builds its unknown id in the same form, so
  // that id fails on lookup and not on shape.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fake clock stands still between the two calls, so the expiry can be compared exactly: a
  // card made at 12:00:00 expires at 12:10:00.
  EXPECT_EQ(result["expires_at"], formatRFC3339(clock.wallNow() + std::chrono::minutes(10)));

  auto listed = listSecretDeliveries("webui:s");
  ASSERT_EQ(listed.size(), 1u);
  // The whole card is compared as text, so an added field would fail the test. The card names
  // neither the Vault item nor its value.
  EXPECT_EQ(listed[0].dump(),
            CardJSON({{"id", id}, {"session_key", "webui:s"}, {"after_message_id", 1}, {"title", "Token"},
                      {"status", "available"}, {"expires_at", result["expires_at"].get<std::string>()}})
                .dump());
  EXPECT_TRUE(listSecretDeliveries("webui:other").empty());
  {
    // The block releases mu before the reveal, because the publisher takes the same non-recursive
    // mutex.
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "secret_delivery " + listed[0].dump());
  }

  // A later change of the item does not change what the card gives.
  ASSERT_TRUE(vaultPutWithProjects("deploy.token", "tok-new", "", std::nullopt));
  auto first = revealCard(id, "webui:s");
  ASSERT_EQ(first->status, 200) << first->w.body();
  // The body is compared as a whole: the value and nothing beside it.
  EXPECT_EQ(first->body, Json({{"value", "tok-x9q"}}));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"}, {"Pragma", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
  for (const auto& [name, value] : headers)
    EXPECT_EQ(first->w.header().get(name), value);

  // A spent card is still known and listed as revealed, so the second try gets its own text and
  // not the one for an unknown card.
  auto again = revealCard(id, "webui:s");
  EXPECT_EQ(again->status, 410);
  EXPECT_EQ(again->body["error"], "This secret has already been revealed. Ask the agent for a new card.");
  EXPECT_EQ(again->w.header().get("Pragma"), "no-cache");
  EXPECT_EQ(listSecretDeliveries("webui:s")[0]["status"], "revealed");
  // The prefix tok- covers both the sealed value and the later one; the tool's result, which goes
  // back to the agent, holds neither.
  EXPECT_EQ(made->find("tok-"), std::string::npos);
}

TEST_P(SecretDeliveriesTest, RevealRefusals) {
  const std::string id = deliver();
  const std::string unavailable = "This one-time secret is unavailable. Ask the agent for a new card.";
  struct Case {
    std::string what, body;
    int status;
    std::string error;
  };
  // Malformed requests get 400, while well-formed ones that match no card in the named
  // conversation get 410. A wrong conversation and an unknown id share one text, so the answer
  // does not tell whether the card exists.
  const std::vector<Case> cases = {
      {"unknown key", Json{{"id", id}, {"session_key", "webui:s"}, {"x", "1"}}.dump(), 400,
       "Invalid secret card request"},
      {"too big", Json{{"id", id}, {"session_key", "webui:s" + std::string(4100, ' ')}}.dump(), 400,
       "Invalid secret card request"},
      {"not JSON", "{", 400, "Invalid secret card request"},
      {"empty id", Json{{"id", ""}, {"session_key", "webui:s"}}.dump(), 400, "Invalid secret card request"},
      {"other conversation", Json{{"id", id}, {"session_key", "webui:other"}}.dump(), 410, unavailable},
      {"unknown card", Json{{"id", std::string(32, 'a')}, {"session_key", "webui:s"}}.dump(), 410, unavailable},
  };
  for (const Case& c : cases) {
    auto r = reveal(c.body);
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body["error"], c.error) << c.what;
  }
  // None of them spent the card.
  EXPECT_EQ(revealCard(id, "webui:s")->status, 200);

  const std::string gone = deliver();
  // The card holds its own sealed copy, yet the reveal still asks the Vault whether the item may
  // be read, so deleting the item blocks it.
  ASSERT_TRUE(vaultDelete("deploy.token"));
  auto denied = revealCard(gone, "webui:s");
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body["error"], "Vault access changed; ask for a new card");
  // The 403 also used the card up: the second try finds it unavailable.
  EXPECT_EQ(revealCard(gone, "webui:s")->body["error"], unavailable);

  // The item is put back so that the next refusal can come only from the missing conversation.
  ASSERT_TRUE(vaultPutWithProjects("deploy.token", "tok-x9q", "", std::nullopt));
  const std::string orphan = deliver();
  exec("DELETE FROM conversations WHERE session_key='webui:s'");
  EXPECT_EQ(revealCard(orphan, "webui:s")->body["error"], "The source conversation no longer exists");
  EXPECT_TRUE(listSecretDeliveries("webui:s").empty());
}

TEST_P(SecretDeliveriesTest, ADelegationThatNoLongerCoversTheItemBlocksTheReveal) {
  const std::string id = deliver();
  // The card was made while no delegation check was set, so the refusal arises at the reveal. The
  // new hooks replace the earlier set, which is why clock is named again.
  setSecretDeliveryHooks({.delegationAllowed = [](const std::string&, std::string_view) -> Status {
                            return fail("not delegated");
                          },
                          .clock = &clock});
  auto r = revealCard(id, "webui:s");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body["error"], "Vault access changed; ask for a new card");
}

TEST_P(SecretDeliveriesTest, TheRegistryHoldsAtMost128UnexpiredCardsForTenMinutes) {
  std::string oldest;
  for (std::size_t i = 0; i < kSecretDeliveryLimit; ++i) {
    const std::string id = deliver();
    if (i == 0) oldest = id;
    // One second between cards gives them distinct expiry times, so the oldest can expire alone.
    clock.advance(std::chrono::seconds(1));
  }
  auto full = executeSecretDelivery(turn(), R"({"name":"deploy.token","title":"Token"})");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "too many unexpired secret cards; try again after they expire");

  // The loop moved the clock 128 seconds, so this adds 600 - 128 = 472 and lands on second 600.
  // The first card, made at 0, is expired at that very instant; the second, made at 1, lasts until
  // 601.
  clock.advance(std::chrono::minutes(10) - std::chrono::seconds(kSecretDeliveryLimit));
  // The oldest card expires exactly ten minutes after it was made.
  EXPECT_EQ(revealCard(oldest, "webui:s")->body["error"],
            "This one-time secret is unavailable. Ask the agent for a new card.");
  // The expired card no longer counts, which leaves 127 and room for the one made next.
  EXPECT_EQ(secretDeliveryCount(), kSecretDeliveryLimit - 1);
  EXPECT_FALSE(deliver().empty());
}

TEST_P(SecretDeliveriesTest, ToolRefusalsLeaveNoCard) {
  exec("INSERT INTO conversations(session_key, role, content) VALUES('webui:other', 'user', 'hi')");
  const std::string invalid = "provide a valid Vault name and a one-line title (1-120 characters)";
  const std::string standalone =
      "one-time secret delivery requires the standalone web/app chat; never send the value in ordinary chat";
  struct Case {
    Context ctx;
    std::string input, error;
  };
  // The title of 121 characters is one over the limit, and \n inside the raw string is a JSON
  // escape that becomes a real line break. A malformed name and a well-formed but missing one get
  // different texts. webui:empty has no row in conversations, so there is no message to attach a
  // card to.
  const std::vector<Case> cases = {
      {withSessionKeyValue(Context::background(), "telegram:1"), R"({"name":"deploy.token","title":"t"})",
       standalone},
      {withValue(Context::background(), hookKey, true), R"({"name":"deploy.token","title":"t"})", standalone},
      {turn(), R"({"name":"deploy.token","title":"t","value":"x"})",
       "provide only a Vault name and a non-secret title"},
      {turn(), R"({"name":"deploy.token"})", invalid},
      {turn(), R"({"name":"deploy.token","title":"two\nlines"})", invalid},
      {turn(), R"({"name":"deploy.token","title":")" + std::string(121, 't') + R"("})", invalid},
      {turn(), R"({"name":"bad name!","title":"t"})", invalid},
      {turn(), R"({"name":"missing","title":"t"})", "the named secret is unavailable in Vault"},
      {turn("webui:empty"), R"({"name":"deploy.token","title":"t"})",
       "cannot attach a secret card to this conversation"},
  };
  for (const Case& c : cases) {
    auto r = executeSecretDelivery(c.ctx, c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
  Config cfg = *config();
  cfg.standalone = false;
  publishConfig(cfg);
  auto managed = executeSecretDelivery(turn(), R"({"name":"deploy.token","title":"t"})");
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().text(), standalone);
  // The mode is checked before the card is looked up: this unknown id would otherwise be answered
  // as unavailable.
  EXPECT_EQ(revealCard(std::string(32, 'a'), "webui:s")->body["error"], "Standalone mode required");
  // Refusals must leave neither a registered card nor a published one, since a published card
  // would show in the chat.
  EXPECT_EQ(secretDeliveryCount(), 0u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
}

TEST_P(SecretDeliveriesTest, SecureTransport) {
  struct Case {
    std::string what, peer, host;
    bool tls;
    std::string proxies;
    std::vector<std::pair<std::string, std::string>> headers;
    bool secure;
  };
  const std::string forwarder = "::1, 127.0.0.1";
  const std::pair<std::string, std::string> https = {"X-Forwarded-Proto", "HTTPS"};
  const std::vector<Case> cases = {
      {"TLS from anywhere", "192.0.2.7:4000", "agent.lan", true, {}, {}, true},
      {"plain from another computer", "192.0.2.7:4000", "localhost", false, {}, {}, false},
      {"localhost with a port", "127.0.0.1:4000", "localhost:18669", false, {}, {}, true},
      {"loopback address as host", "127.0.0.1:4000", "127.0.0.1:18669", false, {}, {}, true},
      {"IPv6 loopback", "[::1]:4000", "[::1]:18669", false, {}, {}, true},
      {"a name from a local peer", "127.0.0.1:4000", "agent.lan", false, {}, {}, false},
      {"a forwarded https without a trusted proxy", "127.0.0.1:4000", "agent.lan", false, {}, {https}, false},
      {"the trusted proxy says https", "127.0.0.1:4000", "agent.lan", false, forwarder, {https}, true},
      {"the trusted proxy passes localhost on", "127.0.0.1:4000", "localhost", false, forwarder, {}, false},
      {"the trusted proxy says http", "127.0.0.1:4000", "agent.lan", false, forwarder,
       {{"X-Forwarded-Proto", "http"}}, false},
      {"another local peer than the proxy", "127.0.0.2:4000", "localhost", false, forwarder, {https}, true},
  };
  for (const Case& c : cases) {
    // The setting is stored, so it is written for each case, also when empty; otherwise the
    // proxies of the case before would still apply.
    setSetting(Context::background(), kTrustedProxiesSetting, c.proxies);
    http::Request r = makeRequest("POST", "/ui/api/secret-deliveries", "", c.headers);
    r.remoteAddr = c.peer;
    r.host = c.host;
    r.tls = c.tls;
    EXPECT_EQ(secretDeliverySecureTransport(r), c.secure) << c.what;
  }
  // Without a named forwarder the header counts for nothing.
  setSetting(Context::background(), kTrustedProxiesSetting, "");
  // The same rule seen through the route: a loopback peer, a host that is not loopback and an
  // https header nobody vouches for end in 403.
  auto refused = reveal(Json{{"id", deliver()}, {"session_key", "webui:s"}}.dump(), "agent.lan", "127.0.0.1:4000",
                        {https});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body["error"], "Open the agent over HTTPS or on this computer's localhost to reveal a secret");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SecretDeliveriesTest);

}  // namespace
}  // namespace kelto::testing
