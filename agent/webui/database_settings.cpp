// /ui/api/database: the saved and active back end, connection tests, saves and the queued move.
#include "webui/database_settings.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/migration_queue.hpp"
#include "core/db/postgres_open.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/binary_update.hpp"
#include "webui/restart_route.hpp"

// Declared outside the namespace because a declaration inside kelto would name a different
// variable from the C library's, which overrideNames walks.
extern char** environ;

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 16384;
// One limit for connecting and the checks that follow together, not for each step.
constexpr auto kCheckLimit = 15s;
constexpr std::string_view kOverridePrefix = "KELTO_DATABASE_";
constexpr std::string_view kInvalid = "Invalid database settings";
constexpr std::string_view kOtherBackend = "Choose the other database backend as the migration destination";

// Serialises every POST, connection checks included, so two tabs cannot save or queue at once.
std::mutex& requestLock() {
  static std::mutex m;
  return m;
}

// A decoded POST body. Absent flags stay false and absent texts empty, so leaving out a
// confirmation never counts as giving it.
struct Post {
  std::string action;
  DatabaseSettings settings;
  std::optional<std::string> password;  // nullopt: keep the saved one
  bool acknowledgeLocal = false;
  bool force = false;
  std::string to;
  bool confirmMigration = false;
};

// An absent or null member leaves out untouched, so the default in Post stands; any other type is
// an error rather than false.
Status readBool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail("not a boolean");
  out = it->get<bool>();
  return {};
}

Status readText(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail("not a text");
  out = it->get<std::string>();
  return {};
}

Result<Post> decodePost(const std::string& body) {
  json j = TRY(parseJSON(body));
  if (!j.is_object()) return fail("not an object");
  // A misspelt flag fails the request here instead of being silently read as false.
  TRY(rejectUnknownKeys(
      j, {"action", "settings", "password", "acknowledge_local", "force", "to", "confirm_migration"}));
  Post p;
  TRY(readText(j, "action", p.action));
  TRY(readText(j, "to", p.to));
  TRY(readBool(j, "acknowledge_local", p.acknowledgeLocal));
  TRY(readBool(j, "force", p.force));
  TRY(readBool(j, "confirm_migration", p.confirmMigration));
  // An empty text is a password of its own and replaces the saved one; only null or a missing key
  // leaves nullopt.
  if (auto it = j.find("password"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("password is not a text");
    p.password = it->get<std::string>();
  }
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("settings is not an object");
    for (auto k = it->begin(); k != it->end(); ++k) {
      // Settings keys are accepted in any case, so "Host" passes as "host". A nested password is
      // tolerated here and cleared below.
      const std::string key = toLowerASCII(k.key());
      if (key != "enabled" && key != "host" && key != "port" && key != "database" && key != "username" &&
          key != "password" && key != "sslmode" && key != "schema")
        return fail("unknown settings key");
    }
    TRY(databaseSettingsFromJSON(*it, p.settings));
  }
  p.settings.password.clear();  // only the top-level key carries a password
  return p;
}

// Used for all settings sent to the page; the password is cleared in a copy, so the caller's
// settings stay usable for connecting.
ordered_json withoutPassword(const DatabaseSettings& s) {
  DatabaseSettings copy = s;
  copy.password.clear();
  return databaseSettingsToJSON(copy);
}

// Lists the names of overriding variables, never their values: "KELTO_DATABASE_HOST=db1" gives
// "KELTO_DATABASE_HOST". Without an "=" find returns npos and substr keeps the whole entry.
json overrideNames() {
  json names = json::array();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kOverridePrefix)) continue;
    names.push_back(std::string(entry.substr(0, entry.find('='))));
  }
  // No overrides are reported as null, not as an empty array.
  if (names.empty()) return nullptr;
  std::sort(names.begin(), names.end());
  return names;
}

// What the running process opened, which can differ from the saved settings until a restart. If
// nothing was recorded as opened, the defaults stand in.
DatabaseSettings activeSettings() { return openedDatabaseSettings().value_or(defaultDatabaseSettings()); }

// Decides whether the saved password may be reused. The schema is not compared, so choosing a new
// schema on the same server needs no retyped password.
bool sameServer(const DatabaseSettings& a, const DatabaseSettings& b) {
  return a.host == b.host && a.port == b.port && a.database == b.database && a.username == b.username;
}

// The saved password goes only to the server it was saved for; anywhere else the page would be
// able to hand it to a host of its choosing.
DatabaseSettings withPassword(const Post& p, const DatabaseSettings& saved) {
  DatabaseSettings s = p.settings;
  if (p.password) {
    s.password = *p.password;
  } else if (sameServer(s, saved)) {
    s.password = saved.password;
  }
  return s;
}

// For error texts that may quote connection details; fixed messages go straight to jsonError.
void refuse(http::ResponseWriter& w, int status, std::string_view text, std::string_view password) {
  jsonError(w, status, redactConnectionText(text, password));
}

// Closes the database on every way out of the scope, early returns included. It must be declared
// in the scope that runs the checks, or the connection would end too early or linger.
struct Pool {
  std::shared_ptr<Database> db;
  ~Pool() {
    if (db) (void)db->close();
  }
};

Result<std::shared_ptr<Database>> connect(const Context& ctx, const DatabaseSettings& s) {
  auto db = openPostgresDatabase(ctx, s.dsn(), s.schema);
  if (!db) {
    // Redacted before both the log line and the returned error, so callers never hold the raw
    // driver text.
    const std::string text = redactConnectionText(db.error().text(), s.password);
    KLOG("[database-settings] connection to {}:{} failed: {}", s.host, s.port, text);
    return fail(text);
  }
  return db;
}

// Restarts only if saved Postgres settings can be opened and pass the readiness check. A bad
// setting is thus reported while the current process still runs. With SQLite saved there is
// nothing to connect to, and the check is skipped.
void serveRestart(http::ResponseWriter& w, http::Request& r, const Post& p, const DatabaseSettings& saved,
                  const DatabaseSettingsHooks& hooks) {
  if (saved.enabled) {
    auto [ctx, cancel] = withTimeout(r.ctx(), kCheckLimit);
    Pool pool;
    auto db = connect(ctx, saved);
    Status ready = db ? Status{} : Status(fail(db.error()));
    if (db) {
      pool.db = *db;
      ready = checkPostgresReady(ctx, **db);
    }
    cancel();
    if (!ready) return refuse(w, 400, ready.error().text(), saved.password);
  }
  // Read after the connection check, which may take up to 15 seconds, so the count is recent when
  // the decision falls.
  auto activity = hooks.activity(r.ctx());
  if (!activity) return jsonError(w, 503, activity.error().text());
  // With 2 active tasks and no force the page gets a 409 carrying the activity; sending the same
  // request with force set goes through.
  if (activity->total > 0 && !p.force) {
    return jsonResponse(w, 409,
                        ordered_json{{"error", "Active work would be interrupted"},
                                     {"activity", updateActivityJSON(*activity)},
                                     {"requires_confirmation", true}});
  }
  // The restart endpoint checks the request once more: it must see a plain POST.
  hooks.restart(w, r);
}

// Each step only refuses or passes, from the cheap local checks to the connection and the
// confirmation, and nothing is queued until all have passed. The final callback then brings about
// the restart that carries out the move.
void serveMigrate(http::ResponseWriter& w, http::Request& r, const Post& p, const DatabaseSettings& saved,
                  const DatabaseSettingsHooks& hooks, const std::function<void()>& afterScheduled) {
  if (databaseProcessOverrides())
    return jsonError(
        w, 409,
        "The process environment overrides database settings. Remove those overrides before migrating.");
  if (Status source = checkDatabaseMigrationSource(); !source)
    return jsonError(w, 409, source.error().text());
  const DatabaseSettings active = activeSettings();
  // Only a move to the other back end is accepted; naming the active one or any unknown target
  // gives the 400.
  if (!((p.to == "postgres" && !active.enabled) || (p.to == "sqlite" && active.enabled)))
    return jsonError(w, 400, kOtherBackend);
  // Here s is always the Postgres side: for a move to SQLite the active source, otherwise the
  // typed destination with the saved password if the server matches.
  const DatabaseSettings s = p.to == "sqlite" ? active : withPassword(p, saved);
  if (Status valid = s.validate(); !valid) return refuse(w, 400, valid.error().text(), s.password);
  {
    auto [ctx, cancel] = withTimeout(r.ctx(), kCheckLimit);
    Status ok = preflightDatabaseMigration(ctx, p.to, s);
    cancel();
    if (!ok) return refuse(w, 400, ok.error().text(), s.password);
  }
  auto activity = hooks.activity(r.ctx());
  if (!activity) return jsonError(w, 503, activity.error().text());
  // Confirmation is needed even when the agent is idle, and force on top of it when work is
  // active. For example, confirm_migration set with total 3 and no force still answers 409.
  if (!p.confirmMigration || (activity->total > 0 && !p.force)) {
    return jsonResponse(w, 409,
                        ordered_json{{"error", "Confirm backup, data migration and restart"},
                                     {"requires_migration_confirmation", true},
                                     {"activity", updateActivityJSON(*activity)},
                                     {"to", p.to}});
  }
  // From here the move is on record, and databaseMigrationPending is what later POSTs consult. The
  // failure detail goes only to the log, redacted.
  auto status = queueDatabaseMigration(p.to, s);
  if (!status) {
    KLOG("[database-settings] queueing the move to {} failed: {}", p.to,
         redactConnectionText(status.error().text(), s.password));
    return jsonError(w, 500, "Could not schedule the migration; no data was moved");
  }
  KLOG("[database-settings] move to {} queued ({})", p.to, status->id);
  jsonResponse(
      w, 202,
      ordered_json{{"ok", true}, {"migration", migrationStatusToJSON(*status)}, {"restarting", true}});
  // Called after the 202 has been written, since it starts the countdown to the restart.
  if (afterScheduled) afterScheduled();
}

// A test and a save share the same connection checks, so the two actions judge a destination alike
// except for ownership, which only a save insists on.
void serveTestOrSave(http::ResponseWriter& w, http::Request& r, const Post& p,
                     const DatabaseSettings& saved) {
  const DatabaseSettings s = withPassword(p, saved);
  const bool test = p.action == "test";
  // Disabled settings may be saved while incomplete, because nothing will connect with them; a
  // test always connects and so always needs valid ones.
  if (Status valid = s.validate(); !valid && (s.enabled || test))
    return refuse(w, 400, valid.error().text(), s.password);
  // Refused before any connection is opened.
  if (!test && p.action != "save") return jsonError(w, 400, "Unknown database action");

  bool owned = false;
  if (test || s.enabled) {
    auto [ctx, cancel] = withTimeout(r.ctx(), kCheckLimit);
    Pool pool;
    auto db = connect(ctx, s);
    if (!db) {
      cancel();
      return refuse(w, 400, db.error().text(), s.password);
    }
    pool.db = *db;
    // Ownership is judged against this agent's data directory. If the check fails, a test still
    // succeeds with ready false and migration_required true, whereas a save is refused below.
    Status owner = checkPostgresOwnerAt(ctx, **db, config()->dataDir);
    owned = static_cast<bool>(owner);
    // Readiness is only asked of a database that passed the ownership check; otherwise an empty
    // Status lets the test report that a migration is required.
    Status ready = owned ? checkPostgresReady(ctx, **db) : Status{};
    cancel();
    if (!ready) return refuse(w, 400, ready.error().text(), s.password);
    if (!test && !owned) return refuse(w, 400, owner.error().text(), s.password);
  }
  // A test ends here without writing anything, so it also works while environment overrides are
  // present.
  if (test)
    return jsonResponse(w, 200, ordered_json{{"ok", true}, {"ready", owned}, {"migration_required", !owned}});

  if (databaseProcessOverrides())
    return jsonError(
        w, 409,
        "Database settings are overridden by the process environment. Remove those overrides before "
        "saving through this screen.");
  const DatabaseSettings active = activeSettings();
  // Only leaving an active Postgres for SQLite needs this confirmation, since the plain save
  // copies no data back.
  if (active.enabled && !s.enabled && !p.acknowledgeLocal) {
    return jsonResponse(w, 409,
                        ordered_json{{"error",
                                      "Switching to SQLite uses the local copy, which may be older. Use Move "
                                      "back to SQLite and restart below to copy current data, or confirm use "
                                      "of the local copy."},
                                     {"requires_local_confirmation", true}});
  }
  if (Status written = saveDatabaseSettings(s); !written) {
    KLOG("[database-settings] saving database.env failed: {}",
         redactConnectionText(written.error().text(), s.password));
    return jsonError(w, 500, "Cannot save database.env; check data-directory permissions");
  }
  // Compared with what is running, not with what was saved before: saving the active settings
  // again after a change answers false.
  jsonResponse(w, 200, ordered_json{{"ok", true}, {"restart_required", s != active}});
}

}  // namespace

std::string redactConnectionText(std::string_view text, std::string_view password) {
  std::string out(text);
  // The literal password goes first, wherever it appears in the text. The patterns below then
  // catch passwords the caller did not pass or that appear in another spelling.
  if (!password.empty()) out = replaceAll(out, password, "[redacted]");
  // Covers quoted values with blanks, so "password='a b' host=x" becomes "password=[redacted]
  // host=x". An unquoted value ends at a blank, an ampersand or a quote.
  static const RE2 kKeyValue(R"((?i)(password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s&'"]+))");
  // Replaces everything between the scheme and the "@", the user name included, and leaves host
  // and path readable.
  static const RE2 kUserInfo(R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s@]*@)");
  RE2::GlobalReplace(&out, kKeyValue, "\\1[redacted]");
  RE2::GlobalReplace(&out, kUserInfo, "\\1[redacted]@");
  return out;
}

// Checks the Postgres side of a move under the caller's deadline. It writes nothing itself, and
// the connection closes on return.
Status preflightDatabaseMigration(const Context& ctx, std::string_view to, const DatabaseSettings& s) {
  Pool pool;
  pool.db = TRY(connect(ctx, s));
  // For a move to SQLite the connection is the source, so it must be a ready database rather than
  // a new schema.
  if (to == "sqlite") return checkPostgresReady(ctx, *pool.db);
  std::int64_t exists = 0;
  // Any existing schema of that name is refused, even an empty one.
  TRY(pool.db->queryRow(ctx, "SELECT COUNT(*) FROM pg_namespace WHERE nspname=?", dbArgs(s.schema), exists));
  if (exists > 0)
    return fail(
        "The destination schema already exists. Choose a new schema for migration; existing data is never "
        "overwritten");
  return {};
}

DatabaseSettingsHooks defaultDatabaseSettingsHooks() {
  return {.activity = readUpdateActivity, .restart = uiHandleRestart};
}

// Reading and changing share one entry point: GET reports state, while each POST is decoded and
// then handled one at a time. The hooks supply the activity count and the restart, and
// afterScheduled runs only once a migration is queued.
void serveDatabaseSettings(http::ResponseWriter& w, http::Request& r,
                           const std::function<void()>& afterScheduled, const DatabaseSettingsHooks& hooks) {
  w.header().set("Cache-Control", "no-store");
  // Applies to GET as well, since the answer shows hosts, user names and file paths.
  if (!geminiLiveSameOrigin(r)) return jsonError(w, 403, "Same-origin request required");
  auto saved = loadDatabaseSettingsAt(config()->dataDir);
  if (!saved) {
    KLOG("[database-settings] reading database.env failed: {}", redactConnectionText(saved.error().text()));
    return jsonError(w, 500, "Cannot read database.env");
  }

  if (r.method == "GET") {
    auto migration = readDatabaseMigrationStatus();
    if (!migration) return jsonError(w, 500, "Cannot read database migration status");
    const DatabaseSettings active = activeSettings();
    return jsonResponse(
        w, 200,
        ordered_json{{"settings", withoutPassword(*saved)},
                     {"password_set", !saved->password.empty()},
                     {"restart_required", *saved != active},
                     {"active", withoutPassword(active)},
                     {"overrides", overrideNames()},
                     {"env_file", dataDirFile("database.env")},
                     {"migration", *migration ? ordered_json(migrationStatusToJSON(**migration))
                                              : ordered_json(nullptr)}});
  }

  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kBodyLimit);
  // Read and decoded before the lock is taken, so a slow upload does not block other tabs. All
  // decoding errors end in the same fixed text.
  auto post = body ? decodePost(*body) : Result<Post>(fail(body.error()));
  if (!post) return jsonError(w, 400, kInvalid);
  std::lock_guard lock(requestLock());
  // Checked under the lock, so a request that waited behind a migrate sees the queued move and is
  // refused.
  if (databaseMigrationPending())
    return jsonError(w, 409, "A database migration is already pending. Wait for the agent to reconnect.");
  if (post->action == "restart") return serveRestart(w, r, *post, *saved, hooks);
  if (post->action == "migrate") return serveMigrate(w, r, *post, *saved, hooks, afterScheduled);
  // Any remaining action lands here, and serveTestOrSave refuses what is neither test nor save.
  serveTestOrSave(w, r, *post, *saved);
}

void uiHandleDatabase(http::ResponseWriter& w, http::Request& r) {
  // The callback runs while the request lock is held, so the wait goes to a detached thread.
  // Sleeping here would delay the handler's return and other POSTs.
  serveDatabaseSettings(w, r, [] {
    // Long enough for the 202 to reach the page before the process goes.
    std::thread([] {
      std::this_thread::sleep_for(800ms);
      KLOG("[database-settings] restarting to carry out the queued migration");
      restartSelf();
    }).detach();
  });
}

}  // namespace kelto
