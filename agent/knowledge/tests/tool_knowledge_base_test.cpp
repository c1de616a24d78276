// The kb_ tools: their definitions, which a conversation is offered, strict input, the limits,
// the get window, summaries, the open event and file copies (on the PGlite peer).
#include "knowledge/tool_knowledge_base.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "session/workspace.hpp"
#include "support/temp_dir.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using testing::KBFixture;
using Json = nlohmann::json;

// The tests compare whole vectors, so this order is pinned along with the names. The indexes used
// further down rest on it too: 0 is kb_catalog, 1 kb_save, 3 kb_get and 9 kb_import. Adding or
// moving a tool means updating those indexes as well.
const std::vector<std::string> kAllTools = {"kb_catalog", "kb_save",    "kb_search", "kb_get",
                                            "kb_history", "kb_restore", "kb_link",   "kb_resolve",
                                            "kb_attach",  "kb_import",  "kb_file",   "kb_open"};
// What remains when no assignment allows writing. The names keep their relative order from
// kAllTools, because the offer is compared as a whole vector here too.
const std::vector<std::string> kReadTools = {"kb_catalog", "kb_search", "kb_get", "kb_history", "kb_file", "kb_open"};

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(KBToolDefinitions, TwelveRowsWithStrictSchemas) {
  const auto defs = kbBaseToolDefinitions();
  EXPECT_EQ(names(defs), kAllTools);
  EXPECT_EQ(defs[0].inputSchema,
            Json::parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
  for (const auto& d : defs) {
    EXPECT_TRUE(d.description.starts_with("Use knowledge bases assigned to this project. Call kb_catalog")) << d.name;
    // The count includes the keys spelled out for kb_catalog above: type, properties, required and
    // additionalProperties. A further top-level keyword in a schema breaks this line even if the
    // rest still matches.
    EXPECT_EQ(d.inputSchema.size(), 4u) << d.name;
    EXPECT_EQ(d.inputSchema["additionalProperties"], false) << d.name;
    ASSERT_TRUE(d.inputSchema["required"].is_array()) << d.name;
    for (const auto& r : d.inputSchema["required"]) EXPECT_TRUE(d.inputSchema["properties"].contains(r)) << d.name;
    // kb_catalog takes no input at all, so it alone has no kb_id. The other tools describe kb_id
    // as a string but need not require it: the required list of kb_save below leaves it out, and
    // save() in the fixture never sends it.
    if (d.name != "kb_catalog") {
      EXPECT_EQ(d.inputSchema["properties"]["kb_id"]["type"], "string") << d.name;
    }
  }
  const auto& save = defs[1].inputSchema;
  // JSON arrays compare in order, so the sequence of the required names is fixed too. Source and
  // source_date are absent here but required by kb_import at index 9.
  EXPECT_EQ(save["required"], Json::parse(R"(["kind","key","title","content","reason"])"));
  EXPECT_EQ(save["properties"].size(), 11u);
  EXPECT_EQ(save["properties"]["expected_version"]["type"], "integer");
  EXPECT_TRUE(save["properties"]["reason"]["description"].get<std::string>().starts_with("Why this change"));
  EXPECT_FALSE(save["properties"]["title"].contains("description"));
  EXPECT_EQ(defs[9].inputSchema["required"], Json::parse(R"(["path","source","source_date","reason"])"));
  EXPECT_TRUE(defs[3].description.ends_with("No binary/base64 payloads."));
}

class KBToolTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the configuration and database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The published configuration is copied, changed and published again as a whole. The workspace
    // then lies in this test's temporary folder, where the file tools read and write.
    Config c = *config();
    c.workspaceDir = ws.path();
    publishConfig(c);
    addProject("P", "s1");
  }

  // The conversation's rows made, its Knowledge on.
  void enable() {
    // The status call has to come first. An UPDATE needs the table to exist, and on a table
    // without rows it would succeed while switching nothing on.
    ASSERT_TRUE(kbOperation(Context::background(), "s1", "status", KBCaller::kUser, {}, {}, {}).has_value());
    sql("UPDATE kb_projects SET enabled = true");
  }

  // The tools learn the conversation from the context. It is not part of their input, so a call
  // without this key would not be a call of s1.
  Context ctx() const { return withSessionKeyValue(Context::background(), "s1"); }

  // Sends the input as JSON text and parses the answer, passing a tool error through unchanged. A
  // null context means the plain one of s1; the open test passes its own to imitate a running
  // turn.
  Result<Json> call(const std::string& tool, const Json& input, const Context* in = nullptr) {
    auto text = executeKBTool(in ? *in : ctx(), tool, dumpJSON(input));
    if (!text) return fail(text.error());
    return Json::parse(*text);
  }
  // For input that a Json value cannot hold, such as cut-off text, and for answers whose exact
  // text matters. Parsing into Json sorts the keys and so hides the order in which they were
  // written.
  Result<std::string> raw(const std::string& tool, const std::string& input) { return executeKBTool(ctx(), tool, input); }

  // A failed save is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The caller then gets a null Json.
  Json save(const std::string& key, const std::string& content) {
    auto r = call("kb_save", {{"kind", "page"}, {"key", key}, {"title", key}, {"content", content},
                              {"source", "notes"}, {"source_date", "2026-01-02"}, {"reason", "r"}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : Json();
  }

  testing::TempDir ws;
};

TEST_F(KBToolTest, OfferFollowsTheProjectsAccess) {
  EXPECT_TRUE(kbToolDefinitions("s1").empty());  // no knowledge rows yet
  // This conversation has a row with nothing but its key set, so it belongs to no project and is
  // offered nothing.
  sql("INSERT INTO session_meta (session_key) VALUES ('loose')");
  EXPECT_TRUE(kbToolDefinitions("loose").empty());
  enable();
  EXPECT_EQ(names(kbToolDefinitions("s1")), kAllTools);
  sql("UPDATE kb_projects SET enabled = false");
  EXPECT_TRUE(kbToolDefinitions("s1").empty());
  sql("UPDATE kb_projects SET enabled = true");

  // Every assignment read-only: the six, each marked.
  sql("INSERT INTO projects VALUES ('Q', 'Q'), ('R', 'R'); INSERT INTO kb_projects (project_id) VALUES ('Q'), ('R');"
      "DELETE FROM kb_project_bindings; INSERT INTO kb_project_bindings VALUES ('P', 'Q', 'read'), ('P', 'R', 'read')");
  // The DELETE cleared the assignments that enable() had left, so the two read rows for Q and R
  // are the only ones P has. Without it a remaining write assignment would bring back all twelve
  // tools.
  const auto readOnly = kbToolDefinitions("s1");
  EXPECT_EQ(names(readOnly), kReadTools);
  for (const auto& d : readOnly) {
    EXPECT_TRUE(d.description.starts_with(std::string(kKBReadOnlyPrefix) + "Use knowledge bases assigned")) << d.name;
  }
  // One writable knowledge base is enough for the full set, although Q is still read-only. The
  // read-only prefix then disappears from the descriptions, as the first one shows.
  sql("UPDATE kb_project_bindings SET access = 'write' WHERE kb_id = 'R'");
  const auto mixed = kbToolDefinitions("s1");
  EXPECT_EQ(names(mixed), kAllTools);
  EXPECT_TRUE(mixed[0].description.starts_with("Use knowledge bases"));

  // Not standalone, no Plimbo key, no database: nothing, whatever the rows say.
  Config c = *config();
  // The conditions are broken one at a time. Standalone is set back to true before the key is
  // emptied, so the second empty offer cannot be due to the first setting.
  c.standalone = false;
  publishConfig(c);
  EXPECT_TRUE(kbToolDefinitions("s1").empty());
  c.standalone = true;
  c.openaiCompatKey = "";
  publishConfig(c);
  EXPECT_TRUE(kbToolDefinitions("s1").empty());
  // Replaces the configuration with the empty key, which leaves the missing database as the reason
  // for the next empty offer.
  testing::publishEligibleConfig(fake->baseURL());
  setAgentDB(nullptr);
  EXPECT_TRUE(kbToolDefinitions("s1").empty());
  // The database returns before the last check, so that the empty session key is refused for its
  // own sake and the global is not left null.
  setAgentDB(db_);
  EXPECT_TRUE(kbToolDefinitions("").empty());
}

TEST_F(KBToolTest, InputIsDecodedStrictlyBeforeAnyDatabaseWork) {
  // An empty want means that the input must be refused but the wording is left open.
  struct Case {
    std::string input;
    std::string want;
  };
  // A configuration key is refused for being present with a value, even false or an empty list.
  // Decoding comes before that rule: the kb_bindings entry with an extra field reports the unknown
  // field, not the refusal about who may configure access.
  const Case cases[] = {
      {R"({"query":"x","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"limit":"ten"})", ""},
      {R"({"kb_bindings":[{"kb_id":"P","access":"write","extra":true}]})", "json: unknown field \"extra\""},
      {R"({"enabled":false})", "Only the user can configure knowledge-base access"},
      {R"({"kb_bindings":[]})", "Only the user can configure knowledge-base access"},
      {R"([1])", ""},
      {R"({"query":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto r = raw("kb_search", c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want) << c.input;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'kb_projects'"), "0");  // not even the schema
  // A null configuration key is no configuration.
  auto nulls = raw("kb_catalog", R"({"enabled":null,"default_kb":null})");
  // With nulls the input passes decoding and the call gets as far as the check that Knowledge is
  // on. It fails there because this test never runs enable().
  ASSERT_FALSE(nulls.has_value());
  EXPECT_EQ(nulls.error().text(), "Enable Knowledge for this project in the Knowledge panel first");
}

TEST_F(KBToolTest, SaveAnswersASummaryAndTheLimitsAreBounded) {
  enable();
  const Json first = save("office", "Lisbon");
  EXPECT_EQ(first["access"], "write");
  EXPECT_EQ(first["duplicate"], false);
  // The whole object is compared, so a summary that also carried the content would fail. The id is
  // generated and therefore taken from the answer itself; "Lisbon" gives the 6 characters.
  EXPECT_EQ(first["page"], Json({{"characters", 6}, {"id", first["page"]["id"]}, {"project", "P"},
                                  {"status", "active"}, {"title", "office"}, {"version", 1}}));
  // Key, title and content repeat the first save while the source changes from "notes" to "b", and
  // the answer still says duplicate. The raw text is used because the order of its keys is
  // checked.
  auto text = raw("kb_save", dumpJSON(Json{{"kind", "page"}, {"key", "office"}, {"title", "office"},
                                           {"content", "Lisbon"}, {"source", "b"}, {"source_date", "2026-01-02"},
                                           {"reason", "r"}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"access":"write","binding_version":1,"duplicate":true,"kb_project":"P",)")) << *text;

  // 24 matching pages are more than the 20 a search returns, so the bound becomes visible. A limit
  // of 500 is cut to 20, and -1 and 0 also give 20.
  for (int i = 0; i < 24; ++i) save("apple-" + std::to_string(i), "apple number " + std::to_string(i));
  for (int limit : {500, -1, 0}) {
    auto found = call("kb_search", {{"query", "apple"}, {"limit", limit}});
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ((*found)["items"].size(), 20u) << limit;
  }
  auto five = call("kb_search", {{"query", "apple"}, {"limit", 5}});
  EXPECT_EQ((*five)["items"].size(), 5u);
}

TEST_F(KBToolTest, GetReadsTheContentInWindowsOfCodePoints) {
  enable();
  std::string content;
  // Characters of two, three and one bytes alternate, so 9000 of them take 18000 bytes. Counting
  // bytes instead of code points would give other totals and could cut a character in half at a
  // window's edge.
  for (int i = 0; i < 9000; ++i) content += i % 3 == 0 ? "\xc3\xa9" : (i % 3 == 1 ? "\xe6\x97\xa5" : "a");
  // The literal is split because a hex escape takes as many hex digits as follow, and the "e" of
  // "end" is one.
  content += "\xf0\x9f\x98\x80" "end";  // 9004 code points
  const Json saved = save("long", content);
  const std::string id = saved["page"]["id"];
  // Writes straight into the row to get an attachment with text, a description of 400 characters
  // and a reference of 600. The page stays at version 1, which is checked below.
  sql("UPDATE kb_pages SET data = jsonb_set(jsonb_set(data, '{attachments}', "
      "jsonb_build_array(jsonb_build_object('id', 'f1', 'name', 'a.txt', 'mime', 'text/plain', 'size', 3, "
      "'description', repeat('d', 400), 'text', 'secret text', 'sha256', 'x'))), '{sources}', "
      "jsonb_build_array(jsonb_build_object('reference', repeat('r', 600), 'date', '2026-01-02')))");

  std::string joined;
  // The windows start at 0, 4000 and 8000, and the last holds the remaining 1004 code points. A
  // missing next_offset is the sign that the end was reached, so the loop follows that field and
  // not a computed length.
  Json window = *call("kb_get", {{"id", id}, {"limit", 4000}});
  int windows = 1;
  while (true) {
    EXPECT_EQ(window["content_characters"], 9004);
    joined += window["page"]["content"].get<std::string>();
    if (!window.contains("next_offset")) break;
    window = *call("kb_get", {{"id", id}, {"limit", 4000}, {"offset", window["next_offset"]}});
    ++windows;
  }
  EXPECT_EQ(windows, 3);
  EXPECT_EQ(joined, content);
  const Json whole = *call("kb_get", {{"id", id}});  // default: up to 16000
  EXPECT_EQ(whole["page"]["content"], content);
  EXPECT_FALSE(whole.contains("next_offset"));
  const Json& att = whole["page"]["attachments"][0];
  // The attachment's text is left out of the answer, and the two long strings come back cut to at
  // most 300 and 500 bytes.
  EXPECT_FALSE(att.contains("text"));
  EXPECT_LE(att["description"].get<std::string>().size(), 300u);
  EXPECT_LE(whole["page"]["sources"][0]["reference"].get<std::string>().size(), 500u);
  EXPECT_EQ(whole["page"]["version"], 1);

  // The emoji is at offset 9000, then come "e" at 9001, "n" at 9002 and "d" at 9003. An offset
  // equal to the length, 9004, is a valid empty window; one more is an error.
  const Json tail = *call("kb_get", {{"id", id}, {"offset", 9002}, {"limit", 1}});
  EXPECT_EQ(tail["page"]["content"], "n");
  EXPECT_EQ(tail["next_offset"], 9003);
  const Json atEnd = *call("kb_get", {{"id", id}, {"offset", 9004}});
  EXPECT_EQ(atEnd["page"]["content"], "");
  EXPECT_FALSE(atEnd.contains("next_offset"));
  EXPECT_EQ(call("kb_get", {{"id", id}, {"offset", 9005}}).error().text(), "Content offset exceeds page length");
  EXPECT_EQ((*call("kb_get", {{"id", id}, {"offset", 9000}, {"limit", 1}}))["page"]["content"], "\xf0\x9f\x98\x80");
}

TEST_F(KBToolTest, OpenPresentsThePageInARunningTurn) {
  enable();
  const std::string id = save("guide", "text")["page"]["id"];
  // Without a turn to show the page in, the call still succeeds and returns the link. Version 0 in
  // it stands for no version asked for, since the page itself is at version 1.
  const Json outside = *call("kb_open", {{"id", id}});
  EXPECT_EQ(outside["presented"], false);
  EXPECT_EQ(outside["url"], "/ui/api/knowledge/view?expected_binding=1&expected_kb=P&expected_project=P&id=" + id +
                                "&session_key=s1&version=0");
  std::vector<SSEEvent> events;
  // This sink is what makes the context count as a running turn. The lambda keeps a reference to
  // events, which is declared first and so outlives it.
  const Context turn = withSecretRequestSink(ctx(), [&](SSEEvent e) { events.push_back(std::move(e)); });
  const Json inside = *call("kb_open", {{"id", id}, {"version", 1}}, &turn);
  EXPECT_EQ(inside["presented"], true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "kb_open");
  EXPECT_EQ(Json::parse(events[0].content),
            Json({{"id", id}, {"version", 1}, {"project", "P"}, {"kb_project", "P"}, {"binding_version", 1}}));
  EXPECT_EQ(inside["page"]["id"], id);
}

TEST_F(KBToolTest, FilesComeFromTheWorkspaceAndGoBackIntoIt) {
  enable();
  // The tool resolves a relative path against this folder, so the file has to be placed here
  // before kb_import can find it as "page.html".
  const std::string dir = *prepareToolWorkspace(ctx());
  testing::writeTestFile(dir + "/page.html", "<p>Hello</p><script>steal()</script>");
  auto imported = call("kb_import", {{"path", "page.html"}, {"source", "web"}, {"source_date", "2026-03-01"},
                                     {"reason", "keep"}});
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  const std::string id = (*imported)["page"]["id"];
  // The page holds the readable text alone, without tags or the script's code. The original is
  // kept unchanged as an attachment, which the copies below confirm byte for byte.
  EXPECT_EQ(sql("SELECT data->>'content' FROM kb_pages"), "Hello");
  const std::string attachment = sql("SELECT data->'attachments'->0->>'id' FROM kb_pages");

  auto refused = call("kb_import", {{"path", "/etc/hostname"}, {"source", "x"}, {"source_date", "2026-03-01"},
                                    {"reason", "r"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Choose a file inside this conversation's workspace");
  // Both counts are still those of the first import, so the refused one left neither a page nor a
  // blob.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_pages") + "/" + sql("SELECT count(*) FROM kb_blobs"), "1/1");

  std::vector<std::string> paths;
  // Two copies of the same attachment show that each call makes a new file instead of reusing or
  // overwriting the earlier one.
  for (int i = 0; i < 2; ++i) {
    auto text = raw("kb_file", dumpJSON(Json{{"id", id}, {"attachment_id", attachment}}));
    ASSERT_TRUE(text.has_value()) << text.error().text();
    const Json out = Json::parse(*text);
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order of the text. The plain Json type would sort them
    // and make the comparison pass for any order.
    const auto ordered = nlohmann::ordered_json::parse(*text);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kb_project", "mime", "name", "path", "sha256", "size"}));
    const std::string path = out["path"];
    EXPECT_TRUE(path.starts_with(dir + "/kb-attachment-")) << path;
    EXPECT_EQ(testing::readTestFile(path), "<p>Hello</p><script>steal()</script>");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The size is that of the stored original: 12 bytes for the paragraph and 24 for the script,
    // not the 5 of the extracted "Hello".
    EXPECT_EQ(out["size"], 36);
    paths.push_back(path);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(raw("kb_file", dumpJSON(Json{{"id", id}, {"attachment_id", "nope"}})).error().text(),
            "Attachment not found in this page version");
}

}  // namespace
}  // namespace kelto
