// The project-process runtime when nothing is due: one idle pass of the loop over 200 enabled
// processes whose next poll lies ahead (its query of what is due, no tick started) beside the
// selection of every enabled process alone; and the turn claim in a conversation without a job beside a bare
// one-row read. Medians of single passes and calls.
//
//   process_jobs_bench [folder]   (default: the temporary folder)
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_claims.hpp"
#include "processes/process_runtime.hpp"

namespace {

using kelto::bench::die;

constexpr const char* kProgram = "process_jobs_bench";
constexpr int kProcesses = 200;

constexpr const char* kSelection =
    "SELECT id FROM project_processes WHERE blocked=0 AND (enabled=1 OR EXISTS (SELECT 1 FROM process_callbacks c "
    "WHERE c.process_id=project_processes.id AND c.delivered=0))";

std::vector<std::string> selectIDs(kelto::Database& db) {
  auto rows = db.query(kelto::Context::background(), kSelection);
  if (!rows) die(kProgram, rows.error().text());
  std::vector<std::string> ids;
  while (rows->next()) {
    std::string id;
    if (!rows->scan(id)) die(kProgram, "scan");
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string path = bench::openAgentDB(kProgram, folder, "process-jobs");
  auto db = agentDB();
  const Context bg = Context::background();
  // Enabled, unpaired processes whose next poll lies far ahead: every tick ends before any exchange.
  for (int i = 0; i < kProcesses; ++i) {
    const std::string id = fmt::format("proc_bench_{:03}", i);
    const std::string definition = fmt::format(
        R"({{"id":"{}","project_id":"prj_bench","name":"p","pull_url":"https://jobs.example/pull","interval_seconds":60,)"
        R"("verify_ssl":true,"max_sessions":2,"timeout_seconds":3600}})",
        id);
    if (auto st = db->exec(bg,
                           "INSERT INTO project_processes(id, project_id, definition, identity, enabled, next_poll) "
                           "VALUES(?,'prj_bench',?,'',1,4102444800)",
                           dbArgs(id, definition));
        !st) {
      die(kProgram, st.error().text());
    }
  }
  if (selectIDs(*db).size() != kProcesses) die(kProgram, "selection does not see every process");

  const double query = bench::medianUs(200, [&] { (void)selectIDs(*db); });
  const double pass = bench::medianUs(200, [&] { processLoopPass(bg); });
  std::printf("idle pass over %d processes: selection %.1f us, loop pass %.1f us (%.2fx)\n", kProcesses, query,
              pass, pass / query);

  const double bare = bench::medianUs(2000, [&] {
    std::int64_t n = 0;
    (void)db->queryRow(bg, "SELECT COUNT(*) FROM project_processes WHERE id=?", dbArgs(std::string("proc_none")), n);
  });
  const double claim = bench::medianUs(2000, [&] {
    auto r = reserveProcessTurn("webui:bench-no-job");
    if (!r || r->has_value()) die(kProgram, "a conversation without a job got a claim");
  });
  std::printf("turn claim without a job: %.1f us (bare one-row read %.1f us)\n", claim, bare);
  bench::closeAgentDB(path);
  return 0;
}
