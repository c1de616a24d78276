// Runs the sqlite3 program on an agent's database file, for black-box tests that look into it.
#pragma once

#include <string>

namespace kelto::testing {

// The statement's output. The agent writes in the background (queue, retention), so it waits up
// to 10 s for the database lock; a failure fails the test and gives "".
std::string sqliteShell(const std::string& dbPath, const std::string& statement);

}  // namespace kelto::testing
