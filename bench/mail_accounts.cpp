// Mail accounts: a fresh Google access token beside a bare unseal of the same record; the mail
// accounts list answer with 50 accounts and 500 grants beside the bare list queries; and how
// long a grant save with 20 calendars holds the session-meta and mail-accounts locks.
//
//   mail_accounts_bench [folder]
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/fake_model_server.hpp"
#include "mail/google_accounts.hpp"
#include "mail/google_client.hpp"
#include "mail/mail_accounts_api.hpp"
#include "mail/merrowel_accounts.hpp"
#include "projects/project_store.hpp"
#include "session/vault_seal.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using nlohmann::json;

[[noreturn]] void die(const std::string& what) { bench::die("mail_accounts_bench", what); }

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

std::string sealedCredentials(int i) {
  GmailCredentials c{.client = {.clientId = "bench.apps.googleusercontent.com", .clientSecret = "secret"},
                     .token = {.accessToken = "access-" + std::to_string(i),
                               .refreshToken = "refresh-" + std::to_string(i),
                               .scope = std::string(kScopeGmailModify) + " " + std::string(kScopeCalendarListReadonly) +
                                        " " + std::string(kScopeCalendarEvents),
                               .expiry = std::chrono::system_clock::now() + std::chrono::hours(1)},
                     .services = GoogleAuthOptions{.filters = false, .calendar = "full"}};
  return must(vaultEncrypt(encodeGmailCredentials(c)), "seal");
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/mail-accounts-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  auto db = agentDB();
  const Context ctx;

  // 50 accounts, 10 projects, every account granted to every project: 500 grants.
  std::vector<std::string> projects;
  for (int p = 0; p < 10; ++p)
    projects.push_back(must(saveProjectWithModelSwitch({.name = "Project " + std::to_string(p)}), "project").id);
  std::vector<std::string> accounts;
  for (int i = 0; i < 50; ++i) {
    accounts.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
    must(db->exec(ctx, "INSERT INTO gmail_accounts (id, email, credentials, full_access, connected_at) VALUES (?, ?, ?, 1, ?)",
                  dbArgs(accounts.back(), fmt::format("user{:02d}@example.com", i), sealedCredentials(i),
                         "2026-12-16T00:00:00Z")),
         "account");
    for (const auto& p : projects) {
      must(db->exec(ctx, "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, ?, 'full')",
                    dbArgs(p, accounts.back())),
           "grant");
      must(db->exec(ctx, "INSERT INTO google_project_access (project_id, account_id, access_json) VALUES (?, ?, ?)",
                    dbArgs(p, accounts.back(), R"({"filters":"","calendars":[]})")),
           "access");
    }
  }

  // 1. A fresh token beside the bare unseal of its record.
  std::string sealed;
  if (!db->queryRow(ctx, "SELECT credentials FROM gmail_accounts WHERE id=?", dbArgs(accounts[0]), sealed)) die("read");
  // Under callgrind (valgrind --tool=callgrind mail_accounts_bench) each part is a dump of its own.
  const bool grind = bench::underValgrind();
  const int calls = grind ? 200 : 20'000, requests = grind ? 10 : 200;
  double token = 0, unseal = 0;
  bench::countedSection("access-token", [&] { token = bench::medianUs(calls, [&] { (void)gmailAccessToken(ctx, accounts[0]); }); });
  bench::countedSection("bare-unseal", [&] { unseal = bench::medianUs(calls, [&] { (void)vaultDecrypt(sealed); }); });
  std::printf("gmailAccessToken (fresh): %.1f us; vaultDecrypt of the record: %.1f us (%.2fx)\n", token, unseal,
              token / unseal);

  // 2. The list answer beside the bare queries.
  bench::RequestFigures answer, bare;
  bench::countedSection("accounts-answer", [&] { answer = bench::timeRequests(requests, [] {
    http::Request r = testing::makeRequest("GET", "/ui/api/email-accounts");
    r.remoteAddr = "127.0.0.1:5000";
    testing::RecordingWriter w;
    uiHandleGmail(w, r);
    if (w.status() != 200) die("list answered " + std::to_string(w.status()));
  }, grind ? 2 : 20); });
  bench::countedSection("bare-list-queries", [&] { bare = bench::timeRequests(requests, [&] {
    for (const char* sql :
         {"SELECT id, email, full_access, connected_at FROM gmail_accounts ORDER BY email",
          "SELECT g.account_id, g.project_id, g.mode, a.access_json FROM gmail_project_accounts g "
          "JOIN projects p ON p.id = g.project_id LEFT JOIN google_project_access a ON a.project_id = g.project_id "
          "AND a.account_id = g.account_id ORDER BY p.name, g.project_id",
          "SELECT id, email, full_access, connected_at, send_credentials FROM merrowel_accounts ORDER BY email, id",
          "SELECT g.account_id, g.project_id, g.mode FROM merrowel_project_accounts g JOIN projects p ON "
          "p.id = g.project_id ORDER BY p.name, g.project_id"}) {
      DBRows rows = must(db->query(ctx, sql), "query");
      while (rows.next()) {
      }
    }
  }, grind ? 2 : 20); });
  const double gmailList = bench::medianUs(requests, [] { (void)listGmailAccounts(); });
  const double merrowelList = bench::medianUs(requests, [] { (void)listMerrowelAccounts(); });
  const double projectList = bench::medianUs(requests, [] { (void)listProjects(); });
  const double client = bench::medianUs(requests, [] { (void)loadGmailClient(); });
  std::printf("  parts: listGmailAccounts %.0f us, listMerrowelAccounts %.0f us, listProjects %.0f us, "
              "loadGmailClient %.0f us\n",
              gmailList, merrowelList, projectList, client);
  std::printf("email-accounts GET (50 accounts, 500 grants): median %.2f ms, p95 %.2f ms; bare queries median "
              "%.2f ms (%.2fx)\n",
              answer.medianMs, answer.p95Ms, bare.medianMs, answer.medianMs / bare.medianMs);

  // 3. The lock hold of a grant save with 20 calendars listed by a local Google fake.
  auto fake = must(testing::FakeModelServer::create(), "fake");
  json items = json::array();
  json grants = json::array();
  for (int i = 0; i < 20; ++i) {
    items.push_back({{"id", "cal" + std::to_string(i)}, {"summary", "Calendar " + std::to_string(i)},
                     {"timeZone", "UTC"}, {"accessRole", "owner"}, {"primary", i == 0}});
    grants.push_back({{"id", "cal" + std::to_string(i)}, {"mode", i % 2 ? "full" : "readonly"}});
  }
  fake->route("GET", "/calendar/v3/users/me/calendarList", {testing::jsonAnswer(200, {{"items", items}})});
  ::setenv("KELTO_GOOGLE_CALENDAR_BASE_URL", fake->baseURL().c_str(), 1);
  auto access = must(googleProjectAccessFromJSON(json{{"filters", ""}, {"calendars", grants}}), "access");
  std::chrono::steady_clock::time_point locked;
  setGmailGrantLockedHookForTesting([&] { locked = std::chrono::steady_clock::now(); });
  std::vector<double> holdMs, totalMs;
  for (int i = 0; i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (auto st = setGmailGrant(accounts[i % 50], projects[i % 10], "full", access); !st) die(st.error().text());
    const auto end = std::chrono::steady_clock::now();
    holdMs.push_back(std::chrono::duration<double, std::milli>(end - locked).count());
    totalMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  setGmailGrantLockedHookForTesting({});
  std::sort(holdMs.begin(), holdMs.end());
  std::printf("grant save with 20 calendars: lock hold median %.3f ms, p95 %.3f ms, max %.3f ms; whole save median "
              "%.2f ms\n",
              bench::median(holdMs), holdMs[holdMs.size() * 95 / 100], holdMs.back(), bench::median(totalMs));
  fake->stop();
  closeDB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the bench's own folder; a leftover is harmless
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
