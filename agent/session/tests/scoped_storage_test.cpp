// Scoped storage on both back ends: the web route's versioned set, the version and limit rules,
// project sharing and clean-up, the turn's pinned scope, the template lock, and tool decoding.
#include "session/scoped_storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "session/session_services.hpp"
#include "session/tests/messaging_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;

// Holds scoped storage to one set of rules from its two entrances, the web handler and the agent's
// tools, which work on the same values. The scope comes from the conversation: its project if it
// has one, otherwise the conversation itself. A web request must repeat the scope it was shown,
// while a tool call takes it from the context, where a turn may have pinned it. Changing or
// deleting an existing value needs the version last read, so the usual path is read, keep the
// version, write. Tests create the conversation first and then compare replies with rows.
constexpr std::string_view kConflict = "Storage changed. Read the value again before saving or deleting it";

class ScopedStorageTest : public MessagingDBTest {
 protected:
  // Hands back the body as text for tests that compare it byte for byte; get parses the same
  // reply.
  std::pair<int, std::string> getRaw(const std::string& query) {
    RecordingWriter w;
    http::Request r = makeRequest("GET", "/ui/api/storage?" + query);
    r.rawQuery = query;
    uiHandleStorage(w, r);
    return {w.status(), w.body()};
  }
  std::pair<int, json> get(const std::string& query) {
    auto [status, body] = getRaw(query);
    return {status, json::parse(body, nullptr, false)};
  }
  std::pair<int, json> post(const json& body) {
    RecordingWriter w;
    http::Request r = makeRequest("POST", "/ui/api/storage", body.dump(),
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    uiHandleStorage(w, r);
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  Result<json> tool(const std::string& session, std::string_view name, const std::string& input,
                    std::optional<Context> ctx = std::nullopt) {
    // A context passed in replaces the one built from the session key, so session is then unused.
    // The test of a pinned turn needs this to reuse one context over several calls.
    const Context c = ctx ? *ctx : withSessionKeyValue(Context::background(), session);
    auto out = executeStorageTool(c, name, input);
    if (!out) return fail(out.error());
    return json::parse(*out);
  }
  // A failed call is recorded and gives null JSON, so the test carries on to its next checks.
  json toolOK(const std::string& session, std::string_view name, const json& input) {
    auto r = tool(session, name, input.dump());
    EXPECT_TRUE(r) << name << " " << input.dump() << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  // Takes text and not JSON, so that input which is not one valid object can be sent as it is.
  std::string toolError(const std::string& session, std::string_view name, const std::string& input) {
    auto r = tool(session, name, input);
    EXPECT_FALSE(r) << name << " " << input;
    return r ? "" : r.error().text();
  }
};

TEST_P(ScopedStorageTest, WebDialogSetsWithVersionsAndRefusesAStaleOne) {
  conversation("webui:a", "");
  // Compared as raw text to fix the order of the fields and the closing newline, and to show that
  // a value that was not found leaves item out and does not send it as null.
  auto [status, listed] = getRaw("session_key=webui:a");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(listed, R"({"scope":{"kind":"session","id":"webui:a","name":"This conversation"},)"
                    R"("found":false,"changed":false,"read_only":false})" "\n");
  // The scope as the reply above gave it. A write has to send it back, so that a dialog left open
  // cannot save into a different scope.
  const json scope = {{"kind", "session"}, {"id", "webui:a"}, {"name", "This conversation"}};
  // No expected_version here, because the key does not exist yet and there is nothing to
  // overwrite.
  auto [s1, first] = post({{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope},
                           {"key", "telegram_uid"}, {"value", "123"}});
  ASSERT_EQ(s1, 200) << first.dump();
  EXPECT_TRUE(first["changed"]);
  const std::string v1 = first["item"]["version"];
  EXPECT_EQ(v1.size(), 36u);
  // In a UUID's 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // UUID version: 4, the random kind.
  EXPECT_EQ(v1[14], '4');
  auto [s2, second] = post({{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope},
                            {"key", "telegram_uid"}, {"value", "125"}, {"expected_version", v1}});
  ASSERT_EQ(s2, 200) << second.dump();
  EXPECT_NE(second["item"]["version"], v1);
  // Sends v1 again after the second write has replaced it. The read below still finds 125, so the
  // refused 124 was not stored.
  auto [s3, stale] = post({{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope},
                           {"key", "telegram_uid"}, {"value", "124"}, {"expected_version", v1}});
  EXPECT_EQ(s3, 409);
  EXPECT_EQ(stale["error"], kConflict);
  auto [s4, read] = get("session_key=webui:a&key=telegram_uid");
  EXPECT_EQ(s4, 200);
  EXPECT_EQ(read["item"]["value"], "125");
}

TEST_P(ScopedStorageTest, WebDialogRefusalsChangeNothing) {
  conversation("webui:a", "");
  const json scope = {{"kind", "session"}, {"id", "webui:a"}, {"name", "This conversation"}};
  // The last case is a 409 and not a 400: the request is well formed, but it names a project while
  // the conversation has none, so the client has to reload and not correct its input.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope}, {"key", "1abc"}, {"value", "x"}},
       400,
       "Key must start with a letter and contain 1-128 letters, digits, underscores, dots or hyphens"},
      {{{"action", "set"}, {"session_key", "webui:a"}, {"key", "k"}, {"value", "x"}},
       400,
       "Storage scope required; reopen Storage"},
      {{{"action", "get"}, {"session_key", "webui:a"}, {"expected_scope", scope}, {"key", "k"}},
       400,
       "Use set or delete"},
      {{{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope}, {"key", "k"}, {"other", 1}},
       400,
       "Invalid storage request"},
      {{{"action", "set"},
        {"session_key", "webui:a"},
        {"expected_scope", {{"kind", "project"}, {"id", "p"}, {"name", "P"}}},
        {"key", "k"},
        {"value", "x"}},
       409,
       "The conversation's storage scope changed. Reopen Storage or start a new turn before continuing"},
  };
  for (const Case& c : cases) {
    auto [status, body] = post(c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
  }
  EXPECT_TRUE(rows("SELECT key FROM scoped_values").empty());

  RecordingWriter w;
  // The origin belongs to another site and the body is an empty object. The answer is 403, so
  // where a request comes from is judged ahead of what it asks.
  http::Request cross = makeRequest("POST", "/ui/api/storage", "{}", {{"Content-Type", "application/json"},
                                                                      {"Origin", "https://evil.example"}});
  uiHandleStorage(w, cross);
  EXPECT_EQ(w.status(), 403);

  // Turning standalone off closes both entrances, each with its own message. SetUp publishes it as
  // true again for the next test.
  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  auto [managed, body] = get("session_key=webui:a");
  EXPECT_EQ(managed, 404);
  EXPECT_EQ(body["error"], "Standalone storage only");
  EXPECT_EQ(toolError("webui:a", "storage_list", "{}"), "Scoped storage is available in the standalone agent");
}

TEST_P(ScopedStorageTest, VersionRules) {
  conversation("webui:a", "");
  // The key does not exist, yet a version is given. That says the caller has read a value which is
  // now gone, so it is a conflict and the value is not created.
  EXPECT_EQ(toolError("webui:a", "storage_set", R"({"key":"k","value":"1","expected_version":"x"})"), kConflict);
  const std::string v1 = toolOK("webui:a", "storage_set", {{"key", "k"}, {"value", "1"}, {"note", "n"}})["item"]["version"];
  // The key now exists, so leaving the version out is a conflict as well; otherwise a caller could
  // overwrite a value it has never read.
  EXPECT_EQ(toolError("webui:a", "storage_set", R"({"key":"k","value":"2"})"), kConflict);
  // The same value and note again is no change and needs no version.
  json same = toolOK("webui:a", "storage_set", {{"key", "k"}, {"value", "1"}, {"note", "n"}});
  EXPECT_FALSE(same["changed"]);
  EXPECT_EQ(same["item"]["version"], v1);
  // An empty version counts as none, and a delete needs one as much as a change does.
  EXPECT_EQ(toolError("webui:a", "storage_delete", R"({"key":"k","expected_version":""})"), kConflict);
  // Deleting a key that is not there succeeds with nothing changed, whatever version is sent,
  // unlike a set in the same position. A delete can thus be repeated after it has worked.
  json missing = toolOK("webui:a", "storage_delete", {{"key", "other"}, {"expected_version", v1}});
  EXPECT_FALSE(missing["changed"]);
  EXPECT_FALSE(missing["found"]);
  json gone = toolOK("webui:a", "storage_delete", {{"key", "k"}, {"expected_version", v1}});
  EXPECT_TRUE(gone["changed"]);
  EXPECT_FALSE(gone.contains("item"));
  EXPECT_FALSE(toolOK("webui:a", "storage_get", {{"key", "k"}})["found"]);
}

TEST_P(ScopedStorageTest, Limits) {
  conversation("webui:a", "");
  constexpr std::string_view kValueRule = "A string value is required (up to 16 KB); notes are limited to 1 KB";
  constexpr std::string_view kKeyRule =
      "Key must start with a letter and contain 1-128 letters, digits, underscores, dots or hyphens";
  // The 16 KB in the message means 16000: that length is accepted and 16001 is refused. The note
  // is tested the same way, with 1001 over its limit.
  EXPECT_TRUE(toolOK("webui:a", "storage_set", {{"key", "big"}, {"value", std::string(16000, 'v')}})["changed"]);
  EXPECT_EQ(toolError("webui:a", "storage_set", json{{"key", "k"}, {"value", std::string(16001, 'v')}}.dump()),
            kValueRule);
  EXPECT_EQ(toolError("webui:a", "storage_set",
                      json{{"key", "k"}, {"value", "v"}, {"note", std::string(1001, 'n')}}.dump()),
            kValueRule);
  // A missing value is refused, while the empty string on the next line is a value like any other.
  EXPECT_EQ(toolError("webui:a", "storage_set", R"({"key":"k"})"), kValueRule);
  EXPECT_TRUE(toolOK("webui:a", "storage_set", {{"key", "empty"}, {"value", ""}})["changed"]);
  // A digit in front, a space, no characters at all, and a letter outside ASCII.
  for (const char* bad : {"1abc", "a b", "", "é"})
    EXPECT_EQ(toolError("webui:a", "storage_get", json{{"key", bad}}.dump()), kKeyRule) << bad;
  // One letter and 127 dots make 128 characters, the longest key allowed; the next check goes one
  // over.
  EXPECT_TRUE(toolOK("webui:a", "storage_set", {{"key", std::string("a") + std::string(127, '.')}, {"value", "v"}})["changed"]);
  EXPECT_EQ(toolError("webui:a", "storage_get", json{{"key", std::string(129, 'a')}}.dump()), kKeyRule);
  // list takes any key, or none
  json listed = toolOK("webui:a", "storage_list", {{"key", "1 bad"}});
  ASSERT_EQ(listed["items"].size(), 3u);
  EXPECT_FALSE(listed["items"][0].contains("value"));

  // Indexes 3 to 99 add 97 keys to the three already stored, which fills the scope to exactly 100.
  for (int i = 3; i < 100; ++i) toolOK("webui:a", "storage_set", {{"key", "k" + std::to_string(i)}, {"value", "v"}});
  EXPECT_EQ(toolError("webui:a", "storage_set", R"({"key":"one_more","value":"v"})"),
            "This storage scope already contains 100 keys");
  const std::string v = toolOK("webui:a", "storage_get", {{"key", "k3"}})["item"]["version"];
  // The limit applies to new keys, so an existing one can still be changed in a full scope.
  EXPECT_TRUE(toolOK("webui:a", "storage_set", {{"key", "k3"}, {"value", "w"}, {"expected_version", v}})["changed"]);
}

TEST_P(ScopedStorageTest, ProjectConversationsShareValuesAndCleanUpWithTheirOwner) {
  project("p1", "Alpha");
  conversation("webui:a", "p1");
  conversation("webui:b", "p1");
  // The apostrophe checks that a conversation key reaches every statement as data, including those
  // that clean up after it.
  conversation("webui:o'brien", "");
  json set = toolOK("webui:a", "storage_set", {{"key", "domain"}, {"value", "example.org"}});
  // The parsed JSON keeps its keys sorted, so id comes first here although the web reply writes
  // kind first.
  EXPECT_EQ(set["scope"].dump(), R"({"id":"p1","kind":"project","name":"Alpha"})");
  EXPECT_EQ(toolOK("webui:b", "storage_get", {{"key", "domain"}})["item"]["value"], "example.org");
  EXPECT_FALSE(toolOK("webui:o'brien", "storage_get", {{"key", "domain"}})["found"]);
  toolOK("webui:o'brien", "storage_set", {{"key", "own"}, {"value", "1"}});
  // A conversation without a row gets one with its first value.
  toolOK("webui:new", "storage_set", {{"key", "own"}, {"value", "1"}});
  EXPECT_EQ(rows("SELECT archived FROM session_meta WHERE session_key='webui:new'"), std::vector<std::string>{"0"});

  // A plain SQL delete with no storage call after it, so the values of the project are removed by
  // the database itself. The values of single conversations stay.
  exec("DELETE FROM projects WHERE id='p1'");
  EXPECT_EQ(rows("SELECT scope_kind, scope_id, key FROM scoped_values ORDER BY scope_id"),
            (std::vector<std::string>{"session|webui:new|own", "session|webui:o'brien|own"}));
  // The conversation still names the deleted project. It gets an error and does not fall back to a
  // scope of its own, where its values would end up apart from those it used to share.
  EXPECT_EQ(toolError("webui:a", "storage_list", "{}"),
            "The conversation's project is unavailable; choose an existing project before using storage");
  exec("DELETE FROM session_meta WHERE session_key='webui:o''brien'");
  EXPECT_EQ(rows("SELECT scope_id FROM scoped_values"), std::vector<std::string>{"webui:new"});
  // Without a conversation there is no scope to choose, so the call is refused.
  EXPECT_EQ(toolError("", "storage_list", "{}"), "Storage requires an active conversation; there is no global storage");
}

TEST_P(ScopedStorageTest, ATurnKeepsTheScopeItStartedWith) {
  project("p1", "Alpha");
  conversation("webui:a", "p1");
  // Looks the scope up once and keeps it in the context, so that the calls of one turn agree on
  // it.
  const Context turn = bindStorageContext(withSessionKeyValue(Context::background(), "webui:a"), "webui:a");
  ASSERT_NE(storageBindingOf(turn), nullptr);
  EXPECT_EQ(storageBindingOf(turn)->scope.id, "p1");
  EXPECT_TRUE(tool("webui:a", "storage_set", R"({"key":"k","value":"v"})", turn));
  // Moves the conversation out of its project while the turn is still running.
  exec("UPDATE session_meta SET project_id=NULL WHERE session_key='webui:a'");
  // Its prompt names the scope its tools use.
  EXPECT_NE(storagePromptSection(turn, "webui:a").find("project \"Alpha\""), std::string::npos);
  // Without the turn's context the section is worked out from the row as it is now, which gives
  // the new scope.
  EXPECT_NE(storagePromptSection("webui:a").find("only this conversation"), std::string::npos);
  // The pinned scope, p1, no longer matches the row. The call is refused and reads from neither
  // scope, so a turn cannot go on with values its conversation has left.
  auto moved = tool("webui:a", "storage_get", R"({"key":"k"})", turn);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "The conversation's storage scope changed. Reopen Storage or start a new turn before continuing");
  // The next turn binds the new scope.
  const Context next = bindStorageContext(withSessionKeyValue(Context::background(), "webui:a"), "webui:a");
  EXPECT_EQ(storageBindingOf(next)->scope.kind, "session");
  EXPECT_TRUE(tool("webui:a", "storage_list", "{}", next));
}

TEST_P(ScopedStorageTest, TemplateLockStopsTheUserButNotTheModel) {
  conversation("webui:a", "");
  // The row is written directly in the encoded form that storage reads, with the storage lock as
  // the one option set.
  exec("INSERT INTO session_template_locks (session_key, policy) VALUES ('webui:a', ?)",
       dbArgs(encodeTemplatePolicy({.locks = {.storage = true}})));
  const json scope = {{"kind", "session"}, {"id", "webui:a"}, {"name", "This conversation"}};
  // Apart from the lock this is a valid first write, so the 403 is due to the lock.
  auto [status, body] =
      post({{"action", "set"}, {"session_key", "webui:a"}, {"expected_scope", scope}, {"key", "k"}, {"value", "v"}});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body["error"],
            "Locked by this conversation's template: Storage is read-only here; the agent can update values using "
            "the template's validation instructions");
  // The same write through the tool goes through. The reply says read_only because that flag
  // describes what the user may do, while changed shows that the value was saved.
  json set = toolOK("webui:a", "storage_set", {{"key", "k"}, {"value", "v"}});
  EXPECT_TRUE(set["read_only"]);
  EXPECT_TRUE(set["changed"]);
}

TEST_P(ScopedStorageTest, ToolInputIsOneStrictObject) {
  conversation("webui:a", "");
  // The text starts with a complete object, so a parser that stopped there would accept it and
  // drop the second one unnoticed.
  EXPECT_EQ(toolError("webui:a", "storage_get", R"({"key":"k"} {"key":"j"})"), "Expected one JSON object");
  // An unknown field is an error and is not ignored; a model that asks for a global scope must
  // learn that there is none, and not get the conversation's value in its place.
  EXPECT_EQ(toolError("webui:a", "storage_get", R"({"key":"k","scope":"global"})"), R"(json: unknown field "scope")");
  EXPECT_EQ(toolError("webui:a", "storage_move", R"({"key":"k"})"), "Unknown storage action");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ScopedStorageTest);

}  // namespace
}  // namespace kelto::testing
