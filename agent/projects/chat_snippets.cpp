// Chat snippets: table, field validation, rendering and the /ui/api/snippets route.
#include "projects/chat_snippets.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/owner_triggers.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/project_schema.hpp"

namespace kelto {
namespace {

// Serves stored message texts with {{name}} placeholders: a conversation can list, create, update,
// delete and render them, with the rows kept in the SQLite table chat_snippets. A request is
// decoded into a SnippetRequest, then handle opens one transaction, looks up the conversation's
// project and lets that decide which rows are in reach. Update, delete and render first load the
// stored row and compare its version with the request's. Saving and rendering share
// validateSnippetFields, so the same field rules hold at both points. ensureChatSnippets has to
// run before the first request, since it creates the table, its triggers and the fields_json
// column.
constexpr size_t kBodyLimit = 98304;
constexpr size_t kMaxFields = 16;
// Counted in code points, so a name of 80 two-byte letters (160 bytes) passes. The limits on
// title, text, default and value compare size() and so count bytes.
constexpr size_t kMaxNameRunes = 80;
constexpr size_t kMaxDefault = 2000;
constexpr size_t kMaxTitle = 240;
constexpr size_t kMaxText = 32000;
constexpr size_t kMaxValue = 8000;
// Applies to one scope and owner together: each project and each session has its own 200, while
// global snippets share one count under the empty owner.
constexpr std::int64_t kMaxPerScope = 200;
constexpr std::array<std::string_view, 7> kColors = {"blue", "teal", "green", "amber", "rose", "purple", "slate"};

// Sent with status 409 for an update, delete or render, whether the row is gone, out of this
// conversation's reach or at another version.
constexpr std::string_view kStale =
    "Snippet changed or is no longer available here. Close and reopen the snippet to load its latest version.";
constexpr std::string_view kCompletedSize = "The completed message must contain 1–32,000 bytes";
// scanChatSnippet reads these by position, so a change of order or number here must be made there
// too.
constexpr std::string_view kColumns = "id, version, scope, owner, title, body, color, fields_json";

struct Placeholder {
  // Byte offsets into the scanned text, with end one past the last brace: "Dear {{ name }}" gives
  // begin 5, end 15 and the name "name".
  size_t begin = 0, end = 0;  // the braces included
  std::string name;           // trimmed
};

// "{{", anything but braces and line breaks, "}}"; the leftmost match wins, as a regex scan would.
std::vector<Placeholder> placeholders(std::string_view text) {
  std::vector<Placeholder> out;
  size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '{' || text[i + 1] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 2;
    while (j < text.size() && text[j] != '{' && text[j] != '}' && text[j] != '\r' && text[j] != '\n') ++j;
    // The scan may have stopped at the end of the text, a line break or a single brace; only two
    // closing braces in a row, both inside the text, make a match. "{{}}" does match, with an
    // empty name.
    if (j + 1 < text.size() && text[j] == '}' && text[j + 1] == '}') {
      out.push_back({.begin = i, .end = j + 2, .name = std::string(trimSpace(text.substr(i + 2, j - i - 2)))});
      i = j + 2;
    } else {
      // Moves one byte rather than past the failed scan, so that in "{{{a}}" the try at 0 fails on
      // the third brace and the try at 1 matches, leaving the first brace as plain text.
      ++i;
    }
  }
  return out;
}

bool letterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// A letter, digit or underscore, then up to 79 of those or space, dot and dash, in any script.
bool validFieldName(std::string_view name) {
  size_t runes = 0;
  for (size_t pos = 0; pos < name.size();) {
    const DecodedRune d = decodeRune(name, pos);
    // A one-byte kRuneError marks bytes that are not valid UTF-8. A real U+FFFD in the name is
    // three bytes long and is refused just below, being no letter or digit.
    if (d.rune == kRuneError && d.size <= 1) return false;
    const bool inner = d.rune == ' ' || d.rune == '.' || d.rune == '-';
    // Space, dot and dash count only after the first rune: "a-b" passes and "-ab" does not.
    if (!(letterOrDigit(d.rune) || d.rune == '_' || (runes > 0 && inner))) return false;
    ++runes;
    pos += d.size;
  }
  return runes >= 1 && runes <= kMaxNameRunes;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads both the request's list and the stored column. It checks shape only; names, limits and
// placeholders are left to validateSnippetFields.
Result<std::vector<SnippetField>> fieldsFromJSON(const nlohmann::json& list) {
  std::vector<SnippetField> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return fail("fields must be a list");
  for (const nlohmann::json& item : list) {
    // A null element becomes a field with default members. Its empty name is then refused by
    // validFieldName, so it cannot be saved.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return fail("a field must be an object");
    SnippetField f;
    TRY(readField(item, "name", f.name));
    TRY(readField(item, "multiline", f.multiline));
    TRY(readField(item, "required", f.required));
    TRY(readField(item, "default", f.defaultValue));
    out.push_back(std::move(f));
  }
  return out;
}

struct SnippetRequest {
  ChatSnippet snippet;
  // Separates a request that leaves the fields alone from one that empties them: absent or null
  // keeps this false and an update keeps the stored fields, while [] sets it and clears them.
  bool fieldsGiven = false;
  std::string sessionKey;
  std::string action;
  std::map<std::string, std::string> values;
};

// Exactly one JSON object; a member of the wrong type refuses the whole body.
Result<SnippetRequest> decodeRequest(std::string_view body) {
  const nlohmann::json j = TRY(parseJSON(body));
  if (!j.is_object()) return fail("not an object");
  SnippetRequest req;
  ChatSnippet& s = req.snippet;
  TRY(readField(j, "id", s.id));
  TRY(readField(j, "version", s.version));
  TRY(readField(j, "scope", s.scope));
  TRY(readField(j, "title", s.title));
  TRY(readField(j, "text", s.text));
  TRY(readField(j, "color", s.color));
  TRY(readField(j, "session_key", req.sessionKey));
  TRY(readField(j, "action", req.action));
  TRY(readField(j, "values", req.values));
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    s.fields = TRY(fieldsFromJSON(*it));
    req.fieldsGiven = true;
  }
  return req;
}

struct Conversation {
  std::string projectID;  // '' without a project or when the project is gone
  std::string projectName;
};

// Where the conversation may see snippets: all, its project's and its own.
std::string visibleCondition(const Conversation& c) {
  return c.projectID.empty() ? "(scope='global' OR (scope='session' AND owner=?))"
                             : "(scope='global' OR (scope='project' AND owner=?) OR (scope='session' AND owner=?))";
}
DBArgs visibleArgs(const Conversation& c, const std::string& sessionKey) {
  return c.projectID.empty() ? dbArgs(sessionKey) : dbArgs(c.projectID, sessionKey);
}

// The HTTP status and message of a refused request. It travels as the error side of Answer, and
// uiHandleSnippets turns it into the JSON error.
class SnippetFailure {
 public:
  SnippetFailure(int status, std::string_view text) : status(status), text(text) {}
  int status;
  std::string text;
};

using Answer = std::expected<nlohmann::ordered_json, SnippetFailure>;

std::unexpected<SnippetFailure> refuse(int status, std::string_view text) {
  return std::unexpected(SnippetFailure(status, text));
}

Answer listSnippets(const Context& ctx, DBTx& tx, const Conversation& c, const std::string& sessionKey) {
  auto rows = tx.query(ctx,
                       fmt::format("SELECT {} FROM chat_snippets WHERE {} ORDER BY CASE scope WHEN 'global' THEN 0 "
                                   "WHEN 'project' THEN 1 ELSE 2 END, id",
                                   kColumns, visibleCondition(c)),
                       visibleArgs(c, sessionKey));
  if (!rows) return refuse(500, "Cannot load snippets");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  while (rows->next()) {
    auto s = scanChatSnippet(*rows);
    if (!s) return refuse(500, "Cannot read snippets");
    list.push_back(chatSnippetJSON(*s));
  }
  // next() also returns false when reading fails, so the end of the loop alone does not prove the
  // list complete.
  if (!rows->err()) return refuse(500, "Cannot read snippets");
  return nlohmann::ordered_json{{"snippets", std::move(list)}, {"project_id", c.projectID}, {"project_name", c.projectName}};
}

// Finds the row by id within the conversation's reach. A row that exists but belongs to another
// project or session gives the same errNoRows as a missing one.
Result<ChatSnippet> loadVisible(const Context& ctx, DBTx& tx, const Conversation& c, const SnippetRequest& req) {
  DBRows rows = TRY(tx.query(
      ctx, fmt::format("SELECT {} FROM chat_snippets WHERE id=? AND {}", kColumns, visibleCondition(c)), [&] {
        // The id comes first because its question mark stands before those of visibleCondition.
        DBArgs args = dbArgs(req.snippet.id);
        for (DBValue& v : visibleArgs(c, req.sessionKey)) args.push_back(std::move(v));
        return args;
      }()));
  if (!rows.next()) {
    TRY(rows.err());
    return fail(errNoRows());
  }
  ChatSnippet s = TRY(scanChatSnippet(rows));
  (void)rows.close();  // read to the one row it has; nothing to report
  return s;
}

// Title, text, fields, colour and scope of a create or update, with the owner the scope gives.
Answer checkAndPlace(ChatSnippet& s, const Conversation& c, const std::string& sessionKey) {
  s.title = std::string(trimSpace(s.title));
  if (s.title.empty() || s.title.size() > kMaxTitle || trimSpace(s.text).empty() || s.text.size() > kMaxText)
    return refuse(400, "Provide a title (up to 240 bytes) and message (up to 32,000 bytes).");
  if (auto st = validateSnippetFields(s); !st) return refuse(400, st.error().text());
  // A saved text names no field it lacks, even with no fields at all: the page would offer a
  // snippet whose placeholder nobody can fill in. (Rendering an older one keeps its braces.)
  if (s.fields.empty()) {
    if (auto ps = placeholders(s.text); !ps.empty())
      return refuse(400, "Define the field " + quote(ps.front().name) + " or remove its placeholder from the message");
  }
  if (std::ranges::find(kColors, s.color) == kColors.end()) return refuse(400, "Choose a supported color");
  if (s.scope == "global") {
    s.owner = "";
  } else if (s.scope == "project") {
    if (c.projectID.empty()) return refuse(400, "This conversation has no project");
    s.owner = c.projectID;
  } else if (s.scope == "session") {
    s.owner = sessionKey;
  } else {
    return refuse(400, "Choose global, project or session scope");
  }
  return nlohmann::ordered_json{};
}

Answer saveSnippet(const Context& ctx, DBTx& tx, const Conversation& c, SnippetRequest& req,
                   const std::optional<ChatSnippet>& stored) {
  ChatSnippet& s = req.snippet;
  // Must come before checkAndPlace, so that kept fields are checked against the new text. An
  // update that drops a placeholder without sending fields is refused for the field it leaves
  // unused.
  if (stored && !req.fieldsGiven) s.fields = stored->fields;
  if (auto placed = checkAndPlace(s, c, req.sessionKey); !placed) return placed;
  std::int64_t others = 0;
  // Leaves out the snippet itself, so one of 200 can still be edited: it counts 199 others. A
  // create counts all rows, and the 201st is refused. An update that changes scope is counted
  // against the scope it moves to.
  if (!tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_snippets WHERE scope=? AND owner=? AND id<>?",
                   dbArgs(s.scope, s.owner, s.id), others) ||
      others >= kMaxPerScope)
    return refuse(400, "Cannot add more snippets in this scope");
  const std::string fields = snippetFieldsJSON(s.fields).dump();
  if (!stored) {
    auto r = tx.exec(ctx, "INSERT INTO chat_snippets(scope, owner, title, body, color, fields_json) VALUES(?,?,?,?,?,?)",
                     dbArgs(s.scope, s.owner, s.title, s.text, s.color, fields));
    if (!r) return refuse(500, "Cannot save snippet");
    s.id = r->lastInsertID;
    s.version = 1;
  } else {
    auto r = tx.exec(ctx,
                     "UPDATE chat_snippets SET scope=?, owner=?, title=?, body=?, color=?, fields_json=?, "
                     "version=version+1 WHERE id=?",
                     dbArgs(s.scope, s.owner, s.title, s.text, s.color, fields, s.id));
    if (!r) return refuse(500, "Cannot save snippet");
    // Mirrors the version+1 in the UPDATE without reading the row back. This holds because handle
    // has already found the request's version equal to the stored one in the same transaction.
    s.version = req.snippet.version + 1;
  }
  return nlohmann::ordered_json{{"snippet", chatSnippetJSON(s)}};
}

Answer handle(const Context& ctx, const std::string& method, SnippetRequest& req) {
  const bool get = method == "GET";
  const std::string& action = req.action;
  if (!get && action != "create" && action != "update" && action != "delete" && action != "render")
    return refuse(400, "Unsupported action");
  auto db = agentDB();
  if (!db) return refuse(500, "Cannot open snippets");
  // GET and render change nothing, so they get a read-only transaction and return without reaching
  // the commit.
  const bool writes = !get && action != "render";
  auto tx = db->begin(ctx, {.readOnly = !writes});
  if (!tx) return refuse(500, "Cannot open snippets");
  // The write lock first, so that the visibility and version checks and the write are one step.
  if (writes && !tx->exec(ctx, "UPDATE chat_snippets SET id=id WHERE id=?", dbArgs(req.snippet.id)))
    return refuse(500, "Cannot save snippet");

  if (req.sessionKey.empty()) return refuse(404, "Conversation not found");
  Conversation c;
  // The LEFT JOIN keeps the conversation when it has no project or its project is gone, and
  // COALESCE turns the missing id and name into ''. No row at all means the session key is
  // unknown, which is the 404 below.
  auto found = tx->queryRow(ctx,
                            "SELECT COALESCE(p.id, ''), COALESCE(p.name, '') FROM session_meta m "
                            "LEFT JOIN projects p ON p.id = m.project_id WHERE m.session_key=?",
                            dbArgs(req.sessionKey), c.projectID, c.projectName);
  if (!found) {
    if (errorIs(found.error(), errNoRows())) return refuse(404, "Conversation not found");
    return refuse(500, "Cannot load snippets");
  }
  if (get) return listSnippets(ctx, *tx, c, req.sessionKey);

  std::optional<ChatSnippet> stored;
  if (action == "create") {
    // Drops any id the client sent. AUTOINCREMENT ids start at 1, so the id<>0 test in saveSnippet
    // leaves no row out of the count.
    req.snippet.id = 0;
  } else {
    auto s = loadVisible(ctx, *tx, c, req);
    // The version is the one the client last saw. If the client holds version 3 and someone else
    // has saved since, the row is at 4 and the request is refused instead of overwriting that
    // change.
    if (!s || s->version != req.snippet.version) return refuse(409, kStale);
    stored = std::move(*s);
  }

  Answer answer;
  if (action == "render") {
    // Fills in the stored text and fields; a title, text or field list sent with a render request
    // has no effect.
    auto text = renderChatSnippet(*stored, req.values);
    if (!text) return refuse(400, text.error().text());
    return nlohmann::ordered_json{{"text", *text}};
  }
  if (action == "delete") {
    if (!tx->exec(ctx, "DELETE FROM chat_snippets WHERE id=?", dbArgs(req.snippet.id)))
      return refuse(500, "Cannot save snippet");
    answer = nlohmann::ordered_json{{"snippet", chatSnippetJSON(req.snippet)}};
  } else {
    answer = saveSnippet(ctx, *tx, c, req, stored);
    if (!answer) return answer;
  }
  if (!tx->commit()) return refuse(500, "Cannot save snippet");
  return answer;
}

}  // namespace

Status ensureChatSnippets(Database& db) {
  const Context ctx = Context::background();
  // The table is created without fields_json, which the ALTER TABLE below adds, so new and
  // existing tables take the same path to the full set of columns.
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS chat_snippets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "version INTEGER NOT NULL DEFAULT 1, "
              "scope TEXT NOT NULL CHECK(scope IN ('global','project','session')), owner TEXT NOT NULL, "
              "title TEXT NOT NULL, body TEXT NOT NULL, color TEXT NOT NULL);"
              "CREATE INDEX IF NOT EXISTS chat_snippets_scope ON chat_snippets(scope, owner, id)"));
  // Snippets go with their owner: deleting a session_meta or projects row deletes the snippets of
  // that scope whose owner is its key. Global snippets have no such owner and stay.
  static constexpr OwnerTrigger kOwners[] = {
      {"session_meta",
       "CREATE TRIGGER IF NOT EXISTS chat_snippets_session_removed AFTER DELETE ON session_meta BEGIN "
       "DELETE FROM chat_snippets WHERE scope='session' AND owner=OLD.session_key; END"},
      {"projects",
       "CREATE TRIGGER IF NOT EXISTS chat_snippets_project_removed AFTER DELETE ON projects BEGIN "
       "DELETE FROM chat_snippets WHERE scope='project' AND owner=OLD.id; END"},
  };
  TRY(createOwnerTriggers(db, kOwners));
  auto added = db.exec(ctx, "ALTER TABLE chat_snippets ADD COLUMN fields_json TEXT NOT NULL DEFAULT '[]'");
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so from the second run on the statement fails with
  // "duplicate column", which here means the work is already done. Other errors are passed on.
  if (!added && added.error().text().find("duplicate column") == std::string::npos) return fail(added.error());
  return {};
}

// Serves both the page and the fields_json column, so the keys must stay those that fieldsFromJSON
// reads; otherwise stored fields would not load back as they were saved.
nlohmann::ordered_json snippetFieldsJSON(const std::vector<SnippetField>& fields) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SnippetField& f : fields) {
    list.push_back({{"name", f.name}, {"multiline", f.multiline}, {"required", f.required}, {"default", f.defaultValue}});
  }
  return list;
}

// Leaves out owner, and names the body column "text", the key decodeRequest reads.
nlohmann::ordered_json chatSnippetJSON(const ChatSnippet& s) {
  return {{"id", s.id},       {"version", s.version}, {"scope", s.scope},
          {"title", s.title}, {"text", s.text},       {"color", s.color},
          {"fields", snippetFieldsJSON(s.fields)}};
}

// Reads the current row, so the caller must have had true from next() first. A fields_json that
// does not parse fails the whole snippet.
Result<ChatSnippet> scanChatSnippet(DBRows& rows) {
  ChatSnippet s;
  std::string fields;
  TRY(rows.scan(s.id, s.version, s.scope, s.owner, s.title, s.text, s.color, fields));
  const nlohmann::json j = TRY(parseJSON(fields));
  s.fields = TRY(fieldsFromJSON(j));
  return s;
}

// Trims the field names in s, so callers get them normalised. With fields present, names and
// placeholders must match both ways: no placeholder without a field and no field without a
// placeholder.
Status validateSnippetFields(ChatSnippet& s) {
  if (s.fields.size() > kMaxFields) return fail("A snippet can have up to 16 fields");
  // Without fields the text is not looked at. checkAndPlace refuses leftover placeholders on
  // saving, while rendering leaves them in the text as they are.
  if (s.fields.empty()) {
    s.fields.clear();
    return {};
  }
  for (size_t i = 0; i < s.fields.size(); ++i) {
    SnippetField& f = s.fields[i];
    f.name = std::string(trimSpace(f.name));
    // Compares with earlier fields only, whose names are already trimmed, so "a" and " a "
    // collide. Case counts: "Name" and "name" are two fields.
    const bool repeated = std::any_of(s.fields.begin(), s.fields.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const SnippetField& e) { return e.name == f.name; });
    if (!validFieldName(f.name) || repeated)
      return fail(
          "Give each field a unique name using letters, numbers, spaces, dots, dashes or underscores (up to 80 "
          "characters)");
    if (f.defaultValue.size() > kMaxDefault || hasNul(f.defaultValue))
      return fail("Field defaults must be at most 2,000 bytes, without NUL characters");
    if (!f.multiline && f.defaultValue.find_first_of("\r\n") != std::string::npos)
      return fail("Choose multiple lines for field " + quote(f.name) + " to use a multiline default");
  }
  const std::vector<Placeholder> found = placeholders(s.text);
  for (const Placeholder& p : found) {
    if (std::ranges::none_of(s.fields, [&](const SnippetField& f) { return f.name == p.name; }))
      return fail("Define the field " + quote(p.name) + " or remove its placeholder from the message");
  }
  for (const SnippetField& f : s.fields) {
    if (std::ranges::none_of(found, [&](const Placeholder& p) { return p.name == f.name; }))
      return fail("Insert the field " + quote(f.name) + " into the message before saving");
  }
  return {};
}

Result<std::string> renderChatSnippet(const ChatSnippet& stored, const std::map<std::string, std::string>& values) {
  // A copy, because validation trims names in place and the stored snippet is const here.
  ChatSnippet s = stored;
  TRY(validateSnippetFields(s));
  std::map<std::string, std::string> filled;
  for (const SnippetField& f : s.fields) {
    auto it = values.find(f.name);
    // The default stands in only for a name missing from values. A value sent as an empty text is
    // used as it is, and then fails if the field is required.
    const std::string& value = it != values.end() ? it->second : f.defaultValue;
    if (f.required && trimSpace(value).empty()) return fail("Fill in the required field " + quote(f.name));
    if (value.size() > kMaxValue || hasNul(value))
      return fail("Field " + quote(f.name) + " exceeds 8,000 bytes or contains a NUL character");
    filled[f.name] = value;
  }
  // Without fields filled is empty, so sending any value at all is refused.
  for (const auto& [key, value] : values) {
    if (!filled.contains(key)) return fail("Unknown snippet field " + quote(key));
  }
  std::string out;
  if (s.fields.empty()) {
    out = s.text;
  } else {
    const std::vector<Placeholder> found = placeholders(s.text);
    size_t length = s.text.size();
    // Works out the final size before building anything: "Hi {{name}}!" with "Ann" is 12 - 8 + 3 =
    // 7. Placeholders do not overlap, so the subtraction cannot go below zero. The check matters
    // because names may repeat: 32,000 bytes of "{{a}}" hold 6,400 placeholders, which at 8,000
    // bytes each would make over 51 million bytes.
    for (const Placeholder& p : found) length = length - (p.end - p.begin) + filled[p.name].size();
    if (length > kMaxText) return fail(std::string(kCompletedSize));
    out.reserve(length);
    size_t at = 0;
    // Copies the text between placeholders and each value in one pass. Values are not scanned
    // again, so a value containing "{{x}}" appears literally. The lookup always finds its name,
    // since validation has matched each placeholder to a field.
    for (const Placeholder& p : found) {
      out.append(s.text, at, p.begin - at);
      out += filled[p.name];
      at = p.end;
    }
    out.append(s.text, at);
  }
  // Covers the text without fields as well, and catches a message left blank because its optional
  // fields were empty.
  if (trimSpace(out).empty() || out.size() > kMaxText) return fail(std::string(kCompletedSize));
  return out;
}

void uiHandleSnippets(http::ResponseWriter& w, http::Request& r) {
  SnippetRequest req;
  if (r.method == "GET") {
    req.sessionKey = r.query("session_key");
  } else if (r.method == "POST") {
    // On false the handler stops without writing an answer of its own, and the body is not read.
    if (!geminiLivePOST(w, r)) return;
    auto body = r.readBody(kBodyLimit);
    if (!body) return jsonError(w, 400, "Invalid request");
    auto decoded = decodeRequest(*body);
    if (!decoded) return jsonError(w, 400, "Invalid request");
    req = std::move(*decoded);
  } else {
    return jsonError(w, 405, "Method not allowed");
  }
  Answer answer = handle(r.ctx(), r.method, req);
  if (!answer) return jsonError(w, answer.error().status, answer.error().text);
  jsonResponse(w, 200, *answer);
}

}  // namespace kelto
