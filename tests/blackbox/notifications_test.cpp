// The operator's notification center, stored chat images and workspace files on the running
// agent: notify_admin from a scripted turn, the notices of finished tasks and scheduled runs, the
// listing and marking read in the web UI, and the two file routes with their headers.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

// A 1x1 PNG.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Runs the agent with its web UI and a workspace inside the test directory, and checks what an
// operator can open there. Notices enter in two ways, through a scripted model turn that calls
// notify_admin or through SQL that finishes a task or a scheduled run; they are then read back
// from the database and from the web route, which may differ where values are masked. fetchUI()
// sends requests with chosen headers to the notice, image and workspace routes, to test ranges,
// origins and refusals.
class NotificationsAgentTest : public ToolAgentTest {
 protected:
  Json baseConfig() const override {
    Json cfg = withWebUI(ToolAgentTest::baseConfig());
    cfg["workspace_dir"] = dir.file("ws");
    return cfg;
  }

  // Plays one turn in which the model first calls the tool and then, given its result, answers
  // "done". The return value is the last line of the tool result, which holds the notice's id, so
  // equal strings mean the same notice.
  std::string notifyTurn(const std::string& session, const Json& input) {
    script({calls({{"n1", "notify_admin", dumpJSON(input)}}), answer("done")});
    (void)chat("tell the operator", session);
    // The tool's answer, after the execution record's header lines.
    const std::string result = toolResult("n1");
    // Without a newline rfind gives npos, and npos + 1 is 0, so the whole result is returned.
    return result.substr(result.rfind('\n') + 1);
  }

  Json list(const std::string& query = "") {
    auto r = uiRequest("GET", "/ui/api/notifications" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    // Checked on every listing, so each test that calls list() also covers the caching rule.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    // Parsing without exceptions: a malformed body gives a discarded value, and the comparisons in
    // the test fail instead of the program ending.
    return Json::parse(r.body, nullptr, false);
  }

  // Sends the session cookie and the headers given here, and leaves the Origin to the test, which
  // the cross-origin and same-origin cases depend on.
  http::WholeResponse fetchUI(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& method = "GET") {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    for (auto& [k, v] : headers) req.headers.set(k, v);
    return send(std::move(req));
  }
};

TEST_F(NotificationsAgentTest, NotifyAdminDeduplicatesPerConversationAndTheListMarksRead) {
  const Json input = {{"subject", "Deploy done"}, {"severity", "note"}, {"dedupe_key", "d1"}};
  const std::string first = notifyTurn("webui:n1", input);
  EXPECT_THAT(first, MatchesRegex("Notification [0-9a-f-]{36} saved for the operator \\(note\\)\\. Enabled Mesh "
                                  "servers will sync in the background\\."));
  // The identical text includes the id, so the repeat returned the existing notice; the row count
  // of 1 confirms it.
  EXPECT_EQ(notifyTurn("webui:n1", input), first);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM operator_notifications"), "1\n");
  // The same dedupe_key in another conversation makes a notice of its own, because the stored key
  // is prefixed with the session, as in webui:n2/d1.
  EXPECT_NE(notifyTurn("webui:n2", input), first);
  EXPECT_EQ(sql("SELECT session_id || '|' || dedupe_key FROM operator_notifications ORDER BY sequence"),
            "webui:n1|webui:n1/d1\nwebui:n2|webui:n2/d1\n");

  Json page = list();
  EXPECT_EQ(page["counts"], (Json{{"note", 2}, {"warning", 0}, {"critical", 0}}));
  ASSERT_EQ(page["notifications"].size(), 2u);
  // The listing runs from newest to oldest, the reverse of the sequence order used in the SQL
  // checks.
  EXPECT_EQ(page["notifications"][0]["session_id"], "webui:n2");
  EXPECT_EQ(page["notifications"][1]["session_id"], "webui:n1");
  const std::string revisions = sql("SELECT group_concat(revision) FROM operator_notifications ORDER BY sequence");

  // through_sequence comes from the page just listed, so read_all is tied to what the operator was
  // shown.
  auto read = uiRequest("POST", "/ui/api/notifications",
                        dumpJSON(Json{{"action", "read_all"}, {"through_sequence", page["through_sequence"]}}));
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, "{\"ok\":true}\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM operator_notifications WHERE read_at>0"), "2\n");
  // Neither row may keep a revision below 3 once marked read; the revisions from before are
  // printed if this fails.
  EXPECT_EQ(sql("SELECT MIN(revision) FROM operator_notifications"), "3\n") << revisions;
  EXPECT_EQ(list()["counts"], (Json{{"note", 0}, {"warning", 0}, {"critical", 0}}));

  // A read_all without through_sequence and a blank body of 1025 bytes get the same 400, an
  // unknown id gets 404, and another method gets a plain-text 405.
  const struct {
    std::string method, body;
    int status;
    std::string answer;
  } refused[] = {
      {"POST", R"({"action":"read_all"})", 400, "{\"error\":\"Invalid notification\"}\n"},
      {"POST", std::string(1025, ' '), 400, "{\"error\":\"Invalid notification\"}\n"},
      {"POST", R"({"id":"nope"})", 404, "{\"error\":\"Notification unavailable\"}\n"},
      {"PUT", "{}", 405, "GET or POST only\n"},
  };
  for (const auto& c : refused) {
    auto r = uiRequest(c.method, "/ui/api/notifications", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body.substr(0, 40);
  }
  // The session cookie is valid here, so the 403 comes from the foreign Origin.
  auto cross = fetchUI("/ui/api/notifications",
                       {{"Content-Type", "application/json"}, {"Origin", "https://elsewhere.example"}}, "POST");
  EXPECT_EQ(cross.status, 403) << cross.body;
}

TEST_F(NotificationsAgentTest, FinishedTasksAndRunsFileNoticesWithVaultValuesMasked) {
  // The value has to be in the vault before the listing, which masks it by comparing with stored
  // values.
  auto saved = uiRequest("POST", "/ui/api/vault",
                         dumpJSON(Json{{"action", "save"}, {"name", "deploy_token"}, {"value", "tok-998877"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The rows are written straight to the database, and the notices are expected right after the
  // status updates, without waiting for the agent.
  sql("INSERT INTO agent_tasks (subject, owner_session, result) VALUES ('Rotate tok-998877', 'webui:t', 'rotated')");
  sql("UPDATE agent_tasks SET status='completed'");
  sql("INSERT INTO local_schedules (session_key, name, kind, payload, next_at, created_at) "
      "VALUES ('webui:s', 'Nightly backup', 'shell', '{}', 0, 0)");
  // schedule_id 1 is the schedule inserted just above, the first row of a fresh table.
  sql("INSERT INTO local_schedule_runs (schedule_id, status, started_at) VALUES (1, 'running', 0)");
  sql("UPDATE local_schedule_runs SET status='failed'");
  // The database keeps the subject with its real value; the mask appears in the listing below. A
  // failed run becomes a warning, a completed task a note.
  EXPECT_EQ(sql("SELECT source || '|' || severity || '|' || subject || '|' || body FROM operator_notifications "
                "ORDER BY sequence"),
            "task|note|Rotate tok-998877|rotated\nschedule|warning|Nightly backup|Scheduled run: failed\n");

  const Json page = list();
  EXPECT_EQ(page["counts"], (Json{{"note", 1}, {"warning", 1}, {"critical", 0}}));
  ASSERT_EQ(page["notifications"].size(), 2u);
  EXPECT_EQ(page["notifications"][0]["body"], "Scheduled run: failed");
  EXPECT_EQ(page["notifications"][1]["subject"], "Rotate [VAULT VALUE REDACTED]");
  EXPECT_EQ(page["notifications"][1]["source"], "task");
  EXPECT_EQ(list("?severity=warning")["notifications"].size(), 1u);
}

TEST_F(NotificationsAgentTest, ChatImagesAndWorkspaceFilesOpenFromTheirLinks) {
  const std::string image = std::string(R"({"data":")") + kPNG + R"(","media_type":"image/png"})";
  // The message carries the picture twice, so indexes 0 and 1 exist and index 2 is just past the
  // end.
  ASSERT_EQ(post(R"({"message":"two","session_key":"webui:i","images":[)" + image + "," + image + "]}").status, 200);
  std::string id = sql("SELECT id FROM conversations WHERE session_key='webui:i' AND role='user'");
  // The query output ends with a newline, which would otherwise end up in the URL.
  id.pop_back();
  auto png = fetchUI("/ui/api/image?id=" + id + "&index=1");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(png.headers.get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(png.body, *base64Decode(kPNG));
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  auto part = fetchUI("/ui/api/image?id=" + id + "&index=1", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);
  for (const std::string q : {"index=2", "index=-1"}) {
    auto missing = fetchUI("/ui/api/image?id=" + id + "&" + q);
    EXPECT_EQ(missing.status, 404) << q;
    EXPECT_EQ(missing.body, "404 page not found\n") << q;
  }
  for (const std::string q : {"id=0", "id=-1", "id=abc"}) EXPECT_EQ(fetchUI("/ui/api/image?" + q).status, 404) << q;

  namespace fs = std::filesystem;
  fs::create_directories(dir.file("ws/a"));
  writeTestFile(dir.file("ws/a/b c.png"), "png-bytes");
  writeTestFile(dir.file("ws/x.json"), "{}");
  writeTestFile(dir.file("outside.png"), "outside");
  // The link lies inside the workspace but its target does not, so checking the path text alone
  // would let it through.
  fs::create_symlink(dir.file("outside.png"), dir.file("ws/link.png"));
  // Opening a pipe for reading normally blocks until a writer appears; the route has to refuse it
  // without waiting for one.
  ASSERT_EQ(::mkfifo(dir.file("ws/pipe.png").c_str(), 0600), 0);

  auto shown = fetchUI("/ui/api/wsfile?path=a/b%20c.png");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, "png-bytes");
  EXPECT_EQ(shown.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shown.headers.get("Cache-Control"), "private, max-age=3600");
  // The picture is shown in the page and has no disposition, while the JSON file below is offered
  // as a download.
  EXPECT_EQ(shown.headers.get("Content-Disposition"), "");
  auto json = fetchUI("/ui/api/wsfile?path=x.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.get("Content-Disposition"), "attachment; filename=\"x.json\"");
  // A link leading outside, a pipe, a path climbing out and a directory give the same 404, so the
  // answer does not tell which case applied.
  for (const std::string p : {"link.png", "pipe.png", "../etc/hosts", "a"}) {
    auto refused = fetchUI("/ui/api/wsfile?path=" + p);
    EXPECT_EQ(refused.status, 404) << p;
    EXPECT_EQ(refused.body, "404 page not found\n") << p;
  }
  // The Origin is the agent's own, so the same-origin check passes and the 405 is about the
  // method.
  auto written = fetchUI("/ui/api/wsfile?path=x.json", {{"Content-Type", "application/json"}, {"Origin", url("")}},
                         "POST");
  EXPECT_EQ(written.status, 405);
  EXPECT_EQ(written.body, "GET only\n");
}

}  // namespace
}  // namespace kelto::testing
