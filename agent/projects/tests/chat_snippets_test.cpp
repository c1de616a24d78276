// Chat snippets: the field rules, rendering, and the route's actions, refusals, visibility,
// versions and limits on both database back ends.
#include "projects/chat_snippets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using testing::makeRequest;
using testing::ProjectDBTest;
using testing::RecordingWriter;

// Checks snippets at two levels. The field rules and rendering are called directly with tables of
// texts, fields and values, with no database involved. The route is then driven through
// uiHandleSnippets with hand-built requests, which the fixture sends and turns back into a status
// and parsed JSON. Its tests start from conversation K inside a project and conversation L without
// one, and read the chat_snippets table itself where the answer would not show what was stored.
SnippetField field(std::string name, bool required = false, std::string def = "", bool multiline = false) {
  return {.name = std::move(name), .multiline = multiline, .required = required, .defaultValue = std::move(def)};
}

// Sets only the text and the fields, which is enough for the two functions tested without a
// database.
ChatSnippet snippet(std::string text, std::vector<SnippetField> fields) {
  ChatSnippet s;
  s.text = std::move(text);
  s.fields = std::move(fields);
  return s;
}

TEST(SnippetFields, Rules) {
  struct Case {
    std::string text;
    std::vector<SnippetField> fields;
    std::string error;  // "" when valid
  };
  // Fields f0 to f16 and a text holding a placeholder for each of them, so the limit of 16 is the
  // only rule this input breaks.
  std::vector<SnippetField> seventeen;
  std::string all;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(field("f" + std::to_string(i)));
    all += "{{f" + std::to_string(i) + "}}";
  }
  // Shared by four cases: a character outside the set, a leading dot, 81 characters, and two names
  // that become equal once blanks are trimmed.
  const std::string nameRule =
      "Give each field a unique name using letters, numbers, spaces, dots, dashes or underscores (up to 80 "
      "characters)";
  // The field names and their placeholders are compared after trimming, so "a" and "a " count as
  // duplicates. The NUL case passes an explicit length of 3, because a string built from the bare
  // literal would end at "x". The last two rows check both directions: a placeholder without a
  // field, and a field without a placeholder.
  const Case cases[] = {
      {"plain {{braces}} stay", {}, ""},
      {"Hi {{ first name }}", {field("  first name ")}, ""},
      {"{{имя}} {{名前}} {{x_1.2-3}}", {field("имя"), field("名前"), field("x_1.2-3")}, ""},
      {"{{" + std::string(80, 'a') + "}}", {field(std::string(80, 'a'))}, ""},
      {all, seventeen, "A snippet can have up to 16 fields"},
      {"{{a/b}}", {field("a/b")}, nameRule},
      {"{{.a}}", {field(".a")}, nameRule},
      {"{{" + std::string(81, 'a') + "}}", {field(std::string(81, 'a'))}, nameRule},
      {"{{a}}", {field("a"), field("a ")}, nameRule},
      {"{{a}}", {field("a", false, std::string(2001, 'd'))}, "Field defaults must be at most 2,000 bytes, without NUL characters"},
      {"{{a}}", {field("a", false, std::string("x\0y", 3))}, "Field defaults must be at most 2,000 bytes, without NUL characters"},
      {"{{a}}", {field("a", false, "one\ntwo")}, "Choose multiple lines for field \"a\" to use a multiline default"},
      {"{{a}}", {field("a", false, "one\ntwo", true)}, ""},
      {"{{a}} {{b}}", {field("a")}, "Define the field \"b\" or remove its placeholder from the message"},
      {"{{a}}", {field("a"), field("b")}, "Insert the field \"b\" into the message before saving"},
  };
  for (const Case& c : cases) {
    // A non-const copy, because validation rewrites the field names in place.
    ChatSnippet s = snippet(c.text, c.fields);
    auto st = validateSnippetFields(s);
    // A valid snippet compares as an empty string, so one check covers acceptance and the exact
    // refusal.
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.text;
  }
  // The trimmed name must be written back to the snippet; a stored " a b " would no longer equal
  // the name taken from the placeholder.
  ChatSnippet trimmed = snippet("{{ a b }}", {field(" a b ")});
  ASSERT_TRUE(validateSnippetFields(trimmed));
  EXPECT_EQ(trimmed.fields[0].name, "a b");
}

TEST(SnippetRender, ValuesDefaultsAndLimits) {
  struct Case {
    std::string text;
    std::vector<SnippetField> fields;
    std::map<std::string, std::string> values;
    std::string want;  // the text, or the error
  };
  // Four of these make 32,000 bytes while each value stays at its own 8,000 limit. The dot that
  // ends the text brings the message to 32,001, so only the total is refused.
  const std::string quarter(8000, 'x');
  // A missing value takes the default, while a value given as empty replaces it: "Hi there"
  // against "Hi ". Inserted values are not scanned again, so a value of "{{x}}" comes out
  // literally, twice. A required field filled with blanks counts as unfilled, and a message of one
  // blank is refused although it is one byte long.
  const Case cases[] = {
      {"Hi {{x}}", {field("x")}, {{"x", "Bo"}}, "Hi Bo"},
      {"Hi {{x}}", {field("x")}, {}, "Hi "},
      {"Hi {{x}}", {field("x", false, "there")}, {}, "Hi there"},
      {"Hi {{x}}", {field("x", false, "there")}, {{"x", ""}}, "Hi "},
      {"{{x}}{{x}}", {field("x")}, {{"x", "{{x}}"}}, "{{x}}{{x}}"},
      {"no {{fields}} here", {}, {}, "no {{fields}} here"},
      {"Hi {{x}}", {field("x", true)}, {{"x", "  "}}, "Fill in the required field \"x\""},
      {"Hi {{x}}", {field("x")}, {{"x", std::string(8001, 'v')}},
       "Field \"x\" exceeds 8,000 bytes or contains a NUL character"},
      {"Hi {{x}}", {field("x")}, {{"x", std::string("a\0b", 3)}},
       "Field \"x\" exceeds 8,000 bytes or contains a NUL character"},
      {"Hi {{x}}", {field("x")}, {{"y", "1"}}, "Unknown snippet field \"y\""},
      {"{{a}}{{b}}{{c}}{{d}}.", {field("a"), field("b"), field("c"), field("d")},
       {{"a", quarter}, {"b", quarter}, {"c", quarter}, {"d", quarter}},
       "The completed message must contain 1–32,000 bytes"},
      {"{{a}}", {field("a")}, {{"a", " "}}, "The completed message must contain 1–32,000 bytes"},
  };
  for (const Case& c : cases) {
    auto got = renderChatSnippet(snippet(c.text, c.fields), c.values);
    // On failure the error text takes the place of the rendered message, so want can hold either.
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.text;
  }
}

// Fixture for the route tests. It is wrapped by OnEachDBBackend below, so nothing in it may depend
// on one back end.
class SnippetRoutes : public ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would still run and use the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(ensureChatSnippets(*agentDB()));
    project_ = saveNamed("P");
    // K belongs to the project and L to none, which gives the tests one conversation that may use
    // project scope and one that may not.
    assign("K", project_);
    assign("L", "");
  }

  // The body is JSON null when the handler's output does not parse.
  struct Answer {
    int status;
    nlohmann::json body;
  };
  // Every request of these tests goes through here, so the no-store header is checked on refusals
  // as well as on successes. Host and Origin name the same host, making the request look like one
  // from the agent's own page.
  Answer call(std::string method, std::string path, std::string body) {
    http::Request r = makeRequest(std::move(method), std::move(path), std::move(body),
                                  {{"Content-Type", "application/json"}, {"Origin", "http://agent.test"}});
    r.host = "agent.test";
    // Splits the target as a server would: "/ui/api/snippets?session_key=K" leaves the path
    // "/ui/api/snippets" and the query "session_key=K". The query has to be copied out before
    // resize cuts it off.
    if (auto q = r.path.find('?'); q != std::string::npos) {
      r.rawQuery = r.path.substr(q + 1);
      r.path.resize(q);
    }
    RecordingWriter w;
    uiHandleSnippets(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    auto j = parseJSON(w.body());
    return {w.status(), j ? *j : nlohmann::json()};
  }
  Answer post(const nlohmann::json& body) { return call("POST", "/ui/api/snippets", body.dump()); }
  Answer list(const std::string& key) { return call("GET", "/ui/api/snippets?session_key=" + key, ""); }
  // A create request the route accepts as it stands; the text has no placeholder, so no fields are
  // needed. Tests change single keys of it.
  nlohmann::json make(std::string scope, std::string title, std::string key = "K") {
    return {{"action", "create"}, {"session_key", key}, {"scope", scope}, {"title", title},
            {"text", "Hi"},       {"color", "teal"}};
  }
  // Creates through the route, so the row has passed its checks. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  std::int64_t create(std::string scope, std::string title, std::string key = "K") {
    auto a = post(make(scope, title, key));
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["snippet"].value("id", std::int64_t{0});
  }

  // Id of the project K is in, which is also the owner stored for project-scoped snippets.
  std::string project_;
};
using SnippetRoutesOnEach = testing::OnEachDBBackend<SnippetRoutes>;

// Follows one snippet through its life. Its version starts at 1 and rises with each successful
// update, and a write must name the version it was based on.
TEST_P(SnippetRoutesOnEach, CreateRenderUpdateDelete) {
  nlohmann::json body = {{"action", "create"}, {"session_key", "K"}, {"scope", "session"}, {"title", " t "},
                         {"text", "Hi {{x}}"}, {"color", "blue"}};
  auto refused = post(body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (nlohmann::json{{"error", "Define the field \"x\" or remove its placeholder from the message"}}));
  body["fields"] = {{{"name", "x"}, {"required", true}}};
  auto created = post(body);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  // Refers into created.body, so created has to stay alive and unchanged while s is used.
  const nlohmann::json& s = created.body["snippet"];
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["title"], "t");
  // The owner is kept out of the answer; the test reads it from the table further down.
  EXPECT_FALSE(s.contains("owner"));
  // The request gave only name and required, so the stored field is filled up with multiline false
  // and an empty default.
  EXPECT_EQ(s["fields"], (nlohmann::json{{{"name", "x"}, {"multiline", false}, {"required", true}, {"default", ""}}}));
  const std::int64_t id = s["id"];

  auto rendered = post({{"action", "render"}, {"session_key", "K"}, {"id", id}, {"version", 1}, {"values", {{"x", "Bo"}}}});
  EXPECT_EQ(rendered.status, 200);
  EXPECT_EQ(rendered.body, (nlohmann::json{{"text", "Hi Bo"}}));
  EXPECT_EQ(post({{"action", "render"}, {"session_key", "K"}, {"id", id}, {"version", 1}, {"values", {{"x", "Bo"}, {"y", "1"}}}}).body,
            (nlohmann::json{{"error", "Unknown snippet field \"y\""}}));

  const nlohmann::json stale = {{"error",
                                 "Snippet changed or is no longer available here. Close and reopen the snippet to load "
                                 "its latest version."}};
  nlohmann::json update = body;
  update["action"] = "update";
  update["id"] = id;
  // The row is at version 1, so 0 stands for an outdated page and must give 409 without changing
  // anything.
  update["version"] = 0;
  update.erase("fields");  // keeps the stored fields
  // Still uses {{x}} although the request defines no fields, so it is accepted only if the stored
  // field x is kept and checked against the new text.
  update["text"] = "Bye {{x}}";
  auto old = post(update);
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, stale);
  update["version"] = 1;
  // Changing the scope must also move the owner, from the conversation key K to the project id, as
  // the row read below shows.
  update["scope"] = "project";
  auto updated = post(update);
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["snippet"]["version"], 2);
  EXPECT_THAT(rows("SELECT version, scope, owner, body, fields_json FROM chat_snippets"),
              ElementsAre("2|project|" + project_ + R"(|Bye {{x}}|[{"name":"x","multiline":false,"required":true,"default":""}])"));
  // A second page still holding version 1 loses.
  EXPECT_EQ(post(update).status, 409);

  auto listed = list("K");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["project_id"], project_);
  EXPECT_EQ(listed.body["project_name"], "P");
  ASSERT_EQ(listed.body["snippets"].size(), 1u);
  // The list gives the same object as the update did, so a page can use either one.
  EXPECT_EQ(listed.body["snippets"][0], updated.body["snippet"]);

  auto deleted = post({{"action", "delete"}, {"session_key", "K"}, {"id", id}, {"version", 2}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["snippet"]["id"], id);
  EXPECT_THAT(rows("SELECT COUNT(*) FROM chat_snippets"), ElementsAre("0"));
  // Repeating a delete is a conflict, not a silent success.
  EXPECT_EQ(post({{"action", "delete"}, {"session_key", "K"}, {"id", id}, {"version", 2}}).status, 409);
}

TEST_P(SnippetRoutesOnEach, RefusalsWriteNothing) {
  // A real row at version 1, so that the stale cases have something they could wrongly read,
  // change or delete.
  const std::int64_t mine = create("session", "mine");
  // Returns text instead of JSON because some cases have to be malformed.
  auto with = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    nlohmann::json b = make("session", "t");
    for (const auto& [k, v] : changes) b[k] = v;
    return b.dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // One message covers a wrong version, an unknown id and a snippet that this conversation cannot
  // see.
  const std::string stale =
      "Snippet changed or is no longer available here. Close and reopen the snippet to load its latest version.";
  const std::string sizes = "Provide a title (up to 240 bytes) and message (up to 32,000 bytes).";
  // Each row spoils one thing in an otherwise usable request. The first five fail on shape:
  // cut-off JSON, a second value after the first, an array, an id given as a string, a number as a
  // field value. The rows that reach for K's snippet from L carry its right id and version, so
  // only visibility can refuse them.
  const Case cases[] = {
      {"{", 400, "Invalid request"},
      {with({}) + " {}", 400, "Invalid request"},
      {"[1]", 400, "Invalid request"},
      {with({{"id", "1"}}), 400, "Invalid request"},
      {with({{"values", {{"x", 1}}}}), 400, "Invalid request"},
      {with({{"action", "copy"}}), 400, "Unsupported action"},
      {with({{"session_key", ""}}), 404, "Conversation not found"},
      {with({{"session_key", "nobody"}}), 404, "Conversation not found"},
      {with({{"color", "red"}}), 400, "Choose a supported color"},
      {with({{"scope", "team"}}), 400, "Choose global, project or session scope"},
      {with({{"scope", "project"}, {"session_key", "L"}}), 400, "This conversation has no project"},
      {with({{"title", "   "}}), 400, sizes},
      {with({{"title", std::string(241, 't')}}), 400, sizes},
      {with({{"text", " \n "}}), 400, sizes},
      {with({{"text", std::string(32001, 'm')}}), 400, sizes},
      {with({{"text", "{{a/b}}"}, {"fields", {{{"name", "a/b"}}}}}), 400,
       "Give each field a unique name using letters, numbers, spaces, dots, dashes or underscores (up to 80 "
       "characters)"},
      {with({{"text", "{{a}}"}, {"fields", {{{"name", "a"}, {"default", std::string(2001, 'd')}}}}}), 400,
       "Field defaults must be at most 2,000 bytes, without NUL characters"},
      {with({{"action", "render"}, {"id", mine}, {"version", 1}, {"session_key", "L"}}), 409, stale},
      {with({{"action", "update"}, {"id", mine}, {"version", 1}, {"session_key", "L"}}), 409, stale},
      {with({{"action", "update"}, {"id", mine}, {"version", 7}}), 409, stale},
      {with({{"action", "delete"}, {"id", 999}, {"version", 1}}), 409, stale},
  };
  // Includes the version, so even a rewrite with identical content would show in the comparison at
  // the end.
  const auto before = rows("SELECT id, version, scope, owner, title, body, color, fields_json FROM chat_snippets");
  for (const Case& c : cases) {
    auto a = call("POST", "/ui/api/snippets", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 200);
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.body.substr(0, 200);
  }
  std::string big = with({{"text", ""}});
  // Offset 8 is the length of "text":" with its quotes, so the padding lands inside the empty
  // string. The size argument is computed before the insert, which brings the body to exactly
  // 98,305 bytes, one more than 96 KiB.
  big.insert(big.find(R"("text":"")") + 8, std::string(98305 - big.size(), 'm'));
  ASSERT_EQ(big.size(), 98305u);
  // The text is over 32,000 bytes too, yet the answer is not the size message: the whole body is
  // refused before its text is measured.
  EXPECT_EQ(call("POST", "/ui/api/snippets", big).body.value("error", ""), "Invalid request");
  EXPECT_EQ(rows("SELECT id, version, scope, owner, title, body, color, fields_json FROM chat_snippets"), before);
  EXPECT_EQ(call("PUT", "/ui/api/snippets", "{}").body.value("error", ""), "Method not allowed");
  EXPECT_EQ(list("").status, 404);
}

TEST_P(SnippetRoutesOnEach, VisibilityAndRemovalTriggers) {
  create("global", "g");
  create("project", "p");
  create("session", "k");
  create("session", "l", "L");
  auto titles = [&](const std::string& key) {
    std::vector<std::string> out;
    // Kept in a named variable because a loop directly over a member of the temporary answer would
    // outlive it.
    const Answer listed = list(key);
    for (const auto& s : listed.body["snippets"]) out.push_back(s["scope"].get<std::string>() + ":" + s["title"].get<std::string>());
    return out;
  };
  // The order is global, project, session. L's own snippet stays hidden from K, and L sees no
  // project snippet because it has no project.
  EXPECT_THAT(titles("K"), ElementsAre("global:g", "project:p", "session:k"));
  EXPECT_THAT(titles("L"), ElementsAre("global:g", "session:l"));
  EXPECT_EQ(list("L").body["project_id"], "");

  // Deletes with plain SQL, past the route, so the database itself has to remove the snippet. Only
  // the one owned by K goes; the project snippet created from K stays.
  exec("DELETE FROM session_meta WHERE session_key='K'");
  EXPECT_THAT(rows("SELECT title FROM chat_snippets ORDER BY id"), ElementsAre("g", "p", "l"));
  exec("DELETE FROM projects WHERE id=?", dbArgs(project_));
  EXPECT_THAT(rows("SELECT title FROM chat_snippets ORDER BY id"), ElementsAre("g", "l"));
}

TEST_P(SnippetRoutesOnEach, TwoHundredPerScopeOwner) {
  // Filled by SQL up to one below the limit, so the route's own create is the 200th and the next
  // one crosses it.
  for (int i = 0; i < 199; ++i)
    exec("INSERT INTO chat_snippets(scope, owner, title, body, color) VALUES('session', 'K', 't', 'b', 'blue')");
  const std::int64_t last = create("session", "200th");
  auto over = post(make("session", "201st"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, (nlohmann::json{{"error", "Cannot add more snippets in this scope"}}));
  // Another owner has room; one of the 200 can still change in place.
  create("session", "other", "L");
  auto edit = make("session", "renamed");
  edit["action"] = "update";
  edit["id"] = last;
  edit["version"] = 1;
  EXPECT_EQ(post(edit).status, 200);
  // The refused create added no row, the update replaced one in place, and L's snippet does not
  // count towards K.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM chat_snippets WHERE owner='K'"), ElementsAre("200"));
}

// Without this line the TEST_P bodies above would not run on any back end.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SnippetRoutesOnEach);

}  // namespace
}  // namespace kelto
