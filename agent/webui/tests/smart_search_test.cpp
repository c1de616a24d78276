// AI search against a helper fake that answers from what it is sent: refusals before any model
// call, phrases kept and escaped for LIKE, live and deleted rows, Vault values kept from the
// helper and the answer, the bounds that set `limited`, the answers that fail the search, and the
// two slots.
#include "webui/smart_search.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/plimbo_session.hpp"
#include "session/session_schema.hpp"
#include "session/vault_store.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "webui/webui_schema.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Stored in the Vault as HOME_TOKEN and planted in both a message and a title, so searching a
// dumped JSON text for it shows a leak by either path.
constexpr std::string_view kSecret = "hunter2-secret-value";
// Shares no phrase with the "Home Assistant" rows, so finding those depends on the phrases the
// helper returns.
constexpr std::string_view kQuery = "the chat where we set up the smart home";

struct RouteAnswer {
  int status;
  std::string body;
  // Passing false turns parse exceptions off: a malformed body becomes a discarded value that
  // fails a comparison as an ordinary expectation.
  json parsed() const { return json::parse(body, nullptr, false); }
};

// Drives the real handler against a real database and a fake model server. A test steers the
// helper through `terms_` and `matches_`, then reads back from `helper_` what was sent to it.
class SmartSearchTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // The helper URL has to be on this domain to count as Plimbo. RefusedBeforeAnyModelCall keeps
    // the key but moves the URL to localhost, and the search then answers 409.
    env_.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    helper_ = std::move(*made);
    Config c = *config();
    c.provider = "openai_compat";
    c.openaiCompatURL = helper_->baseURL() + "/v1";
    c.openaiCompatKey = "helper-key";
    c.disablePlimboSuggestions = true;  // that switch is the suggestions' own: search ignores it
    publishConfig(c);
    openDB();
    // A skip raised inside openDB() returns from openDB() alone, so SetUp has to stop here itself
    // or it would go on to use a database that was not opened.
    if (IsSkipped()) return;
    prepareBaseTables();
    ensureSessionPrefsColumns(*agentDB());
    ensureVaultTable(*agentDB());
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    ensureArchiveTable(*agentDB());
    helper_->route("POST", "/v1/chat/completions", answering());
  }

  // Terms from `terms_`; matches for every candidate it was sent (plus ids it must ignore), with a
  // reason that repeats the excerpt, unless `matches_` says otherwise.
  Responder answering() {
    // Capturing `this` means `terms_` and `matches_` are read when a request arrives, so a test
    // can change them after SetUp and between searches without registering the route again.
    return [this](const RecordedRequest& req) {
      const json body = req.json();
      const std::string system = body["messages"][0]["content"];
      // Both model calls go to the same path; the system instruction is what tells the phrase
      // request from the match request.
      if (system == kSmartSearchTermInstruction) return openai::completionResponse({.content = terms_});
      if (!matches_.empty()) return openai::completionResponse({.content = matches_});
      // The user message is a JSON document carried as a string inside the JSON request, hence the
      // second parse.
      const json value = json::parse(body["messages"][1]["content"].get<std::string>());
      // Candidates are labelled from 1, so these two ids fall just outside the range: with three
      // candidates they are 0 and 4. The search has to drop them and still use the rest of the
      // list.
      json list = json::array({{{"id", 0}, {"reason", "zero"}}, {{"id", value["candidates"].size() + 1}}});
      // The two leading spaces are deliberate: the results test expects the reason to start at
      // "Says:", so they must be trimmed on the way.
      for (const json& c : value["candidates"]) list.push_back({{"id", c["id"]}, {"reason", "  Says: " + c["excerpt"].get<std::string>()}});
      return openai::completionResponse({.content = dumpJSON(json{{"matches", list}})});
    };
  }

  // Adds one live row. An empty title leaves session_meta alone, while a later non-empty one
  // replaces the title the conversation had.
  void live(const std::string& key, const std::string& role, const std::string& content,
            const std::string& title = "") {
    exec("INSERT INTO conversations(session_key, role, content) VALUES(?,?,?)", dbArgs(key, role, content));
    if (!title.empty())
      exec("INSERT INTO session_meta(session_key, title) VALUES(?,?) ON CONFLICT(session_key) DO UPDATE SET "
           "title=excluded.title",
           dbArgs(key, title));
  }
  // Adds one archived row with fixed dates and the reason 'clear', which the results test compares
  // exactly. Ids are set by hand: COALESCE gives 1000 in an empty table, then 2000 and so on.
  void deleted(const std::string& key, const std::string& content, const std::string& title) {
    exec("INSERT INTO conversations_deleted(id, session_key, role, content, created_at, deleted_at, reason, "
         "session_title) VALUES((SELECT COALESCE(MAX(id),0)+1000 FROM conversations_deleted),?,'assistant',?,"
         "'2026-01-02 03:04:05','2026-02-01 00:00:00','clear',?)",
         dbArgs(key, content, title));
  }

  // Calls the handler directly, with no server between. The header check sits here so that
  // refusals and failures are held to no-store as well as good answers. It builds its own request
  // and writer, which lets several threads call it at once.
  RouteAnswer search(const json& body) {
    http::Request r = makeRequest("POST", "/ui/api/search/smart", dumpJSON(body),
                                  {{"Content-Type", "application/json"}, {"Origin", "http://agent.local"}});
    // Has to agree with the Origin header above, as it would for a request from the agent's own
    // page.
    r.host = "agent.local";
    RecordingWriter w;
    uiHandleSmartSearch(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return {w.status(), w.body()};
  }
  ScopedEnv env_;
  std::unique_ptr<FakeModelServer> helper_;
  std::string terms_ = R"({"terms":["Home Assistant"]})";
  // Empty means the fake builds its answer from the candidates; anything else is sent back word
  // for word as the match answer.
  std::string matches_;
};

TEST_F(SmartSearchTest, RefusedBeforeAnyModelCall) {
  // One character over the limit of 600.
  const std::string longQuery(601, 'q');
  // The padded "x" is six characters as sent but one after trimming, so the minimum of 2 applies
  // to the trimmed text. A blank session likewise counts as missing.
  const struct {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"q", "x"}, {"scope", "all"}}, 400, "Search must contain 2–600 characters"},
      {{{"q", "   x  "}, {"scope", "all"}}, 400, "Search must contain 2–600 characters"},
      {{{"q", longQuery}, {"scope", "all"}}, 400, "Search must contain 2–600 characters"},
      {{{"q", 7}, {"scope", "all"}}, 400, "Invalid search request"},
      {{{"q", "smart home"}, {"scope", "everything"}}, 400, "Choose session, project or all scope"},
      {{{"q", "smart home"}, {"scope", "project"}}, 400, "A valid project_id is required"},
      {{{"q", "smart home"}, {"scope", "project"}, {"project_id", "nope"}}, 400, "A valid project_id is required"},
      {{{"q", "smart home"}, {"scope", "session"}, {"session", " "}}, 400, "session is required"},
  };
  for (const auto& c : cases) {
    const RouteAnswer got = search(c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    // Comparing the whole object also shows that a refusal carries nothing besides its error.
    EXPECT_EQ(got.parsed(), (json{{"error", c.error}})) << c.body;
  }
  // Checked after the whole loop, so a single helper call by one of the cases would show here.
  EXPECT_EQ(helper_->requestCount(), 0u);

  http::Request get = makeRequest("GET", "/ui/api/search/smart");
  RecordingWriter w;
  uiHandleSmartSearch(w, get);
  EXPECT_EQ(json::parse(w.body()), (json{{"available", true}, {"model", "kelto-helper"}}));

  Config c = *config();
  // Only the host changes and the key stays set, so the 409 comes from where the URL points.
  c.openaiCompatURL = "http://localhost:9/v1";
  publishConfig(c);
  const RouteAnswer off = search({{"q", "smart home"}, {"scope", "all"}});
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.parsed(),
            (json{{"error", "AI search needs a configured Plimbo key. Regular search is still available."}}));
}

// The statement and the escapes must hold on both back ends.
class SmartSearchBackendTest : public OnEachDBBackend<SmartSearchTest> {};

// Follows one search from the helper's phrases through the database to the answer, then looks at
// both requests the helper received. The rows are chosen so that each rule has one that would
// break it.
TEST_P(SmartSearchBackendTest, FindsRedactsAndExplains) {
  ASSERT_TRUE(vaultPutWithProjects("HOME_TOKEN", std::string(kSecret), "", std::nullopt));
  // Both rows of this conversation contain the phrase, which gives the one-result-per-conversation
  // rule something to merge.
  live("webui:home", "user", "How do I add Home Assistant to the hallway?");
  live("webui:home", "assistant", "Home Assistant now runs; its token is " + std::string(kSecret) + ".",
       "Smart home " + std::string(kSecret));
  deleted("webui:kitchen", "The kitchen lights also run on Home Assistant.", "Old kitchen");
  // Paired with the decoy below. Unescaped, the % in "100%" would also match "1000" and the _ in
  // "a_b" would also match "axb", so the decoy would turn up in the results.
  live("webui:budget", "user", "The budget is 100% spent, a_b noted");
  live("webui:decoy", "user", "The budget is 1000 spent, axb noted");
  live("webui:other", "user", "Nothing about homes.");
  // Seven phrases in a code fence, of which three survive: the first is trimmed, the second
  // repeats it in another case, "x" is too short, the run of 81 letters too long, and one contains
  // a line break.
  terms_ = "```json\n" +
           dumpJSON(json{{"terms",
                          {" Home Assistant ", "home assistant", "x", std::string(81, 'h'), "two\nlines", "100%",
                           "a_b"}}}) +
           "\n```";

  const RouteAnswer got = search({{"q", kQuery}, {"scope", "all"}});
  ASSERT_EQ(got.status, 200) << got.body;
  const json j = got.parsed();
  // The survivors keep the helper's order, and of two spellings the first is kept.
  EXPECT_EQ(j["terms"], (json{"Home Assistant", "100%", "a_b"}));
  EXPECT_EQ(j["limited"], false);
  std::map<std::string, json> bySession;
  for (const json& hit : j["results"]) {
    EXPECT_FALSE(bySession.contains(hit["session"])) << "one result per conversation";
    bySession[hit["session"]] = hit;
  }
  // The home, kitchen and budget conversations.
  EXPECT_EQ(bySession.size(), 3u) << got.body;
  EXPECT_FALSE(bySession.contains("webui:decoy"));  // % and _ match only themselves
  EXPECT_FALSE(bySession.contains("webui:other"));

  const json& home = bySession["webui:home"];
  EXPECT_EQ(home["title"], "Smart home [REDACTED]");
  // Of the two matching rows the assistant's is shown. It is the one holding the secret, so the
  // redaction check below has real text to work on.
  EXPECT_EQ(home["role"], "assistant");
  EXPECT_NE(home["text"].get<std::string>().find("its token is [REDACTED]."), std::string::npos) << home;
  // A live hit leaves the field out rather than sending it empty; its presence marks a deleted
  // conversation.
  EXPECT_FALSE(home.contains("deleted_at"));
  const json& kitchen = bySession["webui:kitchen"];
  EXPECT_EQ(kitchen["title"], "Old kitchen");
  EXPECT_EQ(kitchen["deleted_at"], "2026-02-01 00:00:00");
  EXPECT_EQ(kitchen["reason"], "clear");
  EXPECT_EQ(kitchen["created_at"], "2026-01-02 03:04:05");
  // The helper's explanation travels as match_reason because "reason" already holds why the row
  // was deleted.
  EXPECT_TRUE(kitchen["match_reason"].get<std::string>().starts_with("Says: The kitchen")) << kitchen;
  // Searches the entire answer, so a leak through a field not checked above would also fail.
  EXPECT_FALSE(j.dump().find(kSecret) != std::string::npos) << got.body;
  EXPECT_FALSE(j.dump().contains("score"));

  // What the helper saw: no secret, no conversation key, conversations as labels.
  const auto sent = openai::chatRequests(*helper_);
  // One request for phrases, then one for matches; the indexes below rely on that order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body["max_tokens"], 800);
  EXPECT_EQ(sent[1].body["max_tokens"], 2200);
  EXPECT_EQ(sent[1].body["model"], "kelto-helper");
  EXPECT_EQ(sent[1].body["reasoning_effort"], "low");
  for (const auto& s : sent) {
    EXPECT_EQ(s.body.dump().find(kSecret), std::string::npos);
    // The prefix is common to the session keys stored above, so its absence shows that none of
    // them went out.
    EXPECT_EQ(s.body.dump().find("webui:"), std::string::npos);
  }
  const json candidates = json::parse(sent[1].body["messages"][1]["content"].get<std::string>())["candidates"];
  // At least three and not exactly three, because one conversation may send two of its rows.
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0]["id"], 1);
  EXPECT_EQ(candidates[0]["conversation"], "1");
  // Shows that the row with the secret did reach the helper in masked form; without this, the
  // check above would also pass if the row had been left out.
  EXPECT_NE(candidates.dump().find("[REDACTED]"), std::string::npos);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SmartSearchBackendTest);

TEST_F(SmartSearchTest, ScopeAndBounds) {
  // One row for each conversation, so the limit of two rows per conversation cannot be what cuts
  // this list.
  for (int i = 0; i < 90; ++i) live(fmt::format("webui:many{}", i), "user", "Home Assistant note " + std::to_string(i));
  live("webui:mine", "user", "My Home Assistant");
  const RouteAnswer mine = search({{"q", kQuery}, {"scope", "session"}, {"session", "webui:mine"}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(mine.parsed()["results"].size(), 1u);
  EXPECT_EQ(mine.parsed()["results"][0]["session"], "webui:mine");
  // The 90 matches outside the session do not count towards `limited`.
  EXPECT_EQ(mine.parsed()["limited"], false);

  const RouteAnswer all = search({{"q", kQuery}, {"scope", "all"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.parsed()["limited"], true);
  // The fake accepts each candidate it gets, so the size here comes from the result bound and not
  // from the helper's choice.
  EXPECT_EQ(all.parsed()["results"].size(), kSmartSearchResults);
  // The last request recorded is the match call of the second search, the one over all
  // conversations.
  const json candidates =
      json::parse(openai::chatRequests(*helper_).back().body["messages"][1]["content"].get<std::string>())["candidates"];
  EXPECT_EQ(candidates.size(), kSmartSearchCandidates);
}

// Two rows of a conversation count, however many of its rows match: older conversations still
// come through behind a flood of newer matches in one.
TEST_F(SmartSearchTest, AFloodInOneConversationHidesNoOther) {
  // Inserted first, which makes it the oldest row, behind 200 newer matches.
  live("webui:old", "user", "Home Assistant first steps");
  for (int i = 0; i < 200; ++i) live("webui:flood", "user", "Home Assistant again " + std::to_string(i));
  const RouteAnswer got = search({{"q", kQuery}, {"scope", "all"}});
  ASSERT_EQ(got.status, 200) << got.body;
  std::vector<std::string> sessions;
  // Kept in a variable because looping over `got.parsed()["results"]` directly would leave the
  // loop with a reference into a temporary that is already gone.
  const json answer = got.parsed();
  for (const json& hit : answer["results"]) sessions.push_back(hit["session"]);
  // Sorted so that the comparison does not depend on ranking, which is not under test here.
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"webui:flood", "webui:old"}));
  // 198 of the flood's rows are left out, yet no conversation is lost, so the answer does not call
  // itself limited.
  EXPECT_EQ(answer["limited"], false);
  const json candidates =
      json::parse(openai::chatRequests(*helper_).back().body["messages"][1]["content"].get<std::string>())["candidates"];
  EXPECT_EQ(candidates.size(), 3u);  // the flood's two newest and the old one
}

// However many phrases the helper offers, eight are searched.
TEST_F(SmartSearchTest, AtMostEightPhrases) {
  // Phrases are numbered from 0, so the eight searched are 0 to 7, and this row can be found only
  // by the tenth one offered.
  live("webui:home", "user", "Home Assistant phrase 9");
  json offered = json::array();
  for (int i = 0; i < 12; ++i) offered.push_back("Home Assistant phrase " + std::to_string(i));
  terms_ = dumpJSON(json{{"terms", offered}});
  const RouteAnswer got = search({{"q", kQuery}, {"scope", "all"}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.parsed()["terms"].size(), kSmartSearchTerms);
  EXPECT_TRUE(got.parsed()["results"].empty());  // the ninth phrase, the only one that matches, is not searched
}

// Separates answers that cannot be used (502) from usable answers that find nothing (200 with an
// empty list). No usable phrase is a failure; a phrase matching no row is not.
TEST_F(SmartSearchTest, HelperAnswersThatFailTheSearch) {
  live("webui:home", "user", "Home Assistant again");
  // An empty `matches` leaves the fake's computed answer in place. An empty match list is a valid
  // reply, while a missing or null one, or an id sent as a string, fails the search.
  const struct {
    std::string terms;
    std::string matches;
    int status;
    std::size_t results;
  } cases[] = {
      {R"({"terms":[]})", "", 502, 0},
      {R"({"terms":["x"]})", "", 502, 0},
      {"not json", "", 502, 0},
      {R"({"terms":"Home"})", "", 502, 0},
      {R"({"terms":["Home Assistant"]})", R"({"matches":[]})", 200, 0},
      {R"({"terms":["Home Assistant"]})", R"({"other":1})", 502, 0},
      {R"({"terms":["Home Assistant"]})", R"({"matches":null})", 502, 0},
      {R"({"terms":["Home Assistant"]})", R"({"matches":[{"id":"1"}]})", 502, 0},
      {R"({"terms":["nothing matches this"]})", "", 200, 0},
  };
  for (const auto& c : cases) {
    terms_ = c.terms;
    matches_ = c.matches;
    const RouteAnswer got = search({{"q", kQuery}, {"scope", "all"}});
    EXPECT_EQ(got.status, c.status) << c.terms << " " << c.matches;
    // The same fixed message stands for each kind of failure, so the page does not learn which
    // step failed.
    if (c.status == 502) {
      EXPECT_EQ(got.parsed(), (json{{"error", "AI search could not finish. Try again or use regular search."}}));
    } else {
      EXPECT_EQ(got.parsed()["results"].size(), c.results) << got.body;
    }
  }
  // Replaces the computed answers with a plain HTTP error: the helper's own 503 also reaches the
  // page as 502.
  helper_->route("POST", "/v1/chat/completions", {openai::errorResponse(503, {.message = "busy"})});
  EXPECT_EQ(search({{"q", kQuery}, {"scope", "all"}}).status, 502);
}

// Holds two searches inside the helper so that both slots are taken for certain, instead of hoping
// the timing overlaps.
TEST_F(SmartSearchTest, TwoSearchesAtOnce) {
  live("webui:home", "user", "Home Assistant");
  std::atomic<bool> release{false};
  const Responder answer = answering();
  // Captures locals by reference, so both searches must have ended before this function returns;
  // the joins below see to that.
  helper_->route("POST", "/v1/chat/completions", [&](const RecordedRequest& req) {
    while (!release.load()) std::this_thread::sleep_for(10ms);
    return answer(req);
  });
  std::vector<std::thread> running;
  // Sized before the threads start, so each writes its own element and the vector does not move
  // under them.
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) running.emplace_back([&, i] { statuses[i] = search({{"q", kQuery}, {"scope", "all"}}).status; });
  // Once both requests have arrived, both searches hold a slot and are stuck waiting for
  // `release`. Starting the third any earlier could let it take one of the slots.
  ASSERT_TRUE(helper_->waitForRequests(2, 30s));
  // Runs on the test's own thread while the helper is blocked, so it has to be refused without a
  // helper call; if it queued, `release` would not be reached.
  const RouteAnswer third = search({{"q", kQuery}, {"scope", "all"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.parsed(), (json{{"error", "AI search is busy. Try again shortly."}}));
  // Must come before the joins, since the two searches cannot end until it is set.
  release = true;
  for (auto& t : running) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // Shows that the finished searches gave their slots back.
  EXPECT_EQ(search({{"q", kQuery}, {"scope", "all"}}).status, 200);
}

TEST(SmartSearchDecode, FencesAndRequest) {
  EXPECT_EQ(smartSearchDecode("```json\n{\"a\":1}\n```").value(), (json{{"a", 1}}));
  EXPECT_EQ(smartSearchDecode("  {\"a\":2}  ").value(), (json{{"a", 2}}));
  // A fence with no line break after its opening marks is not unwrapped, and what remains is not
  // JSON.
  EXPECT_FALSE(smartSearchDecode("```{\"a\":1}```"));
  // The user content is compared as a string below, so its key order matters; ordered_json keeps
  // keys as they were inserted.
  const json body = json::parse(smartSearchModelRequest("sys", nlohmann::ordered_json{{"query", "q"}}, 800));
  EXPECT_EQ(body, (json{{"model", "kelto-helper"},
                        {"reasoning_effort", "low"},
                        {"max_tokens", 800},
                        {"stream", false},
                        {"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", R"({"query":"q"})"}}}}}));
  // Pins the length of both instructions, so an edit that changes either length has to be made
  // here too.
  EXPECT_EQ(kSmartSearchTermInstruction.size(), 555u);
  EXPECT_EQ(kSmartSearchMatchInstruction.size(), 540u);
}

}  // namespace
}  // namespace kelto::testing
