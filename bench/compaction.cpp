// Compaction costs: the snapshot swap of a 2,000-row conversation (about 4 MB) against the same
// statements run bare on a connection of its own; the per-round context budget and the
// compaction status on that conversation; a five-chunk summary pass against a summariser that
// takes 200 ms a call, in process and through the fake model server.
//
//   compaction_bench [folder] [swap|round|chunks]
//
// Medians of single timed runs; every swap runs on a conversation of its own, filled untimed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/compaction_status.hpp"
#include "turns/compaction_store.hpp"
#include "turns/compaction_summary.hpp"
#include "turns/execution_history.hpp"
#include "turns/history_compaction.hpp"
#include "turns/model_history.hpp"
#include "turns/token_estimates.hpp"
#include "webui/compaction_history.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "compaction_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr int kRows = 2000;
constexpr std::size_t kRowBytes = 2000;
constexpr int kKeep = 6;
constexpr int kSwapRuns = 15;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One sealed record serves every step: each is opened on its own when the history is read.
const std::string& sealedStep() {
  static const std::string payload = [] {
    auto sealed = sealExecution(nullptr, {{"command", "make"}}, "build passed");
    if (!sealed) die("seal: " + sealed.error().text());
    return *sealed;
  }();
  return payload;
}

// n rows of kRowBytes alternating user and assistant, each answer with an activity record and
// each request with one finished tool step, written on a connection of its own.
void populate(const std::string& path, const std::string& session, int n = kRows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  sqlite3_busy_timeout(db, 10000);
  bench::sqliteExec(kProgram, db, "BEGIN IMMEDIATE");
  sqlite3_stmt *row = nullptr, *step = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO conversations (session_key, role, content, activity_json, created_at) "
                     "VALUES (?, ?, ?, ?, '2026-03-01T10:00:00Z')",
                     -1, &row, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO conversation_tool_steps (message_id, tool_name, status, payload) "
                     "VALUES (?, 'shell', 'succeeded', ?)",
                     -1, &step, nullptr);
  const std::string& payload = sealedStep();
  const std::string activity =
      R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"a","tool":"shell","status":"succeeded"}]},)"
      R"({"kind":"text","text":"The build passes now."}],"state":"finished","placement":"answer"})";
  for (int i = 0; i < n; ++i) {
    const bool user = i % 2 == 0;
    std::string content = fmt::format("{} message {} ", user ? "user" : "assistant", i);
    content.resize(kRowBytes, user ? 'u' : 'a');
    const sqlite3_int64 id = bench::insertChatRow(kProgram, db, row, session, user, content, activity);
    if (!user) continue;
    sqlite3_bind_int64(step, 1, id);
    sqlite3_bind_text(step, 2, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(step) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(step);
  }
  sqlite3_finalize(row);
  sqlite3_finalize(step);
  bench::sqliteExec(kProgram, db, "COMMIT");
  sqlite3_close(db);
}

std::string summaryText() {
  std::string s(kSummaryHead);
  s.resize(8000, 's');
  return s;
}

// The swap's statements on a raw connection, prepared once: the rows read and compared, the
// archive of rows and steps, the delete, the summary and its row, the usage reset, one commit.
class BareSwap {
 public:
  explicit BareSwap(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("open " + path);
    sqlite3_busy_timeout(db_, 10000);
    bench::sqliteExec(kProgram, db_, "PRAGMA synchronous=FULL");
    for (const char* sql : {
             "SELECT c.id,c.role,CASE WHEN c.message_kind='template_start' THEN r.initial_message WHEN "
             "c.message_kind='context_summary' THEN (SELECT content FROM conversation_summaries WHERE "
             "id=c.template_input_id) ELSE c.content END FROM conversations c LEFT JOIN session_template_runs r "
             "ON r.request_id=c.template_input_id WHERE c.session_key=? ORDER BY c.id",
             "SELECT COALESCE(created_at,'') FROM conversations WHERE id=? AND session_key=?",
             "INSERT OR IGNORE INTO conversations_deleted(id,session_key,role,content,tool_use_id,tool_name,"
             "created_at,image_path,message_kind,template_input_id,activity_json,deleted_at,reason,session_title) "
             "SELECT id,session_key,role,content,tool_use_id,tool_name,created_at,image_path,message_kind,"
             "template_input_id,activity_json,?,'compact',COALESCE((SELECT title FROM session_meta WHERE "
             "session_key=?),'') FROM conversations WHERE session_key=? AND id<=?",
             "INSERT OR IGNORE INTO conversation_tool_steps_deleted(id,message_id,session_key,tool_name,status,"
             "payload,created_at) SELECT s.id,s.message_id,c.session_key,s.tool_name,s.status,s.payload,"
             "s.created_at FROM conversation_tool_steps s JOIN conversations c ON c.id=s.message_id WHERE "
             "c.session_key=? AND c.id<=?",
             "DELETE FROM conversations WHERE session_key=? AND id<=?",
             "INSERT INTO conversation_summaries(id,content) VALUES(?,?)",
             "INSERT INTO conversations(id,session_key,role,content,created_at,message_kind,template_input_id) "
             "VALUES(?,?,'user',?,?,'context_summary',?)",
             "UPDATE session_meta SET last_in=0,last_out=0 WHERE session_key=?",
         }) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db_));
      stmts_.push_back(s);
    }
  }
  ~BareSwap() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void run(const std::string& session, const std::vector<Message>& history, const std::string& summary,
           const std::string& receipt, int serial) {
    bench::sqliteExec(kProgram, db_, "BEGIN IMMEDIATE");
    sqlite3_stmt* rows = stmts_[0];
    bind(rows, 1, session);
    std::size_t i = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      if (i >= history.size()) die("the bare read has more rows than the history");
      const auto* text = std::get_if<std::string>(&history[i].content);
      if (history[i].localID != sqlite3_column_int64(rows, 0) ||
          history[i].role != bench::columnText(rows, 1) || !text || *text != bench::columnText(rows, 2)) {
        die("the bare read differs from the history");
      }
      ++i;
    }
    sqlite3_reset(rows);
    if (i != history.size()) die("the bare read has another row count");
    const sqlite3_int64 boundary = history[history.size() - kKeep - 1].localID;
    sqlite3_stmt* created = stmts_[1];
    sqlite3_bind_int64(created, 1, boundary);
    bind(created, 2, session);
    std::string createdAt = sqlite3_step(created) == SQLITE_ROW ? bench::columnText(created, 0) : "";
    sqlite3_reset(created);
    const std::string now = "2026-12-16T10:00:00Z";
    step(stmts_[2], {now, session, session}, boundary);
    step(stmts_[3], {session}, boundary);
    step(stmts_[4], {session}, boundary);
    if (sqlite3_changes(db_) != kRows - kKeep) die("the bare delete removed another count");
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", serial);
    sqlite3_stmt* sum = stmts_[5];
    bind(sum, 1, id);
    bind(sum, 2, summary);
    done(sum);
    sqlite3_stmt* ins = stmts_[6];
    sqlite3_bind_int64(ins, 1, boundary);
    bind(ins, 2, session);
    bind(ins, 3, receipt);
    bind(ins, 4, createdAt);
    bind(ins, 5, id);
    done(ins);
    sqlite3_stmt* meta = stmts_[7];
    bind(meta, 1, session);
    done(meta);
    bench::sqliteExec(kProgram, db_, "COMMIT");
  }

 private:
  static void bind(sqlite3_stmt* s, int at, const std::string& v) {
    sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  // Text arguments first, then the boundary.
  void step(sqlite3_stmt* s, const std::vector<std::string>& texts, sqlite3_int64 boundary) {
    int at = 1;
    for (const auto& t : texts) bind(s, at++, t);
    sqlite3_bind_int64(s, at, boundary);
    done(s);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

void benchSwap(const std::string& path) {
  const Context bg = Context::background();
  const std::string summary = summaryText();
  const std::string receipt = compactionReceipt(kRows - kKeep, 1'000'000, 10'000);
  BareSwap bare(path);
  std::vector<double> ours, withCheckpoint, raw;
  for (int run = 0; run < kSwapRuns; ++run) {
    // The three forms take turns, so that the growing archive weighs on each alike.
    for (int form = 0; form < 3; ++form) {
      const std::string session = fmt::format("bench:swap{}-{}", run, form);
      populate(path, session);
      auto history = getConversationHistorySince(bg, session, -1, 0);
      if (!history || history->size() != kRows) die("history read");
      CompactionHooks hooks;
      if (form == 1) hooks.saveCompactionHistoryTx = saveCompactionHistoryTx;
      setCompactionHooks(std::move(hooks));
      const auto start = Clock::now();
      if (form < 2) {
        if (auto st = replaceCompactionSnapshotOnce(bg, session, *history, kRows - kKeep, summary, receipt, false, "");
            !st) {
          die("swap: " + st.error().text());
        }
        (form == 0 ? ours : withCheckpoint).push_back(msSince(start));
      } else {
        bare.run(session, *history, summary, receipt, run);
        raw.push_back(msSince(start));
      }
      if (countMessages(bg, session) != kKeep + 1) die("the swap left another row count");
    }
  }
  setCompactionHooks({});
  const double o = bench::median(ours), c = bench::median(withCheckpoint), b = bench::median(raw);
  std::printf("swap of %d rows of %zu bytes (%d replaced, %d kept), median of %d runs\n", kRows, kRowBytes,
              kRows - kKeep, kKeep, kSwapRuns);
  std::printf("  replaceCompactionSnapshotOnce            %8.2f ms  (%.2fx bare)\n", o, o / b);
  std::printf("  the same with the checkpoint snapshot    %8.2f ms\n", c);
  std::printf("  bare statements, one transaction         %8.2f ms\n", b);
}

// The 2,000 rows, and the 220 at which a 200,000-token window reaches the automatic threshold,
// so that automatic compaction keeps a conversation about that size.
void benchRound(const std::string& path) {
  const Context bg = Context::background();
  for (const int n : {kRows, 220}) {
    const std::string session = fmt::format("bench:round{}", n);
    populate(path, session, n);
    rememberSystemOverhead(session, 9000);
    auto messages = modelConversationHistory(bg, session, -1);
    if (!messages) die("model history: " + messages.error().text());
    LoopBudget seen;
    const double budgetUs = bench::medianUs(2001, [&] { seen = checkLoopBudget(*messages, 9000, session); });
    CompactionStatus status;
    const double statusUs = bench::medianUs(201, [&] { status = compactionStatusWith(bg, session, 0); });
    // Where the status spends its time: the model history its estimate rebuilds.
    const double historyUs = bench::medianUs(201, [&] { (void)modelConversationHistory(bg, session, -1); });
    const double rowsUs = bench::medianUs(201, [&] { (void)getConversationHistorySince(bg, session, -1, 0); });
    std::printf("per round on %d rows (%zu messages, %lld tokens of a %lld window, automatic due %d)\n", n,
                messages->size(), static_cast<long long>(seen.used), static_cast<long long>(seen.window),
                status.automaticDue ? 1 : 0);
    std::printf("  checkLoopBudget                          %8.3f ms\n", budgetUs / 1000);
    std::printf("  compactionStatusWith                     %8.3f ms\n", statusUs / 1000);
    std::printf("    modelConversationHistory alone         %8.3f ms\n", historyUs / 1000);
    std::printf("    of it, the stored rows read            %8.3f ms\n", rowsUs / 1000);
  }
  const double openUs = bench::medianUs(2001, [&] { (void)openExecution(sealedStep()); });
  std::printf("  openExecution of one step                %8.3f ms\n", openUs / 1000);
}

// Start and end of each summariser call, in ms from the pass's start.
struct CallLog {
  std::mutex mu;
  Clock::time_point start;
  std::vector<std::pair<double, double>> calls;
  void add(Clock::time_point began) {
    std::lock_guard lk(mu);
    calls.emplace_back(std::chrono::duration<double, std::milli>(began - start).count(), msSince(start));
  }
};

constexpr std::int64_t kOutputLimit = 4000;
constexpr std::int64_t kChunkLimit = 20000;
constexpr int kChunks = 5;
constexpr int kPassRuns = 5;

void printPass(const char* name, std::vector<double> walls, CallLog& log) {
  std::sort(log.calls.begin(), log.calls.end());
  std::printf("  %-38s %8.1f ms  (5 x 200 ms = 1000 ms sequential)\n", name, bench::median(walls));
  std::printf("    calls of the last run (start-end ms):");
  for (const auto& [from, to] : log.calls) std::printf(" %.0f-%.0f", from, to);
  std::printf("\n");
}

double timePass(const std::string& session, const std::string& text, CallLog& log) {
  {
    std::lock_guard lk(log.mu);
    log.calls.clear();
    log.start = Clock::now();
  }
  auto summary = compactChunkPass(Context::background(), session, text, kChunkLimit, kOutputLimit, "summarizing");
  if (!summary) die("pass: " + summary.error().text());
  return msSince(log.start);
}

void benchChunks() {
  const std::string text(static_cast<std::size_t>(kChunkLimit * kChunks), 'x');
  std::printf("a pass of %d chunks of %lld bytes, the summariser taking 200 ms a call, median of %d runs\n",
              kChunks, static_cast<long long>(kChunkLimit), kPassRuns);

  CallLog inProcess;
  setCompactionSummarizer([&](const Context& ctx, const std::string&, const std::string&,
                              const std::string&) -> Result<std::string> {
    const auto began = Clock::now();
    TRY(sleepFor(ctx, 200ms));
    inProcess.add(began);
    return std::string("A short summary of this part.");
  });
  std::vector<double> walls;
  for (int i = 0; i < kPassRuns; ++i) walls.push_back(timePass("bench:chunks", text, inProcess));
  printPass("in-process summariser", walls, inProcess);

  // The default summariser: the one-shot model call to the fake server, which waits 200 ms
  // before it answers each request.
  auto made = testing::FakeModelServer::create();
  if (!made) die("fake server: " + made.error().text());
  auto fake = std::move(*made);
  CallLog overHTTP;
  fake->route("POST", std::string(testing::openai::kChatPath), [&](const testing::RecordedRequest&) {
    testing::ScriptedResponse r =
        testing::openai::completionResponse({.content = "A short summary of this part.", .usage = {.completionTokens = 8}});
    r.headDelay = 200ms;
    return r;
  });
  Config c = *config();
  c.provider = "openai_compat";
  c.openaiCompatURL = fake->baseURL() + std::string(testing::openai::kChatPath);
  c.anthropicModel = "fake-1";
  publishConfig(c);
  setCompactionSummarizer([&](const Context& ctx, const std::string& session, const std::string& system,
                              const std::string& user) -> Result<std::string> {
    const auto began = Clock::now();
    auto answer = defaultCompactionSummarizer(ctx, session, system, user);
    overHTTP.add(began);
    return answer;
  });
  walls.clear();
  for (int i = 0; i < kPassRuns; ++i) walls.push_back(timePass("bench:chunks", text, overHTTP));
  printPass("fake model server over loopback", walls, overHTTP);
  setCompactionSummarizer({});
}

int run(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string path = bench::openAgentDB(kProgram, folder, "compaction-bench");
  if (only.empty() || only == "swap") benchSwap(path);
  if (only.empty() || only == "round") benchRound(path);
  if (only.empty() || only == "chunks") benchChunks();
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
