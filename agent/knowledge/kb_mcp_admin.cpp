// Knowledge MCP administration. Changes hold the grant lock exclusively, so they wait for calls in
// flight and every later call sees them; a change made from a stale list is refused by version.
#include "knowledge/kb_mcp_admin.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "knowledge/kb_markdown.hpp"
#include "knowledge/kb_web_api.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// Serves the settings of the knowledge MCP connections from Postgres. A GET returns the switch,
// the connections and the knowledge bases; a POST is decoded strictly and then carried out as one
// action inside one transaction, which takes the grant lock first and commits last. Edits of an
// existing connection name the version they were made from, and each success raises it by one. A
// separate handler shows one knowledge page as a standalone HTML document, with its content
// rendered from Markdown.
constexpr size_t kBodyLimit = 64u << 10;
constexpr std::string_view kInvalidRequest = "Invalid MCP settings request";
constexpr std::string_view kStale = "Connection changed or was revoked; refresh before editing";
// Scripts and styles may come only from this origin and not from inline code, images are blocked
// by the default, and only pages of the same origin may frame this one. The page must therefore
// link its styles and scripts as files.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; frame-ancestors 'self'; base-uri 'none'; "
    "form-action 'none'";

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

Status optionalText(const nlohmann::json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("{} must be text", key);
  out = it->get<std::string>();
  return {};
}

ojson permissionsJSON(const std::map<std::string, std::string>& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

Result<KBMCPAdminRequest> decodeKBMCPAdminRequest(std::string_view text) {
  auto first = TRY(parseFirstJSONValue(text));
  // The parser stops after the first value, so the rest has to be checked here: "{} {}" is
  // refused.
  if (!trimSpace(text.substr(first.size)).empty()) return fail("more than one JSON value");
  const nlohmann::json& doc = first.value;
  if (!doc.is_object()) return fail("not an object");
  // A misspelt key fails here rather than being ignored with its field left at the default.
  TRY(rejectUnknownKeys(doc, {"action", "enabled", "id", "name", "all_permission", "permissions", "revoked",
                              "expires_at", "created_at", "version"}));
  KBMCPAdminRequest req;
  TRY(readField(doc, "action", req.action));
  TRY(readField(doc, "enabled", req.enabled));
  TRY(readField(doc, "id", req.id));
  TRY(readField(doc, "name", req.settings.name));
  TRY(readField(doc, "all_permission", req.settings.allPermission));
  TRY(readField(doc, "permissions", req.settings.permissions));
  TRY(readField(doc, "version", req.version));
  bool revoked = false;
  TRY(readField(doc, "revoked", revoked));  // accepted, not used
  std::optional<std::string> created;
  TRY(optionalText(doc, "created_at", created));
  if (created) TRY(parseRFC3339(*created));
  TRY(optionalText(doc, "expires_at", req.settings.expiresAt));
  // Only the form is checked; the text is kept as sent and turned into a timestamp by the SQL.
  if (req.settings.expiresAt) TRY(parseRFC3339(*req.settings.expiresAt));
  return req;
}

Result<ojson> kbMCPAdminStatus(const Context& ctx) {
  ojson out = {{"endpoint", "/mcp/kb"}};
  // An unavailable knowledge base is a normal answer with a reason, not an error; the fields
  // filled below are then absent.
  if (Status st = ensureKB(ctx); !st) {
    out["available"] = false;
    out["reason"] = st.error().text();
    return out;
  }
  out["available"] = true;
  TRY(contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    auto on = TRY(pgRow(ctx, pg.conn, "SELECT enabled FROM kb_mcp_settings WHERE singleton"));
    out["enabled"] = on && pgBool((*on)[0]);
    ojson connections = ojson::array();
    for (const PgRow& r :
         TRY(pgRows(ctx, pg.conn,
                    fmt::format("SELECT {} FROM kb_mcp_grants ORDER BY created_at DESC LIMIT 500",
                                kbMCPGrantColumns())))) {
      connections.push_back(kbMCPGrantJSON(kbMCPGrantFromRow(r)));
    }
    out["connections"] = std::move(connections);
    ojson bases = ojson::array();
    // enabled is not the base's own flag: it is true when at least one enabled project is bound to
    // the base. The id breaks ties between equal names, so the order is stable.
    for (const PgRow& r : TRY(pgRows(
             ctx, pg.conn,
             "SELECT k.project_id,p.name,(SELECT count(*) FROM kb_pages b WHERE b.project_id=k.project_id),"
             "EXISTS(SELECT 1 FROM kb_project_bindings b JOIN kb_projects a ON a.project_id=b.project_id "
             "WHERE b.kb_id=k.project_id AND a.enabled) FROM kb_projects k JOIN projects p ON "
             "p.id=k.project_id "
             "ORDER BY lower(p.name),p.id"))) {
      bases.push_back(
          {{"id", pgText(r[0])}, {"name", pgText(r[1])}, {"pages", pgInt(r[2])}, {"enabled", pgBool(r[3])}});
    }
    out["knowledge_bases"] = std::move(bases);
    return {};
  }));
  return out;
}

Result<ojson> kbMCPAdminChange(const Context& ctx, const KBMCPAdminRequest& req) {
  TRY(ensureKB(ctx));
  ojson out = ojson::object();
  TRY(contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    DBDriverConn& c = pg.conn;
    PgTx tx = TRY(PgTx::begin(ctx, c));
    // This lock lasts until the transaction ends, so it has to come after begin; outside one it
    // would end with the statement. The schema's hash is part of its key, so installations in
    // different schemas normally do not wait for each other.
    TRY(pgExec(ctx, c,
               fmt::format("SELECT pg_advisory_xact_lock(hashtext(current_schema()),{})", kKBGrantLock)));
    // A stale version, an unknown id or (but for revoke) a revoked connection change no row.
    auto exactlyOne = [](std::int64_t n) -> Status {
      if (n != 1) return fail(std::string(kStale));
      return {};
    };
    const std::string name(trimSpace(req.settings.name));
    const std::optional<std::string>& expiry = req.settings.expiresAt;
    if (req.action == "configure") {
      TRY(pgExec(ctx, c, "UPDATE kb_mcp_settings SET enabled=$1::boolean WHERE singleton",
                 dbArgs(std::string(req.enabled ? "true" : "false"))));
    } else if (req.action == "create") {
      TRY(kbMCPValidateGrant(ctx, c, req.settings));
      // The row gets the hash; the key itself goes out in this answer and is not stored by the
      // insert.
      const KBMCPToken token = kbMCPToken();
      const std::string id = uuidV4();
      TRY(pgExec(ctx, c,
                 "INSERT INTO kb_mcp_grants(id,name,token_hash,all_permission,permissions,expires_at) "
                 "VALUES($1,$2,$3,$4,$5::jsonb,$6::timestamptz)",
                 dbArgs(id, name, token.hash, req.settings.allPermission,
                        permissionsJSON(req.settings.permissions).dump(),
                        expiry ? DBValue(*expiry) : DBValue(std::monostate{}))));
      // The switch stays as the user left it: turning the export off must keep old keys off.
      auto on = TRY(pgRow(ctx, c, "SELECT enabled FROM kb_mcp_settings WHERE singleton"));
      out["id"] = id;
      out["token"] = token.key;
      out["export_enabled"] = on && pgBool((*on)[0]);
    } else if (req.action == "update") {
      TRY(kbMCPValidateGrant(ctx, c, req.settings));
      // A save made from version 3 matches a row at 3 and leaves it at 4; a second save from 3
      // then matches no row and is refused as stale. A missing expiry is written as NULL, which
      // clears an earlier one.
      std::int64_t changed = TRY(
          pgExec(ctx, c,
                 "UPDATE kb_mcp_grants SET name=$3,all_permission=$4,permissions=$5::jsonb,"
                 "expires_at=$6::timestamptz,version=version+1 WHERE id=$1 AND version=$2 AND NOT revoked",
                 dbArgs(req.id, req.version, name, req.settings.allPermission,
                        permissionsJSON(req.settings.permissions).dump(),
                        expiry ? DBValue(*expiry) : DBValue(std::monostate{}))));
      TRY(exactlyOne(changed));
      out["id"] = req.id;
    } else if (req.action == "rotate") {
      const KBMCPToken token = kbMCPToken();
      // Replacing the hash ends the old key, while the id, name and permissions stay. The version
      // rises too, so an edit from before the rotation is refused.
      std::int64_t changed =
          TRY(pgExec(ctx, c,
                     "UPDATE kb_mcp_grants SET token_hash=$3,version=version+1 WHERE id=$1 AND version=$2 "
                     "AND NOT revoked",
                     dbArgs(req.id, req.version, token.hash)));
      TRY(exactlyOne(changed));
      // Uploads recorded for the connection go with the old key, in the same transaction.
      TRY(pgExec(ctx, c, "DELETE FROM kb_mcp_uploads WHERE grant_id=$1", dbArgs(req.id)));
      out["id"] = req.id;
      out["token"] = token.key;
    } else if (req.action == "revoke") {
      // The row is kept and marked. There is no test for an earlier revoke, so repeating it with
      // the current version succeeds and raises the version again.
      std::int64_t changed = TRY(
          pgExec(ctx, c, "UPDATE kb_mcp_grants SET revoked=true,version=version+1 WHERE id=$1 AND version=$2",
                 dbArgs(req.id, req.version)));
      TRY(exactlyOne(changed));
      TRY(pgExec(ctx, c, "DELETE FROM kb_mcp_uploads WHERE grant_id=$1", dbArgs(req.id)));
      out["id"] = req.id;
    } else {
      return fail("Unknown MCP administration action");
    }
    // Each error return above leaves before this line, so its changes are not committed. If the
    // commit itself fails, the caller gets the error and not the new key.
    return tx.commit();
  }));
  return out;
}

void uiHandleKBMCP(http::ResponseWriter& w, http::Request& r) {
  // Set before any answer is written, since a create or rotate answer carries a key that no cache
  // may keep.
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") {
    auto st = kbMCPAdminStatus(r.ctx());
    if (!st) return kbHTTPError(w, st.error());
    return jsonResponse(w, 200, *st);
  }
  if (r.method != "POST") return jsonError(w, 405, "GET or POST required");
  // Tested before the body is read. The prefix match lets a charset follow the type.
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
    return jsonError(w, 403, kSameOriginJSONRequired);
  auto body = r.readBody(kBodyLimit);
  if (!body) return jsonError(w, 400, kInvalidRequest);
  auto req = decodeKBMCPAdminRequest(*body);
  // The reason stays out of the answer: an oversized body, bad JSON and an unknown key give the
  // same text.
  if (!req) return jsonError(w, 400, kInvalidRequest);
  auto out = kbMCPAdminChange(r.ctx(), *req);
  if (!out) return kbHTTPError(w, out.error());
  jsonResponse(w, 200, *out);
}

void uiHandleKBMCPView(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(405);
    (void)w.write("GET required\n");
    return;
  }
  if (Status st = ensureKB(r.ctx()); !st) return kbHTTPError(w, st.error());
  const std::string kb = r.query("kb_id");
  const std::string id = r.query("id");
  // A missing or unreadable version becomes 0 and is passed to kbRead as such.
  const std::int64_t version = parseInt(r.query("version")).value_or(0);
  KBPage page;
  Status st = contextMemoryPG(r.ctx(), [&](NativePG& pg) -> Status {
    PgTx tx = TRY(PgTx::begin(r.ctx(), pg.conn));
    page = TRY(kbRead(r.ctx(), pg.conn, kb, id, version));
    return tx.commit();
  });
  if (!st) return kbHTTPError(w, st.error());
  std::string sources;
  for (const KBSource& s : page.sources) {
    sources += fmt::format("<p dir=\"auto\">{} \u00b7 {}</p>\n", escapeHTML(s.reference), escapeHTML(s.date));
  }
  const std::string title = escapeHTML(page.title);
  // Text values are escaped before they go in. The rendered content must not be, or its tags would
  // show as text; kbRenderMarkdown has already escaped the text inside it.
  const std::string doc = fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0} \u00b7 Kelto Knowledge</title>\n<script src=\"/ui/appearance.js\"></script>\n"
      "<link rel=\"stylesheet\" href=\"/ui/app.css\">\n<link rel=\"stylesheet\" "
      "href=\"/ui/appearance.css\">\n"
      "<link rel=\"stylesheet\" href=\"/ui/knowledge-base.css\">\n</head>\n<body>\n<main "
      "class=\"kb-export-page\">\n"
      "<a href=\"/ui/\">Kelto \u00b7 Knowledge</a>\n<h1 dir=\"auto\">{0}</h1>\n"
      "<p class=\"zk-muted\" dir=\"auto\">v{1} \u00b7 {2} \u00b7 {3}</p>\n"
      "<article class=\"kb-prose kb-markdown\" dir=\"auto\">{4}</article>\n<h2 dir=\"auto\">Sources</h2>\n{5}"
      "</main>\n</body>\n</html>\n",
      title, page.version, escapeHTML(page.status), escapeHTML(page.updatedAt),
      kbRenderMarkdown(page.content), sources);
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", kPagePolicy);
  w.writeHeader(200);
  (void)w.write(doc);
}

}  // namespace kelto
