// Writers killed with SIGKILL while their flushed commits share group flushes: a real child
// process on a real SQLite file, and every row it acknowledged is in the file afterwards.
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "core/db/database.hpp"
#include "core/db/writer_gate.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KELTO_KILLED_WRITER_DB";
constexpr int kWriters = 8;

// The child: writers on their own threads, each row acknowledged on stdout once its flushed
// commit returned; half go through transactions, half as single statements. Run alone it
// skips.
TEST(DBKilledWriterChild, Run) {
  const char* path = std::getenv(kChildEnv);
  if (path == nullptr) GTEST_SKIP() << "run by DBKilledWriter only";
  auto db = openSQLiteDatabase(path).value();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string prefix = std::to_string(::getpid()) + "-" + std::to_string(w) + "-";
      for (int i = 0;; ++i) {
        const std::string id = prefix + std::to_string(i);
        Status st;
        if (i % 2 == 0) {
          auto r = db->exec(Context(), "INSERT INTO acked(id) VALUES (?)", dbArgs(id));
          if (!r) st = fail(r.error());
        } else {
          st = [&]() -> Status {
            DBTx tx = TRY(db->begin(Context()));
            TRY(tx.exec(Context(), "INSERT INTO acked(id) VALUES (?)", dbArgs(id)));
            return tx.commit();
          }();
        }
        if (!st) std::abort();
        const std::string line = "ack " + id + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      }
    });
  }
  for (auto& t : writers) t.join();
}

TEST(DBKilledWriter, NoAcknowledgedRowIsLost) {
  testing::TempDir dir;
  const std::string path = dir.file("killed.db");
  {
    auto db = openSQLiteDatabase(path).value();
    ASSERT_TRUE(db->exec(Context(), "CREATE TABLE acked(id TEXT PRIMARY KEY)"));
  }
  std::set<std::string> acked;
  for (int round = 0; round < 3; ++round) {
    ProcessOptions po;
    po.argv = {"/proc/self/exe", "--gtest_filter=DBKilledWriterChild.Run"};
    po.env = editEnvironment(currentEnvironment(), {std::string(kChildEnv) + "=" + path});
    po.stdoutMode = StdioMode::kPipe;
    auto child = Process::spawn(po);
    ASSERT_TRUE(child) << child.error().text();
    auto [ctx, cancel] = withTimeout(Context::background(), 60s);
    // Killed mid-stream, at a different count each round.
    const size_t killAt = acked.size() + 200 + 150 * static_cast<size_t>(round);
    bool killed = false;
    for (;;) {
      auto line = child->readLine(ctx, Stream::kStdout, 256);
      ASSERT_TRUE(line) << line.error().text();
      if (!*line) break;  // every line written before the kill has been read
      if (!(*line)->starts_with("ack ")) continue;  // the test runner's own lines
      acked.insert((*line)->substr(4));
      if (!killed && acked.size() >= killAt) {
        child->killGroup(SIGKILL);
        killed = true;
      }
    }
    ASSERT_TRUE(killed) << "the child ended before it was killed";
    auto status = child->wait(ctx);
    ASSERT_TRUE(status) << status.error().text();
  }

  auto db = openSQLiteDatabase(path).value();
  std::string integrity;
  ASSERT_TRUE(db->queryRow(Context(), "PRAGMA integrity_check", {}, integrity));
  EXPECT_EQ(integrity, "ok");
  std::set<std::string> stored;
  DBRows rows = db->query(Context(), "SELECT id FROM acked").value();
  while (rows.next()) {
    std::string id;
    ASSERT_TRUE(rows.scan(id));
    stored.insert(id);
  }
  ASSERT_TRUE(rows.err());
  std::vector<std::string> lost;
  for (const std::string& id : acked) {
    if (!stored.contains(id)) lost.push_back(id);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged rows lost, e.g. " << lost.front();
  EXPECT_GE(stored.size(), acked.size());
}

}  // namespace
}  // namespace kelto
