// The kb_ tools through /chat on an agent whose database is the PGlite peer with pgvector and
// whose model is Plimbo (the fake, embeddings included): what a project's conversation is
// offered, saves and duplicates, links and contradictions, imports and file copies confined to
// the workspace, the panel event of kb_open, and a project delete refused while another project
// uses its knowledge base.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "knowledge_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Each test plays turns of one conversation, s1, against the fake model and then looks at three
// places: the requests the fake recorded, the database tables and the workspace on disk. script()
// sets what the model will answer, turn() also sends the message and picks the results out, and
// the offered-tool helpers read the latest recorded request. State carries over from turn to turn
// within a test, so the order matters: a first turn makes the tables and the project's rows, and
// SQL then switches access on before any kb_ tool can be called.
class KnowledgeToolsTest : public KnowledgeAgent<WebUIAgentTest> {
 protected:
  // The model's answers for one turn: the calls (name, input), then a closing text.
  void script(const std::vector<std::pair<std::string, Json>>& calls) {
    std::vector<ScriptedResponse> answers;
    // With no calls the turn is one plain text answer; otherwise the tool calls come first and the
    // closing text answers the request that brings their results.
    if (!calls.empty()) {
      openai::StreamBuilder b("fake-1");
      // The ids k0, k1 and so on follow the position in calls; turn() finds the results by them.
      for (size_t i = 0; i < calls.size(); ++i)
        b.toolCall(static_cast<int64_t>(i), "k" + std::to_string(i), calls[i].first, {dumpJSON(calls[i].second)});
      answers.push_back(b.finish("tool_calls").done().response());
    }
    answers.push_back(answer("done"));
    fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence(std::move(answers))));
  }

  // One turn of s1 in which the model makes the calls; each call's result as the model got it.
  std::vector<std::string> turn(const std::vector<std::pair<std::string, Json>>& calls) {
    script(calls);
    (void)chat("go", "s1");
    std::vector<std::string> out;
    auto sent = chatRequests();
    if (sent.empty()) return out;
    // The last request is the one that asks for the closing text, so it holds the results of all
    // the calls.
    const Json body = sent.back().json();
    for (size_t i = 0; i < calls.size(); ++i) {
      std::string result;
      // There is no break on a match: the ids start at k0 again in each turn, so if the request
      // also carries earlier turns, the latest result wins.
      for (const auto& m : body["messages"]) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "k" + std::to_string(i))
          result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
      // A call without a result adds an empty string, which keeps out[i] matched to calls[i]. Only
      // a missing request gives an empty list.
      out.push_back(result);
    }
    return out;
  }

  // The JSON object inside a tool result (its execution header lines left aside).
  static Json resultJSON(const std::string& text) {
    const size_t at = text.find('{');
    // Parsing runs from the first brace to the end and does not throw: text that is not JSON gives
    // a discarded value, and no brace gives null.
    return at == std::string::npos ? Json() : Json::parse(text.substr(at), nullptr, false);
  }

  // Names keep the order of the request, so comparing with a list checks the order of the offer
  // too.
  std::vector<std::string> offeredKBTools() {
    std::vector<std::string> out;
    auto sent = chatRequests();
    if (sent.empty()) return out;
    const Json last = sent.back().json();
    for (const auto& t : last.value("tools", Json::array())) {
      const std::string name = t["function"]["name"];
      if (name.starts_with("kb_")) out.push_back(name);
    }
    return out;
  }
  // Needs a turn to have been run first, since back() on an empty list is undefined. A tool that
  // was not offered gives null.
  Json offeredTool(const std::string& name) {
    const Json last = chatRequests().back().json();
    for (const auto& t : last.value("tools", Json::array())) {
      if (t["function"]["name"] == name) return t["function"];
    }
    return {};
  }

  // The directory is named by the first 32 of the 64 hex digits of the conversation id's SHA-256.
  std::string workspace() const { return dir.file("ws/sessions/" + sha256Hex("s1").substr(0, 32)); }
};

TEST_F(KnowledgeToolsTest, OfferSavesReadOnlyAccessAndTheDeletionGuard) {
  // This turn is run for its effect on the database: the rows queried next exist only after it.
  script({});
  (void)chat("hello", "s1");
  EXPECT_EQ(psql("SELECT project_id || ':' || enabled FROM kb_projects"), project_ + ":false");
  EXPECT_EQ(psql("SELECT project_id || ':' || kb_id || ':' || access FROM kb_project_bindings"),
            project_ + ":" + project_ + ":write");
  EXPECT_TRUE(offeredKBTools().empty());

  // The model cannot switch access on, as the refused save below shows, so the flag is set in the
  // table. The next turn picks it up without a restart.
  psql("UPDATE kb_projects SET enabled = true");
  const auto saved = turn({{"kb_save", fact("a")}, {"kb_save", fact("b")}});
  EXPECT_EQ(offeredKBTools(),
            (std::vector<std::string>{"kb_catalog", "kb_save", "kb_search", "kb_get", "kb_history", "kb_restore",
                                      "kb_link", "kb_resolve", "kb_attach", "kb_import", "kb_file", "kb_open"}));
  EXPECT_EQ(offeredTool("kb_catalog")["parameters"],
            Json::parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
  ASSERT_EQ(saved.size(), 2u);
  const Json first = resultJSON(saved[0]);
  EXPECT_THAT(saved[0], HasSubstr(R"({"access":"write","binding_version":1,"duplicate":false,)")) << saved[0];
  EXPECT_EQ(first["page"]["version"], 1);
  // A duplicate save still counts as a change: the same page goes from version 1 to 2, and each
  // save leaves a revision, hence the 2 below.
  const Json second = resultJSON(saved[1]);
  EXPECT_EQ(second["duplicate"], true);
  EXPECT_EQ(second["page"]["version"], 2);
  EXPECT_EQ(psql("SELECT count(*) FROM kb_revisions"), "2");
  Json configuring = fact("c");
  configuring["enabled"] = false;
  EXPECT_THAT(turn({{"kb_save", configuring}})[0], HasSubstr("Only the user can configure knowledge-base access"));

  // Only a read-only binding to another project's base: the six, marked.
  const std::string q = save({{"name", "Q"}});
  // The project's own enabled flag stays true while Q's is false, so the offer below depends on
  // the project in conversation, not on the base's owner. The old write binding has to go first,
  // or the project would still have a base to write to.
  psql(fmt::format("INSERT INTO kb_projects (project_id, enabled) VALUES ('{1}', false);"
                   "DELETE FROM kb_project_bindings WHERE project_id = '{0}';"
                   "INSERT INTO kb_project_bindings VALUES ('{0}', '{1}', 'read')",
                   project_, q));
  script({});
  (void)chat("again", "s1");
  EXPECT_EQ(offeredKBTools(), (std::vector<std::string>{"kb_catalog", "kb_search", "kb_get", "kb_history",
                                                        "kb_file", "kb_open"}));
  EXPECT_THAT(offeredTool("kb_get")["description"].get<std::string>(),
              StartsWith("This project has READ-ONLY access to this knowledge base. Use knowledge bases"));

  // The read binding made above is enough to block the deletion of Q.
  auto refused = uiRequest("POST", "/ui/api/projects", Json{{"action", "delete"}, {"id", q}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Json::parse(refused.body, nullptr, false)["error"],
            "Other projects use this project's knowledge base. Disconnect them in Knowledge before deleting this "
            "project; no data was deleted");
  EXPECT_EQ(psql("SELECT count(*) FROM projects WHERE id = '" + q + "'"), "1");
}

TEST_F(KnowledgeToolsTest, LinksImportsFilesAndThePanelEvent) {
  script({});
  (void)chat("hello", "s1");
  psql("UPDATE kb_projects SET enabled = true");
  // The directory and the file must be there before the turn, as the import reads them while it
  // runs.
  std::filesystem::create_directories(workspace());
  writeTestFile(workspace() + "/page.html",
                "<html><head><script>exfiltrate()</script></head><body><h1>Plan</h1><p>Ship it.</p></body></html>");

  const auto made = turn({{"kb_save", fact("a")},
                          {"kb_save", {{"kind", "fact"}, {"key", "Office City 2"}, {"title", "Office"},
                                       {"content", "Porto"}, {"source", "b"}, {"source_date", "2026-01-03"},
                                       {"reason", "r"}}},
                          {"kb_import", {{"path", "page.html"}, {"source", "wiki"}, {"source_date", "2026-01-04"},
                                         {"reason", "keep"}}},
                          {"kb_import", {{"path", "/etc/hostname"}, {"source", "x"}, {"source_date", "2026-01-04"},
                                         {"reason", "r"}}}});
  ASSERT_EQ(made.size(), 4u);
  const std::string a = resultJSON(made[0])["page"]["id"];
  const std::string b = resultJSON(made[1])["page"]["id"];
  const std::string doc = resultJSON(made[2])["page"]["id"];
  ASSERT_FALSE(doc.empty()) << made[2];
  EXPECT_THAT(made[3], HasSubstr("Choose a file inside this conversation's workspace"));
  EXPECT_EQ(psql("SELECT count(*) FROM kb_pages WHERE body LIKE '%exfiltrate%'"), "0");
  // Three pages are the two facts and the import; the refused path added none. The one blob is the
  // imported file, since facts carry no file.
  EXPECT_EQ(psql("SELECT count(*) FROM kb_pages") + "/" + psql("SELECT count(*) FROM kb_blobs"), "3/1");
  const std::string attachment = psql("SELECT data->'attachments'->0->>'id' FROM kb_pages WHERE id = '" + doc + "'");

  // The refused self-link leaves page a at version 1, so the second call can expect version 1 as
  // well.
  const auto linked = turn({{"kb_link", {{"id", a}, {"expected_version", 1}, {"target_id", a}, {"relation", "related"},
                                         {"reason", "r"}}},
                            {"kb_link", {{"id", a}, {"expected_version", 1}, {"target_id", b},
                                         {"relation", "contradicts"}, {"reason", "they disagree"}}},
                            {"kb_file", {{"id", doc}, {"attachment_id", attachment}}}});
  ASSERT_EQ(linked.size(), 3u);
  EXPECT_THAT(linked[0], HasSubstr("Choose another page"));
  EXPECT_EQ(psql("SELECT string_agg(data->>'status', ',' ORDER BY id = '" + a + "' DESC) FROM kb_pages "
                 "WHERE id IN ('" + a + "', '" + b + "')"),
            "disputed,disputed");
  // The call named only a as the source, yet b also gets a link, pointing back at a.
  EXPECT_EQ(psql("SELECT data->'links'->0->>'id' || ':' || (data->'links'->0->>'relation') FROM kb_pages "
                 "WHERE id = '" + b + "'"),
            a + ":contradicts");
  const Json file = resultJSON(linked[2]);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the list is alphabetical whatever the order in the
  // reply.
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kb_project", "mime", "name", "path", "sha256", "size"}));
  const std::string path = file.value("path", "");
  EXPECT_THAT(path, StartsWith(workspace() + "/kb-attachment-"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The contradiction raised both pages from version 1 to 2, so both expected versions are 2 here.
  // Keeping a makes it active again and archives b.
  const auto resolved = turn({{"kb_resolve", {{"id", a}, {"expected_version", 2}, {"target_id", b},
                                              {"target_version", 2}, {"resolution", "keep_this"},
                                              {"reason", "the lease says Lisbon"}}}});
  EXPECT_EQ(resultJSON(resolved[0])["page"]["status"], "active") << resolved[0];
  EXPECT_EQ(psql("SELECT data->>'status' FROM kb_pages WHERE id = '" + b + "'"), "archived");

  // kb_open inside a turn: one panel event on the stream.
  script({{"kb_open", {{"id", a}}}});
  // turn() drops the chat's output, so this turn is scripted and sent by hand to read the events
  // in the stream.
  const std::vector<Json> events = frames(chat("show it", "s1"));
  const auto panel = ofType(events, "kb_open");
  ASSERT_EQ(panel.size(), 1u);
  const Json content = Json::parse(panel[0].value("content", ""), nullptr, false);
  // Version 0 means that the call named no version; page a itself is past version 1 by now.
  EXPECT_EQ(content, Json({{"id", a}, {"version", 0}, {"project", project_}, {"kb_project", project_},
                           {"binding_version", 1}}));
  const auto sent = chatRequests();
  ASSERT_FALSE(sent.empty());
  std::string result;
  const Json last = sent.back().json();
  // Each tool message overwrites the one before, which leaves the result of kb_open, the latest
  // call.
  for (const auto& m : last["messages"]) {
    if (m.value("role", "") == "tool") result = m.value("content", "");
  }
  const Json opened = resultJSON(result);
  EXPECT_EQ(opened["presented"], true) << result;
  EXPECT_THAT(opened.value("url", ""), StartsWith("/ui/api/knowledge/view?expected_binding="));
}

}  // namespace
}  // namespace kelto::testing
