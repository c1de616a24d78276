// The sqlite3 program on an agent's database.
#include "support/sqlite_shell.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace kelto::testing {

std::string sqliteShell(const std::string& dbPath, const std::string& statement) {
  CommandOptions co;
  // The time-out is given with -cmd, which runs before the statement, so it is already in force
  // when the statement first needs the lock.
  co.process.argv = {"sqlite3", "-cmd", ".timeout 10000", dbPath, statement};
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  auto r = runCommand(Context::background(), std::move(co));
  EXPECT_TRUE(r && r->status.success()) << statement << ": " << (r ? r->stderrText : r.error().text());
  // EXPECT_TRUE records the failure but does not return, so the failed case still needs its own
  // value.
  return r && r->status.success() ? r->stdoutText : std::string();
}

}  // namespace kelto::testing
