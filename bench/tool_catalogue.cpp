// The catalogue assembly every turn and round runs, beside the raw permission lookups it needs
// on the sqlite3 C API, and the output sanitiser on 1 MiB holding 1,000 keys beside one memmem
// pass per prefix.
//
//   tool_catalogue [folder]
#include "tools/tool_catalogue.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "tools/tool_services.hpp"

namespace kelto {
namespace {

[[noreturn]] void die(const std::string& what) { bench::die("tool_catalogue", what); }

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/tool-catalogue-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());

  const auto tools = getToolDefinitionsForSession("bench");
  const double assembly = bench::medianUs(10'000, [] { (void)getToolDefinitionsForSession("bench"); });

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/agent.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    die("open");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT allowed FROM permissions WHERE tool_name=?", -1, &stmt, nullptr) !=
      SQLITE_OK)
    die("prepare");
  const double lookups = bench::medianUs(10'000, [&] {
    for (const auto& t : tools) {
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, t.name.c_str(), static_cast<int>(t.name.size()), SQLITE_STATIC);
      (void)sqlite3_step(stmt);
    }
  });
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  std::string text;
  const std::string filler(1024 - 60, 'x');
  for (int i = 0; i < 1000; ++i) {
    text += filler + " key=sk-ant-api03-" + std::string(40, 'a') + ", ";
  }
  text.resize(1 << 20, 'y');
  const double sanitize = bench::medianUs(200, [&] { (void)sanitizeOutput(text); });
  const double scan = bench::medianUs(200, [&] {
    std::size_t hits = 0;
    for (std::string_view prefix : {"sk-ant-api03-", "sk-ant-", "sk-proj-", "kmgrt_"}) {
      const char* at = text.data();
      const char* end = text.data() + text.size();
      while (const void* found =
                 ::memmem(at, static_cast<std::size_t>(end - at), prefix.data(), prefix.size())) {
        ++hits;
        at = static_cast<const char*>(found) + prefix.size();
      }
    }
    if (hits == 0) die("no keys");
  });

  std::printf("catalogue of %zu tools, standalone     %8.1f us (median of 10,000)\n", tools.size(), assembly);
  std::printf("%zu raw permission lookups               %8.1f us\n", tools.size(), lookups);
  std::printf("sanitizeOutput, 1 MiB, 1,000 keys       %8.1f us (median of 200)\n", sanitize);
  std::printf("one memmem pass per prefix              %8.1f us\n", scan);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
