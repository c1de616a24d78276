// Operator notifications on both back ends: the tool's rules, the notices the triggers file, marking
// read, the mesh pull with its saved marks, and the web route.
#include "session/notifications.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db/database.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/vault_store.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using Rows = std::vector<std::string>;

// Checks a notice from the moment it is stored to the moment it leaves the agent. Notices arrive
// through the tool call, through database triggers on the task, work, schedule and cycle tables,
// or by a direct insert, and are then read back with SQL, the web handler or the mesh pull. Two
// numbers carry most of the rules: sequence gives the creation order and bounds paging and
// read-all, while revision also rises when a notice is marked read, so a mesh server that has
// already seen it gets it again. The tests need the source tables in place before the schema step
// that attaches triggers to them.
constexpr std::string_view kLimitsText =
    "Provide a subject (up to 240 characters), body (up to 2000) and note, warning or critical severity";

// Appends the whole string each time, so a multi-byte character can be repeated: 240 copies of a
// two-byte letter make 480 bytes but 240 characters, which the limit tests depend on.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class NotificationsTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    // Published before any table is made, so the schema steps and handlers below see a standalone
    // agent.
    publishConfig(c);
    ensureVaultTable(*agentDB());
    // The columns the triggers read, as their owners' schema steps make them.
    exec("CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT NOT NULL, "
         "status TEXT NOT NULL DEFAULT 'pending', blocked_by TEXT NOT NULL DEFAULT '[]', "
         "progress TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', owner_session TEXT NOT NULL DEFAULT '')");
    exec("CREATE TABLE agent_work (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
         "goal TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', reason TEXT NOT NULL DEFAULT '')");
    exec("CREATE TABLE local_schedules (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
         "name TEXT NOT NULL)");
    exec("CREATE TABLE local_schedule_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, schedule_id INTEGER NOT NULL, "
         "status TEXT NOT NULL)");
    // Runs after the four tables above because its triggers attach to them. cycle_loops is left
    // out on purpose: CycleTriggersFollowTheirTable creates it later and runs this step again.
    Status st = ensureNotifications(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }
  void TearDown() override {
    // The hooks are process-wide, so the masking function one test installs would otherwise still
    // be in force in the next.
    setNotificationHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  Result<std::string> notify(const std::string& session, const json& input) {
    return executeNotifyAdmin(Context::background(), session, input.dump());
  }
  // A refusal is recorded without ending the test, and the empty string returned then makes the
  // comparisons that follow fail too.
  std::string notifyOK(const std::string& session, const json& input) {
    auto r = notify(session, input);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "";
  }
  // Expects an answer that begins with the prefix: the id is the 36 characters after its 13. An
  // empty answer is shorter than the prefix and makes substr throw.
  std::string idOf(const std::string& answer) {
    const std::string prefix = "Notification ";
    return answer.substr(prefix.size(), 36);
  }
  // Starts at -1 so that a query that fails cannot pass for a count of zero.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), sql, {}, n)) << sql;
    return n;
  }
  // A notice per severity, filed directly, numbered by its subject.
  void file(int n, const std::string& severity = "note", const std::string& session = "s") {
    // Goes round the tool, so there is no masking, no dedupe key and no limit check. Sequence and
    // revision are left out and filled in by the database, which on a fresh table makes them equal
    // to n when the notices are filed in order.
    exec("INSERT INTO operator_notifications (id, subject, severity, source, session_id) VALUES (?, ?, ?, 'tool', ?)",
         dbArgs("id" + std::to_string(n), "subject " + std::to_string(n), severity, session));
  }

  std::pair<int, json> get(const std::string& query = "") {
    RecordingWriter w;
    http::Request r = makeRequest("GET", "/ui/api/notifications");
    // Callers write the query with its question mark for readability, and it is dropped here:
    // "?before=12" becomes "before=12".
    r.rawQuery = query.empty() ? "" : query.substr(1);
    uiHandleNotifications(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // test fails on its own checks and not on a throw.
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  // The default headers describe a request from the agent's own page. A test that wants a refusal
  // for a foreign origin passes its own list.
  std::pair<int, std::string> post(const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> headers = {
                                       {"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}) {
    RecordingWriter w;
    http::Request r = makeRequest("POST", "/ui/api/notifications", body, std::move(headers));
    uiHandleNotifications(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return {w.status(), w.body()};
  }
};

TEST_P(NotificationsTest, DedupeKeyHoldsWithinOneConversationOnly) {
  const json input = {{"subject", "Deploy done"}, {"severity", "note"}, {"dedupe_key", "d1"}};
  const std::string first = notifyOK("webui:a", input);
  // The same key in the same conversation returns the first notice's answer, id included, so a
  // caller that repeats itself cannot tell the repeat from the original.
  const std::string again = notifyOK("webui:a", input);
  const std::string other = notifyOK("webui:b", input);
  EXPECT_EQ(first, "Notification " + idOf(first) +
                       " saved for the operator (note). Enabled Mesh servers will sync in the background.");
  EXPECT_EQ(again, first);
  EXPECT_NE(idOf(other), idOf(first));
  // Two rows after three calls show that the repeat stored nothing. The stored key carries the
  // conversation as a prefix, webui:a/d1 against webui:b/d1, and that is what keeps equal keys in
  // different conversations apart.
  EXPECT_EQ(rows("SELECT session_id, dedupe_key, source, severity FROM operator_notifications ORDER BY sequence"),
            (Rows{"webui:a|webui:a/d1|tool|note", "webui:b|webui:b/d1|tool|note"}));
  // Without a key every call is a notice of its own.
  notifyOK("webui:a", {{"subject", "x"}, {"severity", "warning"}});
  // Identical to the call before it, yet stored again: a missing key is kept as NULL, and NULL
  // does not count as a duplicate of NULL.
  notifyOK("webui:a", {{"subject", "x"}, {"severity", "warning"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications WHERE dedupe_key IS NULL"), 2);
}

TEST_P(NotificationsTest, RefusedInputsStoreNothing) {
  const std::string invalid = "Invalid notification";
  // Two answers are told apart: input that is too large, malformed or of the wrong type is
  // "invalid", while a well-formed object with a value out of range gets the text that spells out
  // the limits. A subject of spaces counts as missing, and severity is matched with its case, so
  // "Note" is refused.
  const struct {
    std::string raw, error;
  } cases[] = {
      {R"({"subject":"a","severity":"note","body":")" + std::string(16385 - 43, 'b') + R"("})", invalid},
      {"[]", invalid},
      {"\"subject\"", invalid},
      {"{not json", invalid},
      {R"({"subject":5,"severity":"note"})", invalid},
      {json{{"subject", std::string(241, 's')}, {"severity", "note"}}.dump(), std::string(kLimitsText)},
      {json{{"subject", "   "}, {"severity", "note"}}.dump(), std::string(kLimitsText)},
      {json{{"subject", "s"}, {"body", std::string(2001, 'b')}, {"severity", "note"}}.dump(), std::string(kLimitsText)},
      {json{{"subject", "s"}, {"dedupe_key", std::string(129, 'k')}, {"severity", "note"}}.dump(),
       std::string(kLimitsText)},
      {json{{"subject", "s"}, {"severity", "info"}}.dump(), std::string(kLimitsText)},
      {json{{"subject", "s"}, {"severity", "Note"}}.dump(), std::string(kLimitsText)},
  };
  // The text around the body takes 43 bytes, 41 before it and 2 after, so 16342 letters bring the
  // input to 16385, one byte over 16 KiB. The check keeps the case on that boundary if the text
  // around it is edited. The body is also far over 2000 characters, yet the expected answer is
  // "invalid", so the size of the whole input is judged first.
  ASSERT_EQ(cases[0].raw.size(), 16385u);
  for (const auto& c : cases) {
    auto r = executeNotifyAdmin(Context::background(), "s", c.raw);
    ASSERT_FALSE(r) << c.raw.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.error) << c.raw.substr(0, 80);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications"), 0);

  // At the limits, counted in characters (keys in any case, unknown ones ignored).
  const std::string subject = repeat("é", 240);
  // The padded subject is 243 characters long and still accepted, so trimming comes before
  // counting. The body is 4000 bytes but 2000 characters, and passes because characters are what
  // is counted.
  notifyOK("s", {{"SUBJECT", "  " + subject + " "},
                 {"Body", repeat("ж", 2000)},
                 {"severity", "critical"},
                 {"dedupe_KEY", std::string(128, 'k')},
                 {"extra", {1, 2}}});
  EXPECT_EQ(rows("SELECT subject, length(body), severity FROM operator_notifications"),
            (Rows{subject + "|2000|critical"}));
}

TEST_P(NotificationsTest, VaultValuesAreMaskedWhenStoredAndWhenShown) {
  // The value has to be in the vault before the notice is filed, since masking compares the text
  // with the values stored there.
  auto put = vaultPutWithProjects("deploy_token", "tok-1234567", "", std::nullopt);
  ASSERT_TRUE(put) << put.error().text();
  notifyOK("s", {{"subject", "uses tok-1234567"}, {"body", "tok-1234567!"}, {"severity", "note"}});
  // Just the matching part is replaced; the words and punctuation around it stay.
  EXPECT_EQ(rows("SELECT subject, body FROM operator_notifications"),
            (Rows{"uses [VAULT VALUE REDACTED]|[VAULT VALUE REDACTED]!"}));

  // A notice a trigger filed carries the value until it leaves the agent.
  exec("INSERT INTO agent_tasks (subject, owner_session) VALUES ('tok-1234567', 's')");
  // The change of status fires a trigger that copies the subject and result inside the database,
  // where the agent's masking does not run. The raw text is therefore in the table and has to be
  // masked on the way out.
  exec("UPDATE agent_tasks SET status='completed', result='done with password=hunter22'");
  // Stands in for the general secret masking, which works beside the vault's: it replaces the
  // eight characters of one known password and leaves other text alone.
  setNotificationHooks({.maskSecrets = [](std::string_view t) {
    std::string s(t);
    if (auto at = s.find("hunter22"); at != std::string::npos) s.replace(at, 8, "[REDACTED]");
    return s;
  }});
  // The list is newest first, so entry 0 is the trigger's notice and not the tool's earlier one.
  // Its subject is masked through the vault and its body through the hook, which shows that both
  // apply to one notice.
  auto [status, listed] = get();
  ASSERT_EQ(status, 200) << listed.dump();
  // Masked to nothing but the marker is not blank; a subject that is blank becomes the fallback.
  EXPECT_EQ(listed["notifications"][0]["subject"], "[VAULT VALUE REDACTED]");
  EXPECT_EQ(listed["notifications"][0]["body"], "done with password=[REDACTED]");
  // Calls the sanitizer directly with a notice no tool call would have stored: a blank subject and
  // 2005 characters of body, which comes back cut to 2000.
  MeshNotice blank{.subject = "  ", .body = std::string(2005, 'b'), .sessionID = "s"};
  const MeshNotice shown = sanitizeNotification(blank);
  EXPECT_EQ(shown.subject, "Agent report");
  EXPECT_EQ(shown.body.size(), 2000u);
}

TEST_P(NotificationsTest, TriggersReportTasksWorkAndScheduledRuns) {
  // Both tasks start as pending, the second waiting for the first. Inserting these rows must file
  // nothing, and the first step below would show it if it did, because it looks at every notice
  // after sequence 0.
  exec("INSERT INTO agent_tasks (subject, owner_session, progress, result, blocked_by) VALUES "
       "('Build', 'webui:t', 'half', 'all green', '[]'), ('Wait', 'webui:t', 'stuck', '', '[\"1\"]')");
  exec("INSERT INTO agent_work (session_key, goal, reason) VALUES ('webui:w', 'Ship it', 'which branch?')");
  exec("INSERT INTO local_schedules (session_key, name) VALUES ('webui:s', 'Nightly')");
  exec("INSERT INTO local_schedule_runs (schedule_id, status) VALUES (1, 'running'), (1, 'running'), (1, 'queued')");
  // The steps run in order and build on the state left by the one before. Task 2 shows why:
  // blocked while it waits for task 1 files nothing, losing its blocker without a change of status
  // files nothing, and after a spell in progress, becoming blocked with no blocker files the
  // warning. A blocked task is reported when it has nothing left to wait for, and at the change of
  // status.
  const struct {
    std::string change;
    Rows added;  // source|severity|subject|body|session
  } steps[] = {
      {"UPDATE agent_tasks SET status='completed' WHERE id=1", {"task|note|Build|all green|webui:t"}},
      {"UPDATE agent_tasks SET progress='more' WHERE id=1", {}},
      {"UPDATE agent_tasks SET status='blocked' WHERE id=2", {}},
      // Its blockers went, but the status did not change.
      {"UPDATE agent_tasks SET status='blocked', blocked_by='[]' WHERE id=2", {}},
      {"UPDATE agent_tasks SET status='in_progress' WHERE id=2", {}},
      {"UPDATE agent_tasks SET status='blocked' WHERE id=2", {"task|warning|Wait|stuck|webui:t"}},
      {"UPDATE agent_work SET status='needs_input'", {"work|warning|Ship it|which branch?|webui:w"}},
      {"UPDATE agent_work SET reason='again'", {}},
      {"UPDATE local_schedule_runs SET status='failed' WHERE id=1",
       {"schedule|warning|Nightly|Scheduled run: failed|webui:s"}},
      {"UPDATE local_schedule_runs SET status='succeeded' WHERE id=2",
       {"schedule|note|Nightly|Scheduled run: succeeded|webui:s"}},
      {"UPDATE local_schedule_runs SET status='running' WHERE id=3", {}},
      {"UPDATE local_schedule_runs SET status='timed_out' WHERE id=3",
       {"schedule|warning|Nightly|Scheduled run: timed_out|webui:s"}},
  };
  std::int64_t seen = 0;
  for (const auto& s : steps) {
    exec(s.change);
    EXPECT_EQ(rows("SELECT source, severity, subject, body, session_id FROM operator_notifications "
                   "WHERE sequence>? ORDER BY sequence",
                   dbArgs(seen)),
              s.added)
        << s.change;
    // Moves past what this step filed, so the next comparison sees its own additions alone. A step
    // that should add nothing is checked against an empty list.
    seen = count("SELECT COALESCE(MAX(sequence),0) FROM operator_notifications");
  }
  // Each notice has its own revision, in creation order, and a 32-hex id.
  EXPECT_EQ(rows("SELECT revision FROM operator_notifications ORDER BY sequence"), (Rows{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications WHERE length(id)=32 AND id=lower(id)"), 6);
  // The bound has thirteen digits, so created_at must be in milliseconds; a time in seconds, about
  // 1.7 thousand million, would fail it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications WHERE read_at=0 AND created_at>1700000000000"), 6);
}

TEST_P(NotificationsTest, CycleTriggersFollowTheirTable) {
  // Without the table the step passes and leaves the cycle triggers for later.
  exec("CREATE TABLE cycle_others (x INTEGER)");
  exec("CREATE TABLE cycle_loops (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
       "name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'waiting', reason TEXT NOT NULL DEFAULT '', "
       "cycle_no INTEGER NOT NULL DEFAULT 0, failures INTEGER NOT NULL DEFAULT 0, "
       "last_summary TEXT NOT NULL DEFAULT '')");
  // SetUp ran the schema step before this table existed, so no trigger is watching yet and this
  // first row files nothing, although its cycle number is already 1. It is not reported later
  // either.
  exec("INSERT INTO cycle_loops (session_key, name, cycle_no, last_summary) VALUES ('webui:c', 'Watch', 1, 'early')");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications"), 0);
  // The first pass attaches the triggers now that the table exists. The second shows the step can
  // be repeated: a trigger attached twice would file its notices twice in the list below.
  for (int run = 0; run < 2; ++run) {
    Status st = ensureNotifications(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }
  // A row that arrives with a finished cycle is reported at once, while the Idle row, at cycle 0,
  // is not.
  exec("INSERT INTO cycle_loops (session_key, name, cycle_no, last_summary) VALUES ('webui:c', 'Poll', 2, 'first')");
  exec("INSERT INTO cycle_loops (session_key, name, cycle_no, status) VALUES ('webui:c', 'Idle', 0, 'waiting')");
  exec("UPDATE cycle_loops SET cycle_no=2, last_summary='nothing new' WHERE name='Watch'");
  // The cycle number rises from 2 to 3, but the row now carries a reason, and no notice is
  // expected.
  exec("UPDATE cycle_loops SET cycle_no=3, reason='paused by user' WHERE name='Poll'");
  exec("UPDATE cycle_loops SET failures=1 WHERE name='Idle'");
  // The count goes from 1 to 1. The warning belongs to a rise in failures, here 0 to 1 in the
  // update before, so writing the same number again is silent.
  exec("UPDATE cycle_loops SET failures=1 WHERE name='Idle'");
  EXPECT_EQ(rows("SELECT source, severity, subject, body, session_id FROM operator_notifications ORDER BY sequence"),
            (Rows{"cycle|note|Poll|first|webui:c", "cycle|note|Watch|nothing new|webui:c",
                  "cycle|warning|Idle|Cycle could not complete. Open the conversation to inspect the failure.|webui:c"}));
}

TEST_P(NotificationsTest, MarkingReadKeepsTheFirstTimeAndRaisesTheRevisionOnce) {
  file(1);
  file(2);
  ASSERT_TRUE(markNotificationRead(Context::background(), "id1"));
  // Kept from after the first marking, to be compared with the same row after the second.
  const Rows first = rows("SELECT read_at, revision FROM operator_notifications WHERE id='id1'");
  // The two inserts took revisions 1 and 2, so marking id1 takes the next one, 3, and not one more
  // than its own.
  EXPECT_EQ(rows("SELECT revision FROM operator_notifications WHERE id='id1'"), Rows{"3"});
  ASSERT_TRUE(markNotificationRead(Context::background(), "id1"));
  EXPECT_EQ(rows("SELECT read_at, revision FROM operator_notifications WHERE id='id1'"), first);
  // An id that matches no row is an error and not a silent success; the web route answers such a
  // request with 404.
  Status missing = markNotificationRead(Context::background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errorIs(missing.error(), errNoRows()));
}

TEST_P(NotificationsTest, MeshPullSendsEverythingInBatchesAndAgainAfterReading) {
  for (int i = 1; i <= 45; ++i) file(i);
  const MeshServerConfig server{.id = "m1", .url = "nats://127.0.0.1:4222", .workspaceID = "w", .agentID = "a"};
  const Context ctx = Context::background();
  std::vector<std::int64_t> got;
  // A pull gives at most 20, so 45 notices come as 20, 20 and 5, and the fourth pull is empty and
  // ends the loop. Passing 0 asks for what lies past the saved mark.
  for (int batch = 0; batch < 4; ++batch) {
    auto pulled = meshNotifications(ctx, server, 0);
    ASSERT_TRUE(pulled) << pulled.error().text();
    if (pulled->empty()) break;
    EXPECT_LE(pulled->size(), 20u);
    for (const MeshNotice& n : *pulled) got.push_back(n.revision);
    // Saving the last revision is what moves the pull forward. Without it the next pass would be
    // given the same batch again.
    ASSERT_TRUE(meshNotificationsSaved(ctx, server, pulled->back().revision));
  }
  ASSERT_EQ(got.size(), 45u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<std::int64_t>(i + 1));

  // A late or repeated mark never moves the destination back.
  ASSERT_TRUE(meshNotificationsSaved(ctx, server, 7));
  auto none = meshNotifications(ctx, server, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Reading id3 gives it revision 46, above the saved mark of 45, so this one old notice is sent
  // again with its read time and the other 44 are not.
  ASSERT_TRUE(markNotificationRead(ctx, "id3"));
  auto again = meshNotifications(ctx, server, 0);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, "id3");
  EXPECT_EQ((*again)[0].revision, 46);
  EXPECT_GT((*again)[0].readAt, 0);
  // Asked from a given revision, the saved mark is not consulted.
  auto from = meshNotifications(ctx, server, 44);
  ASSERT_TRUE(from);
  // The given revision is itself excluded: above 44 lie 45 and 46.
  EXPECT_EQ(from->size(), 2u);

  // Another address or identity is another destination, starting from the beginning.
  MeshServerConfig moved = server;
  // The port alone differs, which is enough for a separate mark. The new destination has all 45
  // notices ahead of it and gets a full first batch of 20.
  moved.url = "nats://127.0.0.1:4223";
  EXPECT_NE(meshNotificationDestination(moved), meshNotificationDestination(server));
  EXPECT_EQ(meshNotificationDestination(server).size(), 64u);
  auto fresh = meshNotifications(ctx, moved, 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 20u);
}

TEST_P(NotificationsTest, ListingPagesNewestFirstWithCountsOfEveryUnreadNotice) {
  // Multiples of 3 from 1 to 60 give 20 warnings and leave 40 notes. One note is read below, so
  // the unread counts are 39, 20 and 1.
  for (int i = 1; i <= 60; ++i) file(i, i % 3 == 0 ? "warning" : "note");
  file(61, "critical");
  ASSERT_TRUE(markNotificationRead(Context::background(), "id1"));
  auto [status, page] = get();
  ASSERT_EQ(status, 200) << page.dump();
  EXPECT_EQ(page["counts"], (json{{"note", 39}, {"warning", 20}, {"critical", 1}}));
  EXPECT_EQ(page["through_sequence"], 61);
  ASSERT_EQ(page["notifications"].size(), 50u);
  EXPECT_EQ(page["notifications"][0]["id"], "id61");
  EXPECT_EQ(page["notifications"][0]["sequence"], 61);
  // The cursor is the sequence of the last notice shown: 50 entries down from 61 end at 12.
  // Passing it as before excludes 12 itself, so the second page holds 11 to 1, and a cursor of 0
  // says nothing is left.
  EXPECT_EQ(page["next_cursor"], 12);
  auto [status2, rest] = get("?before=12");
  ASSERT_EQ(status2, 200);
  ASSERT_EQ(rest["notifications"].size(), 11u);
  EXPECT_EQ(rest["notifications"][0]["id"], "id11");
  EXPECT_EQ(rest["next_cursor"], 0);

  // Filters narrow the list, never the counts.
  auto [s3, warnings] = get("?severity=warning&unread=1");
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(warnings["notifications"].size(), 20u);
  EXPECT_EQ(warnings["counts"], page["counts"]);
  auto [s4, unread] = get("?unread=1&before=3");
  EXPECT_EQ(unread["notifications"].size(), 1u);  // id2; id1 is read

  // An unknown severity, here one with the wrong case, matches nothing and gives an empty list.
  auto [s5, empty] = get("?severity=Note");
  EXPECT_EQ(empty["notifications"].size(), 0u);
}

TEST_P(NotificationsTest, ReadAllMarksOnlyWhatTheListingCouldShow) {
  file(1);
  file(2, "warning");
  auto [status, page] = get();
  ASSERT_EQ(status, 200);
  file(3, "critical");  // arrives after the listing
  // The third notice has revision 3 at this point, so rows marked by the request must end up above
  // 3, while id3 keeps its own.
  const std::int64_t revisionBefore = count("SELECT MAX(revision) FROM operator_notifications");
  // The client sends back the through_sequence of the page it was given, 2 here. The notice that
  // came in meanwhile has sequence 3 and stays unread, so nobody marks a notice they have not been
  // offered.
  auto [st, body] = post(json{{"action", "read_all"}, {"through_sequence", page["through_sequence"]}}.dump());
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(json::parse(body), (json{{"ok", true}}));
  EXPECT_EQ(rows("SELECT id, read_at>0, revision>? FROM operator_notifications ORDER BY sequence",
                 dbArgs(revisionBefore)),
            (Rows{"id1|1|1", "id2|1|1", "id3|0|0"}));
  // An id without an action marks that single notice.
  auto [st2, one] = post(R"({"id":"id3"})");
  EXPECT_EQ(st2, 200) << one;
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications WHERE read_at=0"), 0);
}

TEST_P(NotificationsTest, RouteRefusals) {
  file(1);
  // The bodies sit just past a bound or mix forms: 1025 bytes, an id of 65 characters, a read_all
  // without a positive sequence, or one that also names an id. A well-formed id that matches
  // nothing is the one case answered with 404.
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {std::string(1025, ' '), 400, "Invalid notification"},
      {R"({"action":"read_all"})", 400, "Invalid notification"},
      {R"({"action":"read_all","through_sequence":0})", 400, "Invalid notification"},
      {R"({"action":"read_all","id":"id1","through_sequence":1})", 400, "Invalid notification"},
      {R"({"action":"other","id":"id1"})", 400, "Invalid notification"},
      {R"({"id":")" + std::string(65, 'x') + R"("})", 400, "Invalid notification"},
      {R"({"id":5})", 400, "Invalid notification"},
      {"[]", 400, "Invalid notification"},
      {R"({"id":"missing"})", 404, "Notification unavailable"},
  };
  for (const auto& c : cases) {
    auto [st, body] = post(c.body);
    EXPECT_EQ(st, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(json::parse(body, nullptr, false).value("error", ""), c.error) << c.body.substr(0, 60);
  }
  // The same body would succeed from the agent's own page, so the 403 comes from the
  // Sec-Fetch-Site header alone.
  auto [cross, text] = post(R"({"id":"id1"})", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross, 403) << text;
  // Several of the refused requests name id1 or a sequence that covers it. It is still unread, so
  // none of them took effect before being refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator_notifications WHERE read_at=0"), 1);

  RecordingWriter w;
  http::Request put = makeRequest("PUT", "/ui/api/notifications");
  uiHandleNotifications(w, put);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "GET or POST only\n");
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
}

// Two writers at once each get a revision of their own (PostgreSQL has no single writer).
TEST_P(NotificationsTest, ConcurrentTransactionsGetDistinctRevisions) {
  // With a single writer the second transaction could not insert while the first is still open, so
  // there is no overlap to test on SQLite.
  if (!onPostgres()) GTEST_SKIP() << "SQLite's single writer orders every statement";
  const Context ctx = Context::background();
  auto a = agentDB()->begin(ctx);
  ASSERT_TRUE(a) << a.error().text();
  auto b = agentDB()->begin(ctx);
  ASSERT_TRUE(b) << b.error().text();
  // Both transactions are open before either inserts, and one thread drives both. Taking a
  // revision must therefore not hold a lock until commit: the insert in b would wait for a, which
  // could never get to its own commit.
  for (auto* tx : {&*a, &*b}) {
    auto r = tx->exec(ctx, "INSERT INTO operator_notifications (id, subject, severity, source) VALUES (?, 's', 'note', 'tool')",
                      dbArgs(tx == &*a ? "a" : "b"));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Committed in the reverse of the insert order, so distinct revisions do not depend on who
  // finishes first.
  ASSERT_TRUE(b->commit());
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(count("SELECT COUNT(DISTINCT revision) FROM operator_notifications"), 2);

  // A schema run after rows were copied in (a move between back ends) keeps revisions rising.
  exec("INSERT INTO operator_notifications (id, subject, severity, source) VALUES ('c', 's', 'note', 'tool')");
  exec("UPDATE operator_notifications SET revision=100 WHERE id='c'");
  // The revision of 100 was written by hand, so the counter behind new revisions has not seen it.
  // Running the schema step again brings the counter up to the highest stored value, and the next
  // notice takes 101 and not a number already passed.
  ASSERT_TRUE(ensureNotifications(*agentDB()));
  file(4);
  EXPECT_EQ(rows("SELECT revision FROM operator_notifications WHERE id='id4'"), Rows{"101"});
}

// Parameterised tests do not run until their suite is instantiated, so the suite needs this line.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(NotificationsTest);

}  // namespace
}  // namespace kelto::testing
