// The `database` command line: shows and saves database.env, tests a PostgreSQL connection,
// selects the back end for the next start and moves the data while the agent is stopped. It never
// signals a running agent; what it saves applies at the next start.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/flag_set.hpp"
#include "base/signals.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/migration_queue.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/settings.hpp"
#include "core/db/transfer.hpp"

namespace kelto {
namespace {

constexpr std::string_view kHelp =
    "Database administration (restart the agent to apply saved settings):\n"
    "  kelto-agent database status\n"
    "  kelto-agent database configure --host HOST --name DB --user USER --schema SCHEMA --password-stdin\n"
    "  kelto-agent database test\n"
    "  kelto-agent database migrate --to postgres --offline\n"
    "  kelto-agent database migrate --to sqlite --offline\n"
    "  kelto-agent database enable\n"
    "  kelto-agent database disable\n"
    "\n"
    "Connection settings are stored in <data-dir>/database.env (0600).\n"
    "KELTO_DATABASE_ENABLED=false overrides the file and selects local SQLite.\n"
    "Configure saves without enabling PostgreSQL. Migrate verifies every table and\n"
    "selects the destination for the NEXT startup; it never restarts the agent.\n"
    "Stop the agent and its MCP workers before using --offline. Existing destination\n"
    "PostgreSQL schemas are never overwritten. Files and encryption keys stay local.\n"
    "Disable uses the existing local SQLite database; migrate --to sqlite first if\n"
    "PostgreSQL contains newer data. Process environment always overrides the file.\n";

constexpr std::string_view kSaved =
    "Saved. No application was restarted. Start/restart the agent to apply.\n";
constexpr size_t kMaxPassword = 8192;
constexpr auto kConnectTimeout = std::chrono::seconds(15);

void writeText(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int report(std::FILE* err, const Error& e) {
  writeText(err, "database: " + e.text() + "\n");
  return 1;
}

// At most kMaxPassword bytes of the whole input, without one final "\n" and then one "\r".
Result<std::string> readPassword(std::FILE* in) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxPassword) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    data.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(in)) return fail(osError("read", "standard input", errno));
    break;
  }
  if (data.size() > kMaxPassword) return fail("password too long");
  if (data.ends_with('\n')) data.pop_back();
  if (data.ends_with('\r')) data.pop_back();
  return data;
}

// Runs fn on a pool opened with the settings, closing the pool afterwards whatever fn returns.
template <class Fn>
Status withPostgres(const Context& ctx, const DatabaseSettings& s, Fn fn) {
  auto db = TRY(openPostgresDatabase(ctx, s.dsn(), s.schema));
  Status st = fn(*db);
  (void)db->close();  // nothing was written; a close error cannot change the outcome
  return st;
}

Status testConnection(const Context& parent, const DatabaseSettings& s, const std::string& dataDir,
                      std::FILE* out) {
  TRY(s.validate());
  auto [ctx, cancel] = withTimeout(parent, kConnectTimeout);
  return withPostgres(ctx, s, [&](Database& db) -> Status {
    writeText(out, "Connection successful.\n");
    // A schema this agent did not fill is information here, not a failed connection.
    if (auto owner = checkPostgresOwnerAt(ctx, db, dataDir); !owner) {
      writeText(out, owner.error().text() + "\n");
      return {};
    }
    TRY(checkPostgresReady(ctx, db));
    writeText(out, "Read/write check passed (probe rolled back).\n");
    return {};
  });
}

Status enablePostgres(const Context& parent, DatabaseSettings s) {
  {
    auto [ctx, cancel] = withTimeout(parent, kConnectTimeout);
    TRY(withPostgres(ctx, s, [&](Database& db) { return checkPostgresReady(ctx, db); }));
  }
  s.enabled = true;
  return saveDatabaseSettings(s);
}

Status migrate(const Context& ctx, const DatabaseSettings& s, const std::string& to, bool offline,
               std::FILE* out) {
  if (!offline) return fail("stop the agent and MCP workers, then add --offline");
  if (databaseProcessOverrides()) {
    return fail(
        "unset KELTO_DATABASE_* process overrides before migration; use database.env so destination "
        "activation is unambiguous");
  }
  DatabaseMoveResult moved;
  if (to == "postgres") {
    moved = migrateDatabaseToPostgres(ctx, s, agentSchemaSteps());
  } else if (to == "sqlite") {
    moved = migrateDatabaseToSQLite(ctx, s, agentSchemaSteps());
  } else {
    return fail("--to must be postgres or sqlite");
  }
  TRY(std::move(moved.error));
  std::int64_t rows = 0;
  for (const DatabaseTableDigest& t : moved.tables) rows += t.rows;
  writeText(out, fmt::format("Verified {} tables / {} rows. Destination: {}. Local backup: {}\n",
                             moved.tables.size(), rows, to, moved.backupPath));
  return {};
}

}  // namespace

int runDatabaseCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    writeText(out, kHelp);
    return 0;
  }
  InterruptScope interrupt;
  const std::string& command = args[0];
  const std::string startDir = config()->dataDir;
  auto loaded = loadDatabaseSettingsAt(startDir);
  if (!loaded) return report(err, loaded.error());
  DatabaseSettings s = *std::move(loaded);

  FlagSet flags("database " + command);
  std::string dataDir = startDir;
  std::string host = s.host, port = s.port, name = s.database, user = s.username, schema = s.schema,
              sslMode = s.sslMode, to = "postgres";
  bool passwordStdin = false, offline = false;
  flags.stringFlag("data-dir", &dataDir, "agent data directory");
  flags.stringFlag("host", &host, "PostgreSQL host");
  flags.stringFlag("port", &port, "PostgreSQL port");
  flags.stringFlag("name", &name, "database");
  flags.stringFlag("user", &user, "database username");
  flags.stringFlag("schema", &schema, "dedicated schema");
  flags.stringFlag("sslmode", &sslMode, "verify-full, verify-ca, require, or disable");
  flags.boolFlag("password-stdin", &passwordStdin,
                 "read password from standard input (never from an argument)");
  flags.stringFlag("to", &to, "migration destination: postgres or sqlite");
  flags.boolFlag("offline", &offline, "confirm the agent and older-version workers have been stopped");
  std::string diagnostics;
  Status parsed = flags.parse({args.begin() + 1, args.end()}, diagnostics);
  writeText(err, diagnostics);
  if (!parsed) return 2;
  if (!flags.args().empty()) return report(err, Error("unexpected positional arguments"));

  if (dataDir != startDir) {
    // The owner check, the saves and the moves all follow the live configuration's directory.
    Config c = *config();
    c.dataDir = dataDir;
    publishConfig(std::move(c));
    auto again = loadDatabaseSettingsAt(dataDir);
    if (!again) return report(err, again.error());
    s = *std::move(again);
  }
  // Only what was typed: after a directory switch the defaults above came from the first one.
  for (auto [flag, value, field] : {std::tuple{"host", &host, &s.host},
                                    {"port", &port, &s.port},
                                    {"name", &name, &s.database},
                                    {"user", &user, &s.username},
                                    {"schema", &schema, &s.schema},
                                    {"sslmode", &sslMode, &s.sslMode}}) {
    if (flags.given(flag)) *field = *value;
  }
  if (passwordStdin) {
    auto password = readPassword(in);
    if (!password) return report(err, password.error());
    s.password = *std::move(password);
  }
  const bool saves = command == "configure" || command == "enable" || command == "disable";
  if (saves && databaseProcessOverrides()) {
    return report(err, Error("process KELTO_DATABASE_* values override database.env; remove those overrides "
                             "or change them in your service environment"));
  }

  Status st;
  if (command == "status") {
    s.password.clear();
    writeText(out, databaseSettingsToJSON(s).dump() + "\n");
    writeText(out, "Saved configuration; the running agent keeps its startup selection until restarted.\n");
    return 0;
  } else if (command == "configure") {
    st = s.validate();
    if (st) {
      s.enabled = false;
      st = saveDatabaseSettings(s);
    }
  } else if (command == "test") {
    st = testConnection(interrupt.ctx(), s, dataDir, out);
    return st ? 0 : report(err, st.error());
  } else if (command == "enable") {
    st = enablePostgres(interrupt.ctx(), s);
  } else if (command == "disable") {
    s.enabled = false;
    st = saveDatabaseSettings(s);
    if (st) {
      writeText(out,
                "Local SQLite selected. PostgreSQL was not copied or deleted; local data may be older. Use "
                "migrate --to sqlite --offline to copy current data back.\n");
    }
  } else if (command == "migrate") {
    st = migrate(interrupt.ctx(), s, to, offline, out);
  } else {
    st = fail("unknown database command; run database --help");
  }
  if (!st) return report(err, st.error());
  writeText(out, kSaved);
  return 0;
}

}  // namespace kelto
