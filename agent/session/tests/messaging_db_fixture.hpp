// A standalone agent database with projects, conversations, child conversations and a minimal
// message queue, for scoped storage and messages between conversations on both back ends.
#pragma once

#include <string>

#include "core/config.hpp"
#include "session/scoped_storage.hpp"
#include "session/session_messages.hpp"
#include "session/tests/session_db_fixture.hpp"

namespace kelto::testing {

// Stands in for the parts of the agent that storage and messaging lean on, so their tests can run
// against a real database without the rest of it. SetUp publishes a standalone configuration, adds
// the tables and columns, runs the two schema steps and then installs hooks that point back into
// the fixture. The hooks read queueFull_ and queueInput_, which a test sets beforehand, and append
// to accepted_, which it inspects afterwards. Tests build their data through project and
// conversation once SetUp is done.
class MessagingDBTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp returns control here, so without this check the
    // code below would go on with a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    // The columns and tables other schema steps own, as far as these reads need them.
    exec("CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS session_subagents (session_key TEXT PRIMARY KEY)");
    exec("CREATE TABLE IF NOT EXISTS chat_message_queue (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, body TEXT NOT NULL, "
         "image TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending')");
    exec("ALTER TABLE session_meta ADD COLUMN created_at TEXT NOT NULL DEFAULT ''");
    exec("ALTER TABLE session_meta ADD COLUMN last_activity_at TEXT NOT NULL DEFAULT ''");
    Status st = ensureScopedStorage(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    st = ensureSessionMessaging(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    setSessionMessageHooks({
        .enqueueTx =
            [this](const Context& ctx, DBTx& tx, const std::string& recipient, const std::string& id,
                   const std::string& body) -> Status {
          // The refusal comes before the insert, so a full queue leaves no row behind in the
          // caller's transaction.
          if (queueFull_) return fail("queue is full");
          TRY(tx.exec(ctx, "INSERT INTO chat_message_queue (id, session_key, body, mode) VALUES (?, ?, ?, 'next')",
                      dbArgs(id, recipient, body)));
          return {};
        },
        .queueInputID = [this](const Context&) { return queueInput_; },
        .messageAccepted = [this](const std::string& recipient) { accepted_.push_back(recipient); },
    });
  }
  void TearDown() override {
    // The hooks capture this, so they are cleared before the base tears down and the fixture
    // object goes away.
    setSessionMessageHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  void project(const std::string& id, const std::string& name) {
    exec("INSERT INTO projects (id, name) VALUES (?, ?)", dbArgs(id, name));
  }
  // A conversation row; project "" is none. Later ones are more recently active.
  void conversation(const std::string& key, const std::string& project, const std::string& title = "",
                    const std::string& slug = "", int archived = 0) {
    // Static, so the count keeps rising across tests in one process. Padding to eight digits makes
    // text order match numeric order: 00000002 sorts before 00000010, while a bare 2 would sort
    // after 10.
    static int clock = 0;
    exec("INSERT INTO session_meta (session_key, project_id, title, session_slug, archived, last_activity_at) "
         "VALUES (?, NULLIF(?, ''), ?, ?, ?, ?)",
         dbArgs(key, project, title, slug, archived, fmt::format("2026-01-01 {:08}", ++clock)));
  }

  bool queueFull_ = false;
  std::string queueInput_;
  std::vector<std::string> accepted_;
};

}  // namespace kelto::testing
