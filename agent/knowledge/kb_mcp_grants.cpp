// Knowledge MCP connections. Every use holds the grant lock shared for its transaction, so an
// administration change (exclusive) never overlaps a call in flight.
#include "knowledge/kb_mcp_grants.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/db/driver.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// Both keys sit in the unnamed namespace, so other files reach these two context values only
// through the with and Of functions further down.
const ContextKey<KBMCPPrincipal> kPrincipalKey{"kb mcp principal"};
const ContextKey<KBMCPAccess> kAccessKey{"kb mcp access"};

// kbMCPGrantFromRow reads these columns by position, 0 to 7, so a column added or moved here needs
// the same change there. Taking the text out of to_json yields ISO 8601 without JSON quotes and
// leaves a NULL expiry NULL. The list goes into fmt::format as an argument, never as the format
// string; otherwise its '{}' would be taken for a placeholder.
constexpr std::string_view kGrantColumns =
    "id,name,all_permission,permissions::text,revoked,to_json(expires_at)#>>'{}',to_json(created_at)#>>'{}',"
    "version";

// An action named neither here nor in writeAction is refused at both levels, so a new action has
// to be added to one of the two lists before any connection can use it.
bool readAction(std::string_view a) {
  return a == "get" || a == "file" || a == "open" || a == "list" || a == "search" || a == "catalog" ||
         a == "history";
}

bool writeAction(std::string_view a) {
  return a == "save" || a == "link" || a == "import" || a == "upload" || a == "attach" || a == "detach" ||
         a == "resolve" || a == "restore" || a == "archive" || a == "reindex";
}

// Fails towards less access: text that does not parse or is not an object gives an empty map, and
// an entry whose level is not a string is dropped, which leaves that knowledge base without a
// level.
std::map<std::string, std::string> permissionMap(std::string_view text) {
  std::map<std::string, std::string> out;
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

KBMCPGrant kbMCPGrantFromRow(const std::vector<DBValue>& r) {
  KBMCPGrant g;
  g.id = pgText(r[0]);
  g.name = pgText(r[1]);
  g.allPermission = pgText(r[2]);
  g.permissions = permissionMap(pgText(r[3]));
  g.revoked = pgBool(r[4]);
  // A NULL expiry stays nullopt and means that the connection does not expire, matching the
  // "expires_at IS NULL OR" test in the queries below.
  if (!std::holds_alternative<std::monostate>(r[5])) g.expiresAt = pgText(r[5]);
  g.createdAt = pgText(r[6]);
  g.version = pgInt(r[7]);
  return g;
}

std::string_view kbMCPGrantColumns() { return kGrantColumns; }

std::string KBMCPGrant::level(std::string_view kb) const {
  // The level for all knowledge bases wins over the table: with allPermission "read", an entry of
  // "write" for one knowledge base would still give "read". kbMCPValidateGrant refuses settings
  // that carry both.
  if (!allPermission.empty()) return allPermission;
  auto it = permissions.find(std::string(kb));
  return it == permissions.end() ? std::string() : it->second;
}

bool KBMCPGrant::permits(std::string_view kb, std::string_view action) const {
  // Write includes read, so "search" passes at either level while "save" passes only at "write".
  // An empty or unknown level matches neither branch and permits nothing.
  const std::string lv = level(kb);
  if (lv == "read") return readAction(action);
  if (lv == "write") return readAction(action) || writeAction(action);
  return false;
}

bool KBMCPGrant::writesSomewhere() const {
  if (allPermission == "write") return true;
  for (const auto& [kb, lv] : permissions) {
    if (lv == "write") return true;
  }
  return false;
}

ojson kbMCPGrantJSON(const KBMCPGrant& g) {
  ojson perms = ojson::object();
  for (const auto& [k, v] : g.permissions) perms[k] = v;
  ojson out = {{"id", g.id},
              {"name", g.name},
              {"all_permission", g.allPermission},
              {"permissions", perms},
              {"revoked", g.revoked}};
  // A connection without an expiry has no expires_at key at all, rather than a null one.
  if (g.expiresAt) out["expires_at"] = *g.expiresAt;
  out["created_at"] = g.createdAt;
  out["version"] = g.version;
  return out;
}

Context withKBMCPPrincipal(const Context& ctx, KBMCPPrincipal principal) {
  return withValue(ctx, kPrincipalKey, std::move(principal));
}
const KBMCPPrincipal* kbMCPPrincipalOf(const Context& ctx) { return ctx.value(kPrincipalKey); }
Context withKBMCPAccess(const Context& ctx, KBMCPAccess access) {
  return withValue(ctx, kAccessKey, std::move(access));
}
const KBMCPAccess* kbMCPAccessOf(const Context& ctx) { return ctx.value(kAccessKey); }

KBMCPToken kbMCPToken() {
  std::array<std::uint8_t, 32> raw{};
  randomBytes(raw);  // aborts the process rather than hand out a weak key
  KBMCPToken t;
  t.key =
      std::string(kKBMCPKeyPrefix) +
      base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), Base64::kRawURL);
  // The hash covers the prefix too, just as kbMCPAuthenticate hashes the whole key it receives.
  // Rows are matched on this hash, so a change to kbMCPHash would make the keys already stored
  // unusable.
  t.hash = kbMCPHash(t.key);
  return t;
}

std::string kbMCPHash(std::string_view key) { return sha256Hex(key); }

Status kbMCPWithGrant(const Context& ctx, const std::string& id, const std::string& hash,
                      const KBMCPGrantFn& fn) {
  TRY(ensureKB(ctx));
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    DBDriverConn& c = pg.conn;
    PgTx tx = TRY(PgTx::begin(ctx, c));
    // Taken before the switch and the grant row are read, so what they say still holds while fn
    // runs. PostgreSQL frees this kind of lock when the transaction ends, and the schema's hash in
    // the key keeps installations in different schemas from waiting for each other.
    TRY(pgExec(
        ctx, c,
        fmt::format("SELECT pg_advisory_xact_lock_shared(hashtext(current_schema()),{})", kKBGrantLock)));
    // A missing settings row counts as switched off.
    auto on = TRY(pgRow(ctx, c, "SELECT enabled FROM kb_mcp_settings WHERE singleton"));
    if (!on || !pgBool((*on)[0])) return fail(errKBMCPDisabled());
    // Id and hash must both match, so a principal obtained earlier stops working once its row
    // carries another hash. Expiry is judged by the database's clock. Unknown, revoked and expired
    // connections all end in the same error.
    auto row =
        TRY(pgRow(ctx, c,
                  fmt::format("SELECT {} FROM kb_mcp_grants WHERE id=$1 AND token_hash=$2 AND NOT revoked "
                              "AND (expires_at IS NULL OR expires_at>now())",
                              kGrantColumns),
                  dbArgs(id, hash)));
    if (!row) return fail(errKBMCPKeyInvalid());
    // When fn fails, TRY returns here and the commit below is not reached.
    TRY(fn(c, kbMCPGrantFromRow(*row)));
    return tx.commit();
  });
}

Result<KBMCPPrincipal> kbMCPAuthenticate(const Context& ctx, std::string_view key) {
  KBMCPPrincipal p{.id = "", .hash = kbMCPHash(key)};
  // A key of the wrong shape is refused before the database is touched. The length of 52 is the 9
  // characters of the prefix plus the 43 of the encoded random part.
  if (key.size() != kKBMCPKeyLength || !key.starts_with(kKBMCPKeyPrefix)) return fail(errKBMCPKeyInvalid());
  TRY(ensureKB(ctx));
  // This lookup only turns the hash into an id, because kbMCPWithGrant needs both. It runs without
  // the grant lock and does not look at the export switch.
  TRY(contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    auto row = TRY(pgRow(ctx, pg.conn,
                         "SELECT id FROM kb_mcp_grants WHERE token_hash=$1 AND NOT revoked AND "
                         "(expires_at IS NULL OR expires_at>now())",
                         dbArgs(p.hash)));
    if (!row) return fail(errKBMCPKeyInvalid());
    p.id = pgText((*row)[0]);
    return {};
  }));
  // The empty use checks the connection again under the lock and adds the export switch. As it
  // comes second, an unknown key gets errKBMCPKeyInvalid even while the export is off, and only a
  // valid key learns that it is off.
  TRY(kbMCPWithGrant(ctx, p.id, p.hash, [](DBDriverConn&, const KBMCPGrant&) -> Status { return {}; }));
  return p;
}

Status kbMCPTransaction(const Context& ctx, const KBMCPAccess& access, const KBTxFn& fn) {
  return kbMCPWithGrant(
      ctx, access.principal.id, access.principal.hash,
      [&](DBDriverConn& c, const KBMCPGrant& grant) -> Status {
        // The grant was read in this same transaction, so a changed permission applies from the
        // next call on, without a new authentication.
        if (!grant.permits(access.kb, access.action)) return fail(errKBMCPDenied());
        // The grant lock is already held at this point. Code that takes both locks should keep
        // this order, since the reverse order could deadlock.
        TRY(pgExec(
            ctx, c,
            fmt::format("SELECT pg_advisory_xact_lock_shared(hashtext(current_schema()),{})", kKBLock)));
        // The knowledge base must be bound to at least one enabled project; if not, the answer is
        // the same as for a missing permission. FOR UPDATE locks the row of k until the
        // transaction ends, so calls on one knowledge base run one after another, reads included.
        auto row = TRY(pgRow(ctx, c,
                             "SELECT project_id,binding_version FROM kb_projects k WHERE project_id=$1 AND "
                             "EXISTS(SELECT 1 FROM kb_project_bindings b JOIN kb_projects a ON "
                             "a.project_id=b.project_id WHERE b.kb_id=k.project_id AND a.enabled) FOR UPDATE",
                             dbArgs(access.kb)));
        if (!row) return fail(errKBMCPDenied());
        // No project of its own stands behind an outside call, so the knowledge base's id fills
        // both the project and the kb field.
        const KBScope scope{.project = pgText((*row)[0]),
                            .kb = pgText((*row)[0]),
                            .version = pgInt((*row)[1]),
                            .access = grant.level(access.kb)};
        return fn(c, scope);
      });
}

ojson kbMCPCatalogItemJSON(const KBMCPCatalogItem& item) {
  return {{"id", item.id},
          {"name", item.name},
          {"pages", item.pages},
          {"enabled", item.enabled},
          {"permission", item.permission}};
}

Result<std::vector<KBMCPCatalogItem>> kbMCPCatalog(const Context& ctx, const std::string& id,
                                                   const std::string& hash) {
  std::vector<KBMCPCatalogItem> out;
  TRY(kbMCPWithGrant(ctx, id, hash, [&](DBDriverConn& c, const KBMCPGrant& grant) -> Status {
    // The table goes to the query as a JSON object because the jsonb operator ? tests for a key.
    // With allPermission empty and {"a":"read"}, only a can be listed; with allPermission set, the
    // first half of the condition is true and the table does not matter.
    ojson perms = ojson::object();
    for (const auto& [k, v] : grant.permissions) perms[k] = v;
    auto rows = TRY(pgRows(
        ctx, c,
        "SELECT k.project_id,p.name,(SELECT count(*) FROM kb_pages b WHERE b.project_id=k.project_id) "
        "FROM kb_projects k JOIN projects p ON p.id=k.project_id WHERE ($1<>'' OR $2::jsonb ? k.project_id) "
        "AND EXISTS(SELECT 1 FROM kb_project_bindings b JOIN kb_projects a ON a.project_id=b.project_id "
        "WHERE b.kb_id=k.project_id AND a.enabled) ORDER BY lower(p.name),p.id",
        dbArgs(grant.allPermission, perms.dump())));
    for (const PgRow& r : rows) {
      out.push_back({.id = pgText(r[0]),
                     .name = pgText(r[1]),
                     .pages = pgInt(r[2]),
                     .enabled = true,
                     .permission = grant.level(pgText(r[0]))});
    }
    return {};
  }));
  return out;
}

Status kbMCPValidateGrant(const Context& ctx, DBDriverConn& tx, const KBMCPGrantSettings& s) {
  // The limit counts bytes, not characters: a name in Hebrew letters, two bytes each in UTF-8, may
  // have 60 of them. Trimming serves only the test for a blank name.
  if (trimSpace(s.name).empty() || s.name.size() > 120)
    return fail("A connection name of up to 120 bytes is required");
  // Exactly one form is accepted: a level for everything with an empty table, or no such level and
  // 1 to 200 entries. Leaving both empty lands in the second branch and is refused there.
  if (!s.allPermission.empty()) {
    if (s.allPermission != "read" && s.allPermission != "write") return fail("Choose read or write access");
    if (!s.permissions.empty()) return fail("Choose all knowledge bases or a selection, not both");
  } else if (s.permissions.empty() || s.permissions.size() > 200) {
    return fail("Choose 1 to 200 knowledge bases");
  }
  if (s.expiresAt) {
    // Text that is not RFC 3339 gets the same message as a time already past. An expiry equal to
    // the present moment is refused too.
    auto when = parseRFC3339(*s.expiresAt);
    if (!when || *when <= std::chrono::system_clock::now()) return fail("Expiry must be in the future");
  }
  // Runs one query per entry inside the caller's transaction, at most 200 because of the check
  // above. With a level for everything the table is empty here and the loop does nothing.
  for (const auto& [kb, lv] : s.permissions) {
    if (lv != "read" && lv != "write") return fail("Choose read or write access for each knowledge base");
    auto row =
        TRY(pgRow(ctx, tx, "SELECT EXISTS(SELECT 1 FROM kb_projects WHERE project_id=$1)", dbArgs(kb)));
    if (!row || !pgBool((*row)[0]))
      return fail("The selected knowledge base is no longer available; refresh the list");
  }
  return {};
}

}  // namespace kelto
