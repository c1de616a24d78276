// The knowledge MCP export of an agent on the PGlite peer: connections made in the settings
// routes, the key wrapper's refusals, the stateless MCP endpoint, the export switch, new keys and
// revocation, staged uploads, downloads, the page view, and the official SDK client as a peer.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "knowledge_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Tests the knowledge export from its three sides: the signed-in settings route that issues,
// rotates and revokes keys, the MCP endpoint with its upload and download routes that take a
// bearer key, and the page view that needs a sign-in. A test usually gets a key from create,
// switches the export on with exportOn, and then talks JSON-RPC through rpc or tool. The order of
// key and switch is free, but a valid key gets 404 while the export is off. The project_ id made
// by the base fixture serves as the knowledge base id, and psql checks what was stored.
constexpr const char* kBoundary = "kbMCPBoundary3";

class KnowledgeMCPTest : public KnowledgeAgent<WebUIAgentTest> {
 protected:
  void SetUp() override {
    KnowledgeAgent<WebUIAgentTest>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would call an agent that may never have started.
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = uiRequest("GET", "/ui/api/knowledge?session_key=s1");
    ASSERT_EQ(st.status, 200) << st.body;
    // There is no WHERE clause, so each project stored by now is enabled, project_ being the one
    // the tests use.
    psql("UPDATE kb_projects SET enabled = true");
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Sends just the headers it is given, plus the cookie when signedIn is set. Tests can therefore
  // leave out the key, the Origin or the content type, which is what the refusal cases rely on.
  http::WholeResponse raw(const std::string& method, const std::string& path, const std::string& body,
                          const Headers& headers, bool signedIn = false) {
    if (signedIn && cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (signedIn) req.headers.add("Cookie", "zkui=" + cookie);
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 32 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // The failure is already recorded; an empty response keeps the caller's checks from reading a
    // missing value.
    return r ? *r : http::WholeResponse{};
  }
  http::WholeResponse admin(const Json& body) {
    return uiRequest("POST", "/ui/api/knowledge/mcp", body.dump());
  }
  // A new connection's key.
  std::string create(const Json& fields) {
    Json body = fields;
    body["action"] = "create";
    // Only tests that look at the name have to give one.
    if (!body.contains("name")) body["name"] = "ci";
    auto r = admin(body);
    EXPECT_EQ(r.status, 200) << r.body;
    // The key is taken from this reply because the later listing does not show it. A refused
    // request gives an empty string besides the failed expectation.
    return Json::parse(r.body, nullptr, false).value("token", "");
  }
  // A failed ASSERT leaves only this helper, so the test itself carries on and fails at its next
  // request.
  void exportOn(bool on) { ASSERT_EQ(admin({{"action", "configure"}, {"enabled", on}}).status, 200); }

  // Sends one JSON-RPC message per POST. The Accept header names both types because MCP's HTTP
  // transport requires clients to accept JSON and event streams alike.
  http::WholeResponse rpc(const std::string& key, const Json& msg) {
    return raw("POST", "/mcp/kb", msg.dump(),
               {{"Authorization", "Bearer " + key},
                {"Content-Type", "application/json"},
                {"Accept", "application/json, text/event-stream"}});
  }
  // The text of a tools/call result, "error: " in front when it is flagged.
  std::string tool(const std::string& key, const std::string& name, const Json& args) {
    auto r = rpc(key, {{"jsonrpc", "2.0"},
                       {"id", 9},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", args}}}});
    const Json j = Json::parse(r.body, nullptr, false);
    // Covers a JSON-RPC error as well as a body that is not JSON, since contains is false for a
    // discarded value. The "rpc: " prefix keeps these apart from an error reported by the tool
    // itself.
    if (!j.contains("result")) return "rpc: " + r.body;
    const std::string text = j["result"]["content"][0].value("text", "");
    return j["result"].value("isError", false) ? "error: " + text : text;
  }
  // Returns only the HTTP status, which is enough to tell a working key (200) from a refused one
  // (401) and from a switched-off export (404).
  int initialize(const std::string& key) {
    return rpc(key, {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", Json::object()},
                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}})
        .status;
  }
  http::WholeResponse upload(const std::string& key, const std::string& kb, const std::string& name,
                             const std::string& content) {
    // A std::string, so that the + chain below joins text instead of adding pointers.
    const std::string b = kBoundary;
    // Writes the multipart body by hand: the kb_id field, then the file part, with CRLF line ends
    // and a closing boundary that has two more dashes. The content must not contain the boundary.
    // An empty name is sent as filename="", which one test uses on purpose.
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"kb_id\"\r\n\r\n" + kb +
                             "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                             "\r\n--" + b + "--\r\n";
    return raw("POST", "/mcp/kb/upload", body,
               {{"Authorization", "Bearer " + key}, {"Content-Type", "multipart/form-data; boundary=" + b}});
  }
};

TEST_F(KnowledgeMCPTest, AConnectionMadeInSettingsSpeaksStatelessMCP) {
  // Uses admin instead of create because the id and export_enabled in the reply are checked too.
  auto made = admin({{"action", "create"}, {"name", "ci"}, {"all_permission", "read"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json created = Json::parse(made.body);
  const std::string key = created.value("token", "");
  // 52 is the nine characters of the prefix plus 43 of random-looking text, the same shape the
  // made-up key of the next test has.
  EXPECT_EQ(key.size(), 52u);
  EXPECT_TRUE(key.starts_with("keltokbm_"));
  EXPECT_FALSE(created["id"].get<std::string>().empty());
  // Only the SHA-256 of the key is in the token column, so the database cannot give the key back.
  EXPECT_EQ(psql("SELECT token_hash FROM kb_mcp_grants"), sha256Hex(key));

  auto listed = uiRequest("GET", "/ui/api/knowledge/mcp");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(listed.body, Not(HasSubstr(key)));
  // The hash is kept out of the listing as well as the key.
  EXPECT_THAT(listed.body, Not(HasSubstr(sha256Hex(key))));
  const Json st = Json::parse(listed.body);
  EXPECT_EQ(st["endpoint"], "/mcp/kb");
  EXPECT_EQ(st["connections"][0]["name"], "ci");
  // Versions start at 1. Rotating or revoking has to send the current one, so the page needs it
  // from here.
  EXPECT_EQ(st["connections"][0]["version"], 1);
  // Creating a connection left the export off, as it was.
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(created["export_enabled"], false);
  // Without this, initialize would get 404 in spite of the valid key.
  exportOn(true);

  auto init = rpc(key, {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_TRUE(init.headers.get("Content-Type").starts_with("application/json"));
  // Stateless means that no session id is handed out, so the calls below send only the key.
  EXPECT_FALSE(init.headers.has("Mcp-Session-Id"));
  EXPECT_EQ(init.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(init.headers.get("X-Content-Type-Options"), "nosniff");
  const Json info = Json::parse(init.body)["result"];
  EXPECT_EQ(info["protocolVersion"], "2025-06-18");
  EXPECT_EQ(info["serverInfo"]["name"], "Kelto Knowledge");
  // A notification has no id and expects no result, so it is acknowledged with 202 instead of 200.
  EXPECT_EQ(rpc(key, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).status, 202);

  auto list = rpc(key, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  std::vector<std::string> names;
  const Json tools = Json::parse(list.body);
  for (const Json& t : tools["result"]["tools"]) {
    names.push_back(t["name"]);
    // A read key is offered only tools marked as read-only; the names checked below fix their
    // order too.
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("kb_catalog", "kb_search", "kb_get", "kb_history", "kb_file",
                                            "kb_open", "kb_list"));
  const std::string writer = create({{"name", "w"}, {"all_permission", "write"}});
  // The list depends on the key: a write key sees 16 tools, nine more than the seven of the read
  // key.
  EXPECT_EQ(
      Json::parse(
          rpc(writer, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}).body)["result"]["tools"]
          .size(),
      16u);

  // No event stream and no session: GET is refused, DELETE has nothing to end.
  const Headers bearer = {{"Authorization", "Bearer " + key}};
  EXPECT_EQ(raw("GET", "/mcp/kb", "", bearer).status, 405);
  EXPECT_EQ(raw("DELETE", "/mcp/kb", "", bearer).status, 200);
  // A missing argument is reported inside a normal tool result flagged as an error, not as an HTTP
  // or JSON-RPC failure.
  EXPECT_THAT(tool(key, "kb_get", {{"id", "x"}}), "error: Required argument: kb_id");
}

TEST_F(KnowledgeMCPTest, TheWrapperRefusesBeforeAndAfterTheKeyCheck) {
  exportOn(true);
  const std::string key = create({{"all_permission", "read"}});
  // Has the form of a real key, 9 + 43 = 52 characters, but was never issued, so it gets past the
  // shape and fails on the lookup.
  const std::string unknown = "keltokbm_" + std::string(43, 'Z');
  // One request and the exact refusal expected for it; an empty challenge means no
  // WWW-Authenticate value. The rows also fix the order of checks. A foreign Origin is refused
  // even with a good key, and PUT on the endpoint gets 405 with no key at all. On the upload route
  // the key comes first: GET without one is 401, and only with one is it 405.
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::string body, challenge;
  } cases[] = {
      {"POST",
       "/mcp/kb",
       {{"Authorization", "Bearer " + key}, {"Origin", "http://evil.invalid"}},
       403,
       "Origin is not allowed",
       ""},
      {"PUT", "/mcp/kb", {}, 405, "Method not allowed", ""},
      {"POST", "/mcp/kb", {}, 401, "Knowledge MCP bearer key required", "Bearer realm=\"kelto-knowledge\""},
      {"POST",
       "/mcp/kb",
       {{"Authorization", "Basic dTpw"}},
       401,
       "Knowledge MCP bearer key required",
       "Bearer realm=\"kelto-knowledge\""},
      {"POST",
       "/mcp/kb/files",
       {{"Authorization", "Bearer " + unknown}},
       401,
       "Invalid, expired or revoked Knowledge MCP key",
       "Bearer realm=\"kelto-knowledge\", error=\"invalid_token\""},
      {"GET", "/mcp/kb/upload", {{"Authorization", "Bearer " + key}}, 405, "POST required", ""},
      {"GET",
       "/mcp/kb/upload",
       {},
       401,
       "Knowledge MCP bearer key required",
       "Bearer realm=\"kelto-knowledge\""},
      {"POST", "/mcp/kb/files", {{"Authorization", "Bearer " + key}}, 405, "GET required", ""},
  };
  for (const Case& c : cases) {
    auto r = raw(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    // Refusals are plain text ending in a newline, not JSON, so the body is compared exactly.
    EXPECT_EQ(r.body, c.body + "\n") << c.method << " " << c.path;
    EXPECT_EQ(r.headers.get("WWW-Authenticate"), c.challenge) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
  // The key is still good, so the 404 comes from the switch alone. The body "{}" is no JSON-RPC
  // message either, yet the answer speaks only of the switch.
  exportOn(false);
  auto off = raw("POST", "/mcp/kb", "{}", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "Knowledge MCP export is disabled\n");
}

TEST_F(KnowledgeMCPTest, TheSwitchNewKeysAndRevocationTakeEffectAtTheNextRequest) {
  exportOn(true);
  const std::string first = create({{"all_permission", "read"}});
  ASSERT_EQ(initialize(first), 200);
  exportOn(false);
  EXPECT_EQ(initialize(first), 404);
  // Made while the export is off, to show that issuing a key does not turn it on: both keys get
  // 404 until the switch is set.
  auto made = admin({{"action", "create"}, {"name", "two"}, {"all_permission", "write"}});
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(Json::parse(made.body)["export_enabled"], false);
  const std::string second = Json::parse(made.body)["token"];
  EXPECT_EQ(initialize(first), 404);
  EXPECT_EQ(initialize(second), 404);
  exportOn(true);
  // Being switched off did not spoil the older key; it works again without being reissued.
  EXPECT_EQ(initialize(first), 200);
  EXPECT_EQ(initialize(second), 200);

  // The newer connection is listed first. The name check that follows stops the test before it
  // could rotate the wrong row.
  const Json secondRow = Json::parse(uiRequest("GET", "/ui/api/knowledge/mcp").body)["connections"][0];
  ASSERT_EQ(secondRow["name"], "two");
  // Stages a file without importing it, so that the rotation below has something to discard.
  auto staged = upload(second, project_, "a.txt", "hello");
  ASSERT_EQ(staged.status, 200) << staged.body;
  auto rotated = admin({{"action", "rotate"}, {"id", secondRow["id"]}, {"version", secondRow["version"]}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string third = Json::parse(rotated.body)["token"];
  // The old key fails at the very next request. Its staged file goes with it, which is why the
  // upload count below is 0.
  EXPECT_EQ(initialize(second), 401);
  EXPECT_EQ(initialize(third), 200);
  EXPECT_EQ(psql("SELECT count(*) FROM kb_mcp_uploads"), "0");
  // Repeats the rotation with the version read before the first one. That number is now out of
  // date, so the call is refused and the third key stays in force.
  auto stale = admin({{"action", "rotate"}, {"id", secondRow["id"]}, {"version", secondRow["version"]}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(Json::parse(stale.body)["error"], "Connection changed or was revoked; refresh before editing");

  // Version 2 is the number after one rotation of a connection that began at 1.
  ASSERT_EQ(admin({{"action", "revoke"}, {"id", secondRow["id"]}, {"version", 2}}).status, 200);
  const Headers bearer = {{"Authorization", "Bearer " + third}};
  EXPECT_EQ(raw("POST", "/mcp/kb", "{}", bearer).status, 401);
  // The upload has no form data at all and still gets 401, so the key is checked before the body.
  EXPECT_EQ(raw("POST", "/mcp/kb/upload", "", bearer).status, 401);
  EXPECT_EQ(raw("GET", "/mcp/kb/files", "", bearer).status, 401);
}

TEST_F(KnowledgeMCPTest, UploadsImportDownloadsAndTheSignedInPageView) {
  exportOn(true);
  const std::string writer = create({{"name", "w"}, {"all_permission", "write"}});
  const std::string reader = create({{"name", "r"}, {"all_permission", "read"}});
  auto staged = upload(writer, project_, "notes.txt", "Porto office opens in May");
  ASSERT_EQ(staged.status, 200) << staged.body;
  const Json up = Json::parse(staged.body);
  EXPECT_EQ(up["file_name"], "notes.txt");
  // The text "Porto office opens in May" is 25 bytes long; change the two together.
  EXPECT_EQ(up["size"], 25);
  // A staged file is kept for an hour unless it is imported.
  EXPECT_EQ(up["expires_in_seconds"], 3600);
  auto denied = upload(reader, project_, "notes.txt", "x");
  // 403 and not 401: the key is known but may not write to this base. The next case has the right
  // to write and fails with 400 for its empty file name.
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(upload(writer, project_, "", "x").status, 400);

  // Importing turns the staged file into a page. The upload is named by the id from the staging
  // reply, so the file's text is not sent again.
  const std::string imported = tool(writer, "kb_import",
                                    {{"kb_id", project_},
                                     {"upload_id", up["upload_id"]},
                                     {"source", "mail"},
                                     {"source_date", "2026-01-02"},
                                     {"reason", "r"}});
  const Json page = Json::parse(imported, nullptr, false)["page"];
  ASSERT_TRUE(page.is_object()) << imported;
  const std::string id = page["id"];

  // Switches to the read key, to show that it can see what the write key imported. The
  // attachment's id is found only in the page, so this call has to come before kb_file.
  const Json file = Json::parse(tool(reader, "kb_get", {{"kb_id", project_}, {"id", id}}), nullptr, false);
  const std::string attachment = file["page"]["attachments"][0]["id"];
  const Json link =
      Json::parse(tool(reader, "kb_file", {{"kb_id", project_}, {"id", id}, {"attachment_id", attachment}}));
  // The link does not carry the permission itself; the download is sent with the bearer key, and
  // the bytes come back as uploaded.
  auto download = raw("GET", link["download_url"], "", {{"Authorization", "Bearer " + reader}});
  EXPECT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, "Porto office opens in May");

  // The title is markup on purpose, so that the page view below can be seen to escape it.
  const std::string titled = tool(writer, "kb_save",
                                  {{"kb_id", project_},
                                   {"kind", "page"},
                                   {"key", "x"},
                                   {"title", "<script>alert(1)</script>"},
                                   {"content", "body"},
                                   {"source", "s"},
                                   {"source_date", "2026-01-02"},
                                   {"reason", "r"}});
  const std::string scriptPage = Json::parse(titled, nullptr, false)["page"].value("id", "");
  ASSERT_FALSE(scriptPage.empty()) << titled;
  const Json open = Json::parse(tool(reader, "kb_open", {{"kb_id", project_}, {"id", scriptPage}}));
  // The tool only returns a link. Nothing was shown to anyone, and opening the link takes the
  // sign-in of the web UI, not the MCP key.
  EXPECT_EQ(open["presented"], false);
  EXPECT_EQ(open["requires_admin_sign_in"], true);
  const std::string view = open["url"];
  ASSERT_TRUE(view.starts_with("/ui/api/knowledge/mcp-view?")) << view;
  // The same address is asked for twice, first without and then with the cookie, so the sign-in
  // alone makes the difference.
  EXPECT_EQ(raw("GET", view, "", {}).status, 401);
  auto shown = raw("GET", view, "", {}, true);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(
      shown.headers.get("Content-Security-Policy"),
      "default-src 'none'; style-src 'self'; script-src 'self'; frame-ancestors 'self'; base-uri 'none'; "
      "form-action 'none'");
  // The title has to appear as text in the heading. The check after it makes sure that no
  // unescaped copy stands elsewhere in the page.
  EXPECT_THAT(shown.body, HasSubstr("<h1 dir=\"auto\">&lt;script&gt;alert(1)&lt;/script&gt;</h1>"));
  EXPECT_THAT(shown.body, Not(HasSubstr("<script>alert")));
  // Replaces everything from the last "version=" onwards. A version that is not a number does not
  // make the view fail.
  auto current = raw("GET", view.substr(0, view.rfind("version=")) + "version=abc", "", {}, true);
  EXPECT_EQ(current.status, 200);
}

TEST_F(KnowledgeMCPTest, TheSettingsRouteRefusesAndChangesNothing) {
  // One refused settings request. An empty origin stands for the agent's own. The bodies are close
  // to valid ones, each with a single flaw: an unknown field, a second JSON value after the first,
  // an unknown action, or both ways of granting access at once.
  struct Case {
    std::string method, body, type, origin;
    int status;
    std::string error;
  } cases[] = {
      {"POST", R"({"action":"configure","enabled":true})", "text/plain", "", 403,
       "Same-origin JSON required"},
      {"POST", R"({"action":"configure","enabled":true})", "application/json", "http://evil.invalid", 403,
       "Same-origin JSON required"},
      {"POST", R"({"action":"configure","enabled":true,"x":1})", "application/json", "", 400,
       "Invalid MCP settings request"},
      {"POST", R"({"action":"configure","enabled":true}{})", "application/json", "", 400,
       "Invalid MCP settings request"},
      {"POST", R"({"action":"delete"})", "application/json", "", 400, "Unknown MCP administration action"},
      {"POST", R"({"action":"create","name":"n","all_permission":"read","permissions":{"p":"read"}})",
       "application/json", "", 400, "Choose all knowledge bases or a selection, not both"},
      {"PUT", "{}", "application/json", "", 405, "GET or POST required"},
  };
  for (const Case& c : cases) {
    // Signed in each time, so a refusal comes from the method, the headers or the body and not
    // from a missing cookie.
    auto r = raw(c.method, "/ui/api/knowledge/mcp", c.body,
                 {{"Content-Type", c.type}, {"Origin", c.origin.empty() ? origin() : c.origin}}, true);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body;
  }
  // Checked after all cases: the create request left no connection, and the configure requests
  // left the switch off, which Postgres prints as "f".
  EXPECT_EQ(psql("SELECT count(*) FROM kb_mcp_grants"), "0");
  EXPECT_EQ(psql("SELECT enabled FROM kb_mcp_settings"), "f");
}

TEST_F(KnowledgeMCPTest, TheOfficialSDKClientConnectsListsAndSearches) {
  exportOn(true);
  // Saving needs a write key. The SDK client further down gets a read key, which is why it should
  // see seven tools.
  const std::string writer = create({{"name", "w"}, {"all_permission", "write"}});
  ASSERT_THAT(tool(writer, "kb_save",
                   {{"kb_id", project_},
                    {"kind", "page"},
                    {"key", "office"},
                    {"title", "Office"},
                    {"content", "The office is in Lisbon"},
                    {"source", "s"},
                    {"source_date", "2026-01-02"},
                    {"reason", "r"}}),
              Not(HasSubstr("error")));
  const std::string reader = create({{"name", "r"}, {"all_permission", "read"}});

  const char* fixture = std::getenv("KELTO_MCP_FIXTURE_DIR");
  // A missing variable fails the test instead of skipping it.
  ASSERT_NE(fixture, nullptr) << "KELTO_MCP_FIXTURE_DIR names the SDK's folder";
  ProcessOptions o;
  // The script name is relative and is found through o.dir. The arguments after it are the
  // endpoint, the key and the word to search for.
  o.argv = {"node", "kb_client.mjs", url("/mcp/kb"), reader, "Lisbon"};
  o.dir = fixture;
  o.stdoutMode = StdioMode::kPipe;
  o.stderrMode = StdioMode::kPipe;
  auto proc = Process::spawn(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  // One limit of 90 seconds is shared by the reads and the wait, so a client that hangs cannot
  // hold up the test run.
  auto limit = withTimeout(Context::background(), 90s);
  // Written with its namespace because a plain Stream in this fixture means the event stream of a
  // turn.
  auto line = proc->readLine(limit.ctx, kelto::Stream::kStdout, 1 << 20);
  std::string err;
  // There are two ways to have no line: the read failed, or the output ended. In both, the
  // client's first error line is fetched for the failure message.
  if (!line || !*line) {
    auto e = proc->readLine(limit.ctx, kelto::Stream::kStderr, 1 << 20);
    if (e && *e) err = **e;
  }
  // The child is waited for, or stopped, before the next ASSERT, which could return early and
  // leave it running.
  auto status = proc->wait(limit.ctx);
  if (!status) (void)proc->stop(2s);  // our own child
  ASSERT_TRUE(line && *line) << "no answer from the SDK client: " << err;
  const Json out = Json::parse(**line, nullptr, false);
  EXPECT_EQ(out["server"], "Kelto Knowledge");
  // The SDK client was given no session id either, as fits a stateless endpoint.
  EXPECT_TRUE(out["session"].is_null());
  EXPECT_EQ(out["tools"].size(), 7u);
  // The catalogue seen by the client holds exactly the one project made by the fixture.
  EXPECT_EQ(out["bases"], Json::array({project_}));
  EXPECT_EQ(out["searchError"], false);
  EXPECT_THAT(out["search"].get<std::string>(), HasSubstr("Office"));
}

}  // namespace
}  // namespace kelto::testing
