// Template update codes on SQLite: checkTemplateUpdateToken beside one raw SHA-256 of the code,
// and beside its code-row read stepped bare through sqlite3, to show which part costs.
//
//   template_tools_bench [folder]
#include <cstdio>
#include <string>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "base/context.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/database.hpp"
#include "subagents/template_tools.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "template_tools_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr int kCalls = 5000;
constexpr int kTemplates = 200;
// Any code will do: the hash costs the same for any short text.
const std::string kCode = "kup_8f3a1c5e9b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a";

std::string tpl(int i) { return "tpl_bench-" + std::to_string(i); }

void seed() {
  std::string sql = "BEGIN;";
  const std::string hash = templateTokenHash(kCode);
  for (int i = 0; i < kTemplates; ++i) {
    sql += "INSERT INTO session_templates(id, definition, updated_at) VALUES('" + tpl(i) +
           "','{}','2026-01-01T00:00:00Z');";
    sql += "INSERT INTO session_template_update_keys(template_id, secret_hash, ciphertext) VALUES('" + tpl(i) +
           "','" + hash + "','sealed');";
  }
  if (auto r = agentDB()->exec(Context::background(), sql + "COMMIT"); !r) die(r.error().text());
}

double checkUs() {
  const Context ctx = Context::background();
  int i = 0;
  return bench::medianUs(kCalls, [&] {
    if (auto r = checkTemplateUpdateToken(ctx, tpl(i++ % kTemplates), kCode); !r) die(r.error().text());
  });
}

double rawShaUs() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  return bench::medianUs(kCalls, [&] {
    if (EVP_Digest(kCode.data(), kCode.size(), out, &n, EVP_sha256(), nullptr) != 1 || n != 32) die("sha256");
  });
}

double bareReadUs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT secret_hash FROM session_template_update_keys WHERE template_id=?", -1, &st,
                         nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  int i = 0;
  const double us = bench::medianUs(kCalls, [&] {
    const std::string id = tpl(i++ % kTemplates);
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 0) != 64) die("bare read");
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return us;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "template-tools");
  seed();
  const double check = checkUs(), sha = rawShaUs(), read = bareReadUs(path);
  std::printf("checkTemplateUpdateToken (median of %d): %.2f us\n", kCalls, check);
  std::printf("one raw SHA-256 of the code through OpenSSL (median of %d): %.2f us\n", kCalls, sha);
  std::printf("its code-row SELECT stepped bare through sqlite3 (median of %d): %.2f us\n", kCalls, read);
  std::printf("overhead over the hash: %.2f us (%.1fx); over hash + bare read: %.2f us\n", check - sha, check / sha,
              check - sha - read);
  bench::closeAgentDB(path);
  return 0;
}
