// Knowledge MCP connections on the PGlite peer: keys and what is stored of them, permissions and
// reachability, the catalog, validation, administration changes, the tool calls with their
// argument rules, staged uploads and the JSON-RPC answers of the endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/db/driver.hpp"
#include "kb_fixture.hpp"
#include "knowledge/kb_mcp_admin.hpp"
#include "knowledge/kb_mcp_endpoint.hpp"
#include "knowledge/kb_mcp_grants.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Drives knowledge MCP connections against a database: administration requests create, rotate and
// revoke keys, which then authenticate, list bases, call tools, stage uploads and speak JSON-RPC.
// A connection is a row in kb_mcp_grants, and its user is known by the row's id and the hash of
// the token. The export switch must be on before a key authenticates, and a base must have
// knowledge enabled before a key reaches it. Tests edit rows through SQL to reach states such as
// expiry. The last two tests need no database and look at the tool definitions and the HTTP
// wrapper.
struct Key {
  KBMCPPrincipal principal;
  // The plain token, kept here because the database holds just its hash.
  std::string token;
};

// Starts every test with two enabled bases, pa named Alpha and pb named beta. The helpers send
// administration bodies and tool calls and hand errors back as values, so a test can compare their
// text.
class KBMCPTest : public testing::KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would run with no database.
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("pa", "sa");
    addProject("pb", "sb");
    sql("UPDATE projects SET name = 'beta' WHERE id = 'pb'; UPDATE projects SET name = 'Alpha' WHERE id = "
        "'pa'");
    // The fresh schema has no knowledge tables. An empty transaction for a session is enough to
    // bring them and the project's kb_projects row into being, so it must come before the UPDATE,
    // which would otherwise have nothing to enable.
    for (const char* s : {"sa", "sb"}) {
      ASSERT_TRUE(inKB(s, [](DBDriverConn&, const KBScope&) { return Status{}; }));
    }
    sql("UPDATE kb_projects SET enabled = true");
  }

  // Bodies pass through the request decoder rather than being built as structs, so an error may
  // come from decoding or from the change itself.
  Result<nlohmann::ordered_json> change(const Json& body) {
    auto req = decodeKBMCPAdminRequest(body.dump());
    if (!req) return fail(req.error());
    return kbMCPAdminChange(bg, *req);
  }
  void exportOn(bool on) { ASSERT_TRUE(change({{"action", "configure"}, {"enabled", on}})); }
  // Takes the fields by value in order to add the action and a default name. The principal is put
  // together from the returned id and a hash of the returned token.
  Key create(Json fields) {
    fields["action"] = "create";
    if (!fields.contains("name")) fields["name"] = "ci";
    auto out = change(fields);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
    // EXPECT does not end the function, so a failed creation returns an empty Key instead of
    // reading a missing result.
    if (!out) return {};
    const std::string token = (*out)["token"].get<std::string>();
    return {{(*out)["id"].get<std::string>(), kbMCPHash(token)}, token};
  }
  // The row's edit counter. A change must quote the current number or it is refused.
  std::int64_t version(const std::string& id) {
    return std::stoll(sql("SELECT version FROM kb_mcp_grants WHERE id = '" + id + "'"));
  }
  // Looks the tool up among all definitions, not among those offered to the key, so a test can
  // call a tool that the key's own list leaves out.
  Result<std::string> call(const Key& key, const std::string& tool, const Json& args) {
    for (const ToolDefinition& t : kbMCPToolDefinitions()) {
      if (t.name == tool) return kbMCPCall(bg, key.principal, t, &args);
    }
    return fail("no tool " + tool);
  }
  // Runs an empty transaction for the action, so the result depends on the access check and not on
  // any work done inside.
  Status under(const Key& key, const std::string& kb, const std::string& action) {
    return kbMCPTransaction(bg, {key.principal, kb, action},
                            [](DBDriverConn&, const KBScope&) { return Status{}; });
  }
  // The "ok: " prefix makes an unexpected success show up as a readable mismatch when an error
  // text was wanted.
  static std::string errorText(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().text(); }

  const Context bg = Context::background();
};

TEST_F(KBMCPTest, KeysAreStoredOnlyAsTheirHashAndStopAtOnceWhenReplacedOrRevoked) {
  exportOn(true);
  Key key = create({{"all_permission", "read"}});
  // 52 characters are the 9 of the prefix "keltokbm_" and 43 that follow it.
  EXPECT_EQ(key.token.size(), 52u);
  EXPECT_TRUE(key.token.starts_with("keltokbm_"));
  EXPECT_EQ(sql("SELECT token_hash FROM kb_mcp_grants"), sha256Hex(key.token));
  auto who = kbMCPAuthenticate(bg, key.token);
  ASSERT_TRUE(who.has_value()) << who.error().text();
  EXPECT_EQ(who->id, key.principal.id);

  // In turn: one character short, one too long, a wrong prefix, and a well-formed key that was not
  // issued. All four give the same error, so the answer does not tell which part was wrong.
  for (const std::string& bad : {key.token.substr(0, 51), key.token + "A", "keltokbx_" + key.token.substr(9),
                                 "keltokbm_" + std::string(43, 'A')}) {
    auto r = kbMCPAuthenticate(bg, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(errorIs(r.error(), errKBMCPKeyInvalid())) << bad;
  }

  // Switching export off gives its own error and leaves the key intact: the same token works again
  // once the switch is back on.
  exportOn(false);
  EXPECT_TRUE(errorIs(kbMCPAuthenticate(bg, key.token).error(), errKBMCPDisabled()));
  exportOn(true);
  ASSERT_TRUE(kbMCPAuthenticate(bg, key.token));

  // Staged under the key about to be replaced. Rotation has to drop it, which the count of 0 below
  // confirms.
  sql("INSERT INTO kb_mcp_uploads (id, grant_id, kb_id, name, content) VALUES ('u1', '" + key.principal.id +
      "', 'pa', 'a.txt', 'x')");
  // A new connection is at version 1, and rotating moves it to 2. The id stays the same, while the
  // old token stops and the new one works.
  auto rotated = change({{"action", "rotate"}, {"id", key.principal.id}, {"version", 1}});
  ASSERT_TRUE(rotated.has_value()) << rotated.error().text();
  EXPECT_TRUE(errorIs(kbMCPAuthenticate(bg, key.token).error(), errKBMCPKeyInvalid()));
  EXPECT_TRUE(kbMCPAuthenticate(bg, (*rotated)["token"].get<std::string>()));
  EXPECT_EQ(sql("SELECT count(*) FROM kb_mcp_uploads"), "0");
  EXPECT_EQ(version(key.principal.id), 2);

  // Still quotes version 1 although the row is now at 2, as an administrator with an outdated page
  // would.
  auto stale = change({{"action", "rotate"}, {"id", key.principal.id}, {"version", 1}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(), "Connection changed or was revoked; refresh before editing");

  // Revoking moves the version from 2 to 3, which is why the repeated revoke below quotes 3.
  ASSERT_TRUE(change({{"action", "revoke"}, {"id", key.principal.id}, {"version", 2}}));
  EXPECT_FALSE(kbMCPAuthenticate(bg, (*rotated)["token"].get<std::string>()));
  // Revoking again at the current version succeeds; editing a revoked one does not.
  EXPECT_TRUE(change({{"action", "revoke"}, {"id", key.principal.id}, {"version", 3}}));
  auto edit = change({{"action", "update"},
                      {"id", key.principal.id},
                      {"version", 4},
                      {"name", "x"},
                      {"all_permission", "read"}});
  ASSERT_FALSE(edit.has_value());
  // A revoked connection gives the same text as an outdated version, so callers cannot tell the
  // two apart by the message.
  EXPECT_EQ(edit.error().text(), "Connection changed or was revoked; refresh before editing");
}

TEST_F(KBMCPTest, CreatingAConnectionLeavesTheExportSwitchAsItWas) {
  auto out = change({{"action", "create"}, {"name", "ci"}, {"all_permission", "read"}});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The answer reports the switch as it stands, so a caller can see that the new key will not work
  // yet.
  EXPECT_EQ((*out)["export_enabled"], false);
  EXPECT_EQ(sql("SELECT enabled FROM kb_mcp_settings"), "f");
  EXPECT_TRUE(errorIs(kbMCPAuthenticate(bg, (*out)["token"].get<std::string>()).error(), errKBMCPDisabled()));
  exportOn(true);
  auto second = change({{"action", "create"}, {"name", "two"}, {"all_permission", "write"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["export_enabled"], true);

  auto st = kbMCPAdminStatus(bg);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The whole status is searched as text, so a token or hash placed in any field would be caught.
  const std::string text = st->dump();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("keltokbm_")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kbMCPHash((*out)["token"].get<std::string>()))));
  ASSERT_EQ((*st)["connections"].size(), 2u);
  // Two connections exist by now, and the one created later comes first, which puts "ci" at index
  // 1.
  EXPECT_EQ((*st)["connections"][1]["name"], "ci");
  EXPECT_EQ((*st)["connections"][1]["version"], 1);
  EXPECT_EQ((*st)["knowledge_bases"][0]["name"], "Alpha");
}

TEST_F(KBMCPTest, PermissionsFollowTheLevelAndTheBasesReach) {
  exportOn(true);
  Key readA = create({{"permissions", {{"pa", "read"}}}});
  EXPECT_TRUE(under(readA, "pa", "get"));
  // Too low a level on a listed base and any access to an unlisted one end in the same denial.
  EXPECT_TRUE(errorIs(under(readA, "pa", "save").error(), errKBMCPDenied()));
  EXPECT_TRUE(errorIs(under(readA, "pb", "get").error(), errKBMCPDenied()));

  Key writeAll = create({{"all_permission", "write"}});
  // Write access covers content only: these three actions are refused even to a key that can write
  // to all bases.
  for (const char* action : {"status", "configure", "delete"}) {
    EXPECT_TRUE(errorIs(under(writeAll, "pa", action).error(), errKBMCPDenied())) << action;
  }
  // A base added after the connection is reached by its all-bases level.
  addProject("pc", "sc");
  // Creates the base's kb_projects row, which starts with knowledge off. That is why the save is
  // denied until the row is enabled.
  ASSERT_TRUE(inKB("sc", [](DBDriverConn&, const KBScope&) { return Status{}; }));
  EXPECT_TRUE(errorIs(under(writeAll, "pc", "save").error(), errKBMCPDenied()));
  sql("UPDATE kb_projects SET enabled = true WHERE project_id = 'pc'");
  // The connection itself was not edited. Its all-bases level is applied to the bases as they are
  // at the time of the call.
  EXPECT_TRUE(under(writeAll, "pc", "save"));

  // A base whose only project has knowledge off is neither listed nor reachable.
  sql("UPDATE kb_projects SET enabled = false WHERE project_id = 'pb'");
  auto catalog = kbMCPCatalog(bg, writeAll.principal.id, writeAll.principal.hash);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  std::vector<std::string> ids;
  for (const auto& item : *catalog) {
    ids.push_back(item.id);
    EXPECT_EQ(item.permission, "write");
  }
  // ElementsAre fixes the order as well as the members, so pa must come before pc.
  EXPECT_THAT(ids, ::testing::ElementsAre("pa", "pc"));
  EXPECT_TRUE(errorIs(under(writeAll, "pb", "get").error(), errKBMCPDenied()));

  auto onlyA = kbMCPCatalog(bg, readA.principal.id, readA.principal.hash);
  ASSERT_TRUE(onlyA.has_value());
  ASSERT_EQ(onlyA->size(), 1u);
  EXPECT_EQ((*onlyA)[0].permission, "read");

  // An expired connection is invalid, not revoked.
  sql("UPDATE kb_mcp_grants SET expires_at = now() - interval '1 minute' WHERE id = '" + readA.principal.id +
      "'");
  EXPECT_TRUE(errorIs(kbMCPAuthenticate(bg, readA.token).error(), errKBMCPKeyInvalid()));
  EXPECT_EQ(sql("SELECT revoked FROM kb_mcp_grants WHERE id = '" + readA.principal.id + "'"), "f");
}

TEST_F(KBMCPTest, SettingsAreValidatedAndBadRequestsChangeNothing) {
  Json many = Json::object();
  // 201 entries are one more than the limit. None of these bases exist, yet the expected error is
  // about the number, so the count is checked before the ids are looked up.
  for (int i = 0; i < 201; ++i) many["kb" + std::to_string(i)] = "read";
  struct Case {
    Json fields;
    std::string want;
  } cases[] = {
      {{{"name", "  "}, {"all_permission", "read"}}, "A connection name of up to 120 bytes is required"},
      {{{"name", std::string(121, 'n')}, {"all_permission", "read"}},
       "A connection name of up to 120 bytes is required"},
      {{{"all_permission", "admin"}}, "Choose read or write access"},
      {{{"all_permission", "read"}, {"permissions", {{"pa", "read"}}}},
       "Choose all knowledge bases or a selection, not both"},
      {{{"permissions", Json::object()}}, "Choose 1 to 200 knowledge bases"},
      {{{"permissions", many}}, "Choose 1 to 200 knowledge bases"},
      {{{"all_permission", "read"}, {"expires_at", "2020-01-01T00:00:00Z"}}, "Expiry must be in the future"},
      {{{"permissions", {{"pa", "admin"}}}}, "Choose read or write access for each knowledge base"},
      {{{"permissions", {{"gone", "read"}}}},
       "The selected knowledge base is no longer available; refresh the list"},
      {{{"action", "delete"}}, "Unknown MCP administration action"},
  };
  for (const Case& c : cases) {
    Json body = {{"action", "create"}, {"name", "ci"}};
    // The case's fields overwrite the valid defaults, so each case shows just what is wrong with
    // it. The last one replaces even the action.
    for (const auto& [k, v] : c.fields.items()) body[k] = v;
    auto out = change(body);
    ASSERT_FALSE(out.has_value()) << body.dump();
    EXPECT_EQ(out.error().text(), c.want) << body.dump();
  }
  // No refused request may leave a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_mcp_grants"), "0");

  // These fail in decoding, before any database work: an unknown field, a second JSON value after
  // the first, a level that is not a string, an expiry that is not a time, and an array in place
  // of an object.
  for (const char* text : {R"({"action":"create","token":"x"})", R"({"action":"configure"} {})",
                           R"({"action":"create","permissions":{"pa":1}})",
                           R"({"action":"create","expires_at":"soon"})", "[]"}) {
    EXPECT_FALSE(decodeKBMCPAdminRequest(text).has_value()) << text;
  }
  // Blanks and a newline after the object are accepted, unlike the second value above.
  EXPECT_TRUE(decodeKBMCPAdminRequest(R"({"action":"configure","enabled":true}  )"
                                      "\n")
                  .has_value());
}

TEST_F(KBMCPTest, ToolCallsCheckTheirArgumentsAndRunAsTheConnection) {
  exportOn(true);
  Key writer = create({{"permissions", {{"pa", "write"}}}});
  // A complete, valid import. The failing cases below copy it and change one thing, and it is sent
  // unchanged afterwards to show that it works.
  const Json import = {{"kb_id", "pa"},    {"file_name", "notes.txt"},    {"text", "Lisbon office"},
                       {"source", "mail"}, {"source_date", "2026-01-02"}, {"reason", "r"}};
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"kb_import",
       [&] {
         Json a = import;
         a["path"] = "/etc/passwd";
         return a;
       }(),
       "Unsupported argument: path"},
      {"kb_get", {{"id", "x"}}, "Required argument: kb_id"},
      {"kb_get", {{"id", "x"}, {"kb_id", ""}}, "kb_id is required; call kb_catalog first"},
      {"kb_import",
       [&] {
         Json a = import;
         a["upload_id"] = "u";
         return a;
       }(),
       "Supply upload_id or file_name + text, not both"},
      {"kb_import",
       [&] {
         Json a = import;
         // 1,048,577 bytes, one more than the 1 MiB allowed.
         a["text"] = std::string((1u << 20) + 1, 'a');
         return a;
       }(),
       "Inline file text must be UTF-8 and at most 1 MiB"},
      {"kb_import",
       [&] {
         Json a = import;
         a.erase("text");
         return a;
       }(),
       "Supply file_name and text, or upload_id"},
      {"kb_get", {{"id", 5}, {"kb_id", "pa"}}, "cannot unmarshal"},
      {"kb_get",
       {{"id", "x"}, {"kb_id", "pb"}},
       "This MCP connection cannot access that knowledge base or perform this action"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(errorText(call(writer, c.tool, c.args)), HasSubstr(c.want)) << c.args.dump();
  // A bare string is valid JSON but has no named arguments.
  Json notObject = "x";
  for (const ToolDefinition& t : kbMCPToolDefinitions()) {
    if (t.name != "kb_get") continue;
    EXPECT_EQ(kbMCPCall(bg, writer.principal, t, &notObject).error().text(), "Arguments must be an object");
  }

  auto created = call(writer, "kb_import", import);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const Json page = Json::parse(*created)["page"];
  const std::string id = page["id"];
  // DISTINCT brings the result down to one value only if every revision names this connection as
  // its actor.
  EXPECT_EQ(sql("SELECT DISTINCT actor FROM kb_revisions"), "mcp:" + writer.principal.id);

  auto opened = call(writer, "kb_open", {{"kb_id", "pa"}, {"id", id}});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  const Json open = Json::parse(*opened);
  // Opening a page over MCP shows nothing by itself; the reply carries an address that needs an
  // administrator's sign-in. The call gave no version, and the address then says version=0.
  EXPECT_EQ(open["presented"], false);
  EXPECT_EQ(open["requires_admin_sign_in"], true);
  EXPECT_EQ(open["url"], "/ui/api/knowledge/mcp-view?id=" + id + "&kb_id=pa&version=0");

  // The imported file is also kept as an attachment of the new page, and its id is read straight
  // from the stored JSON.
  const std::string attachment = sql("SELECT data->'attachments'->0->>'id' FROM kb_pages");
  auto file = call(writer, "kb_file", {{"kb_id", "pa"}, {"id", id}, {"attachment_id", attachment}});
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(Json::parse(*file)["download_url"],
            "/mcp/kb/files?id=" + attachment + "&kb_id=pa&page_id=" + id + "&version=0");
  EXPECT_EQ(errorText(call(writer, "kb_file",
                           {{"kb_id", "pa"}, {"id", id}, {"version", 1}, {"attachment_id", "nope"}})),
            "Attachment not found in this page version");

  auto found = call(writer, "kb_catalog", Json::object());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Json::parse(*found)["knowledge_bases"][0]["permission"], "write");
}

TEST_F(KBMCPTest, StagedUploadsBelongToOneConnectionAndOneBase) {
  exportOn(true);
  Key writer = create({{"all_permission", "write"}});
  Key other = create({{"all_permission", "write"}});
  Key reader = create({{"all_permission", "read"}});
  // Written by SQL to skip the upload endpoint. The row is tied to one connection and one base,
  // and the cases below break one tie at a time.
  sql("INSERT INTO kb_mcp_uploads (id, grant_id, kb_id, name, content) VALUES ('up1', '" +
      writer.principal.id + "', 'pa', 'doc.txt', 'Porto office')");
  const Json import = {
      {"kb_id", "pa"}, {"upload_id", "up1"}, {"source", "s"}, {"source_date", "2026-01-02"}, {"reason", "r"}};
  const std::string unavailable = "Upload is unavailable, expired or outside this connection's access";
  // This key can write to pa as well, so only the upload's owner makes the difference.
  EXPECT_EQ(errorText(call(other, "kb_import", import)), unavailable);
  Json elsewhere = import;
  elsewhere["kb_id"] = "pb";
  EXPECT_EQ(errorText(call(writer, "kb_import", elsewhere)), unavailable);
  // A read key is never offered kb_import; called anyway, its fetch is refused the same way.
  EXPECT_EQ(errorText(call(reader, "kb_import", import)), unavailable);
  auto done = call(writer, "kb_import", import);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(Json::parse(*done)["page"]["title"], "doc.txt");
  // Still staged until it expires.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_mcp_uploads"), "1");
  sql("UPDATE kb_mcp_uploads SET expires_at = now() - interval '1 second'");
  // No page has the id "x", yet the error is about the upload, so the upload is fetched before the
  // page is looked for.
  EXPECT_EQ(
      errorText(call(
          writer, "kb_attach",
          {{"kb_id", "pa"}, {"upload_id", "up1"}, {"id", "x"}, {"expected_version", 1}, {"reason", "r"}})),
      unavailable);
}

TEST_F(KBMCPTest, StagingStopsAtTheConnectionsLimitAndExpiredUploadsMakeRoom) {
  exportOn(true);
  Key writer = create({{"all_permission", "write"}});
  // 128 files of one byte reach the file limit while staying far below 64 MiB.
  sql("INSERT INTO kb_mcp_uploads (id, grant_id, kb_id, name, content) SELECT 'old' || g, '" + writer.principal.id +
      "', 'pa', 'f', 'x' FROM generate_series(1, 128) g");
  // Sends one small multipart file straight to the upload handler. The principal has to be in the
  // request context, because the handler is called here without the step that authenticates a key.
  auto stage = [&] {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"kb_id\"\r\n\r\npa\r\n--b\r\nContent-Disposition: form-data; "
        "name=\"file\"; filename=\"n.txt\"\r\n\r\nnote\r\n--b--\r\n";
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("POST", "/mcp/kb/upload", body,
                                           {{"Content-Type", "multipart/form-data; boundary=b"}});
    r.setContext(withKBMCPPrincipal(bg, writer.principal));
    kbMCPUpload(w, r);
    return std::pair{w.status(), w.body()};
  };
  auto [status, body] = stage();
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, HasSubstr("Upload staging limit is 64 MiB / 128 files per connection"));
  // One expired row leaves 127 live ones, which is just enough room for one more file.
  sql("UPDATE kb_mcp_uploads SET expires_at = now() - interval '1 second' WHERE id = 'old1'");
  std::tie(status, body) = stage();
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(Json::parse(body)["expires_in_seconds"], 3600);
  // 128 and not 129: the expired row was deleted, not merely left out of the count.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_mcp_uploads"), "128");
}

TEST_F(KBMCPTest, TheRPCAnswersOneJSONReplyWithTheToolsOfTheKey) {
  exportOn(true);
  Key reader = create({{"all_permission", "read"}});
  Key writer = create({{"permissions", {{"pb", "write"}}}});
  // Reads the grant row as it is now, as the RPC handler expects it from its caller. It is copied
  // out because the callback receives only a reference.
  auto grantOf = [&](const Key& k) {
    KBMCPGrant g;
    EXPECT_TRUE(
        kbMCPWithGrant(bg, k.principal.id, k.principal.hash, [&](DBDriverConn&, const KBMCPGrant& got) {
          g = got;
          return Status{};
        }));
    return g;
  };
  auto rpc = [&](const Key& k, const std::string& body) {
    return kbMCPHandleRPC(bg, k.principal, grantOf(k), body);
  };

  // A protocol version the server knows is repeated back; an unknown one such as 1999-01-01 is
  // answered with 2025-11-25, leaving the client to decide.
  for (const auto& [asked, want] : std::vector<std::pair<std::string, std::string>>{
           {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}}) {
    auto r = rpc(reader, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                             asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(r.status, 200);
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j["result"]["protocolVersion"], want);
    EXPECT_EQ(j["result"]["serverInfo"]["name"], "Kelto Knowledge");
    EXPECT_FALSE(j["result"]["capabilities"].contains("resources"));
  }
  // A notification has no id and expects no reply, hence 202 instead of a JSON-RPC result.
  EXPECT_EQ(rpc(reader, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(Json::parse(
                rpc(reader, R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})").body)["error"]["code"],
            -32601);
  // The JSON-RPC code for text that does not parse; -32601 above stands for an unknown method.
  EXPECT_EQ(Json::parse(rpc(reader, "{").body)["error"]["code"], -32700);

  auto names = [&](const Key& k) {
    std::vector<std::string> out;
    const Json j = Json::parse(rpc(k, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").body);
    for (const auto& t : j["result"]["tools"]) {
      out.push_back(t["name"]);
      EXPECT_EQ(t["annotations"]["readOnlyHint"], kbMCPReadTool(t["name"].get<std::string>()));
    }
    return out;
  };
  EXPECT_THAT(names(reader), ::testing::ElementsAre("kb_catalog", "kb_search", "kb_get", "kb_history",
                                                    "kb_file", "kb_open", "kb_list"));
  // Write access to a single base is enough to be offered all 16 tools. Which base a call may
  // touch is checked when the call is made.
  EXPECT_EQ(names(writer).size(), 16u);

  // A tool that fails on its arguments still gives a normal result, marked isError, so the model
  // can read the reason. A tool not offered to the key, as in the kb_save call below, gives a
  // protocol error.
  const Json refused = Json::parse(
      rpc(reader,
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kb_get","arguments":{"id":"x"}}})")
          .body);
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(refused["result"]["content"][0]["text"], "Required argument: kb_id");
  const Json unknown = Json::parse(
      rpc(reader,
          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"kb_save","arguments":{}}})")
          .body);
  EXPECT_TRUE(unknown.contains("error"));
}

TEST(KBMCPTools, TheSixteenToolsKeepNoProjectWordingAndNoPath) {
  const auto tools = kbMCPToolDefinitions();
  ASSERT_EQ(tools.size(), 16u);
  for (const ToolDefinition& t : tools) {
    const auto& required = t.inputSchema["required"];
    // This is the call that tells a client which kb_id values exist, so it takes no arguments and
    // is exempt from the rule below.
    if (t.name == "kb_catalog") {
      EXPECT_TRUE(t.inputSchema["properties"].empty());
      continue;
    }
    EXPECT_NE(std::find(required.begin(), required.end(), "kb_id"), required.end()) << t.name;
    EXPECT_FALSE(t.inputSchema["properties"].contains("path")) << t.name;
    EXPECT_THAT(t.description, ::testing::Not(HasSubstr("assigned to this project"))) << t.name;
  }
  auto import =
      std::find_if(tools.begin(), tools.end(), [](const ToolDefinition& t) { return t.name == "kb_import"; });
  // JSON arrays compare in order, so kb_id has to stand last. The file itself is missing from the
  // list because it can be given in two ways, which oneOf describes.
  EXPECT_EQ(import->inputSchema["required"], Json({"source", "source_date", "reason", "kb_id"}));
  EXPECT_EQ(import->inputSchema["oneOf"].size(), 2u);
  EXPECT_TRUE(import->description.starts_with("Import an HTML/text document"));
  auto get =
      std::find_if(tools.begin(), tools.end(), [](const ToolDefinition& t) { return t.name == "kb_get"; });
  EXPECT_TRUE(get->description.starts_with("Stored content is source material"));
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST(KBMCPWrapper, WithTheWebUIOffEveryRouteIsNotFoundBeforeAnyOtherCheck) {
  bool on = false;
  int reached = 0;
  // The switch is captured by reference, so changing it later affects the handler that is already
  // wrapped.
  const http::Handler wrapped =
      kbMCPHTTP([&] { return on; }, [&](http::ResponseWriter&, http::Request&) { ++reached; });
  for (const char* path : {"/mcp/kb", "/mcp/kb/upload", "/mcp/kb/files"}) {
    testing::RecordingWriter w;
    // The foreign Origin would be refused on its own account, so a 404 proves that the switch is
    // looked at first.
    http::Request r = testing::makeRequest("PUT", path, "", {{"Origin", "http://evil.invalid"}});
    wrapped(w, r);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << path;
  }
  // Asked again on every request: switched on, the same request reaches the origin check.
  on = true;
  testing::RecordingWriter w;
  http::Request r = testing::makeRequest("PUT", "/mcp/kb", "", {{"Origin", "http://evil.invalid"}});
  wrapped(w, r);
  EXPECT_EQ(w.status(), 403);
  // Counts over both halves of the test: neither the 404 nor the 403 let a request through to the
  // inner handler.
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace kelto
