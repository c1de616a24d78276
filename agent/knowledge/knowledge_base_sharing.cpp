// Knowledge sharing between projects: configure, the reports, the deletion guard and the
// turn's knowledge pin.
#include "knowledge/knowledge_base_sharing.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

// One knowledge base or project as the user sees it listed.
struct KBProjectChoice {
  std::string id;
  std::string name;
  std::int64_t pages = 0;
  bool enabled = false;
  std::string access;  // left out when empty
  ojson toJSON() const {
    ojson out = {{"id", id}, {"name", name}, {"pages", pages}, {"enabled", enabled}};
    if (!access.empty()) out["access"] = access;
    return out;
  }
};

// Rows of (id, name, pages, enabled, access), the enabled flag given for all when set.
Result<ojson> choices(const Context& ctx, DBDriverConn& tx, std::string_view sql, const DBArgs& args,
                     std::optional<bool> enabledForAll = std::nullopt) {
  ojson out = ojson::array();
  for (const PgRow& row : TRY(pgRows(ctx, tx, sql, args))) {
    // value_or evaluates its argument even when the flag is given for all, so each query must
    // still return a fourth column that reads as a boolean.
    KBProjectChoice c{pgText(row[0]), pgText(row[1]), pgInt(row[2]), enabledForAll.value_or(pgBool(row[3])),
                      pgText(row[4])};
    out.push_back(c.toJSON());
  }
  return out;
}

// Turns a missing row into an error, which lets callers index the result at once.
Result<PgRow> oneRow(const Context& ctx, DBDriverConn& tx, std::string_view sql, const DBArgs& args) {
  auto row = TRY(pgRow(ctx, tx, sql, args));
  if (!row) return fail(errNoRows());
  return std::move(*row);
}

// Takes copies so that sorting leaves the callers' lists alone; the order of the grants does not
// count as a difference.
bool grantsEqual(std::vector<KBProjectGrant> a, std::vector<KBProjectGrant> b) {
  auto byID = [](const KBProjectGrant& x, const KBProjectGrant& y) { return x.id < y.id; };
  std::sort(a.begin(), a.end(), byID);
  std::sort(b.begin(), b.end(), byID);
  return a == b;
}

}  // namespace

Result<std::vector<KBProjectGrant>> kbAssigned(const Context& ctx, DBDriverConn& tx, const std::string& project) {
  std::vector<KBProjectGrant> out;
  for (const PgRow& row : TRY(pgRows(ctx, tx, "SELECT kb_id,access FROM kb_project_bindings WHERE project_id=$1 ORDER BY kb_id",
                                     dbArgs(project)))) {
    out.push_back({pgText(row[0]), pgText(row[1])});
  }
  return out;
}

// Lays the request over the stored settings, checks the resulting list, and writes only if
// something differs. Returns the scope the caller should continue with. The checks and writes are
// spread over several statements, so tx must be a transaction that is rolled back on error.
Result<KBScope> kbConfigure(const Context& ctx, DBDriverConn& tx, const KBScope& scope, KBCaller caller,
                            const KBRequest& req) {
  // These are optionals, so presence counts and not the value: enabled set to false is still a
  // request.
  const bool any = req.enabled || req.sharedProject || req.sharedAccess || req.kbBindings || req.defaultKB;
  if (caller != KBCaller::kUser || !any) return fail("Use the Knowledge panel to configure project access and sharing");
  if (req.kbBindings && (req.sharedProject || req.sharedAccess)) {
    return fail("Do not mix kb_bindings with legacy sharing fields");
  }
  const std::string& project = scope.project;
  const std::vector<KBProjectGrant> current = TRY(kbAssigned(ctx, tx, project));
  const PgRow own =
      TRY(oneRow(ctx, tx, "SELECT COALESCE(shared_project_id,project_id),enabled FROM kb_projects WHERE project_id=$1",
                 dbArgs(project)));
  const std::string currentDefault = pgText(own[0]);
  const bool currentEnabled = pgBool(own[1]);

  // Works on a copy, because current is needed unchanged for the comparison further down.
  std::vector<KBProjectGrant> list = req.kbBindings ? *req.kbBindings : current;
  std::string defaultKB = currentDefault;
  if (req.sharedProject) {
    // The single-project field replaces the whole list, which would silently drop the other
    // assignments.
    if (current.size() > 1) {
      return fail("This project has multiple knowledge bases. Reopen Knowledge settings to update its assignments");
    }
    defaultKB = std::string(trimSpace(*req.sharedProject));
    // A blank value returns the project to its own knowledge base.
    if (defaultKB.empty()) defaultKB = project;
    // A knowledge base that is already assigned keeps its access; a new one starts with read,
    // which the loop below raises to write if it is the project's own.
    std::string access = "read";
    for (const auto& g : current) {
      if (g.id == defaultKB) access = g.access;
    }
    list = {{defaultKB, access}};
  }
  // Runs before req.defaultKB is applied, so the access goes to the previous default. With default
  // A and a request naming B as default, it is A's grant that changes.
  if (req.sharedAccess) {
    for (auto& g : list) {
      if (g.id == defaultKB) g.access = *req.sharedAccess;
    }
  }
  if (req.defaultKB) defaultKB = std::string(trimSpace(*req.defaultKB));
  if (list.empty() || list.size() > kKBMaxAssignments) return fail("Assign between 1 and 100 knowledge bases");

  std::set<std::string> seen;
  std::optional<std::string> defaultAccess;
  for (auto& g : list) {
    g.id = std::string(trimSpace(g.id));
    // IDs are trimmed first, so "a" and " a " count as duplicates.
    if (g.id.empty() || !seen.insert(g.id).second) return fail("Knowledge-base IDs must be nonempty and unique");
    if (g.access != "read" && g.access != "write") return fail("Knowledge access must be read or write");
    // A project always keeps write access to its own knowledge base, even if the request says
    // read.
    if (g.id == project) g.access = "write";
    // Creates the settings row if needed and checks that the project exists in the same step. An
    // unknown ID selects nothing and gives 0 rows. The update that changes nothing makes an
    // existing row count as 1, where DO NOTHING would report 0 and look like a missing project.
    const std::int64_t made = TRY(pgExec(ctx, tx,
                                         "INSERT INTO kb_projects(project_id) SELECT id FROM projects WHERE id=$1 "
                                         "ON CONFLICT(project_id) DO UPDATE SET project_id=EXCLUDED.project_id",
                                         dbArgs(g.id)));
    if (made != 1) return fail("Choose an existing project's knowledge base");
    if (g.id == defaultKB) defaultAccess = g.access;
  }
  // Still unset when no entry matched, for example when a new kb_bindings list leaves out the
  // current default and the request names no other.
  if (!defaultAccess) return fail("The default knowledge base must be in the assigned list");
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const bool enabled = req.enabled.value_or(currentEnabled);

  KBScope out = scope;
  // Sending the same settings again leaves binding_version alone, so the version moves only for a
  // real change.
  const bool unchanged = list.size() == current.size() && grantsEqual(list, current) && defaultKB == currentDefault &&
                         enabled == currentEnabled;
  if (!unchanged) {
    // Bindings are replaced as a whole, which also removes those left out of the new list.
    TRY(pgExec(ctx, tx, "DELETE FROM kb_project_bindings WHERE project_id=$1", dbArgs(project)));
    for (const auto& g : list) {
      TRY(pgExec(ctx, tx, "INSERT INTO kb_project_bindings(project_id,kb_id,access) VALUES($1,$2,$3)",
                 dbArgs(project, g.id, g.access)));
    }
    // NULLIF stores null when the default is the project's own knowledge base, matching the
    // COALESCE used when reading. shared_access holds the access of the default alone.
    TRY(pgExec(ctx, tx,
               "UPDATE kb_projects SET shared_project_id=NULLIF($2,project_id),shared_access=$3,enabled=$4::boolean,"
               "binding_version=binding_version+1 WHERE project_id=$1",
               dbArgs(project, defaultKB, *defaultAccess, std::string(enabled ? "true" : "false"))));
    // Follows the increment just made in the row, so it agrees with the database only if scope was
    // read at the current version.
    out.version += 1;
  }
  // Stays on the knowledge base in use if it is still assigned and the request names no default.
  // With B in use and A as default, switching enabled alone keeps B with its own access; removing
  // B moves the scope to A.
  auto kept = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g.id == scope.kb; });
  if (kept != list.end() && !req.defaultKB && !req.sharedProject) {
    out.access = kept->access;
  } else {
    out.kb = defaultKB;
    out.access = *defaultAccess;
  }
  return out;
}

// Lists the assigned knowledge bases. Each entry carries the enabled flag of the asking project,
// so the constant false in the query is never shown.
Status kbCatalog(const Context& ctx, DBDriverConn& tx, const KBScope& scope, KBResult& result) {
  const PgRow own = TRY(oneRow(ctx, tx, "SELECT COALESCE(shared_project_id,project_id),enabled FROM kb_projects WHERE project_id=$1",
                               dbArgs(scope.project)));
  result.values["default_kb"] = pgText(own[0]);
  result.values["knowledge_bases"] =
      TRY(choices(ctx, tx,
                  "SELECT p.id,p.name,(SELECT count(*) FROM kb_pages g WHERE g.project_id=p.id),false,b.access "
                  "FROM kb_project_bindings b JOIN projects p ON p.id=b.kb_id WHERE b.project_id=$1 "
                  "ORDER BY lower(p.name),p.id",
                  dbArgs(scope.project), pgBool(own[1])));
  return {};
}

Status kbSharingStatus(const Context& ctx, DBDriverConn& tx, const KBScope& scope, KBResult& result) {
  auto& v = result.values;
  v["kb_project"] = scope.kb;
  v["kb_name"] = pgText(TRY(oneRow(ctx, tx, "SELECT name FROM projects WHERE id=$1", dbArgs(scope.kb)))[0]);
  v["binding_version"] = scope.version;
  v["access"] = scope.access;
  // Counts pages in the project's own knowledge base, which may differ from scope.kb.
  v["private_pages"] =
      pgInt(TRY(oneRow(ctx, tx, "SELECT count(*) FROM kb_pages WHERE project_id=$1", dbArgs(scope.project)))[0]);
  v["can_change_kb"] = true;
  TRY(kbCatalog(ctx, tx, scope, result));
  // The left join keeps projects without a settings row and shows them as not enabled. Their empty
  // access is left out of the JSON.
  v["available_kbs"] = TRY(choices(ctx, tx,
                                   "SELECT p.id,p.name,(SELECT count(*) FROM kb_pages b WHERE b.project_id=p.id),"
                                   "COALESCE(k.enabled,false),'' FROM projects p LEFT JOIN kb_projects k ON "
                                   "k.project_id=p.id ORDER BY lower(p.name),p.id",
                                   {}));
  // Shows who is bound to the knowledge base in use, with each project's own flag and access.
  // Pages are not counted here and appear as 0.
  v["sharing_projects"] = TRY(choices(ctx, tx,
                                      "SELECT p.id,p.name,0,k.enabled,b.access FROM projects p JOIN kb_projects k ON "
                                      "k.project_id=p.id JOIN kb_project_bindings b ON b.project_id=p.id "
                                      "WHERE b.kb_id=$1 ORDER BY lower(p.name),p.id",
                                      dbArgs(scope.kb)));
  return {};
}

Error kbProjectDeleteError(Error err) {
  const auto* d = errorAs<DBErrorDetail>(err);
  // 23503 is PostgreSQL's foreign key violation. Only the two constraints that point at a shared
  // knowledge base get the friendlier text; every other error passes through unchanged.
  if (d != nullptr && d->sqlstate == "23503" &&
      (d->constraint == "kb_projects_shared_project_id_fkey" || d->constraint == "kb_project_bindings_kb_id_fkey")) {
    return Error(
        "Other projects use this project's knowledge base. Disconnect them in Knowledge before deleting this "
        "project; no data was deleted");
  }
  return err;
}

Context bindKBContext(const Context& ctx, const std::string& session) {
  // An existing pin for the same session is kept, so repeated calls within a turn see one scope
  // even if the settings change meanwhile.
  if (const KBBinding* b = kbBindingOf(ctx); b != nullptr && b->session == session) return ctx;
  // Starts out as a failure, which remains in place when the eligibility check below does not
  // pass.
  KBBinding binding{session, {}, Error("Knowledge was unavailable at the start of this turn; start a new turn after enabling it")};
  auto [limited, cancel] = withTimeout(ctx, kKBBindLimit);
  if (contextMemoryEligible(limited)) {
    Status st = kbScopedTransaction(
        limited, session, KBAccessNeed::kAny, KBLockMode::kShared,
        [&](DBDriverConn&, const KBScope& scope) -> Status {
          binding.scope = scope;
          return {};
        },
        {});
    // A failed lookup is stored in the binding and not returned, so the turn can go on and
    // knowledge use can report the reason.
    binding.err = st ? std::nullopt : std::optional<Error>(st.error());
  }
  cancel();
  // Built on the original context, so the short lookup limit does not carry over to the rest of
  // the turn.
  return withKBBinding(ctx, std::move(binding));
}

}  // namespace kelto
