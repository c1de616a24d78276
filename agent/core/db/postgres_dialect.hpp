// The PostgreSQL dialect of a pool: rewrites SQLite-dialect statements token by token, runs
// scripts one statement at a time, turns SQLite triggers into PL/pgSQL trigger functions and
// reports generated ids the way SQLite reports the last inserted row id.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/driver.hpp"
#include "core/db/sql_tokens.hpp"

namespace kelto {

// The two statements that replace one SQLite CREATE TRIGGER.
struct PostgresTrigger {
  std::string function;  // CREATE OR REPLACE FUNCTION ... LANGUAGE plpgsql
  std::string trigger;   // CREATE OR REPLACE TRIGGER ... EXECUTE FUNCTION ...
};

// Text as a double-quoted identifier, inner double quotes doubled.
[[nodiscard]] std::string quotePostgresIdent(std::string_view name);

class PostgresDialect final : public DBDialect {
 public:
  // schema is the first entry of the pool's search path; catalogue look-ups use it.
  explicit PostgresDialect(std::string schema);

  // One statement's tokens as PostgreSQL text. Pure.
  [[nodiscard]] static Result<std::string> translate(std::vector<SQLToken> tokens);
  // The tokens of one CREATE TRIGGER as a trigger function and its trigger. Pure.
  [[nodiscard]] static Result<PostgresTrigger> translateTrigger(const std::vector<SQLToken>& tokens);

  Result<std::string> translateQuery(std::string_view sql) override;
  Result<DBExecResult> exec(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                            std::span<const DBValue> args) override;
  void recordSchemaError(const Error* err) override;

  // Whether table has an identity column named id; answers are cached for the pool's life.
  [[nodiscard]] Result<bool> hasGeneratedID(const Context& ctx, DBDriverConn& conn, const std::string& table);

  // The schema audit: while on, the first statement error is kept.
  void startAudit();
  // Switches the audit off and hands back the error it kept, if any; the error stays kept until
  // the next startAudit.
  std::optional<Error> finishAudit();

  const std::string& schema() const { return schema_; }

 private:
  Result<DBExecResult> execStatement(const Context& ctx, DBDriverConn& conn,
                                     const std::vector<SQLToken>& stmt, std::span<const DBValue> args);
  Result<DBExecResult> trigger(const Context& ctx, DBDriverConn& conn, const std::vector<SQLToken>& stmt);
  Result<DBExecResult> dropTrigger(const Context& ctx, DBDriverConn& conn, const std::vector<SQLToken>& stmt);

  const std::string schema_;
  std::mutex mu_;
  std::unordered_map<std::string, bool> ids_;
  bool auditing_ = false;
  std::optional<Error> schemaError_;
};

}  // namespace kelto
