// An agent database with a project and every table the process store reads, and the small steps
// the process tests share: a valid draft, a saved process, a paired server and a live run.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "ops/agent_lock.hpp"
#include "ops/ops_schema.hpp"
#include "processes/process_store.hpp"
#include "projects/session_templates.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "session/session_schema.hpp"

namespace kelto::testing {

class ProcessStoreTest : public ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    // What the capacity count reads of durable work.
    exec("CREATE TABLE agent_work (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, status TEXT NOT NULL)");
    ensureVaultTable(*agentDB());
    ASSERT_TRUE(ensureLockSchema(*agentDB()));
    resetLockMemoryForTesting();
    auto st = ensureProjectProcesses(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    project_ = saveNamed("Alpha");
  }
  void TearDown() override {
    resetLockMemoryForTesting();
    ProjectDBTest::TearDown();
  }

  ProjectProcess draft(std::string url = "https://jobs.example/pull") const {
    ProjectProcess p;
    p.projectID = project_;
    p.name = "Jobs";
    p.pullURL = std::move(url);
    p.interval = 60;
    p.verifySSL = true;
    p.concurrency = 1;
    p.timeout = 3600;
    return p;
  }
  ProjectProcess saved(std::string url = "https://jobs.example/pull") {
    ProjectProcess p = draft(std::move(url));
    auto st = saveProjectProcess(std::nullopt, p);
    EXPECT_TRUE(st) << st.error().text();
    return p;
  }
  // Pins a fresh server key pair, as a completed pairing does.
  void pairWithNewServer(const std::string& id) {
    auto server = processwire::newIdentity();
    ASSERT_TRUE(server);
    exec("UPDATE project_processes SET peer=?, pairing='' WHERE id=?",
         dbArgs(processwire::encodeWire(server->publicKeys), id));
  }
  void addRun(const std::string& process, const std::string& job, const std::string& state) {
    exec("INSERT INTO process_runs(process_id, job_id, fingerprint, request_id, state, callback_url, created_at) "
         "VALUES(?,?,'f',?,?,'https://jobs.example/cb','2026-01-01T00:00:00Z')",
         dbArgs(process, job, process + ":" + job, state));
  }
  std::int64_t revision() {
    std::int64_t n = -1;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), "SELECT revision FROM process_changes WHERE id=1", {}, n));
    return n;
  }

  std::string project_;
};

}  // namespace kelto::testing
