// The work route through the real agent, signed in to the web UI: plans the model made with
// work_start and task_create are listed and paged, a reset plan leaves the listing and reaches
// the next model request, another conversation's plan is refused, and a pause stops the
// running turn and the queue while a stale review token cannot resume it.
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives the work plans of a running agent over HTTP and checks the outcome in three places: the
// JSON replies, the agent's database and the requests its model received. A scripted model reply
// creates the plan, then listing and control calls go through one helper that signs in on first
// use and keeps the session cookie for the rest of the test. Both tests rely on the plan of
// conversation K having id 1, so it must be created before any other.
class WorkPageTest : public ToolAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Signs in lazily: an empty cookie means no login has succeeded yet, so a failed one is tried
  // again on the next call. A transport failure is recorded as a test failure and returns a
  // default response, so callers can still read status and body.
  http::WholeResponse ui(const std::string& method, const std::string& path, const std::string& body = "") {
    if (cookie.empty()) {
      http::ClientRequest login;
      login.method = "POST";
      login.url = url("/ui/api/login");
      login.headers.add("Content-Type", "application/json");
      login.headers.add("Origin", origin());
      login.body = R"({"user":"u","password":"pw-correct-1"})";
      login.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(login), 1 << 20);
      EXPECT_TRUE(r && r->headers.get("Set-Cookie").starts_with("zkui=")) << (r ? r->body : r.error().text());
      // Cuts the value out between the 5 characters of "zkui=" and the first semicolon: for
      // "zkui=abc; Path=/" the semicolon is at 8, so 3 characters, "abc", are kept.
      if (r) cookie = r->headers.get("Set-Cookie").substr(5, r->headers.get("Set-Cookie").find(';') - 5);
    }
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    if (method == "POST") {
      req.headers.add("Content-Type", "application/json");
      req.headers.add("Origin", origin());
    }
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 4 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // Parsing with exceptions off turns a malformed body into a discarded value instead of a throw.
  Json listing(const std::string& query) {
    auto r = ui("GET", "/ui/api/work?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // Status and body come back together so one comparison covers both; the token and note are sent
  // even when empty.
  std::pair<int, std::string> control(const std::string& key, std::int64_t id, const std::string& action,
                                      const std::string& token = "", const std::string& note = "") {
    auto r = ui("POST", "/ui/api/work",
                dumpJSON(Json{{"session_key", key},
                              {"work_id", id},
                              {"action", action},
                              {"review_token", token},
                              {"note", note}}));
    return {r.status, r.body};
  }

  std::string cookie;
};

TEST_F(WorkPageTest, ListingPagesAndResetReachesTheModel) {
  script({calls({{"s", "work_start", R"({"goal":"Ship it","acceptance_criteria":"tests pass"})"},
                 {"a", "task_create", R"({"subject":"Build"})"},
                 {"b", "task_create", R"({"subject":"Test"})"}}),
          answer("planned"), answer("fresh start")});
  (void)chat("plan it", "K");
  ASSERT_EQ(sql("SELECT id FROM agent_work"), "1\n");
  // The turn may already have made a row for K, so the insert falls back to an update.
  sql("INSERT INTO session_meta(session_key, project_id) VALUES('K', 'P') ON CONFLICT(session_key) DO UPDATE "
      "SET "
      "project_id='P'");
  // Fifty closed plans of conversation L join the same project, one more in total than a page of
  // 50 holds. One transaction keeps the inserts together.
  std::string fill = "BEGIN; INSERT INTO session_meta(session_key, project_id) VALUES('L', 'P');";
  for (int i = 0; i < 50; ++i)
    fill += "INSERT INTO agent_work(session_key, goal, status) VALUES('L', 'old', 'completed');";
  sql(fill + " COMMIT;");

  auto both = ui("GET", "/ui/api/work?session_key=K&project_id=P");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(Json::parse(both.body, nullptr, false), Json({{"error", "Specify session_key or project_id"}}));
  const Json first = listing("project_id=P");
  ASSERT_EQ(first["work"].size(), 50u);
  // The cursor is the id of the last plan shown, and "before" excludes it. With ids 1 to 51 listed
  // newest first, page one runs from 51 to 2, next is 2, and only plan 1 is left.
  EXPECT_EQ(first["next"], first["work"][49]["id"]);
  const Json rest = listing("project_id=P&before=" + std::to_string(first["next"].get<std::int64_t>()));
  ASSERT_EQ(rest["work"].size(), 1u);
  EXPECT_EQ(rest["work"][0]["id"], 1);
  EXPECT_EQ(rest["work"][0]["counts"]["pending"], 2);
  // A zero cursor marks the last page.
  EXPECT_EQ(rest["next"], 0);

  // Another conversation's plan is refused; a closed plan of K can be hidden.
  EXPECT_EQ(
      control("K", 2, "hide_progress"),
      std::pair(409, std::string(R"({"error":"This work is not in this conversation; refresh"})") + "\n"));

  EXPECT_EQ(control("K", 1, "reset"), std::pair(200, std::string(R"({"ok":true})") + "\n"));
  // After the reset K has no current plan, yet the listing without "latest" below still returns
  // the closed one.
  EXPECT_EQ(listing("session_key=K&latest=1")["work"], Json::array());
  EXPECT_EQ(control("K", 1, "hide_progress").first, 200);
  EXPECT_EQ(listing("session_key=K")["work"][0]["progress_hidden"], true);
  (void)chat("next please", "K");
  const auto sent = modelRequests();
  ASSERT_FALSE(sent.empty());
  // Searching the whole serialized request finds the heading in whichever message carries it.
  EXPECT_NE(sent.back().json().dump().find("## Plan reset by the user"), std::string::npos);
}

TEST_F(WorkPageTest, PauseStopsTheTurnAndOnlyAReviewResumes) {
  // The long sleep holds the turn open for the pause to interrupt; the last answer would be used
  // only if the turn went on.
  script({calls({{"s", "work_start", R"({"goal":"Long job","acceptance_criteria":"done"})"}}),
          calls({{"c2", "shell", R"({"command":"sleep 30"})"}}), answer("never")});
  // The stream is opened without being read to its end, since the pause has to arrive while the
  // turn is running.
  auto stream = open("run it", "K");
  ASSERT_TRUE(eventually(
      [&] {
        // Pausing before the shell step is recorded would leave no interrupted command to
        // reconcile later.
        return sql("SELECT status FROM conversation_tool_steps WHERE tool_name='shell'") == "pending\n";
      },
      30s))
      << agent->log();
  EXPECT_EQ(control("K", 1, "pause"), std::pair(200, std::string(R"({"ok":true})") + "\n"));
  (void)drain(stream);  // the stopped turn ends
  EXPECT_EQ(sql("SELECT status, reason FROM agent_work"), "paused|Paused by the user\n");
  EXPECT_EQ(sql("SELECT paused, reason FROM chat_queue_state WHERE session_key='K'"), "1|stopped\n");

  const Json plan = listing("session_key=K&latest=1")["work"][0];
  // The command was cut off, so its outcome is unknown; this is what makes the resume below demand
  // a review.
  ASSERT_FALSE(plan["unknown_executions"].empty()) << plan.dump();
  const std::string refused =
      std::string(
          R"({"error":"Inspect the uncertain execution outcomes and provide a reconciliation note before )"
          R"(resuming"})") +
      "\n";
  // Each refusal has one thing wrong: first an outdated token with a good note, then the current
  // token with a note of blanks only.
  EXPECT_EQ(control("K", 1, "resume", "[]", "looked"), std::pair(409, refused));
  EXPECT_EQ(control("K", 1, "resume", plan["review_token"], "  "), std::pair(409, refused));
  EXPECT_EQ(sql("SELECT status FROM agent_work"), "paused\n");
  EXPECT_EQ(control("K", 1, "resume", plan["review_token"], "checked: the sleep ended").first, 200);
  EXPECT_EQ(sql("SELECT result FROM agent_work_events WHERE kind='operator_resume'"),
            "checked: the sleep ended\n");
  // The minimum is 1 only if no execution is left at 0, and an empty table would give no 1 either.
  EXPECT_EQ(sql("SELECT MIN(reconciled) FROM agent_work_execution"), "1\n");
}

}  // namespace
}  // namespace kelto::testing
