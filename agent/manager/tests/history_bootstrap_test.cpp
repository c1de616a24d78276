// The history bootstrap and restore against the fake manager's history: which conversations are
// topped up, the rows stored (manager ids, UTC times, nothing twice, unusable rows skipped), the
// time budget, the once-per-process flag, and the restore's pages, archive and refusals.
#include "manager/history_bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace mgr = testing::manager;

constexpr std::string_view kHistoryGateway = "gw-history-0123456789";

struct StoredRow {
  std::string key;
  std::string content;
  std::optional<std::int64_t> managerID;
  std::string createdAt;
  bool operator==(const StoredRow&) const = default;
};
void PrintTo(const StoredRow& r, std::ostream* os) {
  *os << r.key << "/" << r.content << "/" << (r.managerID ? std::to_string(*r.managerID) : "null") << "/"
      << r.createdAt;
}

class HistoryTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    history = std::make_unique<mgr::FakeHistory>(*server, std::string(kHistoryGateway));
    Config c = *config();
    c.managerHost = server->baseURL() + "/";
    c.gatewayToken = std::string(kHistoryGateway);
    c.standalone = false;
    publishConfig(c);
    resetHistoryBootstrapForTesting();
    setHistoryRestoreHooks({.archiveSessionTx = [this](const Context& ctx, DBTx& tx, const std::string& key,
                                                       std::string_view reason, std::string_view) -> Result<std::int64_t> {
      archived.emplace_back(key, std::string(reason));
      auto r = TRY(tx.exec(ctx, "DELETE FROM conversations WHERE session_key=?", dbArgs(key)));
      return r.rowsAffected;
    }});
  }
  void TearDown() override {
    setHistoryRestoreHooks({});
    resetHistoryBootstrapForTesting();
    AgentDBTest::TearDown();
  }

  void local(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(agentDB()->exec(Context::background(),
                                  "INSERT INTO conversations (session_key, role, content) VALUES (?, 'user', ?)",
                                  dbArgs(key, fmt::format("local {}", i))));
    }
  }
  // n manager rows of key with ids from `first`.
  void managerRows(const std::string& key, std::int64_t first, int n) {
    for (int i = 0; i < n; ++i) {
      history->add({.id = first + i, .sessionKey = key, .content = fmt::format("m{}", first + i)});
    }
  }

  std::vector<StoredRow> rows(const std::string& where = "1=1") {
    std::vector<StoredRow> out;
    auto q = agentDB()->query(Context::background(),
                              "SELECT session_key, content, manager_id, created_at FROM conversations WHERE " +
                                  where + " ORDER BY id");
    EXPECT_TRUE(q) << q.error().text();
    while (q && q->next()) {
      StoredRow r;
      EXPECT_TRUE(q->scan(r.key, r.content, r.managerID, r.createdAt));
      out.push_back(r);
    }
    return out;
  }
  std::int64_t count(const std::string& key) {
    std::int64_t n = 0;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM conversations WHERE session_key=?",
                                    dbArgs(key), n));
    return n;
  }

  http::MemoryResponseWriter restore(const std::string& body, const std::string& method = "POST") {
    http::MemoryResponseWriter w;
    http::Request r = testing::makeRequest(method, "/restore-history", body);
    handleRestoreHistory(w, r);
    return w;
  }

  std::unique_ptr<FakeModelServer> server;
  std::unique_ptr<mgr::FakeHistory> history;
  std::vector<std::pair<std::string, std::string>> archived;
};

TEST_F(HistoryTest, TopsUpOnlyConversationsThatLackRows) {
  struct Case {
    std::string key;
    int managerCount;
    int localCount;
    bool pulled;
  };
  const std::vector<Case> cases = {
      {"one-missing", 10, 9, false}, {"three-missing", 10, 7, true}, {"empty", 1, 0, true},
      {"all-there", 4, 4, false},    {"more-here", 2, 5, false},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    managerRows(c.key, id, c.managerCount);
    id += c.managerCount;
    ASSERT_NO_FATAL_FAILURE(local(c.key, c.localCount));
  }
  runHistoryBootstrap(Context::background());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(count(c.key), c.pulled ? c.localCount + c.managerCount : c.localCount);
  }
  EXPECT_THAT(logsContaining("[history-bootstrap] done: 11 rows across 5 session(s) in "), ::testing::SizeIs(1));
  EXPECT_THAT(logsContaining("[history-bootstrap] session=three-missing local=7 manager=10 restored=10"),
              ::testing::SizeIs(1));
  // A page request per pulled conversation, after the highest manager id stored (none yet).
  std::vector<std::string> queries;
  for (const auto& r : history->requests()) queries.push_back(r.rawQuery);
  EXPECT_THAT(queries, ElementsAre("summary=1", "session_key=three-missing&since_id=0&limit=200",
                                   "session_key=empty&since_id=0&limit=200"));
  EXPECT_EQ(history->requests()[0].header("Accept"), "application/json");
  EXPECT_EQ(history->requests()[0].header("Authorization"), "Bearer " + std::string(kHistoryGateway));

  // Once per process.
  runHistoryBootstrap(Context::background());
  EXPECT_EQ(history->requests().size(), 3u);
}

TEST_F(HistoryTest, StoresManagerIDsAndUTCTimesAndNothingTwice) {
  history->add({.id = 5, .sessionKey = "a b/ü", .content = "first", .createdAt = "2026-03-01T01:30:00+02:00"});
  history->add({.id = 6, .sessionKey = "a b/ü", .content = "second", .createdAt = "2026-03-01T00:00:00.5Z"});
  history->add({.id = 9, .sessionKey = "a b/ü", .content = "third", .createdAt = "2026-02-28T20:00:00-05:00"});
  runHistoryBootstrap(Context::background());
  EXPECT_EQ(history->requests().back().rawQuery, "session_key=a%20b%2F%C3%BC&since_id=0&limit=200");
  const std::vector<StoredRow> want = {{"a b/ü", "first", 5, "2026-02-28 23:30:00"},
                                 {"a b/ü", "second", 6, "2026-03-01 00:00:00"},
                                 {"a b/ü", "third", 9, "2026-03-01 01:00:00"}};
  EXPECT_EQ(rows(), want);

  // A later process: the pull starts after the highest stored manager id, and a row answered
  // again anyway is not stored twice.
  managerRows("a b/ü", 10, 3);
  history->appendToPages(json::array({{{"id", 6}, {"session_key", "a b/ü"}, {"role", "user"}, {"content", "again"},
                                       {"created_at", "2026-03-01T00:00:00Z"}}}));
  resetHistoryBootstrapForTesting();
  runHistoryBootstrap(Context::background());
  EXPECT_EQ(history->requests().back().rawQuery, "session_key=a%20b%2F%C3%BC&since_id=9&limit=200");
  EXPECT_EQ(count("a b/ü"), 6);
  EXPECT_THAT(rows("content='again'"), ::testing::IsEmpty());
}

TEST_F(HistoryTest, UnusableRowsOfAPageAreSkippedAndCounted) {
  managerRows("k", 1, 3);
  history->appendToPages(json::array({
      {{"id", 2}, {"session_key", "k"}, {"role", "user"}, {"content", "out of order"}},
      {{"id", 20}, {"session_key", "k"}, {"role", "user"}, {"content", "bad time"}, {"created_at", "yesterday"}},
      {{"session_key", "k"}, {"role", "user"}, {"content", "no id"}},
      {{"id", "21"}, {"session_key", "k"}, {"content", "text id"}},
      {{"id", 30}, {"session_key", "k"}, {"role", "assistant"}, {"content", "last"}},
  }));
  runHistoryBootstrap(Context::background());
  std::vector<std::string> contents;
  for (const StoredRow& r : rows()) contents.push_back(r.content);
  EXPECT_THAT(contents, ElementsAre("m1", "m2", "m3", "last"));
  EXPECT_THAT(logsContaining("[history-bootstrap] session=k skipped 4 unusable row(s)"), ::testing::SizeIs(1));
}

TEST_F(HistoryTest, FailuresAreLoggedAndTheRestGoesOn) {
  managerRows("first", 1, 4);
  managerRows("second", 10, 4);
  history->failPagesFrom(0);
  runHistoryBootstrap(Context::background());
  EXPECT_THAT(logsContaining("[history-bootstrap] session=first pull failed: manager returned 500"),
              ::testing::SizeIs(1));
  EXPECT_THAT(logsContaining("[history-bootstrap] session=second pull failed"), ::testing::SizeIs(1));
  EXPECT_THAT(logsContaining("[history-bootstrap] done: 0 rows across 2 session(s)"), ::testing::SizeIs(1));

  // A summary that fails leaves the flag clear.
  resetHistoryBootstrapForTesting();
  Config c = *config();
  c.gatewayToken = "wrong-token-0123456789";
  publishConfig(c);
  runHistoryBootstrap(Context::background());
  EXPECT_THAT(logsContaining("[history-bootstrap] summary fetch failed: manager returned 401"), ::testing::SizeIs(1));
  for (const std::string& line : logsContaining("")) EXPECT_THAT(line, ::testing::Not(HasSubstr("wrong-token-0123")));
}

TEST_F(HistoryTest, TheTimeBudgetEndsTheBootstrap) {
  FakeClock clock;
  for (int i = 0; i < 10; ++i) managerRows(fmt::format("s{}", i), 100 * (i + 1), 1);
  server->intercept("GET", std::string(mgr::kHistoryPath), [&](const testing::RecordedRequest& req, const auto& next) {
    if (req.rawQuery.starts_with("session_key=s2&")) clock.advance(61s);
    return next(req);
  });
  runHistoryBootstrap(Context::background(), clock);
  EXPECT_THAT(logsContaining("[history-bootstrap] time budget exhausted; 7 sessions still pending"),
              ::testing::SizeIs(1));
  EXPECT_THAT(logsContaining("[history-bootstrap] done: 3 rows across 10 session(s) in 1m1s"), ::testing::SizeIs(1));
  runHistoryBootstrap(Context::background(), clock);
  EXPECT_EQ(history->requests().size(), 4u);  // the flag was set all the same
}

TEST_F(HistoryTest, NothingRunsStandaloneOrWithoutTheManager) {
  managerRows("k", 1, 4);
  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  runHistoryBootstrap(Context::background());
  c.standalone = false;
  c.gatewayToken.clear();
  publishConfig(c);
  runHistoryBootstrap(Context::background());
  EXPECT_TRUE(history->requests().empty());
}

TEST(HistoryURLTest, KeysAreEscapedByteByByte) {
  EXPECT_EQ(urlEscape("agent:main:main"), "agent:main:main");
  EXPECT_EQ(urlEscape("telegram:-100.5_x"), "telegram:-100.5_x");
  EXPECT_EQ(urlEscape("a b&c=d/é?"), "a%20b%26c%3Dd%2F%C3%A9%3F");
}

TEST_F(HistoryTest, RestoreReplacesTheManagersConversationsWithTheListedRows) {
  managerRows("a", 1, 3);  // 1, 2, 3
  managerRows("b", 4, 1);  // 4
  ASSERT_NO_FATAL_FAILURE(local("a", 2));
  ASSERT_NO_FATAL_FAILURE(local("b", 1));
  ASSERT_NO_FATAL_FAILURE(local("local-only", 2));
  auto w = restore(R"({"restored_ids":[1,3,99]})");
  EXPECT_EQ(w.statusOr200(), 200);
  EXPECT_EQ(parseJSON(w.body()).value_or(json()), json({{"ok", true}, {"dropped", 3}, {"restored", 2}, {"errors", 0}}));
  EXPECT_THAT(archived, ElementsAre(std::pair<std::string, std::string>{"a", "restore"},
                                    std::pair<std::string, std::string>{"b", "restore"}));
  std::vector<std::string> left;
  for (const StoredRow& r : rows()) left.push_back(r.key + ":" + r.content);
  EXPECT_THAT(left, ElementsAre("local-only:local 0", "local-only:local 1", "a:m1", "a:m3"));
  EXPECT_EQ(history->requests().back().rawQuery, "since_id=0&limit=500");

  // The bootstrap has nothing left to do after a restore.
  const size_t asked = history->requests().size();
  runHistoryBootstrap(Context::background());
  EXPECT_EQ(history->requests().size(), asked);
}

TEST_F(HistoryTest, RestorePagesThroughFullPages) {
  managerRows("a", 1, 500);
  auto w = restore(R"({"restored_ids":[500]})");
  EXPECT_EQ(w.statusOr200(), 200) << w.body();
  std::vector<std::string> queries;
  for (const auto& r : history->requests()) queries.push_back(r.rawQuery);
  EXPECT_THAT(queries, ElementsAre("since_id=0&limit=500", "since_id=500&limit=500"));
  EXPECT_EQ(parseJSON(w.body()).value_or(json())["restored"], 1);
}

TEST_F(HistoryTest, AFailedPageChangesNothing) {
  managerRows("a", 1, 600);
  ASSERT_NO_FATAL_FAILURE(local("a", 2));
  history->failPagesFrom(1);
  auto w = restore(R"({"restored_ids":[1,550]})");
  EXPECT_EQ(w.statusOr200(), 502);
  auto body = parseJSON(w.body()).value_or(json());
  EXPECT_EQ(body["ok"], false);
  EXPECT_THAT(body.value("error", ""), HasSubstr("manager returned 500"));
  EXPECT_TRUE(archived.empty());
  EXPECT_EQ(count("a"), 2);
  EXPECT_THAT(logsContaining("[restore-history] pull failed: "), ::testing::SizeIs(1));
}

TEST_F(HistoryTest, RestoreRefusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  for (const Case& c : {
           Case{"GET", "", 405, "method not allowed"},
           Case{"POST", "not json", 400, "invalid JSON"},
           Case{"POST", "{}", 400, "restored_ids required"},
           Case{"POST", R"({"restored_ids":[]})", 400, "restored_ids required"},
           Case{"POST", R"({"restored_ids":[1,"2"]})", 400, "restored_ids must be a list of integers"},
           Case{"POST", R"({"restored_ids":[1.5]})", 400, "restored_ids must be a list of integers"},
           Case{"POST", R"({"restored_ids":7})", 400, "restored_ids must be a list of integers"},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto w = restore(c.body, c.method);
    EXPECT_EQ(w.statusOr200(), c.status);
    EXPECT_EQ(parseJSON(w.body()).value_or(json())["error"], c.error);
  }
  EXPECT_TRUE(history->requests().empty());
}

}  // namespace
}  // namespace kelto
