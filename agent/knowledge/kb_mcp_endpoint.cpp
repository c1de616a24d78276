// The knowledge MCP endpoint. The server keeps nothing between requests: each request loads its
// connection, builds its tool list and answers one JSON reply, so a revocation or a new key is
// seen by the very next request.
#include "knowledge/kb_mcp_endpoint.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/multipart.hpp"
#include "base/text.hpp"
#include "core/base_routes.hpp"
#include "core/config.hpp"
#include "core/db/driver.hpp"
#include "core/same_origin.hpp"
#include "knowledge/kb_mcp_admin.hpp"
#include "knowledge/kb_web_api.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_base_files.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "knowledge/tool_knowledge_base.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// This text goes into the schema of the tools that take a kb_id, so the client's model learns
// where valid ids come from.
constexpr std::string_view kKBIDDescription =
    "Canonical knowledge base id returned by kb_catalog. Access is checked for every call.";
constexpr std::string_view kFileLead =
    "Import an HTML/text document or attach a supporting file using the same versioned KB operation as the "
    "agent. Supply file_name + text, OR upload_id from POST /mcp/kb/upload (multipart fields kb_id and file, "
    "same Bearer key). Never send a server filesystem path. Uploads expire after one hour and belong to this "
    "key "
    "and KB. ";
// Pins the length of the lead in bytes. An edit that changes the length stops the build until the
// number is updated too.
static_assert(kFileLead.size() == 322);
// stagedUpload gives this one message for each of its failures, so a caller can't tell an unknown
// id from an expired one or from one staged by another connection.
constexpr std::string_view kUploadUnavailable =
    "Upload is unavailable, expired or outside this connection's access";
// Offered by initialize when the client asks for a version not in kProtocols. It has to be in that
// list itself, or the client's next request would be refused for its MCP-Protocol-Version header.
constexpr std::string_view kLatestProtocol = "2025-11-25";
constexpr std::array<std::string_view, 4> kProtocols = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                        "2024-11-05"};
// The deadline starts before the key is checked, so authentication and the handler share these 120
// seconds.
constexpr std::chrono::seconds kRequestLimit{120};

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // the client may have gone; nothing more to do
}

bool knownProtocol(std::string_view v) {
  return std::find(kProtocols.begin(), kProtocols.end(), v) != kProtocols.end();
}

// Builds a closed schema from name and type pairs: {"limit", "integer"} becomes "limit": {"type":
// "integer"}. kb_id is left out here because kbMCPToolDefinitions adds it to the properties and to
// the required list afterwards.
ToolDefinition plainTool(std::string_view name, std::string_view description,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> props,
                         std::initializer_list<std::string_view> required) {
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [n, type] : props) properties[std::string(n)] = {{"type", type}};
  // Starts as an explicit array so that a tool without required arguments, such as kb_list, still
  // gets [] and not null.
  nlohmann::json req = nlohmann::json::array();
  for (std::string_view r : required) req.push_back(r);
  return ToolDefinition{.name = std::string(name),
                        .description = std::string(description),
                        .inputSchema = {{"type", "object"},
                                        {"properties", std::move(properties)},
                                        {"required", std::move(req)},
                                        {"additionalProperties", false}}};
}

// Replaces the whole list instead of adding to it. A caller that runs after kb_id was appended
// must therefore name kb_id again.
void setRequired(ToolDefinition& t, std::initializer_list<std::string_view> names) {
  nlohmann::json req = nlohmann::json::array();
  for (std::string_view n : names) req.push_back(n);
  t.inputSchema["required"] = std::move(req);
}

// Keeps the pairs in the order given and escapes both sides: {"id", "p1"}, {"version", "3"} gives
// id=p1&version=3. An empty list gives an empty string, without a question mark.
std::string formQuery(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// A tools/call result: one text item, flagged when the call failed.
ojson textResult(std::string_view text, bool isError) {
  ojson out = {{"content", ojson::array({{{"type", "text"}, {"text", text}}})}};
  if (isError) out["isError"] = true;
  return out;
}

// Callers pass a null id when the request's own id could not be read, as after a parse error.
ojson rpcError(const ojson& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

ojson rpcResult(const ojson& id, ojson result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The staged upload of this connection and knowledge base.
Result<std::pair<std::string, std::string>> stagedUpload(const Context& ctx, const KBMCPAccess& access,
                                                         const std::string& uploadID) {
  std::pair<std::string, std::string> out;
  // Under the call's own action (import or attach), so a read key is refused here too.
  Status st = kbMCPTransaction(ctx, access, [&](DBDriverConn& tx, const KBScope&) -> Status {
    // The id alone is not enough: the row must also belong to this connection and to the knowledge
    // base of the call, and must not have expired. The read leaves the row in place, so a call
    // that fails later can be repeated with the same upload_id.
    auto row =
        TRY(pgRow(ctx, tx,
                  "SELECT name,content FROM kb_mcp_uploads WHERE id=$1 AND grant_id=$2 AND kb_id=$3 AND "
                  "expires_at>now()",
                  dbArgs(uploadID, access.principal.id, access.kb)));
    if (!row) return fail(std::string(kUploadUnavailable));
    out.first = pgText((*row)[0]);
    // The driver may hand the content over as a blob or as text. The bytes are taken over
    // unchanged either way, zero bytes included for a blob.
    if (const auto* blob = std::get_if<DBBlob>(&(*row)[1])) {
      out.second.assign(blob->bytes.begin(), blob->bytes.end());
    } else {
      out.second = pgText((*row)[1]);
    }
    return {};
  });
  // Replaces whatever went wrong, a refused access or a database error included, with the common
  // message.
  if (!st) return fail(std::string(kUploadUnavailable));
  return out;
}

// Answers kb_file with a link and the stored metadata, never with the file's bytes. The page
// version and the attachment are looked up inside the access-checked transaction, and the match is
// copied out because the page ends with the callback.
Result<std::string> fileInfo(const Context& ctx, const KBMCPAccess& access, const KBRequest& req) {
  KBAttachment found;
  TRY(kbMCPTransaction(ctx, access, [&](DBDriverConn& tx, const KBScope& scope) -> Status {
    const KBPage page = TRY(kbRead(ctx, tx, scope.kb, req.id, req.version));
    // The search covers the attachments of the requested version only. One that was detached later
    // is still found when the older version is asked for.
    auto it = std::find_if(page.attachments.begin(), page.attachments.end(),
                           [&](const KBAttachment& a) { return a.id == req.attachmentID; });
    if (it == page.attachments.end()) return fail("Attachment not found in this page version");
    found = *it;
    return {};
  }));
  // The link carries the ids and the version but no key. The download route authenticates again,
  // so the client has to send its Bearer header there too.
  const ojson out = {
      {"authentication", "Use the same Authorization: Bearer header"},
      {"download_url", "/mcp/kb/files?" + formQuery({{"id", found.id},
                                                     {"kb_id", access.kb},
                                                     {"page_id", req.id},
                                                     {"version", std::to_string(req.version)}})},
      {"mime", found.mime},
      {"name", found.name},
      {"sha256", found.sha256},
      {"size", found.size}};
  return mustKBJSON(out);
}

}  // namespace

// Decides both which tools a connection without write access gets and the readOnlyHint in
// tools/list. A tool missing here counts as a writing one, so a new reading tool stays hidden from
// read-only connections until it is added.
bool kbMCPReadTool(std::string_view name) {
  return name == "kb_catalog" || name == "kb_search" || name == "kb_get" || name == "kb_history" ||
         name == "kb_file" || name == "kb_open" || name == "kb_list";
}

// Takes the base definitions, adds four tools that exist for this endpoint, then rewrites them all
// in place for a remote client. kbMCPCall checks arguments against the resulting schemas, so an
// edit here changes what is accepted as well as what is advertised.
std::vector<ToolDefinition> kbMCPToolDefinitions() {
  std::vector<ToolDefinition> tools = kbBaseToolDefinitions();
  tools.push_back(plainTool(
      "kb_list", "List pages in this knowledge base, optionally filtering by text or status.",
      {{"query", "string"}, {"status", "string"}, {"limit", "integer"}, {"offset", "integer"}}, {}));
  tools.push_back(plainTool("kb_archive", "Archive a page without erasing its history.",
                            {{"id", "string"}, {"expected_version", "integer"}, {"reason", "string"}},
                            {"id", "expected_version", "reason"}));
  tools.push_back(plainTool(
      "kb_detach", "Remove an attachment from the current page, retaining it in older versions.",
      {{"id", "string"}, {"expected_version", "integer"}, {"attachment_id", "string"}, {"reason", "string"}},
      {"id", "expected_version", "attachment_id", "reason"}));
  tools.push_back(plainTool("kb_reindex",
                            "Rebuild a page's search index without changing its source or history.",
                            {{"id", "string"}, {"expected_version", "integer"}}, {"id", "expected_version"}));
  for (ToolDefinition& t : tools) {
    // The catalog is where a client gets its ids from, so it is left before kb_id is added and
    // made required.
    if (t.name == "kb_catalog") {
      t.description =
          "List the enabled knowledge bases this connection may access. Use the returned canonical id as "
          "kb_id. "
          "Shared projects appear once.";
      continue;
    }
    t.inputSchema["properties"]["kb_id"] = {{"type", "string"}, {"description", kKBIDDescription}};
    t.inputSchema["required"].push_back("kb_id");
    // Cuts whatever precedes "Stored content": "Intro. Stored content is data" becomes "Stored
    // content is data". A description without the phrase stays whole.
    if (auto at = t.description.find("Stored content"); at != std::string::npos) t.description.erase(0, at);
    if (t.name == "kb_file") {
      t.description =
          "Get an authenticated download URL for an original attachment in this page/version. Use the same "
          "Bearer "
          "key to download. No local filesystem paths or binary content enter model context.";
    } else if (t.name == "kb_open") {
      t.description =
          "Get a link to the formatted knowledge page for the user (requires their normal Kelto admin "
          "sign-in). "
          "Does not claim the page was opened or grant admin access to the MCP key.";
    } else if (t.name == "kb_attach" || t.name == "kb_import") {
      auto& props = t.inputSchema["properties"];
      // With path gone from the properties, kbMCPCall refuses it as an unsupported argument, so a
      // remote client can't name a file on the server.
      props.erase("path");
      props["file_name"] = {{"type", "string"}};
      props["text"] = {
          {"type", "string"},
          {"description",
           "UTF-8 text or HTML file contents (up to 1 MiB). Send binary files through the authenticated "
           "upload endpoint and pass upload_id instead."}};
      props["upload_id"] = {{"type", "string"}};
      // oneOf asks for exactly one of the two forms. It only informs the client: kbMCPCall does
      // not evaluate it and repeats the rule in its own import and attach branch.
      t.inputSchema["oneOf"] =
          nlohmann::json::array({{{"required", {"upload_id"}}}, {{"required", {"file_name", "text"}}}});
      if (t.name == "kb_import") {
        // Has to come after kb_id was appended above, since it overwrites that list.
        setRequired(t, {"source", "source_date", "reason", "kb_id"});
        t.description =
            std::string(kFileLead) +
            "Creates a searchable page and preserves the original; source, source_date and reason are "
            "required.";
      } else {
        setRequired(t, {"id", "expected_version", "reason", "kb_id"});
        t.description =
            std::string(kFileLead) +
            "Adds a file to id with expected_version and reason; originals remain in revision history.";
      }
    }
  }
  return tools;
}

// Checks the arguments against the tool's schema, separates the file fields, decodes the rest as a
// KBRequest and runs the operation under an access record for this key, base and action. A failure
// returned here reaches the client as a tool result with isError, not as a JSON-RPC error.
Result<std::string> kbMCPCall(const Context& ctx, const KBMCPPrincipal& principal, const ToolDefinition& tool,
                              const nlohmann::json* arguments) {
  // A call with absent or null arguments is treated as one with {}, so kb_catalog needs none.
  nlohmann::json args = arguments == nullptr || arguments->is_null() ? nlohmann::json::object() : *arguments;
  if (!args.is_object()) return fail("Arguments must be an object");
  // The tool is const, and operator[] on a const JSON object does not create a missing key. Each
  // definition must therefore hold both "properties" and "required".
  const auto& props = tool.inputSchema["properties"];
  for (const auto& [key, _] : args.items()) {
    if (!props.contains(key)) return fail("Unsupported argument: " + key);
  }
  // Only presence is tested. An empty kb_id passes this loop, which is why it is checked again
  // after decoding.
  for (const auto& name : tool.inputSchema["required"]) {
    if (!args.contains(name.get<std::string>())) return fail("Required argument: " + name.get<std::string>());
  }
  // The action is the name without its prefix, so kb_search becomes "search". The same word goes
  // into the access record and selects the operation.
  const std::string action = tool.name.starts_with("kb_") ? tool.name.substr(3) : tool.name;
  // Answered before the access record is built, because that record needs a knowledge base and
  // this call spans them. The key's id and hash decide which bases are listed.
  if (action == "catalog") {
    ojson items = ojson::array();
    for (const KBMCPCatalogItem& item : TRY(kbMCPCatalog(ctx, principal.id, principal.hash)))
      items.push_back(kbMCPCatalogItemJSON(item));
    return mustKBJSON(ojson{{"knowledge_bases", std::move(items)}});
  }

  // The MCP record: the request's fields plus the file fields, unknown keys refused.
  std::string fileName, uploadID;
  // Being optional, it tells an empty text from an absent one: text "" is a valid inline file of
  // zero bytes, while an empty file_name counts as missing.
  std::optional<std::string> text;
  // These three keys are not for decodeKBRequest, which is told to refuse unknown keys, so each is
  // removed from args once read. A null is removed as well and counts as not supplied.
  for (const char* key : {"file_name", "upload_id", "text"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (!it->is_null()) {
      if (!it->is_string())
        return failf("json: cannot unmarshal {} into Go struct field of type string", jsonKind(*it));
      const std::string v = it->get<std::string>();
      if (std::string_view(key) == "file_name")
        fileName = v;
      else if (std::string_view(key) == "upload_id")
        uploadID = v;
      else
        text = v;
    }
    args.erase(it);
  }
  KBRequest req = TRY(decodeKBRequest(args.dump(), KBUnknownKeys::kRefuse));
  if (req.kbID.empty()) return fail("kb_id is required; call kb_catalog first");
  const KBMCPAccess access{.principal = principal, .kb = req.kbID, .action = action};
  // Carries the access record down to the upload lookup, the operation and the formatter.
  const Context callCtx = withKBMCPAccess(ctx, access);

  std::string bytes;
  if (action == "import" || action == "attach") {
    if (!uploadID.empty()) {
      // Either inline field next to an upload_id is refused, so it is never unclear which bytes
      // get stored.
      if (!fileName.empty() || text) return fail("Supply upload_id or file_name + text, not both");
      auto staged = TRY(stagedUpload(callCtx, access, uploadID));
      fileName = std::move(staged.first);
      bytes = std::move(staged.second);
    } else {
      if (!text || fileName.empty()) return fail("Supply file_name and text, or upload_id");
      // The limit counts bytes, not characters, so text outside ASCII reaches it with fewer
      // characters.
      if (text->size() > kKBMaxTextBytes || !validUTF8(*text))
        return fail("Inline file text must be UTF-8 and at most 1 MiB");
      bytes = std::move(*text);
    }
  }
  // Leaves before kbOperation because the answer is a download link, not the output of an
  // operation.
  if (action == "file") return fileInfo(callCtx, access, req);
  // For get the limit is measured in characters, for the other actions against the list limit. A
  // value out of range is replaced by the maximum, not refused: a limit of 0 or -5 on kb_search
  // becomes kKBToolListLimit.
  if (action == "get") {
    if (req.limit < 1 || req.limit > kKBGetCharacters) req.limit = kKBGetCharacters;
  } else if (req.limit < 1 || req.limit > kKBToolListLimit) {
    req.limit = kKBToolListLimit;
  }
  // The file name and bytes are still empty here unless the action is import or attach.
  KBResult result = TRY(kbOperation(callCtx, "", action, KBCaller::kAgent, fileName, bytes, req));
  // Nothing is shown to the user by this call, so the result says presented: false and hands back
  // a link that needs the admin sign-in. The page id from the result is preferred, with the
  // requested id as the fallback.
  if (action == "open") {
    result.values["url"] =
        "/ui/api/knowledge/mcp-view?" + formQuery({{"id", result.page ? result.page->id : req.id},
                                                   {"kb_id", req.kbID},
                                                   {"version", std::to_string(req.version)}});
    result.values["presented"] = false;
    result.values["requires_admin_sign_in"] = true;
    return kbFormatToolOutput(callCtx, "mcp_open", std::move(result), req);
  }
  return kbFormatToolOutput(callCtx, action, std::move(result), req);
}

// Parses the body, builds the tool list for this grant and answers one message or a batch.
// JSON-RPC errors inside a parsed message still travel with HTTP 200; 400 is for unreadable JSON
// and an empty batch, 202 with an empty body for input that calls for no reply.
KBMCPReply kbMCPHandleRPC(const Context& ctx, const KBMCPPrincipal& principal, const KBMCPGrant& grant,
                          std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return {400, rpcError(nullptr, -32700, "Parse error: " + parsed.error().text()).dump()};
  // tools/call searches this same filtered list, so a writing tool is unknown to a read-only
  // connection even if it guesses the name. writesSomewhere is not tied to one base; the access
  // record in kbMCPCall names the base of the call.
  std::vector<ToolDefinition> tools;
  for (ToolDefinition& t : kbMCPToolDefinitions()) {
    if (kbMCPReadTool(t.name) || grant.writesSomewhere()) tools.push_back(std::move(t));
  }
  const std::string version = config()->version;

  // Returns nothing when the message gets no reply, which the batch loop and the single case both
  // rely on.
  auto answer = [&](const nlohmann::json& msg) -> std::optional<ojson> {
    if (!msg.is_object()) return rpcError(nullptr, -32600, "Invalid Request");
    // A null id is treated like a missing one, which makes the message a notification.
    const bool hasID = msg.contains("id") && !msg["id"].is_null();
    // Goes through text to change from the sorted to the ordered JSON type, keeping a number a
    // number and a string a string.
    ojson id = hasID ? ojson::parse(msg["id"].dump()) : ojson(nullptr);
    if (!msg.contains("method")) return std::nullopt;  // a response from the client: nothing to say
    // Runs before the notification test, so {"method": 5} is answered with an error and a null id,
    // while {"method": "x"} without an id gets no answer.
    if (!msg["method"].is_string() || (hasID && !msg["id"].is_string() && !msg["id"].is_number()))
      return rpcError(id, -32600, "Invalid Request");
    const std::string method = msg["method"].get<std::string>();
    // A tools/call without an id also ends here, so it is dropped without running the tool.
    if (!hasID) return std::nullopt;  // notifications/initialized and the like
    const nlohmann::json params = msg.contains("params") ? msg["params"] : nlohmann::json::object();
    if (method == "initialize") {
      std::string asked = params.is_object() ? params.value("protocolVersion", std::string()) : std::string();
      // A known version is echoed and anything else gets the latest: "2024-11-05" comes back as
      // asked, "2023-01-01" is answered with "2025-11-25".
      return rpcResult(id, {{"protocolVersion", knownProtocol(asked) ? asked : std::string(kLatestProtocol)},
                            {"capabilities", {{"tools", {{"listChanged", false}}}}},
                            {"serverInfo", {{"name", "Kelto Knowledge"}, {"version", version}}}});
    }
    if (method == "ping") return rpcResult(id, ojson::object());
    if (method == "tools/list") {
      ojson list = ojson::array();
      for (const ToolDefinition& t : tools) {
        list.push_back({{"name", t.name},
                        {"description", t.description},
                        {"inputSchema", ojson::parse(t.inputSchema.dump())},
                        {"annotations", {{"readOnlyHint", kbMCPReadTool(t.name)}}}});
      }
      return rpcResult(id, {{"tools", std::move(list)}});
    }
    if (method == "tools/call") {
      // A missing or unknown tool name is a protocol error with code -32602. Once a tool is found,
      // its failures become results flagged isError, whose text the client can pass to its model.
      if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        return rpcError(id, -32602, "Invalid params: tool name required");
      const std::string name = params["name"].get<std::string>();
      auto t =
          std::find_if(tools.begin(), tools.end(), [&](const ToolDefinition& d) { return d.name == name; });
      if (t == tools.end()) return rpcError(id, -32602, "Unknown tool: " + name);
      // Points into params, the local copy of this message, which outlives the call.
      const nlohmann::json* arguments = params.contains("arguments") ? &params["arguments"] : nullptr;
      auto out = kbMCPCall(ctx, principal, *t, arguments);
      return rpcResult(id, out ? textResult(*out, false) : textResult(out.error().text(), true));
    }
    return rpcError(id, -32601, "Method not found");
  };

  // Messages run one after another and the replies keep their order. A batch of a ping, a
  // notification and another ping yields two replies; one malformed entry yields its own error
  // without stopping the rest.
  if (parsed->is_array()) {
    if (parsed->empty()) return {400, rpcError(nullptr, -32600, "Invalid Request").dump()};
    ojson replies = ojson::array();
    for (const auto& msg : *parsed) {
      if (auto a = answer(msg)) replies.push_back(std::move(*a));
    }
    if (replies.empty()) return {202, ""};
    return {200, marshalGoCompact(replies)};
  }
  auto a = answer(*parsed);
  if (!a) return {202, ""};
  return {200, marshalGoCompact(*a)};
}

// Wraps each endpoint route with the same gate: switch, origin, method, then key. The handler runs
// only after all four and finds the principal in the request's context. The switch is asked on
// every request, so turning it off needs no new registration.
http::Handler kbMCPHTTP(KBMCPActive active, http::Handler handler) {
  return
      [active = std::move(active), handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        // Set before the first check so that refusals carry these headers too.
        w.header().set("Cache-Control", "no-store");
        w.header().set("X-Content-Type-Options", "nosniff");
        if (!active || !active()) return plain(w, 404, "404 page not found");
        if (!geminiLiveSameOrigin(r)) return plain(w, 403, "Origin is not allowed");
        // This is the union of what the routes accept; upload and download narrow it further
        // themselves.
        if (r.method != "GET" && r.method != "POST" && r.method != "DELETE")
          return plain(w, 405, "Method not allowed");
        const std::string auth = r.headers.get("Authorization");
        if (!auth.starts_with("Bearer ")) {
          w.header().set("WWW-Authenticate", "Bearer realm=\"kelto-knowledge\"");
          return plain(w, 401, "Knowledge MCP bearer key required");
        }
        // Each way out from here must call cancel, including the early returns on a failed key.
        auto [ctx, cancel] = withTimeout(r.ctx(), kRequestLimit);
        auto principal = kbMCPAuthenticate(ctx, std::string_view(auth).substr(7));
        if (!principal) {
          cancel();
          const Error& err = principal.error();
          // An invalid key gets 401 with a challenge and a disabled export gets 404. Other errors
          // become 503, so a failure to check the key isn't reported as a bad key.
          if (errorIs(err, errKBMCPKeyInvalid())) {
            w.header().set("WWW-Authenticate", "Bearer realm=\"kelto-knowledge\", error=\"invalid_token\"");
            return plain(w, 401, err.text());
          }
          if (errorIs(err, errKBMCPDisabled())) return plain(w, 404, err.text());
          return plain(w, 503, err.text());
        }
        // The original context is put back before cancel, so the request does not leave here
        // holding a cancelled one.
        const Context outer = r.ctx();
        r.setContext(withKBMCPPrincipal(ctx, *principal));
        handler(w, r);
        r.setContext(outer);
        cancel();
      };
}

// Loads the grant, checks the HTTP side in turn (method, content type, accept, protocol version,
// body size) and only then hands the body to kbMCPHandleRPC.
void kbMCPServeRPC(http::ResponseWriter& w, http::Request& r) {
  const KBMCPPrincipal* principal = kbMCPPrincipalOf(r.ctx());
  if (principal == nullptr) return plain(w, 401, "Knowledge MCP bearer key required");
  // Copied out of the callback because the tool list needs it later. It is loaded before the
  // method is looked at, so a grant that can't be loaded gives 403 for GET and DELETE too.
  KBMCPGrant grant;
  Status loaded =
      kbMCPWithGrant(r.ctx(), principal->id, principal->hash, [&](DBDriverConn&, const KBMCPGrant& g) {
        grant = g;
        return Status{};
      });
  if (!loaded) return plain(w, 403, loaded.error().text());

  auto rpc = [&](int status, const ojson& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    (void)w.write(marshalGoCompact(body));  // the client may have gone
  };
  // Stateless and without streaming: no event stream to open, no session to end.
  if (r.method == "GET") {
    w.header().set("Allow", "POST, DELETE");
    return rpc(405, rpcError(nullptr, -32000, "Method not allowed: this server does not stream"));
  }
  // Acknowledged without any work, as there is no session state to remove.
  if (r.method == "DELETE") {
    w.writeHeader(200);
    return;
  }
  // A prefix test, so "application/json; charset=utf-8" passes.
  if (!r.headers.get("Content-Type").starts_with("application/json"))
    return rpc(415,
               rpcError(nullptr, -32000, "Unsupported Media Type: Content-Type must be application/json"));
  const std::string accept = r.headers.get("Accept");
  // A missing Accept header is taken as willing to receive JSON. A client that lists only
  // text/event-stream is refused.
  if (!accept.empty() && accept.find("application/json") == std::string::npos &&
      accept.find("*/*") == std::string::npos)
    return rpc(406, rpcError(nullptr, -32000, "Not Acceptable: Client must accept application/json"));
  // A request without the header speaks the version of the transport's first release.
  const std::string protocol = r.headers.get("MCP-Protocol-Version");
  // Stricter than initialize, which falls back to the latest version: by now the client should be
  // using an agreed one.
  if (!protocol.empty() && !knownProtocol(protocol))
    return rpc(400, rpcError(nullptr, -32000, "Bad Request: Unsupported protocol version: " + protocol));
  auto body = r.readBody(kKBMCPBodyLimit);
  if (!body) {
    if (errorIs(body.error(), http::errBodyTooLarge()))
      return rpc(413, rpcError(nullptr, -32000, "Request body exceeds 2 MiB"));
    return rpc(400, rpcError(nullptr, -32700, "Parse error: could not read the body"));
  }
  KBMCPReply reply = kbMCPHandleRPC(r.ctx(), *principal, grant, *body);
  // The empty body belongs to the 202 case and goes out without a Content-Type.
  if (reply.body.empty()) {
    w.writeHeader(reply.status);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(reply.status);
  (void)w.write(reply.body);
}

// Serves the links made by fileInfo by lending the request to uiHandleKBFile, with an access
// record for the "file" action in its context. The base comes from the query, so it is only a
// claim until that record is checked.
void kbMCPDownload(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return plain(w, 405, "GET required");
  const KBMCPPrincipal* principal = kbMCPPrincipalOf(r.ctx());
  if (principal == nullptr) return plain(w, 401, "Knowledge MCP bearer key required");
  const Context outer = r.ctx();
  r.setContext(withKBMCPAccess(outer, {.principal = *principal, .kb = r.query("kb_id"), .action = "file"}));
  uiHandleKBFile(w, r);
  r.setContext(outer);
}

// Reads the multipart body into memory under fixed caps, then stages the file in one transaction
// that also enforces the connection's quota. The returned upload_id works only for the same
// connection and base, as stagedUpload matches both.
void kbMCPUpload(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return plain(w, 405, "POST required");
  const KBMCPPrincipal* principal = kbMCPPrincipalOf(r.ctx());
  if (principal == nullptr) return plain(w, 401, "Knowledge MCP bearer key required");
  constexpr std::string_view kInvalid = "Invalid upload or file exceeds 16 MiB";
  // Refuses early on the declared length. A body without one is caught by the counter in the
  // reader below.
  if (r.contentLength && *r.contentLength > kKBMCPUploadBodyLimit) return plain(w, 400, kInvalid);
  std::uint64_t bodyRead = 0;
  auto reader =
      http::MultipartReader::open(r.headers.get("Content-Type"), [&](std::span<char> buf) -> Result<size_t> {
        // Lets the count reach one byte past the limit and no further, so an exact fit differs
        // from an overrun and the subtraction can't wrap. With a limit of 100 and 100 read, the
        // room is 1: end of input is fine, one more byte fails.
        const size_t room =
            static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kKBMCPUploadBodyLimit + 1 - bodyRead));
        const size_t n = TRY(r.readSome(buf.first(room)));
        bodyRead += n;
        if (bodyRead > kKBMCPUploadBodyLimit) return fail(http::errBodyTooLarge());
        return n;
      });
  if (!reader || !reader->firstPart()) return plain(w, 400, kInvalid);
  // Nothing past the file's limit is kept, so every part fits in memory and no temporary file
  // is left behind.
  std::optional<std::string> file;
  std::string fileName, kb;
  bool seenKB = false;
  for (;;) {
    // A part that matches neither branch keeps a null slot and is skipped. The first file and the
    // first kb_id count; later duplicates are ignored.
    std::string* slot = nullptr;
    size_t cap = 0;
    if (reader->formName() == "file" && !file && !reader->fileName().empty()) {
      file.emplace();
      fileName = reader->fileName();
      slot = &*file;
      // The extra byte keeps an oversized file longer than the limit after it is cut, so it
      // doesn't look like one that just fits.
      cap = kKBMaxFileBytes + 1;
    } else if (reader->formName() == "kb_id" && reader->fileName().empty() && !seenKB) {
      seenKB = true;
      slot = &kb;
      cap = 4096;
    }
    if (slot != nullptr) {
      char buf[64 << 10];
      for (;;) {
        auto n = reader->read(buf);
        if (!n) {
          if (errorIs(n.error(), http::errBodyTooLarge()) || slot == &kb) return plain(w, 400, kInvalid);
          return plain(w, 400, "Could not read upload");
        }
        if (*n == 0) break;
        // Bytes past the cap are read and dropped, so the reader still gets to the next part. With
        // a cap of 10, 8 bytes held and 5 read, 2 are appended.
        if (slot->size() < cap) slot->append(buf, std::min(*n, cap - slot->size()));
      }
    }
    auto more = reader->nextPart();
    // An error here means a broken or oversized body, while a false value means the last part was
    // read.
    if (!more) return plain(w, 400, kInvalid);
    if (!*more) break;
  }
  if (!file) return plain(w, 400, "File required");
  // Examines the file before any database work. The name it returns, not the one the client sent,
  // is stored and reported.
  auto described = kbFile(fileName, "", *file);
  if (!described) return plain(w, 400, described.error().text());
  const std::string uploadID = uuidV4();
  const KBMCPAccess access{.principal = *principal, .kb = kb, .action = "upload"};
  Status st = kbMCPTransaction(r.ctx(), access, [&](DBDriverConn& tx, const KBScope&) -> Status {
    // Clears expired uploads of all connections first, so they don't count against the quota
    // below.
    TRY(pgExec(r.ctx(), tx, "DELETE FROM kb_mcp_uploads WHERE expires_at<now()"));
    // Locks the grant row so that uploads of one connection take turns. Without it, two 4 MiB
    // uploads at 60 MiB could both read 60, both fit under 64, and leave 68 stored.
    TRY(pgExec(r.ctx(), tx, "SELECT id FROM kb_mcp_grants WHERE id=$1 FOR UPDATE", dbArgs(principal->id)));
    auto used = TRY(
        pgRow(r.ctx(), tx,
              "SELECT COALESCE(sum(octet_length(content)),0),count(*) FROM kb_mcp_uploads WHERE grant_id=$1",
              dbArgs(principal->id)));
    const std::int64_t bytes = used ? pgInt((*used)[0]) : 0;
    const std::int64_t files = used ? pgInt((*used)[1]) : 0;
    // The new file is already in the byte sum, hence >, but not in the count, hence >=. At a limit
    // of 128 files, 127 staged ones leave room for one more and 128 do not.
    if (bytes + static_cast<std::int64_t>(file->size()) > kKBMCPStagedBytes || files >= kKBMCPStagedFiles)
      return fail(
          "Upload staging limit is 64 MiB / 128 files per connection; wait for unused uploads to expire");
    // No expires_at is given, so the table supplies it. The 3600 seconds in the reply are a fixed
    // number and must be kept in step with that.
    TRY(pgExec(r.ctx(), tx,
               "INSERT INTO kb_mcp_uploads(id,grant_id,kb_id,name,content) VALUES($1,$2,$3,$4,$5)",
               dbArgs(uploadID, principal->id, kb, described->name,
                      DBBlob{std::vector<std::uint8_t>(file->begin(), file->end())})));
    return {};
  });
  if (!st) return kbHTTPError(w, st.error());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(mustKBJSON(ojson{{"upload_id", uploadID},
                                {"file_name", described->name},
                                {"size", static_cast<std::int64_t>(file->size())},
                                {"expires_in_seconds", 3600}}) +
                "\n");
}

// The three endpoint routes authenticate by key and obey the switch. The two admin routes go
// through the signed-in guard instead and don't ask active, so the user can still reach the status
// and the switch while the export is off.
void registerKBMCP(http::ServeMux& mux, const RouteGuard& wrap, std::function<bool()> active) {
  mux.handle("/mcp/kb", kbMCPHTTP(active, kbMCPServeRPC));
  mux.handle("/mcp/kb/upload", kbMCPHTTP(active, kbMCPUpload));
  mux.handle("/mcp/kb/files", kbMCPHTTP(active, kbMCPDownload));
  mux.handle("/ui/api/knowledge/mcp", wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleKBMCP)));
  mux.handle("/ui/api/knowledge/mcp-view", wrap(uiHandleKBMCPView));
}

}  // namespace kelto
