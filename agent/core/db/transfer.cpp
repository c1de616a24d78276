// Moves between SQLite and PostgreSQL, the row digests that prove them, and the snapshots the
// moves and support bundles read from.
#include "core/db/transfer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/driver.hpp"
#include "core/db/locks.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_open.hpp"

namespace kelto {
namespace {

// Each PostgreSQL schema has its own owner mark here, so copies, digests and the clearing of
// targets pass over this table instead of carrying its rows across.
constexpr std::string_view kMetaTable = "kelto_database_meta";
// 20 × 1,073,741,824 bytes. A database of exactly this size still passes, as both checks refuse
// only what is greater.
constexpr std::int64_t kExportLimit = 21474836480;  // 20 GiB
constexpr const char* kExportLimitText = "database exceeds the 20 GiB export limit";

// Left out of every export and move: rebuilt from other data, or tied to one server.
constexpr std::array<std::string_view, 5> kExcludedTables = {
    "kb_chunks", "kb_mcp_uploads", "context_memory_sessions", "context_memory_segments",
    "context_memory_chunks"};

// The match is exact and case-sensitive.
bool excludedTable(std::string_view name) {
  for (std::string_view t : kExcludedTables) {
    if (t == name) return true;
  }
  return false;
}

// Double quotes, inner ones doubled: the same on both back ends.
std::string transferQuoteIdent(std::string_view name) { return quotePostgresIdent(name); }

// ---- Row encoding and the digest sum ----

bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The index of the next byte that JSON must escape, from i on; s.size() when there is none. Eight
// bytes at a time while none of them is one: texts are mostly long runs of plain bytes.
size_t nextEscaped(std::string_view s, size_t i) {
  // A byte-wise zero test on a whole word: subtracting 1 sets the top bit of a zero byte (0x00
  // becomes 0xff), and ~v drops bytes whose top bit was set before. A borrow can mark a byte above
  // a true zero by mistake, so the result says whether there is a zero, not where.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The bound keeps the eight-byte read inside the text; up to seven last bytes are left to the
  // loop below.
  for (; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word at any alignment. Byte order does not matter, as the test only asks
    // whether such a byte is present.
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A newline, 0x0a, gives 0xea with its top bit set and is caught. 'a' gives 0x41 and is not. A
    // UTF-8 byte such as 0xd7 gives 0xb7, but ~w clears its mark.
    const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
    // XOR with a word full of quotes turns a quote into a zero byte, and likewise for the
    // backslash. The break leaves i at the start of this word, and the byte loop finds the exact
    // place.
    if (low | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) break;
  }
  while (i < s.size() && !escaped(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Copies whole runs between escaped bytes. For a"b the first stop is 1: a is appended, then the
// escaped quote, run becomes 2, and the final append adds b.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied; other bytes go as they are, on both sides
  for (size_t i = nextEscaped(s, 0); i < s.size(); i = nextEscaped(s, run)) {
    out.append(s, run, i - run);
    run = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// One label per kind of value, whichever back end read it.
void appendValue(std::string& out, const DBValue& v) {
  // Long enough for both number forms: an int64 takes at most 20 characters and a shortest-form
  // double at most 24.
  std::array<char, 32> buf{};
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    out += R"({"Type":"int64","Value":)";
    out.append(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), *n).ptr);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out += R"({"Type":"float64","Value":)";
    if (std::isfinite(*d)) {
      // to_chars ignores the locale and writes the shortest text that reads back to the same
      // double, so equal values give equal bytes whichever back end they came from.
      out.append(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), *d).ptr);
    } else {
      // JSON has no number for these, so they are written as strings; the float64 label still
      // keeps them apart from a text "NaN".
      appendJSONString(out, std::isnan(*d) ? "NaN" : (*d > 0 ? "+Inf" : "-Inf"));
    }
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    out += R"({"Type":"string","Value":)";
    appendJSONString(out, *s);
  } else if (const auto* b = std::get_if<DBBlob>(&v)) {
    out += R"({"Type":"bytes","Value":)";
    appendJSONString(
        out, base64Encode(std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size())));
  } else {
    out += R"({"Type":"null","Value":null)";
  }
  out += '}';
}

// Takes a function instead of a row, so the digest can encode values straight from the result set
// without gathering them first.
template <class ValueAt>
void appendRow(std::string& out, size_t n, const ValueAt& value) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    appendValue(out, value(i));
  }
  out += ']';
}

// A 256-bit unsigned sum of SHA-256 values, most significant limb first.
struct DigestSum {
  // Starting at zero makes the digest of an empty table 64 zeros. A sum ignores row order yet
  // still counts duplicates; with XOR two equal rows would cancel out.
  std::array<std::uint64_t, 4> limbs{};

  void add(const std::array<std::uint8_t, 32>& h) {
    unsigned __int128 carry = 0;
    // Runs from the least significant limb to the most, so that each carry reaches the next one.
    // What leaves limb 0 is dropped, which makes this a sum modulo 2^256.
    for (int i = 3; i >= 0; --i) {
      std::uint64_t part = 0;
      // Reads the hash as a big-endian number, so bytes 0 to 7 belong to limb 0, the one hex()
      // prints first.
      for (int j = 0; j < 8; ++j) part = (part << 8) | h[static_cast<size_t>(i * 8 + j)];
      // The 128-bit type keeps the overflow: a limb of 2^64-1 plus a part of 1 gives 2^64, which
      // stores 0 and carries 1.
      const unsigned __int128 s =
          static_cast<unsigned __int128>(limbs[static_cast<size_t>(i)]) + part + carry;
      limbs[static_cast<size_t>(i)] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
  }

  std::string hex() const {
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", limbs[0], limbs[1], limbs[2], limbs[3]);
  }
};

// Columns of these types are read as text, so that a driver's own date or JSON value does not
// enter the digest. The caller passes the name in upper case.
bool castsToText(std::string_view upperType) {
  static constexpr std::array<std::string_view, 7> kTypes = {
      "DATE", "JSON", "JSONB", "DATETIME", "TSVECTOR", "TIMESTAMP", "TIMESTAMPTZ"};
  for (std::string_view t : kTypes) {
    if (t == upperType) return true;
  }
  return false;
}

// LIMIT 0 yields the column names without reading a row. Their order becomes the order of the
// insert and of both digests, so it must be taken once per table and reused.
Result<std::vector<std::string>> tableColumns(const Context& ctx, DBTx& tx, std::string_view table) {
  DBRows rows = TRY(tx.query(ctx, "SELECT * FROM " + transferQuoteIdent(table) + " LIMIT 0"));
  std::vector<std::string> cols;
  cols.reserve(rows.columnCount());
  for (size_t i = 0; i < rows.columnCount(); ++i) cols.push_back(rows.columnName(i));
  TRY(rows.close());
  return cols;
}

// next() returns false at the end and on an error alike, so err() has to be asked before the list
// counts as complete.
Result<std::vector<std::string>> stringColumn(DBRows& rows) {
  std::vector<std::string> out;
  while (rows.next()) {
    std::string s;
    TRY(rows.scan(s));
    out.push_back(std::move(s));
  }
  TRY(rows.err());
  return out;
}

// The local time stamp of backup names: 20261215T224130.123456789.
std::string backupStamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  std::array<char, 32> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%S", &tm);
  // The nanoseconds keep two backups made within one second apart; VACUUM INTO refuses a file that
  // already has content.
  return std::string(buf.data(), n) + fmt::format(".{:09d}", ts.tv_nsec);
}

// The hash depends on the order of the keys and of the tables. ordered_json keeps the keys as
// written here; a plain json object would sort them.
std::string migrationDigest(const std::vector<DatabaseTableDigest>& tables) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const DatabaseTableDigest& t : tables) {
    arr.push_back({{"table", t.table}, {"rows", t.rows}, {"digest", t.digest}});
  }
  return sha256Hex(arr.dump());
}

// Points the process-wide handle at db while the agent's tables are made there.
Status createAgentTables(const std::shared_ptr<Database>& db, std::span<const SchemaStep> steps) {
  // Until the handle is put back, each caller of agentDB() in the process gets the target. It is
  // restored before the status is returned, so failed steps do not leave it there.
  std::shared_ptr<Database> saved = agentDB();
  setAgentDB(db);
  Status st = initializeDatabaseSchema(*db, steps);
  setAgentDB(std::move(saved));
  return st;
}

// Runs fn on every way out of a scope.
template <class Fn>
struct OnExit {
  // The functions passed in capture locals by reference. Locals are destroyed in reverse order, so
  // declare the guard after the variables it uses.
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

// Closes a pool on every way out; the first error of the work is the one reported.
struct PoolCloser {
  std::shared_ptr<Database> db;
  ~PoolCloser() {
    if (db) (void)db->close();
  }
};

// An SQLite file with its journal files.
void removeSQLiteFile(const std::string& path) {
  // The journal files are often absent, so the results are ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::unlink((path + suffix).c_str());
}

// Refuses a move to PostgreSQL, before anything is made, when a text value of the tables holds
// U+0000: PostgreSQL text cannot hold it, and the copy would otherwise fail half-way. One scan
// per table; the message names the first such value's table, row id and column.
Status refuseTextWithNUL(const Context& ctx, Database& db, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    if (table == kMetaTable) continue;
    const std::string from = transferQuoteIdent(table);
    std::vector<std::string> cols;
    {
      DBRows probe = TRY(db.query(ctx, "SELECT * FROM " + from + " LIMIT 0"));
      for (size_t i = 0; i < probe.columnCount(); ++i) cols.push_back(probe.columnName(i));
      TRY(probe.close());
    }
    if (cols.empty()) continue;
    // A table without row ids names its row by the first column of its primary key.
    std::int64_t withoutRowID = 0;
    std::string key;
    // Asks for WITHOUT ROWID tables, because naming rowid in a query on one of them is an error.
    TRY(db.queryRow(ctx, "SELECT COUNT(*) FROM pragma_table_list WHERE schema='main' AND name=? AND wr=1",
                    dbArgs(table), withoutRowID));
    if (withoutRowID != 0) {
      // For a key of several columns this is the first of them.
      TRY(db.queryRow(ctx, "SELECT name FROM pragma_table_info(?) WHERE pk=1", dbArgs(table), key));
    }
    // which grows into CASE WHEN … THEN 0 WHEN … THEN 1, giving the position of the first column
    // that matches; any joins the same tests with OR to pick the row.
    std::string which = "CASE", any;
    for (size_t i = 0; i < cols.size(); ++i) {
      const std::string c = transferQuoteIdent(cols[i]);
      // typeof lets blobs through, since their zero bytes are allowed. With both arguments as
      // blobs, instr searches bytes.
      const std::string holds = "(typeof(" + c + ")='text' AND instr(CAST(" + c + " AS BLOB),x'00')>0)";
      which += fmt::format(" WHEN {} THEN {}", holds, i);
      any += (i > 0 ? " OR " : "") + holds;
    }
    std::string id;
    std::int64_t col = 0;
    // The cast lets a numeric row id and a key of another type both be read into one string. LIMIT
    // 1 ends the scan at the first hit.
    Status found = db.queryRow(ctx,
                               "SELECT CAST(" + (key.empty() ? std::string("rowid") : transferQuoteIdent(key)) +
                                   " AS TEXT), " + which + " END FROM " + from + " WHERE " + any + " LIMIT 1",
                               {}, id, col);
    // No row is the good outcome here, so it has to be told apart from a real error before TRY.
    if (!found && errorIs(found.error(), errNoRows())) continue;
    TRY(found);
    return failf(
        "table {}, row {} {}, column {}: the text holds U+0000, which PostgreSQL text cannot hold. "
        "Remove that character and run the move again; no data was changed",
        table, key.empty() ? "id" : "key", id, cols[static_cast<size_t>(col)]);
  }
  return {};
}

// A failed move keeps its backup path but reports no tables.
DatabaseMoveResult moveFailed(DatabaseMoveResult& result, Status st) {
  // result is moved out, so the caller must return at once and not use it again. Clearing the
  // tables matters when a step fails after the copy has filled them.
  result.tables.clear();
  result.error = std::move(st);
  return std::move(result);
}

}  // namespace

// ---- Digests, copies and sequence marks ----

std::string databaseRowEncoding(std::span<const DBValue> row) {
  std::string out;
  // Uses the same appendRow as the digest, so its output for a row is the very text that gets
  // hashed.
  appendRow(out, row.size(), [&](size_t i) -> const DBValue& { return row[i]; });
  return out;
}

Result<DatabaseTableDigest> databaseRowsDigest(const Context& ctx, DBTx& tx, std::string_view table,
                                               const std::vector<std::string>& columns,
                                               const DatabaseRowFunction& rowFn) {
  // Both sides of a comparison must pass the same columns in the same order, since a row is hashed
  // as a list of values without names. The list must not be empty.
  const std::string from = transferQuoteIdent(table);
  std::string plain;
  for (const std::string& c : columns) {
    if (!plain.empty()) plain += ',';
    plain += transferQuoteIdent(c);
  }
  std::string select;
  {
    // The types have to be known before the real query is written, and this probe gets them
    // without reading rows.
    DBRows probe = TRY(tx.query(ctx, "SELECT " + plain + " FROM " + from + " LIMIT 0"));
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string type = toUpperASCII(i < probe.columnCount() ? probe.columnTypeName(i) : "");
      const std::string col = transferQuoteIdent(columns[i]);
      if (!select.empty()) select += ',';
      if (castsToText(type)) {
        select += "CAST(" + col + " AS TEXT)";
      } else if (type == "BOOLEAN" || type == "BOOL") {
        // SQLite keeps a truth value as 0 or 1 while PostgreSQL has its own type; as an integer
        // both encode alike.
        select += "CAST(" + col + " AS INTEGER)";
      } else {
        select += col;
      }
    }
    TRY(probe.close());
  }

  // No ORDER BY is needed, as the sum does not depend on order; large tables are spared a sort.
  DBRows rows = TRY(tx.query(ctx, "SELECT " + select + " FROM " + from));
  DigestSum sum;
  Sha256Hasher hasher;
  DatabaseTableDigest out{std::string(table), 0, {}};
  // Filled again for every row and left empty when there is no rowFn. A rowFn that wants to keep a
  // row must copy it.
  DBArgs values(rowFn ? columns.size() : 0);
  std::string enc;
  while (rows.next()) {
    // Checked per row, so a cancelled move does not run on to the end of a large table.
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    enc.clear();
    appendRow(enc, columns.size(), [&](size_t i) -> const DBValue& { return rows.value(i); });
    sum.add(hasher.digest(enc));
    ++out.rows;
    if (rowFn) {
      for (size_t i = 0; i < columns.size(); ++i) values[i] = rows.value(i);
      // An error from rowFn, such as a refused insert, ends the scan and becomes the result.
      TRY(rowFn(values));
    }
  }
  TRY(rows.err());
  out.digest = sum.hex();
  return out;
}

Result<std::vector<DatabaseTableDigest>> transferDatabaseTables(const Context& ctx, DBTx& src, DBTx& dst,
                                                                const std::vector<std::string>& tables) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<DatabaseTableDigest> out;
  for (const std::string& table : tables) {
    if (table == kMetaTable) continue;
    // The source's columns decide. One that the target lacks makes the insert fail, while one that
    // only the target has gets its default.
    auto cols = tableColumns(ctx, src, table);
    if (!cols) return failWrap(fmt::format("copy {}", table), cols.error());
    // Columns a and b give "a","b" and ?,?.
    std::string names, marks;
    for (const std::string& c : *cols) {
      if (!names.empty()) {
        names += ',';
        marks += ',';
      }
      names += transferQuoteIdent(c);
      marks += '?';
    }
    const std::string insert = "INSERT INTO " + transferQuoteIdent(table) + " (" + names + ") VALUES (" + marks + ")";
    // Hashes and copies in a single pass, so the rows that were hashed are the rows that were
    // inserted.
    auto source = databaseRowsDigest(ctx, src, table, *cols, [&](const DBArgs& row) -> Status {
      TRY(dst.exec(ctx, insert, row));
      return {};
    });
    if (!source) return failWrap(fmt::format("copy {}", table), source.error());
    // Reads back what the target really stored, inside the still open transaction. A value changed
    // by the target's column type would give another digest here.
    DatabaseTableDigest copied = TRY(databaseRowsDigest(ctx, dst, table, *cols));
    if (copied.rows != source->rows || copied.digest != source->digest) {
      return failf("verification failed for {}", table);
    }
    out.push_back(std::move(*source));
  }
  std::int64_t rows = 0;
  for (const DatabaseTableDigest& t : out) rows += t.rows;
  // Where a move's time goes: the copy itself, apart from the backup and the restart.
  KLOG("[database] copied and verified {} rows of {} tables in {} ms", rows, out.size(),
       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

Result<std::map<std::string, std::int64_t>> databaseSequenceHighWater(const Context& ctx, DBTx& tx) {
  // Called for PostgreSQL transactions as well, so that connection has to answer a query on
  // sqlite_sequence too.
  DBRows rows = TRY(tx.query(ctx, "SELECT name,COALESCE(seq,0) FROM sqlite_sequence"));
  std::map<std::string, std::int64_t> out;
  while (rows.next()) {
    std::string name;
    std::int64_t seq = 0;
    TRY(rows.scan(name, seq));
    // A mark of 0 carries nothing, and a table missing from the map is treated the same way by the
    // callers.
    if (seq <= 0) continue;
    // If a name comes twice, the higher mark wins: 5 and 9 give 9, so no id already used is handed
    // out again.
    auto [it, inserted] = out.emplace(name, seq);
    if (!inserted && seq > it->second) it->second = seq;
  }
  TRY(rows.err());
  return out;
}

// ---- Raw statements, back-end test, support tables and snapshots ----

Status rawDatabaseSQL(const Context& ctx, Database& db, std::string_view sql, const DBArgs& args) {
  // Sends the statement on the driver's connection instead of through db.exec; the moves use it to
  // drop and rename whole schemas.
  return db.withDriverConnection(ctx, [&](DBDriverConn& conn) -> Status {
    TRY(conn.exec(ctx, sql, args));
    return {};
  });
}

bool databaseIsPostgres(const Context& ctx, Database& db) {
  // Set only if the function really ran with a connection. A database that cannot be reached
  // therefore answers false, the same as SQLite.
  bool connected = false;
  (void)db.withDriverConnection(ctx, [&](DBDriverConn&) -> Status {
    connected = true;
    return {};
  });
  return connected && dynamic_cast<PostgresDialect*>(db.connector().dialect()) != nullptr;
}

Result<std::vector<std::string>> supportTables(const Context& ctx, Database& db) {
  // Works on either back end, and the name order fixed here is the order in which tables are
  // copied and reported.
  DBRows rows = TRY(db.query(
      ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  std::vector<std::string> names = TRY(stringColumn(rows));
  std::erase_if(names, [](const std::string& n) { return excludedTable(n); });
  return names;
}

Result<std::shared_ptr<Database>> supportSnapshot(const Context& ctx, Database& db, const std::string& path) {
  if (databaseIsPostgres(ctx, db)) return postgresSupportSnapshot(ctx, db, path);
  std::int64_t pages = 0, pageSize = 0;
  TRY(db.queryRow(ctx, "PRAGMA page_count", {}, pages));
  TRY(db.queryRow(ctx, "PRAGMA page_size", {}, pageSize));
  // Dividing the limit avoids an overflow in pages × size, and max() avoids a division by zero.
  // With pages of 4096 bytes up to 5242880 pages pass.
  if (pages > kExportLimit / std::max<std::int64_t>(pageSize, 1)) return fail(kExportLimitText);
  // Builds the path as an SQL literal with its quotes doubled: it's.db becomes 'it''s.db'.
  std::string literal = "'";
  for (char c : path) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += '\'';
  // Writes one consistent copy, including what is still in the write-ahead log, which copying the
  // main file alone would miss.
  if (auto r = db.exec(ctx, "VACUUM INTO " + literal); !r)
    return failWrap("cannot snapshot database", r.error());
  if (::chmod(path.c_str(), 0600) != 0) return fail(osError("chmod", path, errno));
  return openSQLiteSnapshot(path);
}

Result<std::shared_ptr<Database>> postgresSupportSnapshot(const Context& ctx, Database& pg,
                                                          const std::string& path) {
  std::string excluded;
  for (std::string_view t : kExcludedTables) {
    if (!excluded.empty()) excluded += ',';
    // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    excluded += "'" + std::string(t) + "'";
#pragma GCC diagnostic pop
  }
  std::int64_t size = 0;
  // The size includes indexes and out-of-line storage, so it is usually more than the rows that
  // get copied. COALESCE gives 0 for a schema without tables.
  TRY(pg.queryRow(ctx,
                  "SELECT CAST(COALESCE(SUM(pg_total_relation_size(c.oid)),0) AS BIGINT) FROM pg_class c "
                  "JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname=current_schema() "
                  "AND c.relkind='r' AND c.relname NOT IN (" +
                      excluded + ")",
                  {}, size));
  if (size > kExportLimit) return fail(kExportLimitText);

  std::shared_ptr<Database> file = TRY(openSQLiteDatabase(path));
  // Stays false until the copy is committed, so an early return on any step below closes the file
  // and removes it.
  bool keep = false;
  OnExit discard{[&] {
    if (keep) return;
    (void)file->close();
    removeSQLiteFile(path);
  }};

  // Makes SQLite open the file now, so that its mode can be set before rows are written.
  TRY(file->ping(ctx));
  if (::chmod(path.c_str(), 0600) != 0) return fail(osError("chmod", path, errno));

  // Repeatable read gives the column list, the copied rows and their digests one view of the data,
  // even while others write.
  DBTx src = TRY(pg.begin(ctx, {.readOnly = true, .isolation = DBIsolation::repeatableRead}));
  std::vector<std::pair<std::string, std::string>> tables;  // name, column list
  {
    // The order matters: the loop below starts a new table whenever the name changes, so the
    // columns of one table must come together.
    DBRows rows =
        TRY(src.query(ctx,
                      "SELECT c.table_name, c.column_name, c.data_type FROM information_schema.columns c "
                      "WHERE c.table_schema=current_schema() AND c.table_name IN "
                      "(SELECT name FROM sqlite_master WHERE type='table') AND c.table_name NOT IN (" +
                          excluded + ") ORDER BY c.table_name, c.ordinal_position"));
    while (rows.next()) {
      std::string table, column, type;
      TRY(rows.scan(table, column, type));
      const std::string lower = toLowerASCII(type);
      // Whatever is not matched below, such as dates and JSON, becomes TEXT. That agrees with the
      // digest, which reads those types as text and booleans as integers.
      std::string_view mapped = "TEXT";
      if (lower == "real" || lower == "numeric" || lower == "double precision") {
        mapped = "REAL";
      } else if (lower == "bigint" || lower == "integer" || lower == "smallint" || lower == "boolean") {
        mapped = "INTEGER";
      } else if (lower == "bytea") {
        mapped = "BLOB";
      }
      if (tables.empty() || tables.back().first != table) tables.emplace_back(table, "");
      std::string& cols = tables.back().second;
      if (!cols.empty()) cols += ',';
      cols += transferQuoteIdent(column) + " " + std::string(mapped);
    }
    TRY(rows.err());
  }

  DBTx dst = TRY(file->begin(ctx));
  // Tables are copied in name order, so a child may come before its parent: check at commit.
  TRY(dst.exec(ctx, "PRAGMA defer_foreign_keys=ON"));
  std::vector<std::string> names;
  for (const auto& [table, cols] : tables) {
    TRY(dst.exec(ctx, "CREATE TABLE " + transferQuoteIdent(table) + "(" + cols + ")"));
    names.push_back(table);
  }
  TRY(transferDatabaseTables(ctx, src, dst, names));
  TRY(dst.commit());
  (void)src.rollback();
  // Only now does the file survive; the caller receives it open and has to close it.
  keep = true;
  return file;
}

// ---- The moves ----

DatabaseMoveResult migrateDatabaseToPostgres(const Context& ctx, const DatabaseSettings& settings,
                                             std::span<const SchemaStep> steps) {
  DatabaseMoveResult result;
  auto failed = [&](Status st) { return moveFailed(result, std::move(st)); };
  if (Status st = settings.validate(); !st) return failed(std::move(st));
  // Held until the function returns, so it covers the copy and the saving of the settings as well.
  auto lock = databaseFileLock(DBLockMode::Exclusive);
  if (!lock) return failed(fail(lock.error()));

  const std::string source = dataDirFile("agent.db");
  struct stat sb {};
  // Without this check, opening a missing path would create an empty database and move that.
  if (::stat(source.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    return failed(fail(
        "source agent.db is missing or not a regular file; select an initialized agent with --data-dir"));
  }
  auto opened = openSQLiteDatabase(source);
  if (!opened) return failed(fail(opened.error()));
  PoolCloser sourceCloser{*opened};
  {
    // The lock keeps writers away, so this sees what the backup will hold.
    auto tables = supportTables(ctx, **opened);
    if (!tables) return failed(fail(tables.error()));
    if (Status st = refuseTextWithNUL(ctx, **opened, *tables); !st) return failed(std::move(st));
  }

  const std::string backupPath = dataDirFile("agent-before-postgres-" + backupStamp() + ".sqlite");
  // The backup is also what the copy reads from, so the rows proven to have arrived are the ones
  // the kept file holds.
  auto backup = supportSnapshot(ctx, **opened, backupPath);
  (void)(*opened)->close();
  if (!backup) return failed(fail(backup.error()));
  // Set only once the backup exists: an earlier failure reports no path, a later one keeps it.
  result.backupPath = backupPath;
  PoolCloser backupCloser{*backup};

  auto sourceTables = supportTables(ctx, **backup);
  if (!sourceTables) return failed(fail(sourceTables.error()));

  // The copy is built under a random name, so an unfinished one does not appear under the name the
  // user chose.
  const std::string migration = "migration_" + randomHex(16);
  auto pool = openPostgresDatabase(ctx, settings.dsn(), migration);
  if (!pool) return failed(fail(pool.error()));
  PoolCloser poolCloser{*pool};
  Database& db = **pool;

  std::int64_t exists = 0;
  if (Status st = db.queryRow(ctx, "SELECT COUNT(*) FROM pg_namespace WHERE nspname=?",
                              dbArgs(settings.schema), exists);
      !st) {
    return failed(std::move(st));
  }
  if (exists > 0) {
    return failed(
        fail("target schema already exists; choose a new empty schema (existing data is never overwritten)"));
  }

  bool renamed = false;
  // Declared after poolCloser and therefore run before it, while the pool can still take the DROP.
  OnExit dropOnFailure{[&] {
    if (renamed) return;
    // ctx may be the reason for the failure, so the drop gets a context of its own, limited to ten
    // seconds.
    auto limit = withTimeout(Context::background(), std::chrono::seconds(10));
    (void)rawDatabaseSQL(limit.ctx, db, "DROP SCHEMA IF EXISTS " + transferQuoteIdent(migration) + " CASCADE");
  }};

  auto work = [&]() -> Status {
    TRY(preparePostgresSchema(ctx, db, migration));
    TRY(createAgentTables(*pool, steps));
    std::vector<std::string> targetTables = TRY(supportTables(ctx, db));

    // Everything from the constraint changes to the sequence marks is in this one transaction, so
    // a failure takes all of it back.
    DBTx dst = TRY(db.begin(ctx));
    {
      // The list is read to the end before the first ALTER, so no result set is open on this
      // transaction while tables change.
      DBRows fks = TRY(
          dst.query(ctx,
                    "SELECT c.relname, k.conname FROM pg_constraint k JOIN pg_class c ON c.oid=k.conrelid "
                    "JOIN pg_namespace n ON n.oid=c.relnamespace WHERE k.contype='f' AND n.nspname=? "
                    "ORDER BY c.relname, k.conname",
                    dbArgs(migration)));
      std::vector<std::pair<std::string, std::string>> constraints;
      while (fks.next()) {
        std::string table, name;
        TRY(fks.scan(table, name));
        constraints.emplace_back(std::move(table), std::move(name));
      }
      TRY(fks.err());
      for (const auto& [table, name] : constraints) {
        // PostgreSQL defers only constraints declared deferrable. INITIALLY IMMEDIATE keeps the
        // usual check at each statement once the move is over.
        TRY(dst.exec(ctx, "ALTER TABLE " + transferQuoteIdent(table) + " ALTER CONSTRAINT " + transferQuoteIdent(name) +
                              " DEFERRABLE INITIALLY IMMEDIATE"));
      }
    }
    TRY(dst.exec(ctx, "SET CONSTRAINTS ALL DEFERRED"));
    for (const std::string& t : targetTables) {
      // USER leaves the internal triggers on, which are the ones that enforce foreign keys.
      TRY(dst.exec(ctx, "ALTER TABLE " + transferQuoteIdent(t) + " DISABLE TRIGGER USER"));
    }
    for (const std::string& t : targetTables) {
      // The steps have inserted default rows, which would collide with the copied ones or remain
      // beside them. User triggers are already off, so clearing fires none.
      if (t != kMetaTable) TRY(dst.exec(ctx, "DELETE FROM " + transferQuoteIdent(t)));
    }

    DBTx src = TRY((*backup)->begin(ctx, {.readOnly = true}));
    result.tables = TRY(transferDatabaseTables(ctx, src, dst, *sourceTables));
    std::map<std::string, std::int64_t> marks = TRY(databaseSequenceHighWater(ctx, src));
    (void)src.rollback();

    std::vector<std::pair<std::string, std::string>> identities;
    {
      DBRows rows =
          TRY(dst.query(ctx,
                        "SELECT table_name, column_name FROM information_schema.columns "
                        "WHERE table_schema=? AND is_identity='YES' ORDER BY table_name, column_name",
                        dbArgs(migration)));
      while (rows.next()) {
        std::string table, column;
        TRY(rows.scan(table, column));
        identities.emplace_back(std::move(table), std::move(column));
      }
      TRY(rows.err());
    }
    for (const auto& [table, column] : identities) {
      const auto it = marks.find(table);
      // 0 means that the source had no mark for this table; the highest copied id then decides.
      const std::int64_t mark = it == marks.end() ? 0 : it->second;
      const std::string t = transferQuoteIdent(table), c = transferQuoteIdent(column);
      // With a highest id of 2 and a mark of 40 this sets 40 as used, so the next id is 41. An
      // empty table without a mark gets 1 as not yet used, so its next id is 1.
      DBRows set = TRY(dst.query(ctx,
                                 "SELECT setval(pg_get_serial_sequence(?,?),GREATEST(COALESCE((SELECT MAX(" +
                                     c + ") FROM " + t + "),1),?),EXISTS(SELECT 1 FROM " + t + ") OR ?>0)",
                                 dbArgs(transferQuoteIdent(migration) + "." + t, column, mark, mark)));
      // The row itself is not needed, but reading to the end brings out an error of setval.
      while (set.next()) {
      }
      TRY(set.err());
    }

    // Runs the postponed foreign key checks now, so a dangling row fails here. It must precede the
    // ALTER TABLE below, which PostgreSQL refuses while a table has checks pending.
    TRY(dst.exec(ctx, "SET CONSTRAINTS ALL IMMEDIATE"));
    for (const std::string& t : targetTables) {
      TRY(dst.exec(ctx, "ALTER TABLE " + transferQuoteIdent(t) + " ENABLE TRIGGER USER"));
    }
    TRY(dst.commit());

    // Comes after the commit but before the rename, so the schema has its owner before it gets its
    // final name.
    TRY(markPostgresOwner(ctx, db));
    TRY(db.exec(ctx, "INSERT INTO kelto_database_meta(key,value) VALUES('migration_digest',?)",
                dbArgs(migrationDigest(result.tables))));
    // The last change to the database: the chosen name appears only when the copy is complete and
    // verified.
    TRY(rawDatabaseSQL(
        ctx, db, "ALTER SCHEMA " + transferQuoteIdent(migration) + " RENAME TO " + transferQuoteIdent(settings.schema)));
    // From here the clean-up must not run, since the data has moved to its final name.
    renamed = true;
    return {};
  };
  if (Status st = work(); !st) return failed(std::move(st));

  DatabaseSettings saved = settings;
  saved.enabled = true;
  if (Status st = saveDatabaseSettings(saved); !st) {
    // Not sent through failed(): the copy is finished, so the tables and the backup path stay in
    // the result beside the error.
    result.error = failWrap("copy verified but configuration could not be saved", st.error());
  }
  return result;
}

DatabaseMoveResult migrateDatabaseToSQLite(const Context& ctx, const DatabaseSettings& settings,
                                           std::span<const SchemaStep> steps) {
  DatabaseMoveResult result;
  auto failed = [&](Status st) { return moveFailed(result, std::move(st)); };
  auto lock = databaseFileLock(DBLockMode::Exclusive);
  if (!lock) return failed(fail(lock.error()));

  auto pool = openPostgresDatabase(ctx, settings.dsn(), settings.schema);
  if (!pool) return failed(fail(pool.error()));
  PoolCloser poolCloser{*pool};
  Database& pg = **pool;
  // Checked before any table is read, so the schema of another agent is left alone.
  if (Status st = checkPostgresOwnerAt(ctx, pg, config()->dataDir); !st) return failed(std::move(st));

  auto listed = supportTables(ctx, pg);
  if (!listed) return failed(fail(listed.error()));
  std::vector<std::string> sourceTables = std::move(*listed);
  if (std::ranges::find(sourceTables, "kb_pages") != sourceTables.end()) {
    std::int64_t pages = 0;
    // The inner LIMIT 1 makes the count 0 or 1, which is enough and cheap for a large table.
    if (Status st = pg.queryRow(ctx, "SELECT COUNT(*) FROM (SELECT 1 FROM kb_pages LIMIT 1) p", {}, pages);
        !st) {
      return failed(std::move(st));
    }
    if (pages > 0) {
      return failed(
          fail("Project Knowledge cannot be migrated to SQLite. Keep PostgreSQL for this database to "
               "preserve its pages, "
               "revisions and attachments. No data was changed"));
    }
  }
  // Reached only with no pages to lose; the remaining kb_ tables are left behind in PostgreSQL.
  std::erase_if(sourceTables, [](const std::string& t) { return t.starts_with("kb_"); });

  std::string tmp = dataDirFile(".sqlite-migration-XXXXXX.db");
  // 3 is the length of ".db", the ending after the X's. The file is made in the data directory so
  // that the later rename stays within one file system.
  const int fd = ::mkstemps(tmp.data(), 3);
  if (fd < 0) return failed(fail(osError("create temporary file", tmp, errno)));
  ::close(fd);
  bool placed = false;
  // Declared before fileCloser and so run after it: the database is closed first, then its files
  // are removed.
  OnExit removeTmp{[&] {
    if (!placed) removeSQLiteFile(tmp);
  }};

  auto opened = openSQLiteDatabase(tmp);
  if (!opened) return failed(fail(opened.error()));
  PoolCloser fileCloser{*opened};
  Database& file = **opened;

  auto work = [&]() -> Status {
    TRY(createAgentTables(*opened, steps));
    // The triggers' SQL is kept because they are dropped for the copy and made again from it.
    std::vector<std::pair<std::string, std::string>> triggers;
    {
      DBRows rows = TRY(file.query(ctx, "SELECT name,sql FROM sqlite_master WHERE type='trigger'"));
      while (rows.next()) {
        std::string name, sql;
        TRY(rows.scan(name, sql));
        triggers.emplace_back(std::move(name), std::move(sql));
      }
      TRY(rows.err());
    }
    std::vector<std::string> targetTables = TRY(supportTables(ctx, file));

    // Repeatable read keeps the tables and the sequence marks from one moment, as the file lock
    // does not cover the PostgreSQL server.
    DBTx src = TRY(pg.begin(ctx, {.readOnly = true, .isolation = DBIsolation::repeatableRead}));
    DBTx dst = TRY(file.begin(ctx));
    // Tables are copied in name order, so a child may come before its parent: check at commit.
    TRY(dst.exec(ctx, "PRAGMA defer_foreign_keys=ON"));
    // Must come before the DELETE below, or clearing and copying could fire them.
    for (const auto& [name, sql] : triggers) TRY(dst.exec(ctx, "DROP TRIGGER " + transferQuoteIdent(name)));
    // Removes the default rows the steps inserted, so the source's rows do not collide with them.
    for (const std::string& t : targetTables) TRY(dst.exec(ctx, "DELETE FROM " + transferQuoteIdent(t)));

    result.tables = TRY(transferDatabaseTables(ctx, src, dst, sourceTables));
    std::map<std::string, std::int64_t> marks = TRY(databaseSequenceHighWater(ctx, src));
    (void)src.rollback();
    for (const auto& [table, mark] : marks) {
      // Copying has already raised seq to the highest id; the larger value stays. With 41 in the
      // file and a mark of 500 the result is 500.
      DBExecResult updated =
          TRY(dst.exec(ctx, "UPDATE sqlite_sequence SET seq=MAX(seq,?) WHERE name=?", dbArgs(mark, table)));
      // An empty table may have no row in sqlite_sequence yet, so its mark is inserted.
      if (updated.rowsAffected == 0) {
        TRY(dst.exec(ctx, "INSERT INTO sqlite_sequence(name,seq) VALUES(?,?)", dbArgs(table, mark)));
      }
    }
    for (const auto& [name, sql] : triggers) TRY(dst.exec(ctx, sql));
    TRY(dst.commit());
    // Only the main file is renamed, so everything in the write-ahead log has to be in it first.
    TRY(file.exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
    TRY(file.close());

    const std::string target = dataDirFile("agent.db");
    struct stat sb {};
    if (::stat(target.c_str(), &sb) == 0) {
      std::shared_ptr<Database> old = TRY(openSQLiteDatabase(target));
      PoolCloser oldCloser{old};
      const std::string backupPath = dataDirFile("agent-before-sqlite-" + backupStamp() + ".sqlite");
      // Made after the copy is verified and just before the old file is replaced. If it fails,
      // agent.db is still the old one.
      std::shared_ptr<Database> snap = TRY(supportSnapshot(ctx, *old, backupPath));
      (void)snap->close();
      result.backupPath = backupPath;
      // Brings the old file's log into the file itself before its journal files are deleted below.
      TRY(old->exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
      TRY(old->close());
      // The old file's journal holds nothing now; it must not be read against the new file.
      for (const char* suffix : {"-wal", "-shm"}) (void)::unlink((target + suffix).c_str());
    } else if (errno != ENOENT) {
      return fail(osError("stat", target, errno));
    }
    // The rename replaces agent.db in one step, so a reader finds either the old file or the new
    // one.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(osError("rename", tmp, errno));
    // The temporary name is gone, so there is nothing left for removeTmp to delete.
    placed = true;
    (void)syncDir(config()->dataDir.empty() ? "." : config()->dataDir);
    return {};
  };
  if (Status st = work(); !st) return failed(std::move(st));

  DatabaseSettings saved = settings;
  saved.enabled = false;
  if (Status st = saveDatabaseSettings(saved); !st) {
    // agent.db is already the new file here, so the result keeps its tables and backup path.
    result.error = failWrap("SQLite copy verified but configuration could not be saved", st.error());
  }
  return result;
}

}  // namespace kelto
