// The support bundle's costs on a 200 MB data folder (a 100 MB agent.db and 100 MB of logs):
// a keyless export by the release program beside `sqlite3 .backup` plus `zip -r` of the same
// folder; the line filter alone over a 100 MB log beside `grep -c ''`; and the export's peak
// memory beside an idle `version` run of the same program.
//
//   support_bundle_bench [runs]
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "bench_util.hpp"
#include "ops/support/redact.hpp"
#include "ops/support/streams.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "support_bundle_bench";
namespace fs = std::filesystem;

// A log of ordinary lines, some with the shapes the filter looks for.
void writeLog(const std::string& path, std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) bench::die(kProgram, "log");
  std::size_t n = 0;
  for (long i = 0; n < bytes; ++i) {
    std::string line = "2026/12/19 10:00:00 turn_loop.cpp:88: [turn] session web:s" + std::to_string(i % 97) +
                       " round " + std::to_string(i) + " finished in 12ms";
    if (i % 50 == 0) line += " Authorization: Bearer sk-ant-not-a-real-token-" + std::to_string(i);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    n += line.size();
  }
  std::fclose(f);
}

void writeDB(const std::string& path, std::size_t bytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die(kProgram, "sqlite");
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE conversations(id INTEGER PRIMARY KEY, session_key "
               "TEXT, role TEXT, "
               "content TEXT, created_at TEXT); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO conversations(session_key, role, content, created_at) VALUES(?,?,?,?)",
                     -1, &st, nullptr);
  const std::string content(2000, 'c');
  for (std::size_t n = 0; n < bytes; n += content.size() + 60) {
    sqlite3_bind_text(st, 1, "web:bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, content.c_str(), static_cast<int>(content.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "2026-12-19 10:00:00", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Wall seconds and peak resident kilobytes of one command run to its end.
struct Ran {
  double seconds = 0;
  long peakKB = 0;
};
Ran runTimed(const std::vector<std::string>& argv) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The bench's own output is its table: what the command prints goes nowhere.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die(kProgram, "failed: " + argv[0]);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), ru.ru_maxrss};
}
Ran runShell(const std::string& cmd) { return runTimed({"/bin/sh", "-c", cmd}); }

class FileSource final : public ByteReader {
 public:
  explicit FileSource(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~FileSource() override {
    if (f_) std::fclose(f_);
  }
  Result<std::size_t> read(char* buf, std::size_t n) override { return std::fread(buf, 1, n, f_); }

 private:
  std::FILE* f_;
};
class NullSink final : public ByteWriter {
 public:
  Status write(std::string_view) override { return {}; }
};

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  kelto::testing::TempDir tmp;
  const std::string data = tmp.file("agent");
  fs::create_directories(data + "/logs");
  writeDB(data + "/agent.db", 100u << 20);
  for (int i = 0; i < 4; ++i) writeLog(data + "/logs/agent-" + std::to_string(i) + ".log", 25u << 20);
  if (!atomicWriteFile(data + "/config.json", R"({"agent_name":"Bench"})", 0600))
    bench::die(kProgram, "config");
  const std::string agent = kelto::testing::agentBinary();

  std::vector<double> exportS, refS;
  long exportPeak = 0;
  for (int r = 0; r < runs; ++r) {
    const std::string out = tmp.file("out-" + std::to_string(r) + ".zip");
    const Ran e = runTimed({agent, "support-bundle", "export", "--data-dir", data, "-o", out});
    exportS.push_back(e.seconds);
    exportPeak = std::max(exportPeak, e.peakKB);
    const std::string ref = tmp.file("ref-" + std::to_string(r));
    const Ran z = runShell("sqlite3 '" + data + "/agent.db' \".backup '" + ref + ".db'\" && cd '" + data +
                           "' && zip -qr '" + ref + ".zip' . && rm -f '" + ref + ".db'");
    refS.push_back(z.seconds);
    fs::remove(out);
    fs::remove(ref + ".zip");
  }
  const long idlePeak = runTimed({agent, "version"}).peakKB;

  writeLog(tmp.file("whole.log"), 100u << 20);
  const double logMB = static_cast<double>(fs::file_size(tmp.file("whole.log"))) / (1 << 20);
  supportRedactor red;
  red.rememberText("sk-ant-not-a-real-token-50");
  red.freeze();
  std::vector<double> filterS, grepS;
  for (int r = 0; r < runs; ++r) {
    FileSource in(tmp.file("whole.log"));
    NullSink out;
    const auto t0 = std::chrono::steady_clock::now();
    if (!red.lines(out, in)) bench::die(kProgram, "filter");
    filterS.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    grepS.push_back(runShell("grep -c '' '" + tmp.file("whole.log") + "' >/dev/null").seconds);
  }

  std::printf("| figure (median of %d) | measured | reference | ratio |\n|---|---|---|---|\n", runs);
  std::printf(
      "| keyless export of 200 MB (100 MB agent.db) | %.2f s | `sqlite3 .backup` + `zip -r`: %.2f s | %.2fx "
      "|\n",
      bench::median(exportS), bench::median(refS), bench::median(exportS) / bench::median(refS));
  std::printf("| line filter over a %.0f MB log | %.0f MB/s | `grep -c ''`: %.0f MB/s | |\n", logMB,
              logMB / bench::median(filterS), logMB / bench::median(grepS));
  std::printf("| peak memory of the export | %.1f MB | idle `version` run: %.1f MB | +%.1f MB |\n",
              exportPeak / 1024.0, idlePeak / 1024.0, (exportPeak - idlePeak) / 1024.0);
  return 0;
}
