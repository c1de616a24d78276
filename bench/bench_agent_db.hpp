// The agent database of the benchmarks: every schema step in a folder of their own, opened as the
// agent opens it and published as the process's database.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/schema_steps.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto::bench {

// The database file's path; logging is discarded so that it does not weigh on the figures.
inline std::string openAgentDB(const char* program, const std::string& folder, const std::string& name) {
  setLogDiscard(true);
  const std::string dir = folder + "/" + name + "-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  Config c = *config();
  c.dataDir = dir;
  publishConfig(c);
  const std::string path = dir + "/agent.db";
  auto db = openSQLiteDatabase(path);
  if (!db) die(program, db.error().text());
  setAgentDB(*db);
  if (auto st = initializeDatabaseSchema(**db, agentSchemaSteps()); !st) die(program, st.error().text());
  return path;
}

// Closes the database openAgentDB made and removes its folder.
inline void closeAgentDB(const std::string& path) {
  (void)agentDB()->close();
  setAgentDB(nullptr);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace kelto::bench
