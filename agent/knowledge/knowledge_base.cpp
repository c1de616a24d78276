// Knowledge store: schema, scoped transactions, utilities and versioned pages.
#include "knowledge/knowledge_base.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/driver.hpp"
#include "knowledge/kb_mcp_grants.hpp"
#include "knowledge/knowledge_base_files.hpp"
#include "knowledge/knowledge_base_index.hpp"
#include "knowledge/knowledge_base_sharing.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// 1u << 20 is 1,048,576 bytes. kbValidate measures the whole of kbBody against it, so attachment
// text counts as well as the page's own content. The refusal message there spells out "1 MiB" and
// has to change along with this value.
constexpr size_t kMaxBody = 1u << 20;
// One text serves a missing page, a missing revision and a link whose target row is gone, so a
// caller can't tell these cases apart from the message.
constexpr std::string_view kNotFound = "Knowledge page or version not found in this project";

// Both keys carry what a turn saw when it started. kbScopedTransaction compares them with the
// current rows and refuses to go on when the project or its association has moved since.
const ContextKey<KBStorageBinding> kStorageBindingKey{"kb storage binding"};
const ContextKey<KBBinding> kKBBindingKey{"kb binding"};

// Everything of the main text up to the vector table; kb_chunks and the pending index follow.
constexpr std::string_view kPlainTables = R"SQL(
CREATE TABLE IF NOT EXISTS kb_projects (
  project_id text PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  enabled boolean NOT NULL DEFAULT false,
  shared_project_id text REFERENCES kb_projects(project_id) ON DELETE RESTRICT
);
ALTER TABLE kb_projects ADD COLUMN IF NOT EXISTS binding_version bigint NOT NULL DEFAULT 1;
ALTER TABLE kb_projects ADD COLUMN IF NOT EXISTS shared_access text NOT NULL DEFAULT 'write'
  CHECK (shared_access IN ('read', 'write'));
ALTER TABLE kb_projects ADD COLUMN IF NOT EXISTS bindings_initialized boolean NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS kb_shared_projects ON kb_projects (shared_project_id);
CREATE TABLE IF NOT EXISTS kb_project_bindings (
  project_id text NOT NULL REFERENCES kb_projects(project_id) ON DELETE CASCADE,
  kb_id text NOT NULL REFERENCES kb_projects(project_id) ON DELETE NO ACTION DEFERRABLE INITIALLY DEFERRED,
  access text NOT NULL CHECK (access IN ('read', 'write')),
  PRIMARY KEY (project_id, kb_id),
  CHECK (project_id <> kb_id OR access = 'write')
);
CREATE INDEX IF NOT EXISTS kb_bindings_target ON kb_project_bindings (kb_id);
INSERT INTO kb_project_bindings (project_id, kb_id, access)
  SELECT project_id, COALESCE(shared_project_id, project_id),
         CASE WHEN shared_project_id IS NULL THEN 'write' ELSE shared_access END
  FROM kb_projects WHERE NOT bindings_initialized
  ON CONFLICT (project_id, kb_id) DO NOTHING;
UPDATE kb_projects SET bindings_initialized = true WHERE NOT bindings_initialized;
CREATE TABLE IF NOT EXISTS kb_pages (
  project_id text NOT NULL REFERENCES kb_projects(project_id) ON DELETE CASCADE,
  id text NOT NULL,
  version bigint NOT NULL,
  data jsonb NOT NULL,
  content_hash text NOT NULL,
  body text NOT NULL,
  search tsvector GENERATED ALWAYS AS (to_tsvector('simple', body)) STORED,
  indexed_version bigint NOT NULL DEFAULT 0,
  attempts integer NOT NULL DEFAULT 0,
  last_error text NOT NULL DEFAULT '',
  next_attempt timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (project_id, id)
);
CREATE UNIQUE INDEX IF NOT EXISTS kb_page_key ON kb_pages (project_id, (data->>'kind'), (data->>'key'))
  WHERE data->>'status' <> 'archived';
CREATE UNIQUE INDEX IF NOT EXISTS kb_page_hash ON kb_pages (project_id, content_hash)
  WHERE data->>'status' <> 'archived';
CREATE INDEX IF NOT EXISTS kb_page_search ON kb_pages USING gin (search);
CREATE INDEX IF NOT EXISTS kb_page_links ON kb_pages USING gin ((data->'links'));
CREATE TABLE IF NOT EXISTS kb_revisions (
  project_id text NOT NULL,
  page_id text NOT NULL,
  version bigint NOT NULL,
  snapshot jsonb NOT NULL,
  actor text NOT NULL,
  reason text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (project_id, page_id, version),
  FOREIGN KEY (project_id, page_id) REFERENCES kb_pages (project_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS kb_blobs (
  project_id text NOT NULL REFERENCES kb_projects(project_id) ON DELETE CASCADE,
  id text NOT NULL,
  sha256 text NOT NULL,
  content bytea NOT NULL,
  PRIMARY KEY (project_id, id),
  UNIQUE (project_id, sha256)
);
)SQL";

// The primary key has no version in it, so a page holds one set of chunks at a time, and kbPersist
// must either relabel that set or delete it. The type and operator class are written bare because
// kbMainSchemaText puts the schema name in front of them.
constexpr std::string_view kVectorTables = R"SQL(
CREATE TABLE IF NOT EXISTS kb_chunks (
  project_id text NOT NULL,
  page_id text NOT NULL,
  version bigint NOT NULL,
  ordinal integer NOT NULL,
  content text NOT NULL,
  embedding halfvec(1024) NOT NULL,
  PRIMARY KEY (project_id, page_id, ordinal),
  FOREIGN KEY (project_id, page_id) REFERENCES kb_pages (project_id, id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS kb_chunk_vector ON kb_chunks USING hnsw (embedding halfvec_cosine_ops)
  WITH (m = 16, ef_construction = 128);
)SQL";

// A partial index over the pages whose embeddings lag behind their text. A row leaves it as soon
// as indexed_version equals version, so it stays small however many pages are stored. It is kept
// apart from the vector tables so that kbPlainSchemaText can use it too.
constexpr std::string_view kPendingIndex = R"SQL(
CREATE INDEX IF NOT EXISTS kb_page_pending ON kb_pages (next_attempt) WHERE indexed_version <> version;
)SQL";

// CHECK (singleton) on a boolean primary key admits just the value true, so kb_mcp_settings can't
// hold a second row. Grants store a hash of the token, not the token. Uploads hang off both a
// grant and a knowledge base and disappear when either is deleted. These tables refer to
// kb_projects, so the main schema has to run first.
constexpr std::string_view kMCPTables = R"SQL(
CREATE TABLE IF NOT EXISTS kb_mcp_settings (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  enabled boolean NOT NULL DEFAULT false
);
INSERT INTO kb_mcp_settings (singleton) VALUES (true) ON CONFLICT (singleton) DO NOTHING;
CREATE TABLE IF NOT EXISTS kb_mcp_grants (
  id text PRIMARY KEY,
  name text NOT NULL,
  token_hash text NOT NULL UNIQUE,
  all_permission text NOT NULL DEFAULT '' CHECK (all_permission IN ('', 'read', 'write')),
  permissions jsonb NOT NULL DEFAULT '{}'::jsonb,
  revoked boolean NOT NULL DEFAULT false,
  expires_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  version bigint NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS kb_mcp_uploads (
  id text PRIMARY KEY,
  grant_id text NOT NULL REFERENCES kb_mcp_grants(id) ON DELETE CASCADE,
  kb_id text NOT NULL REFERENCES kb_projects(project_id) ON DELETE CASCADE,
  name text NOT NULL,
  content bytea NOT NULL,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '1 hour'
);
CREATE INDEX IF NOT EXISTS kb_mcp_upload_expiry ON kb_mcp_uploads (expires_at);
)SQL";

struct SchemaState {
  // Held for the whole set-up, database work included, so that threads arriving together wait for
  // one run instead of each starting their own.
  std::mutex mu;  // kbSchemaMu
  // The database for which the set-up has committed. Being weak, it doesn't keep a closed database
  // alive, and a newly opened one compares unequal and gets its own set-up.
  std::weak_ptr<Database> readyDB;
};

SchemaState& schemaState() {
  static SchemaState* s = new SchemaState();  // used by the indexer task until the process ends
  return *s;
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// An empty string is refused, so num never turns a missing field into 0 for the callers that test
// with this first.
bool isDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Expects digits only, already tested with isDigits. The callers pass at most four of them, so the
// int can't overflow.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DD" naming a real day.
bool calendarDate(std::string_view s) {
  // The length and both dashes are tested first, which makes the fixed substr positions below
  // valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!isDigits(s.substr(0, 4)) || !isDigits(s.substr(5, 2)) || !isDigits(s.substr(8, 2))) return false;
  const int y = num(s.substr(0, 4)), m = num(s.substr(5, 2)), d = num(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The full Gregorian rule: 2024-02-29 passes because 2024 divides by 4 and not by 100, which
  // gives 28 + 1 days. 1900-02-29 is refused because 1900 divides by 100 but not by 400.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// RFC 3339 date-time: a real day, "T", hh:mm:ss, an optional fraction, then "Z" or ±hh:mm.
bool rfc3339DateTime(std::string_view s) {
  // 20 bytes is the shortest valid form, such as 2024-05-01T10:20:30Z. Only an upper-case T is
  // accepted as the separator.
  if (s.size() < 20 || !calendarDate(s.substr(0, 10)) || s[10] != 'T') return false;
  std::string_view t = s.substr(11);
  if (t.size() < 9 || t[2] != ':' || t[5] != ':' || !isDigits(t.substr(0, 2)) || !isDigits(t.substr(3, 2)) ||
      !isDigits(t.substr(6, 2))) {
    return false;
  }
  // Seconds may be 60, since RFC 3339 allows for leap seconds. No check is made that a leap second
  // really fell at that moment.
  if (num(t.substr(0, 2)) > 23 || num(t.substr(3, 2)) > 59 || num(t.substr(6, 2)) > 60) return false;
  // What is left is the fraction and the zone. For 2024-05-01T10:20:30.5+02:00 that is ".5+02:00";
  // the fraction step below takes n = 2 characters and leaves "+02:00" for the zone test.
  t.remove_prefix(8);
  if (t.starts_with('.')) {
    size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    // A dot must be followed by at least one digit, so "10:20:30.Z" is refused.
    if (n == 1) return false;
    t.remove_prefix(n);
  }
  if (t == "Z") return true;
  // A numeric zone is exactly six characters, sign, hh, colon, mm, so trailing text after it fails
  // on the length.
  if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':' || !isDigits(t.substr(1, 2)) ||
      !isDigits(t.substr(4, 2))) {
    return false;
  }
  return num(t.substr(1, 2)) <= 23 && num(t.substr(4, 2)) <= 59;
}

bool unicodeSpace(utf8proc_int32_t cp) {
  // Tab to carriage return and U+0085 are control characters in Unicode, not separators, so the
  // category test below would miss them and they are named here.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The page that stands in the way travels as the error's detail, so a caller can show it beside
// the message. The text is built from c before c is moved into the detail.
Error conflictError(KBPage existing) {
  KBConflict c{std::move(existing),
               "A page already has this content or key. Review it and update that page explicitly; conflicting "
               "facts are never overwritten automatically"};
  return Error(c.text()).withDetail(std::move(c));
}

// The query's first column must be a page record in JSON. No row gives an empty optional, which
// lets callers treat "nothing found" as an ordinary answer, while a database failure or an
// unreadable record comes back as an error.
Result<std::optional<KBPage>> readPageRow(const Context& ctx, DBDriverConn& tx, std::string_view sql,
                                          const DBArgs& args) {
  auto row = TRY(pgRow(ctx, tx, sql, args));
  if (!row) return std::optional<KBPage>{};
  return std::optional<KBPage>(TRY(kbPageFromJSON(pgText((*row)[0]))));
}

// With the replace handler, bytes that aren't UTF-8 become the replacement character. The default
// handler would throw from dump, and fields that kbBody doesn't include, such as an attachment's
// mime, are not checked by kbValidate.
std::string encodePage(const KBPage& page) {
  return kbPageJSON(page).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

// ---- Records ----

ojson kbPageJSON(const KBPage& p) {
  // The ordered JSON type keeps keys in the order they are added here, so the output has a stable
  // layout.
  ojson sources = ojson::array(), links = ojson::array(), attachments = ojson::array();
  for (const auto& s : p.sources) sources.push_back({{"reference", s.reference}, {"date", s.date}});
  for (const auto& l : p.links) links.push_back({{"id", l.id}, {"relation", l.relation}});
  for (const auto& a : p.attachments) {
    ojson item = {{"id", a.id}, {"name", a.name}, {"mime", a.mime}, {"size", a.size}, {"description", a.description}};
    // Left out when there is no extracted text; kbPageFromJSON reads the missing key back as an
    // empty string, so a round trip loses nothing.
    if (!a.text.empty()) item["text"] = a.text;
    item["sha256"] = a.sha256;
    attachments.push_back(std::move(item));
  }
  // This is both the answer sent to clients and the record stored in kb_pages.data and
  // kb_revisions.snapshot. The names are also used inside SQL and indexes (data->>'status',
  // data->>'kind', data->>'key', data->'links'), so renaming one here means changing
  // kbPageFromJSON, the queries and the schema as well.
  return {{"id", p.id},           {"project", p.project}, {"version", p.version}, {"kind", p.kind},
          {"key", p.key},         {"title", p.title},     {"content", p.content}, {"status", p.status},
          {"sources", sources},   {"links", links},       {"attachments", attachments},
          {"updated_at", p.updatedAt}};
}

Result<KBPage> kbPageFromJSON(std::string_view text) {
  // The last argument turns parse exceptions off, and a syntax error shows up as a discarded
  // value.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("knowledge page record is not a JSON object");
  // Reading is lenient: a key that is missing or not a string becomes an empty string. Only a
  // record that isn't a JSON object at all is an error, so older records without a newer field
  // still load.
  auto str = [](const nlohmann::json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  KBPage p;
  p.id = str(doc, "id");
  p.project = str(doc, "project");
  if (auto v = doc.find("version"); v != doc.end() && v->is_number_integer()) p.version = v->get<std::int64_t>();
  p.kind = str(doc, "kind");
  p.key = str(doc, "key");
  p.title = str(doc, "title");
  p.content = str(doc, "content");
  p.status = str(doc, "status");
  p.updatedAt = str(doc, "updated_at");
  auto list = [&](const char* k) -> const nlohmann::json* {
    auto it = doc.find(k);
    return it != doc.end() && it->is_array() ? &*it : nullptr;
  };
  if (auto* l = list("sources")) {
    for (const auto& s : *l) {
      if (s.is_object()) p.sources.push_back({str(s, "reference"), str(s, "date")});
    }
  }
  if (auto* l = list("links")) {
    for (const auto& s : *l) {
      if (s.is_object()) p.links.push_back({str(s, "id"), str(s, "relation")});
    }
  }
  if (auto* l = list("attachments")) {
    for (const auto& a : *l) {
      if (!a.is_object()) continue;
      // The members are filled by position, so this line depends on the declaration order in
      // KBAttachment. The 0 stands in for the size, which is set below when the record has an
      // integer there.
      KBAttachment at{str(a, "id"), str(a, "name"), str(a, "mime"), 0, str(a, "description"), str(a, "text"),
                      str(a, "sha256")};
      if (auto s = a.find("size"); s != a.end() && s->is_number_integer()) at.size = s->get<std::int64_t>();
      p.attachments.push_back(std::move(at));
    }
  }
  return p;
}

std::string KBConflict::text() const {
  return fmt::format("{}: {} (version {})", message, existing.id, existing.version);
}

Context withKBStorageBinding(const Context& ctx, KBStorageBinding binding) {
  return withValue(ctx, kStorageBindingKey, std::move(binding));
}

Context withKBBinding(const Context& ctx, KBBinding binding) {
  return withValue(ctx, kKBBindingKey, std::move(binding));
}

// Gives null when the context carries no binding, so the result has to be tested before use.
const KBBinding* kbBindingOf(const Context& ctx) { return ctx.value(kKBBindingKey); }

// Turns a request body into a KBRequest. A JSON null yields a request with its default values, a
// value that isn't an object is an error, and the first field that fails to read ends the
// decoding.
Result<KBRequest> decodeKBRequest(std::string_view text, KBUnknownKeys unknown) {
  const nlohmann::json doc = TRY(parseJSON(text));
  KBRequest r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return failf("json: cannot unmarshal {} into Go value of type kbRequest", jsonKind(doc));
  // The list must cover what is read below. A new field that is read but not named here would work
  // for lenient callers and be refused for strict ones.
  if (unknown == KBUnknownKeys::kRefuse) TRY(rejectUnknownKeys(doc, {"kb_id", "kb_bindings", "default_kb", "id", "expected_version", "kind", "key",
                              "title", "content", "source", "source_date", "reason", "status", "query", "limit",
                              "offset", "version", "target_id", "target_version", "resolution", "relation",
                              "remove", "path", "description", "attachment_id", "enabled", "expected_project",
                              "expected_kb", "expected_binding", "shared_project", "shared_access"}));
  const std::pair<const char*, std::string*> texts[] = {
      {"kb_id", &r.kbID},           {"id", &r.id},
      {"kind", &r.kind},            {"key", &r.key},
      {"title", &r.title},          {"content", &r.content},
      {"source", &r.source},        {"source_date", &r.sourceDate},
      {"reason", &r.reason},        {"status", &r.status},
      {"query", &r.query},          {"target_id", &r.targetID},
      {"resolution", &r.resolution}, {"relation", &r.relation},
      {"path", &r.path},            {"description", &r.description},
      {"attachment_id", &r.attachmentID}, {"expected_project", &r.expectedProject},
      {"expected_kb", &r.expectedKB}};
  for (const auto& [key, out] : texts) TRY(readField(doc, key, *out));
  const std::pair<const char*, std::int64_t*> numbers[] = {{"expected_version", &r.expectedVersion},
                                                           {"version", &r.version},
                                                           {"target_version", &r.targetVersion},
                                                           {"expected_binding", &r.expectedBinding}};
  for (const auto& [key, out] : numbers) TRY(readField(doc, key, *out));
  TRY(readField(doc, "limit", r.limit));
  TRY(readField(doc, "offset", r.offset));
  TRY(readField(doc, "remove", r.remove));
  // Null counts as absent for the configuration keys.
  auto present = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && !it->is_null();
  };
  // These stay optional because presence itself matters: kbOperation refuses a caller who isn't
  // the user as soon as one of them is set, and an empty string counts as set.
  const std::pair<const char*, std::optional<std::string>*> optionalTexts[] = {
      {"default_kb", &r.defaultKB}, {"shared_project", &r.sharedProject}, {"shared_access", &r.sharedAccess}};
  for (const auto& [key, out] : optionalTexts) {
    if (!present(key)) continue;
    std::string v;
    TRY(readField(doc, key, v));
    *out = std::move(v);
  }
  if (present("enabled")) {
    bool v = false;
    TRY(readField(doc, "enabled", v));
    r.enabled = v;
  }
  // An empty array still sets r.kbBindings, to a list without grants, which differs from leaving
  // the key out and so leaving the field unset.
  if (present("kb_bindings")) {
    const nlohmann::json& list = doc["kb_bindings"];
    if (!list.is_array()) {
      return failf("json: cannot unmarshal {} into field \"kb_bindings\" of type []kbProjectGrant", jsonKind(list));
    }
    std::vector<KBProjectGrant> grants;
    for (const nlohmann::json& item : list) {
      KBProjectGrant g;
      if (!item.is_null() && !item.is_object()) {
        return failf("json: cannot unmarshal {} into field \"kb_bindings\" of type kbProjectGrant", jsonKind(item));
      }
      // Runs whatever the unknown argument says, so a misspelt key inside a grant is refused even
      // when the outer object is read leniently.
      TRY(rejectUnknownKeys(item, {"kb_id", "access"}));
      if (item.is_object()) {
        TRY(readField(item, "kb_id", g.id));
        TRY(readField(item, "access", g.access));
      }
      // A null item ends up here as a grant with its default fields, so the length of the list
      // matches the array that was sent.
      grants.push_back(std::move(g));
    }
    r.kbBindings = std::move(grants);
  }
  return r;
}

// ---- Errors ----

#define KB_SENTINEL(name, text)        \
  const Error& name() {                \
    static const Error* e = new Error(text); \
    return *e;                         \
  }
// Each of these functions builds its Error on the first call and never frees it, so the returned
// reference stays valid even while other static objects are being destroyed. This one answers a
// version mismatch in kbSave, in the page actions and in resolve.
KB_SENTINEL(errKBPageChanged, "This page changed. Read its latest version before saving")
KB_SENTINEL(errKBStorageScopeChanged,
            "The conversation's storage scope changed. Reopen Storage or start a new turn before continuing")
KB_SENTINEL(errKBAssociationChanged,
            "The project's knowledge-base association or permissions changed. Reopen Knowledge or start a new turn "
            "before continuing")
KB_SENTINEL(errKBNotAssigned,
            "This knowledge base is not assigned to this project. Use kb_catalog to see available knowledge bases")
KB_SENTINEL(errKBReadOnly,
            "This project has read-only access to the shared knowledge base. Change its access in Knowledge "
            "settings & sharing to allow writes")
KB_SENTINEL(errKBMCPDenied, "This MCP connection cannot access that knowledge base or perform this action")
KB_SENTINEL(errKBMCPKeyInvalid, "Invalid, expired or revoked Knowledge MCP key")
KB_SENTINEL(errKBMCPDisabled, "Knowledge MCP export is disabled")
#undef KB_SENTINEL

// ---- Schema ----

std::string kbMainSchemaText(std::string_view vectorSchema) {
  // The order matters: kb_chunks has a foreign key to kb_pages, which the plain tables create.
  const std::string text = std::string(kPlainTables) + std::string(kVectorTables) + std::string(kPendingIndex);
  // Prefixes both the column type and the operator class, since each contains the word. With the
  // schema "public", halfvec(1024) becomes public.halfvec(1024) and halfvec_cosine_ops becomes
  // public.halfvec_cosine_ops, so neither depends on the search path.
  return replaceAll(text, "halfvec", std::string(vectorSchema) + ".halfvec");
}

std::string kbMCPSchemaText() { return std::string(kMCPTables); }

// The same tables without kb_chunks, so this text names no pgvector type and can run where the
// extension isn't installed.
std::string kbPlainSchemaText() { return std::string(kPlainTables) + std::string(kPendingIndex); }

// Creates the schema once per database object and returns at once on later calls. A failure at any
// step leaves readyDB as it was, so the next call tries again from the start.
Status ensureKB(const Context& ctx) {
  if (!contextMemoryEligible(ctx)) {
    return fail("Project knowledge requires Plimbo, an API key, PostgreSQL 16+ and pgvector 0.8+");
  }
  auto& state = schemaState();
  std::lock_guard lk(state.mu);
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  if (state.readyDB.lock() == db) return {};
  TRY(contextMemoryReady(ctx));
  const std::string mainText = kbMainSchemaText(contextMemoryVectorSchema(db.get()));
  TRY(contextMemoryPGOn(ctx, *db, [&](NativePG& pg) -> Status {
    PgTx tx = TRY(PgTx::begin(ctx, pg.conn));
    // The mutex covers only this process. The advisory lock makes other processes on the same
    // schema wait, because two CREATE ... IF NOT EXISTS statements running side by side can still
    // collide. It is released when the transaction ends.
    TRY(pgExec(ctx, pg.conn, fmt::format("SELECT pg_advisory_xact_lock(hashtext(current_schema()), {})", kKBSchemaLock)));
    TRY(pgExec(ctx, pg.conn, mainText));
    TRY(pgExec(ctx, pg.conn, kbMCPSchemaText()));
    return tx.commit();
  }));
  // Set after the commit only, so a rolled-back set-up isn't mistaken for a finished one.
  state.readyDB = db;
  return {};
}

// Runs fn in one transaction after working out which knowledge base the session may use and with
// what access. Locks are taken in a fixed order: the advisory lock, the session row, then the
// target's row. An error from any check or from fn returns before the commit. fn must do its
// database work on the connection it is given, or that work falls outside the transaction.
Status kbScopedTransaction(const Context& ctx, const std::string& session, KBAccessNeed need, KBLockMode lock,
                           const KBTxFn& fn, const KBRequest& req) {
  // A call of an outside MCP client runs under its connection, never a conversation's scope.
  if (const KBMCPAccess* access = kbMCPAccessOf(ctx)) {
    // kbOperation asks for the exclusive lock for "configure", so this is where an MCP client's
    // attempt to configure ends.
    if (lock == KBLockMode::kExclusive) return fail("MCP clients cannot configure knowledge access");
    return kbMCPTransaction(ctx, *access, fn);
  }
  TRY(ensureKB(ctx));
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    DBDriverConn& c = pg.conn;
    PgTx tx = TRY(PgTx::begin(ctx, c));
    // Ordinary operations take the shared form and can overlap. A configuration change takes the
    // exclusive form, waits until they have finished and keeps new ones out, so no operation sees
    // bindings change halfway. Hashing the schema name keeps installations in separate schemas
    // from blocking each other, apart from a chance hash collision.
    TRY(pgExec(ctx, c,
               fmt::format("SELECT pg_advisory_xact_lock{}(hashtext(current_schema()), {})",
                           lock == KBLockMode::kExclusive ? "" : "_shared", kKBLock)));

    KBScope scope;
    {
      // FOR SHARE keeps the conversation from being moved to another project until this
      // transaction ends. A failed query, an unknown session and a session without a project all
      // lead to the same message.
      auto row = pgRow(ctx, c, "SELECT COALESCE(project_id, '') FROM session_meta WHERE session_key = $1 FOR SHARE",
                       dbArgs(session));
      if (!row || !*row || pgText((**row)[0]).empty()) {
        return fail("Choose a conversation in a project to use its knowledge base");
      }
      scope.project = pgText((**row)[0]);
    }
    // A binding whose own look-up failed carries that error, and it surfaces here, when the scope
    // is first needed. Otherwise session, kind and project must all still match what was recorded.
    if (const auto* sb = ctx.value(kStorageBindingKey)) {
      if (sb->err) return fail(*sb->err);
      if (sb->session != session || sb->kind != "project" || sb->id != scope.project) {
        return fail(errKBStorageScopeChanged());
      }
    }
    if (!req.expectedProject.empty() && req.expectedProject != scope.project) return fail(errKBStorageScopeChanged());

    // The project's row is made on first use. New rows start disabled by the column default, so
    // merely opening the panel doesn't turn knowledge on.
    TRY(pgExec(ctx, c, "INSERT INTO kb_projects (project_id) VALUES ($1) ON CONFLICT (project_id) DO NOTHING",
               dbArgs(scope.project)));
    // Carries the single shared_project_id setting over into the bindings table, once. The UPDATE
    // returns a row only when it flips the flag, so on later calls init is empty and nothing is
    // inserted. Without the flag, a binding the user had removed would come back on the next call.
    TRY(pgExec(ctx, c,
               "WITH init AS (UPDATE kb_projects SET bindings_initialized = true "
               "WHERE project_id = $1 AND NOT bindings_initialized "
               "RETURNING project_id, shared_project_id, shared_access) "
               "INSERT INTO kb_project_bindings (project_id, kb_id, access) "
               "SELECT project_id, COALESCE(shared_project_id, project_id), "
               "CASE WHEN shared_project_id IS NULL THEN 'write' ELSE shared_access END FROM init "
               "ON CONFLICT (project_id, kb_id) DO NOTHING",
               dbArgs(scope.project)));
    // Reads the default target: the shared project if one is set, otherwise the project's own
    // knowledge base. The access value here is provisional and is replaced below by the one from
    // kb_project_bindings.
    auto own = TRY(pgRow(ctx, c,
                         "SELECT enabled, COALESCE(shared_project_id, project_id), binding_version, "
                         "CASE WHEN shared_project_id IS NULL THEN 'write' ELSE shared_access END "
                         "FROM kb_projects WHERE project_id = $1",
                         dbArgs(scope.project)));
    if (!own) return fail("The shared knowledge base is unavailable; reopen Knowledge and review its association");
    const bool enabled = pgBool((*own)[0]);
    scope.kb = pgText((*own)[1]);
    scope.version = pgInt((*own)[2]);
    scope.access = pgText((*own)[3]);

    // An explicit kb_id wins, then expected_kb, then the project's default. With kb_id "b" and
    // expected_kb "a", scope.kb becomes "b" and the next check fails. With expected_kb "a" alone,
    // "a" is selected and that check passes, which is how a pinned search returns to the same
    // target.
    if (!req.kbID.empty()) {
      scope.kb = req.kbID;
    } else if (!req.expectedKB.empty()) {
      scope.kb = req.expectedKB;
    }
    // An empty expected_kb and an expected_binding of 0 or less mean that the caller expects
    // nothing in particular.
    if ((!req.expectedKB.empty() && req.expectedKB != scope.kb) ||
        (req.expectedBinding > 0 && req.expectedBinding != scope.version)) {
      return fail(errKBAssociationChanged());
    }
    // This compares the binding version, not the knowledge base, so a turn may address any base
    // assigned to its project but must stop once the set of assignments has been given a new
    // version.
    if (const auto* kb = ctx.value(kKBBindingKey)) {
      if (kb->err) return fail(*kb->err);
      if (kb->session != session || kb->scope.project != scope.project || kb->scope.version != scope.version) {
        return fail(errKBAssociationChanged());
      }
    }
    // The one place where the chosen id is checked against the project's assignments. An id taken
    // from the request gets no further than this without a row.
    auto access = TRY(pgRow(ctx, c, "SELECT access FROM kb_project_bindings WHERE project_id = $1 AND kb_id = $2",
                            dbArgs(scope.project, scope.kb)));
    if (!access) return fail(errKBNotAssigned());
    scope.access = pgText((*access)[0]);
    // The flag belongs to the calling project, not to the knowledge base it points at, so a
    // project that is switched off can't work through a shared base that is in use elsewhere.
    if (need == KBAccessNeed::kEnabled && !enabled) {
      return fail("Enable Knowledge for this project in the Knowledge panel first");
    }
    // The row lock makes transactions on the same knowledge base run one after another, whichever
    // project they come from. The version checks and the read-then-write steps in kbSave and
    // kbPersist rely on it: without it two callers could both read version 4 and both go on to
    // write version 5.
    auto target = pgRow(ctx, c, "SELECT 1 FROM kb_projects WHERE project_id = $1 FOR UPDATE", dbArgs(scope.kb));
    if (!target || !*target) {
      return fail("The shared knowledge base is unavailable; reopen Knowledge and review its association");
    }
    TRY(fn(c, scope));
    return tx.commit();
  });
}

// ---- Utilities ----

std::string kbNow() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

// Gives texts that differ just in case, spacing or compatibility forms the same result: "  Foo\t\n
// Bar " becomes "foo bar". Stored keys and content hashes are built from it, so changing the rules
// would stop new hashes from matching those already in the database.
std::string kbNormalize(std::string_view text) {
  std::string nfkc;
  if (utf8proc_uint8_t* out = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(std::string(text).c_str()))) {
    // utf8proc allocates the result with malloc, so it is copied and then released with free.
    nfkc = reinterpret_cast<const char*>(out);
    std::free(out);
  } else {
    nfkc = std::string(text);  // not UTF-8 (or holding NUL): kept as given, validation refuses it later
  }
  std::string out;
  out.reserve(nfkc.size());
  bool pendingSpace = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(nfkc.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(nfkc.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte: copied through
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    // Spaces are only remembered here. One is written when the next visible character arrives and
    // there is already output, which collapses runs and drops leading and trailing space without a
    // separate trim.
    if (unicodeSpace(cp)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    // Four bytes are enough for any code point in UTF-8.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
  }
  return out;
}

// The identity used to find duplicates. A fact includes its key, so the value "10" under "max
// retries" and under "max users" gives two hashes. A page counts by content alone, so the same
// text under another key or title is a duplicate. Titles and sources have no influence.
std::string kbHash(std::string_view kind, std::string_view key, std::string_view content) {
  std::string text(kind);
  text += '\n';
  if (kind == "fact") {
    text += kbNormalize(key);
    text += '\n';
  }
  text += kbNormalize(content);
  return sha256Hex(text);
}

// ---- Pages ----

std::string kbBody(const KBPage& p) {
  std::string body = p.title + "\n" + p.key + "\n" + p.content;
  for (const auto& s : p.sources) body += "\n" + s.reference + " " + s.date;
  const std::string_view content = trimSpace(p.content);
  for (const auto& a : p.attachments) {
    body += "\n" + a.name + "\n" + a.description;
    // An imported page has the file's text as its content and the same file as an attachment.
    // Skipping the copy keeps that text from counting twice toward the size limit and in search.
    if (trimSpace(a.text) != content) body += "\n" + a.text;
  }
  return body;
}

// Checks a complete page, not a request, and is run by kbPersist before each write. The limits are
// in bytes, so text outside ASCII reaches them with fewer characters.
Status kbValidate(const KBPage& p) {
  if (p.kind != "fact" && p.kind != "page") return fail("kind must be fact or page");
  if (p.status != "active" && p.status != "disputed" && p.status != "archived") {
    return fail("status must be active, disputed or archived");
  }
  if (p.key.empty() || p.key.size() > 200 || p.title.size() > 500 || blank(p.title) || blank(p.content)) {
    return fail("A key (up to 200 bytes), title (up to 500 bytes) and content are required");
  }
  const std::string body = kbBody(p);
  // PostgreSQL text can't hold NUL and must be valid in the database's encoding, so such input is
  // turned away here with a readable message instead of failing inside the INSERT.
  if (body.size() > kMaxBody || body.find('\0') != std::string::npos || !validUTF8(body)) {
    return fail("Searchable content must be valid UTF-8, without NUL, and at most 1 MiB per page including attachments");
  }
  if (p.sources.empty() || p.sources.size() > 100 || p.links.size() > 200 || p.attachments.size() > 50) {
    return fail("A source is required; limits are 100 sources, 200 links and 50 attachments per page");
  }
  for (const auto& s : p.sources) {
    if (blank(s.reference) || s.reference.size() > 2000) return fail("Each source needs a reference of up to 2000 bytes");
    if (!calendarDate(s.date) && !rfc3339DateTime(s.date)) return fail("Source date must be YYYY-MM-DD or RFC3339");
  }
  return {};
}

Result<KBPage> kbRead(const Context& ctx, DBDriverConn& tx, std::string_view kb, std::string_view id,
                      std::int64_t version) {
  std::optional<KBPage> page;
  // A version of 0 or less means the latest page. A positive one reads the stored snapshot, whose
  // status, links and attachments are those of that time, not of today.
  if (version <= 0) {
    page = TRY(readPageRow(ctx, tx, "SELECT data FROM kb_pages WHERE project_id = $1 AND id = $2", dbArgs(kb, id)));
  } else {
    page = TRY(readPageRow(ctx, tx,
                           "SELECT snapshot FROM kb_revisions WHERE project_id = $1 AND page_id = $2 AND version = $3",
                           dbArgs(kb, id, version)));
  }
  if (!page) return fail(std::string(kNotFound));
  return std::move(*page);
}

// Writes a page as its next version, with its row, its chunks and its revision. page must carry
// the version now stored, since the new number is derived from it. It is changed in place, so
// after an error the caller should drop both the page and the transaction.
Status kbPersist(const Context& ctx, DBDriverConn& tx, KBPage& page, std::string_view actor, std::string_view reason) {
  // Keeps the rule that an active page has no "contradicts" link. It runs on each write, so
  // callers may set "active" freely and a page with an open contradiction still ends up disputed.
  // An archived page stays archived.
  if (page.status == "active") {
    for (const auto& l : page.links) {
      if (l.relation == "contradicts") {
        page.status = "disputed";
        break;
      }
    }
  }
  if (blank(reason) || reason.size() > 2000) return fail("A change reason is required (up to 2000 bytes)");
  TRY(kbValidate(page));
  const std::string hash = kbHash(page.kind, page.key, page.content);
  if (page.status != "archived") {
    // The unique indexes enforce the same rule, but they would only yield a database error;
    // looking first lets the caller receive the page it collides with. Archived pages are skipped
    // here just as in the indexes, so archiving a page frees its key and content for another.
    auto other = TRY(readPageRow(ctx, tx,
                                 "SELECT data FROM kb_pages WHERE project_id = $1 AND id <> $2 "
                                 "AND data->>'status' <> 'archived' "
                                 "AND (content_hash = $3 OR (data->>'kind' = $4 AND data->>'key' = $5)) LIMIT 1",
                                 dbArgs(page.project, page.id, hash, page.kind, page.key)));
    if (other) return fail(conflictError(std::move(*other)));
  }
  page.version += 1;
  page.updatedAt = kbNow();
  const std::string data = encodePage(page);
  // On an update, kb_pages.* is the old row and EXCLUDED the new one. If the body is unchanged and
  // version 4 was fully indexed, version 5 starts with indexed_version 5 and isn't embedded again.
  // A changed body, an unfinished index or an archived status gives 0, which makes the page
  // pending. Resetting attempts, last_error and next_attempt gives the new version a fresh start.
  auto row = TRY(pgRow(ctx, tx,
                       "INSERT INTO kb_pages (project_id, id, version, data, content_hash, body) "
                       "VALUES ($1, $2, $3, $4::jsonb, $5, $6) "
                       "ON CONFLICT (project_id, id) DO UPDATE SET version = EXCLUDED.version, data = EXCLUDED.data, "
                       "content_hash = EXCLUDED.content_hash, body = EXCLUDED.body, "
                       "indexed_version = CASE WHEN kb_pages.body = EXCLUDED.body "
                       "AND kb_pages.indexed_version = kb_pages.version AND $7::text <> 'archived' "
                       "THEN EXCLUDED.version ELSE 0 END, "
                       "attempts = 0, last_error = '', next_attempt = now() "
                       "RETURNING indexed_version",
                       dbArgs(page.project, page.id, page.version, data, hash, kbBody(page), page.status)));
  const std::int64_t indexed = row ? pgInt((*row)[0]) : 0;
  if (indexed == page.version) {
    // The embeddings are still right, so the chunks just take the new version number and stay in
    // step with the page.
    TRY(pgExec(ctx, tx, "UPDATE kb_chunks SET version = $3 WHERE project_id = $1 AND page_id = $2",
               dbArgs(page.project, page.id, page.version)));
  } else {
    // Chunks of the old text would otherwise still be there for a search to match. For an archived
    // page this is the end of its embeddings.
    TRY(pgExec(ctx, tx, "DELETE FROM kb_chunks WHERE project_id = $1 AND page_id = $2", dbArgs(page.project, page.id)));
  }
  // Comes after the page row because the foreign key needs that row to exist. The snapshot is the
  // same JSON as the page record, which is what lets kbRead and restore treat both alike. The
  // primary key refuses a second revision with the same number.
  TRY(pgExec(ctx, tx,
             "INSERT INTO kb_revisions (project_id, page_id, version, snapshot, actor, reason) "
             "VALUES ($1, $2, $3, $4::jsonb, $5, $6)",
             dbArgs(page.project, page.id, page.version, data, actor, reason)));
  return {};
}

// Creates a page when the request has no id and otherwise updates that page. A creation whose
// content already exists returns the existing page, marked as a duplicate, instead of a conflict.
Result<KBSaveResult> kbSave(const Context& ctx, DBDriverConn& tx, std::string_view kb, std::string_view actor,
                            const KBRequest& req) {
  KBPage page;
  page.id = uuidV4();
  page.project = std::string(kb);
  page.status = "active";
  const bool creating = req.id.empty();
  if (!creating) {
    page = TRY(kbRead(ctx, tx, kb, req.id, 0));
    // The caller must name the version it has read. If someone saved in between, the numbers
    // differ and nothing is overwritten.
    if (page.version != req.expectedVersion) return fail(errKBPageChanged());
  }
  // These four fields are replaced outright, so an update has to send all of them; one left empty
  // doesn't keep the old value but is refused by kbValidate. Status behaves differently: left
  // empty, it keeps its value.
  page.kind = req.kind;
  page.key = kbNormalize(req.key);
  page.title = std::string(trimSpace(req.title));
  page.content = std::string(trimSpace(req.content));
  if (!req.status.empty()) page.status = req.status;
  if (!req.source.empty()) {
    if (req.sourceDate.empty()) return fail("source_date is required when supplying a source");
    KBSource s{req.source, req.sourceDate};
    // Sources accumulate: a new one is added to those already there, and one that is already
    // listed isn't repeated.
    if (std::find(page.sources.begin(), page.sources.end(), s) == page.sources.end()) page.sources.push_back(s);
  }
  // Validated before the duplicate look-up, so a bad request is refused even when its content
  // matches an existing page. kbPersist validates again because other operations reach it without
  // coming through here.
  TRY(kbValidate(page));
  if (creating) {
    // Applies to creation only. An update that takes on the content of another live page goes on
    // to kbPersist and gets the conflict error from there.
    auto existing = TRY(readPageRow(ctx, tx,
                                    "SELECT data FROM kb_pages WHERE project_id = $1 AND content_hash = $2 "
                                    "AND data->>'status' <> 'archived' LIMIT 1",
                                    dbArgs(kb, kbHash(page.kind, page.key, page.content))));
    if (existing) {
      bool added = false;
      for (const auto& s : page.sources) {
        if (std::find(existing->sources.begin(), existing->sources.end(), s) == existing->sources.end()) {
          existing->sources.push_back(s);
          added = true;
        }
      }
      // The request's evidence is merged into the existing page, and a new version is written only
      // if that brought in a new source. Saving the same thing twice therefore leaves the version
      // as it was.
      if (added) TRY(kbPersist(ctx, tx, *existing, actor, req.reason));
      return KBSaveResult{std::move(*existing), true};
    }
  }
  TRY(kbPersist(ctx, tx, page, actor, req.reason));
  return KBSaveResult{std::move(page), false};
}

// ---- Operations ----

namespace {

constexpr std::string_view kEmbeddingModel = "voyage-context-4";
constexpr size_t kMaxQuery = 2000;
// Caps the pages listed as linking to this one in get. The page's own outgoing links aren't cut by
// it.
constexpr int kIncomingLimit = 100;

// Anything not named here counts as a write, so an unknown action is refused early for a read-only
// project. "configure" is listed because it changes the project's own settings, not the shared
// base, and must remain possible with read access.
bool knowledgeBaseReadAction(std::string_view action) {
  static constexpr std::string_view kRead[] = {"status", "configure", "get",     "file",   "open",
                                               "list",   "search",    "catalog", "history"};
  return std::find(std::begin(kRead), std::end(kRead), action) != std::end(kRead);
}

bool validRelation(std::string_view r) {
  return r == "related" || r == "supports" || r == "contradicts" || r == "supersedes" || r == "part_of";
}

bool hasLink(const KBPage& p, std::string_view id, std::string_view relation) {
  return std::any_of(p.links.begin(), p.links.end(),
                     [&](const KBLink& l) { return l.id == id && l.relation == relation; });
}

// Removes every (id, relation) link; whether any was there.
bool dropLink(KBPage& p, std::string_view id, std::string_view relation) {
  return std::erase_if(p.links, [&](const KBLink& l) { return l.id == id && l.relation == relation; }) > 0;
}

// One action inside its transaction.
struct KBAction {
  // Mostly references and views into kbOperation's frame, so an object of this type must not
  // outlive the call that made it.
  const Context& ctx;
  DBDriverConn& tx;
  const KBScope& scope;
  const std::string& actor;
  const KBRequest& req;
  KBResult& result;
  std::string_view fileName;
  std::string_view fileBytes;

  // For queries that must find something: no row becomes an error here, where pgRow alone would
  // return an empty optional.
  Result<PgRow> row(std::string_view sql, const DBArgs& args) {
    auto r = TRY(pgRow(ctx, tx, sql, args));
    if (!r) return fail(errNoRows());
    return std::move(*r);
  }

  // Takes the scope as an argument because "configure" passes the changed one, while the member
  // still holds the scope from before. The name and the enabled flag come from the project, the
  // counts from the knowledge base, and these can be two different projects.
  Status status(const KBScope& at) {
    const PgRow own = TRY(row("SELECT k.enabled, p.name FROM kb_projects k JOIN projects p ON p.id = k.project_id "
                              "WHERE k.project_id = $1",
                              dbArgs(at.project)));
    result.values["enabled"] = pgBool(own[0]);
    result.values["name"] = pgText(own[1]);
    // The three filters don't overlap and cover each live page once, so total = ready + pending +
    // failed. A page whose last attempt failed but which will be tried again counts as failed
    // until it succeeds.
    const PgRow counts = TRY(row("SELECT count(*), count(*) FILTER (WHERE indexed_version = version), "
                                 "count(*) FILTER (WHERE indexed_version <> version AND last_error = ''), "
                                 "count(*) FILTER (WHERE indexed_version <> version AND last_error <> '') "
                                 "FROM kb_pages WHERE project_id = $1 AND data->>'status' <> 'archived'",
                                 dbArgs(at.kb)));
    result.values["total"] = pgInt(counts[0]);
    result.values["ready"] = pgInt(counts[1]);
    result.values["pending"] = pgInt(counts[2]);
    result.values["failed"] = pgInt(counts[3]);
    return kbSharingStatus(ctx, tx, at, result);
  }

  Status get(const KBPage& current) {
    KBPage page = current;
    // Only the page's content goes back in time. The indexing state and the incoming links below
    // are read for the current page, even when an old version is shown.
    if (req.version > 0) page = TRY(kbRead(ctx, tx, scope.kb, req.id, req.version));
    const PgRow state = TRY(row("SELECT p.indexed_version, p.last_error, (SELECT count(*) FROM kb_chunks c "
                                "WHERE c.project_id = p.project_id AND c.page_id = p.id) "
                                "FROM kb_pages p WHERE p.project_id = $1 AND p.id = $2",
                                dbArgs(scope.kb, current.id)));
    result.values["indexed_version"] = pgInt(state[0]);
    result.values["vector_error"] = pgText(state[1]);
    result.values["chunks"] = pgInt(state[2]);
    result.values["embedding_model"] = kEmbeddingModel;
    // Gives [{"id":"..."}]. With @>, that matches a links array holding an entry with this id,
    // whatever its relation, and the condition can use the kb_page_links index.
    nlohmann::json probe = nlohmann::json::array({{{"id", current.id}}});
    ojson incoming = ojson::array();
    for (const PgRow& r : TRY(pgRows(ctx, tx,
                                     fmt::format("SELECT data->>'id', data->>'title', data->>'status' FROM kb_pages "
                                                 "WHERE project_id = $1 AND data->'links' @> $2::jsonb "
                                                 "ORDER BY data->>'title' LIMIT {}",
                                                 kIncomingLimit),
                                     dbArgs(scope.kb, probe.dump())))) {
      incoming.push_back({{"id", pgText(r[0])}, {"title", pgText(r[1])}, {"status", pgText(r[2])}});
    }
    result.values["incoming"] = std::move(incoming);
    ojson linked = ojson::array();
    // The links are those of the version being shown, while the title, status and version are the
    // target's current ones.
    for (const KBLink& l : page.links) {
      auto target = TRY(pgRow(ctx, tx,
                              "SELECT data->>'title', data->>'status', version FROM kb_pages "
                              "WHERE project_id = $1 AND id = $2",
                              dbArgs(scope.kb, l.id)));
      if (!target) return fail(std::string(kNotFound));
      linked.push_back({{"id", l.id},
                        {"title", pgText((*target)[0])},
                        {"status", pgText((*target)[1])},
                        {"version", pgInt((*target)[2])}});
    }
    result.values["linked_pages"] = std::move(linked);
    result.page = std::move(page);
    return {};
  }

  Status history(const KBPage& page) {
    // A missing or non-positive limit gives 30, and 500 is cut to 100. A negative offset becomes
    // 0, since PostgreSQL rejects a negative OFFSET.
    const int limit = req.limit < 1 ? 30 : std::min(req.limit, 100);
    const int offset = std::max(req.offset, 0);
    ojson versions = ojson::array();
    for (const PgRow& r : TRY(pgRows(ctx, tx,
                                     fmt::format("SELECT version, actor, reason, created_at::text FROM kb_revisions "
                                                 "WHERE project_id = $1 AND page_id = $2 "
                                                 "ORDER BY version DESC LIMIT {} OFFSET {}",
                                                 limit, offset),
                                     dbArgs(scope.kb, page.id)))) {
      versions.push_back({{"version", pgInt(r[0])}, {"actor", pgText(r[1])}, {"reason", pgText(r[2])},
                          {"created_at", pgText(r[3])}});
    }
    result.values["versions"] = std::move(versions);
    return {};
  }

  Status link(KBPage& page) {
    if (req.targetID == page.id) return fail("Choose another page");
    KBPage target = TRY(kbRead(ctx, tx, scope.kb, req.targetID, 0));
    if (!validRelation(req.relation)) return fail("Choose related, supports, contradicts, supersedes or part_of");
    // Dropping first serves both cases: it is the removal itself, and when adding it prevents a
    // second identical link. Other relations to the same target are left alone.
    dropLink(page, target.id, req.relation);
    if (!req.remove) page.links.push_back({target.id, req.relation});
    // A contradiction is kept on both pages, so adding or removing it changes the target too and
    // gives it a version of its own. Other relations live on this page only and leave the target
    // untouched.
    if (req.relation == "contradicts") {
      if (req.remove) {
        if (dropLink(target, page.id, "contradicts")) TRY(persist(target));
      } else {
        page.status = "disputed";
        target.status = "disputed";
        if (!hasLink(target, page.id, "contradicts")) target.links.push_back({page.id, "contradicts"});
        TRY(persist(target));
      }
    }
    return persist(page);
  }

  // Ends a contradiction by choosing which side stays active. Both pages are rewritten, so both
  // versions are checked: the target's here, this page's in kbOperation before the call.
  Status resolve(KBPage& page) {
    KBPage target = TRY(kbRead(ctx, tx, scope.kb, req.targetID, 0));
    if (target.id == page.id || target.version != req.targetVersion) return fail(errKBPageChanged());
    if (!hasLink(page, target.id, "contradicts")) return fail("These pages have no contradiction to resolve");
    const std::string& how = req.resolution;
    if (how == "keep_this") {
      page.status = "active";
      target.status = "archived";
    } else if (how == "keep_target") {
      page.status = "archived";
      target.status = "active";
    } else if (how == "keep_both") {
      page.status = "active";
      target.status = "active";
    } else {
      return fail("resolution must be keep_this, keep_target or keep_both");
    }
    // The links must be renamed before saving, or kbPersist would mark an active page disputed
    // again. With keep_this, this page's link becomes "supersedes" and the target's "related";
    // keep_target is the mirror image, and keep_both leaves "related" on both sides.
    for (KBLink& l : page.links) {
      if (l.id == target.id && l.relation == "contradicts") l.relation = how == "keep_this" ? "supersedes" : "related";
    }
    for (KBLink& l : target.links) {
      if (l.id == page.id && l.relation == "contradicts") l.relation = how == "keep_target" ? "supersedes" : "related";
    }
    // An active page still contradicting a third one is disputed again by kbPersist.
    TRY(persist(target));
    return persist(page);
  }

  // Saves an old snapshot as a new version, so history is added to and never rewritten. Status,
  // links and attachments come back with the text.
  Status restore(KBPage& page) {
    if (req.version < 1) return fail("Choose the historical version to restore");
    KBPage old = TRY(kbRead(ctx, tx, scope.kb, page.id, req.version));
    // kbPersist counts on from this number. With the page at 7, restoring version 3 writes version
    // 8 holding the content of 3; keeping the snapshot's own 3 would collide with the revision 4
    // already stored.
    old.version = page.version;
    // Pages whose contradiction with this one ends, and those it holds again (which wins).
    std::map<std::string, bool> others;
    // If the page now contradicts A and B, and the old version contradicted B and C, the map ends
    // as A false, B true, C true. emplace records the present ones first, and the assignment in
    // the second loop then overrides them.
    for (const KBLink& l : page.links) {
      if (l.relation == "contradicts") others.emplace(l.id, false);
    }
    for (const KBLink& l : old.links) {
      if (l.relation == "contradicts") others[l.id] = true;
    }
    for (const auto& [id, hold] : others) {
      KBPage other = TRY(kbRead(ctx, tx, scope.kb, id, 0));
      // Removed even when it is about to be added again, so the other page never ends up with the
      // link twice.
      dropLink(other, page.id, "contradicts");
      if (hold) {
        other.links.push_back({page.id, "contradicts"});
        other.status = "disputed";
      }
      TRY(persist(other));
    }
    TRY(persist(old));
    // Hands the restored page back through the reference, because onPage copies page into the
    // result.
    page = std::move(old);
    return {};
  }

  // Makes a page from a file's text and attaches the file itself to that page. Both steps share
  // the transaction, so a failed attachment leaves no page behind.
  Status importFile() {
    KBAttachment file = TRY(kbFile(fileName, req.description, fileBytes));
    if (blank(file.text)) {
      return fail("Import requires HTML or UTF-8 text. Attach binary files to an existing page instead");
    }
    KBRequest doc = req;
    doc.content = file.text;
    // The title falls back to the file name and the key to the title, so a file can be imported
    // without either. The order matters, since the key relies on the title being filled in.
    if (doc.title.empty()) doc.title = file.name;
    if (doc.key.empty()) doc.key = doc.title;
    // The kind is fixed whatever the request says. Since pages are matched by content alone,
    // importing the same text again finds the existing page, and the file goes to that one.
    doc.kind = "page";
    KBSaveResult saved = TRY(kbSave(ctx, tx, scope.kb, actor, doc));
    TRY(kbAttach(ctx, tx, saved.page, fileBytes, actor, req.reason, std::move(file)));
    result.values["duplicate"] = saved.duplicate;
    result.page = std::move(saved.page);
    return {};
  }

  Status persist(KBPage& page) { return kbPersist(ctx, tx, page, actor, req.reason); }

  // Every page action after the page was read and its version checked.
  Status onPage(std::string_view action, KBPage& page) {
    // The caller has already compared the page with expected_version, so a branch here may change
    // it directly. Each branch leaves page as it should be reported, and the end of the function
    // copies it into the result.
    if (action == "link") {
      TRY(link(page));
    } else if (action == "attach") {
      KBAttachment file = TRY(kbFile(fileName, req.description, fileBytes));
      TRY(kbAttach(ctx, tx, page, fileBytes, actor, req.reason, std::move(file)));
    } else if (action == "detach") {
      // Only the new version loses the attachment. Earlier snapshots still list it.
      if (std::erase_if(page.attachments, [&](const KBAttachment& a) { return a.id == req.attachmentID; }) == 0) {
        return fail("Attachment not found");
      }
      TRY(persist(page));
    } else if (action == "archive") {
      page.status = "archived";
      TRY(persist(page));
    } else if (action == "reindex") {
      // Makes no new version and no revision, because the page itself doesn't change. An
      // indexed_version of 0 differs from the page's version, which puts the row back among the
      // pending ones.
      TRY(pgExec(ctx, tx,
                 "UPDATE kb_pages SET indexed_version = 0, attempts = 0, last_error = '', next_attempt = now() "
                 "WHERE project_id = $1 AND id = $2",
                 dbArgs(scope.kb, page.id)));
    } else if (action == "resolve") {
      TRY(resolve(page));
    } else if (action == "restore") {
      TRY(restore(page));
    } else {
      return fail("Unknown Knowledge action");
    }
    result.page = page;
    return {};
  }
};

}  // namespace

ojson KBResult::toJSON() const {
  // Sorting through pointers gives alphabetical keys without copying the values. pageJSON is
  // declared outside the if because the map points to it until the loop below has run. A page
  // takes the place of a value stored under "page".
  std::map<std::string, const ojson*> sorted;
  for (const auto& [k, v] : values) sorted.emplace(k, &v);
  ojson pageJSON;
  if (page) {
    pageJSON = kbPageJSON(*page);
    sorted["page"] = &pageJSON;
  }
  ojson out = ojson::object();
  for (const auto& [k, v] : sorted) out[k] = *v;
  return out;
}

std::string mustKBJSON(const ojson& value) { return marshalGoCompact(value); }
std::string mustKBJSON(const KBResult& result) { return mustKBJSON(result.toJSON()); }

// The entry point for the actions. The request is taken by value because a search writes the
// pinned scope into it. The result is returned only after the transaction has committed; an error
// on the way discards it.
Result<KBResult> kbOperation(const Context& ctx, const std::string& session, std::string_view action,
                             KBCaller caller, std::string_view fileName, std::string_view fileBytes, KBRequest req) {
  const bool user = caller == KBCaller::kUser;
  // Tests the fields, not the action, so a caller other than the user can't slip a setting in with
  // some other request either.
  if (!user && (req.sharedProject || req.sharedAccess || req.enabled || req.kbBindings || req.defaultKB)) {
    return fail("Only the user can configure knowledge-base access");
  }
  if (req.query.size() > kMaxQuery) return fail("Search query is limited to 2000 bytes");

  KBResult result;
  std::vector<float> vector;
  if (action == "search" && !req.query.empty()) {
    // Pinned first, so the scope the embedding was made for is the one searched; the embedding
    // call holds no lock.
    TRY(kbScopedTransaction(
        ctx, session, KBAccessNeed::kEnabled, KBLockMode::kShared,
        [&](DBDriverConn&, const KBScope& scope) -> Status {
          // The checks on req have already run when this callback does, so writing to it here
          // affects the second transaction only. If the association changes while the embedding is
          // being made, that transaction finds another binding version and fails instead of
          // searching under the new one.
          req.expectedProject = scope.project;
          req.expectedKB = scope.kb;
          req.expectedBinding = scope.version;
          return {};
        },
        req));
    // The query leaves the process here, so it goes through redaction first. The text search
    // further down still receives the query as typed.
    auto embedded = contextualEmbed(ctx, config()->openaiCompatKey, {redactExecutionText(req.query)}, "query");
    if (embedded && embedded->size() == 1) {
      vector = std::move(embedded->front());
    } else {
      // A failed embedding doesn't fail the search: vector stays empty, and the notice tells the
      // reader why only text matches appear.
      result.values["notice"] = "Semantic search is temporarily unavailable; showing text matches";
    }
  }

  // "status" and "configure" have to work while knowledge is off, or it could never be turned on.
  // The user may also look through the stored pages in that state; searching and writing need it
  // enabled.
  const bool free = action == "status" || action == "configure" ||
                    (user && (action == "get" || action == "list" || action == "history"));
  const KBAccessNeed need = free ? KBAccessNeed::kAny : KBAccessNeed::kEnabled;
  const KBLockMode lock = action == "configure" ? KBLockMode::kExclusive : KBLockMode::kShared;
  const KBMCPAccess* access = kbMCPAccessOf(ctx);
  // Stored with each revision, so the history shows whether a change came from the user, an MCP
  // connection or the conversation's own session.
  const std::string actor =
      user ? "user:" + session : (access != nullptr ? "mcp:" + access->principal.id : "session:" + session);

  TRY(kbScopedTransaction(
      ctx, session, need, lock,
      [&](DBDriverConn& tx, const KBScope& scope) -> Status {
        // Stands ahead of the dispatch, so a new action is held to write access unless it is added
        // to the read list.
        if (!knowledgeBaseReadAction(action) && scope.access != "write") return fail(errKBReadOnly());
        result.values["project"] = scope.project;
        result.values["kb_project"] = scope.kb;
        result.values["binding_version"] = scope.version;
        result.values["access"] = scope.access;
        KBAction a{ctx, tx, scope, actor, req, result, fileName, fileBytes};
        // Both go through kbList; for "list", or a search without a query, the vector is empty.
        if (action == "list" || action == "search") {
          ojson items = ojson::array();
          for (const KBHit& h : TRY(kbList(ctx, tx, scope.kb, vector, req))) items.push_back(h.toJSON());
          result.values["items"] = std::move(items);
          return {};
        }
        if (action == "save") {
          KBSaveResult saved = TRY(kbSave(ctx, tx, scope.kb, actor, req));
          result.values["duplicate"] = saved.duplicate;
          result.page = std::move(saved.page);
          return {};
        }
        if (action == "import") return a.importFile();
        if (action == "catalog") return kbCatalog(ctx, tx, scope, result);
        if (action == "configure") {
          // The status is reported for the scope that kbConfigure returns, so the answer describes
          // the project after the change.
          const KBScope changed = TRY(kbConfigure(ctx, tx, scope, caller, req));
          return a.status(changed);
        }
        if (action == "status") return a.status(scope);

        // The actions below work on an existing page, so a missing id is reported before an
        // unknown action name is. The latest version is read here even if the request names
        // another; get and restore fetch that one themselves.
        KBPage page = TRY(kbRead(ctx, tx, scope.kb, req.id, 0));
        if (action == "get" || action == "open") return a.get(page);
        if (action == "history") return a.history(page);
        // Placed after the reading actions, which need no expected version. The remaining ones
        // change the page, so they must name the version they were based on.
        if (page.version != req.expectedVersion) return fail(errKBPageChanged());
        return a.onPage(action, page);
      },
      req));
  return result;
}

}  // namespace kelto
