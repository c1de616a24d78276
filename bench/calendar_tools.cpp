// Calendar and manager mailbox tools on loopback: google_calendar_events of 100 events beside one
// bare request of the same page; mail_list through the tool beside a bare GET to the fake
// manager; the tool catalogue with the mailbox tools beside without.
//
//   calendar_tools_bench [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "fakes/fake_model_server.hpp"
#include "mail/google_accounts.hpp"
#include "mail/google_calendar.hpp"
#include "mail/google_client.hpp"
#include "mail/managed_mailboxes.hpp"
#include "projects/project_store.hpp"
#include "session/vault_seal.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

using nlohmann::json;

[[noreturn]] void die(const std::string& what) { bench::die("calendar_tools_bench", what); }

// Unwraps a Result by moving its value out, so setup calls can be nested inside larger
// expressions. On failure it ends the bench with `what` in front of the error text, which tells
// the setup steps apart.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

// The reference both measurements are set against: a single GET with a bearer token and no proxy,
// so the request goes straight to loopback. It does not look at the HTTP status, so each caller
// checks for 200 as well as for a failed Result.
Result<http::WholeResponse> bareGet(const std::string& url, const std::string& token) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + token);
  req.options.noProxy = true;
  return http::fetch(Context(), std::move(req), 8u << 20);
}

// Builds the whole chain the calendar tool walks, then times the tool, the bare GET, and the bare
// GET with JSON work added. The order matters: the config is published before the database is
// opened, and every row is in place before the first tool call. The database stays open on return,
// and run() closes it.
void calendarFigures(testing::FakeModelServer& fake, const std::string& dir) {
  json items = json::array();
  // 100 events match max_results in the tool's arguments and maxResults in the bare URL, so both
  // sides ask for a full page and receive the same body.
  for (int i = 0; i < 100; ++i)
    items.push_back({{"id", "e" + std::to_string(i)},
                     {"etag", "\"v" + std::to_string(i) + "\""},
                     {"summary", "Stand-up " + std::to_string(i)},
                     {"start", {{"dateTime", "2026-12-20T09:00:00+02:00"}}},
                     {"end", {{"dateTime", "2026-12-20T09:15:00+02:00"}}},
                     {"attendees", {{{"email", "a@example.com"}}, {{"email", "b@example.com"}}}}});
  // The calendar id in this path must stay the same as in the grant, the tool's arguments and the
  // bare URL; the environment variable set next points the Google client at the fake.
  fake.route("GET", "/calendar/v3/calendars/cal1/events", {testing::jsonAnswer(200, {{"items", items}})});
  ::setenv("KELTO_GOOGLE_CALENDAR_BASE_URL", fake.baseURL().c_str(), 1);

  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  auto db = agentDB();
  const Context ctx;
  const std::string project = must(saveProjectWithModelSwitch({.name = "Bench"}), "project").id;
  // The expiry lies two hours ahead, far beyond the run, so by its own date the access token stays
  // valid throughout. The two scopes are joined by a space, as OAuth writes a scope list.
  GmailCredentials creds{.client = {.clientId = "bench.apps.googleusercontent.com", .clientSecret = "secret"},
                         .token = {.accessToken = "access",
                                   .refreshToken = "refresh",
                                   .scope = std::string(kScopeGmailReadonly) + " " + std::string(kScopeCalendar),
                                   .expiry = std::chrono::system_clock::now() + std::chrono::hours(2)},
                         .services = GoogleAuthOptions{.filters = false, .calendar = "full"}};
  // The credentials are encoded first and then sealed, so the column holds the encrypted form. The
  // id g1 given here is what both grants below and the tool's account_id refer to.
  must(db->exec(ctx,
                "INSERT INTO gmail_accounts (id, email, credentials, full_access, connected_at) VALUES (?, ?, ?, 1, ?)",
                dbArgs("g1", "user@example.com", must(vaultEncrypt(encodeGmailCredentials(creds)), "seal"),
                       "2026-12-16T00:00:00Z")),
       "account");
  must(db->exec(ctx, "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, 'g1', 'full')",
                dbArgs(project)),
       "grant");
  // Grants the project this one calendar in full mode, stored as JSON in the row that follows.
  const GoogleProjectAccess access{.filters = "", .calendars = {{.id = "cal1", .name = "Team", .mode = "full"}}};
  must(db->exec(ctx, "INSERT INTO google_project_access (project_id, account_id, access_json) VALUES (?, 'g1', ?)",
                dbArgs(project, googleProjectAccessJSON(access).dump())),
       "calendar grant");
  // Ties the session key to the project. With the same key in the context below, a tool call can
  // be traced from session to project, and from there to the grants for g1.
  must(db->exec(ctx, "INSERT INTO session_meta (session_key, project_id) VALUES ('webui:bench', ?)", dbArgs(project)),
       "session");
  const Context session = withSessionKeyValue(Context(), "webui:bench");

  const std::string args =
      R"({"account_id":"g1","calendar_id":"cal1","time_min":"2026-12-01T00:00:00Z","time_max":"2027-01-01T00:00:00Z","max_results":100})";
  // One untimed call comes first: a mistake in the setup ends the bench here, and whatever only
  // the first call costs stays out of the samples.
  if (auto r = executeGoogleCalendar(session, "google_calendar_events", args); !r) die(r.error().text());
  const auto tool = bench::timeRequests(300, [&] {
    auto r = executeGoogleCalendar(session, "google_calendar_events", args);
    if (!r) die(r.error().text());
  });
  // The same query the tool is given, written out by hand with the colons of the times as %3A. If
  // the arguments above change, this has to change with them or the two figures stop being
  // comparable.
  const std::string url = fake.baseURL() +
                          "/calendar/v3/calendars/cal1/events?maxResults=100&orderBy=startTime&singleEvents=true&"
                          "timeMax=2027-01-01T00%3A00%3A00Z&timeMin=2026-12-01T00%3A00%3A00Z";
  const auto bare = bench::timeRequests(300, [&] {
    auto r = bareGet(url, "access");
    if (!r || r->status != 200) die("bare calendar request");
  });
  // Adds to the bare GET one parse and one dump of the answer under an account_id wrapper. The gap
  // between this figure and the tool's is then what the tool does beyond moving JSON; the dumped
  // text itself is dropped.
  const auto parsed = bench::timeRequests(300, [&] {
    auto r = bareGet(url, "access");
    if (!r || r->status != 200) die("bare calendar request");
    auto j = parseJSON(r->body);
    if (!j) die("parse");
    (void)dumpJSON(json{{"account_id", "g1"}, {"result", std::move(*j)}});
  });
  std::printf("bare GET with the parse and dump of the answer: median %.3f ms\n", parsed.medianMs);
  // The ratio divides the medians: a tool median of 3.0 ms over a bare 2.0 ms prints as 1.50x.
  std::printf("google_calendar_events of 100 events: median %.3f ms, p95 %.3f ms; one bare GET median %.3f ms "
              "(%.2fx)\n",
              tool.medianMs, tool.p95Ms, bare.medianMs, tool.medianMs / bare.medianMs);
}

// Publishes a second config over the first, with standalone off and the fake as manager, then
// times mail_list and the tool catalogue. It relies on the database that calendarFigures opened.
void managerFigures(testing::FakeModelServer& fake, const std::string& dir) {
  json list = json::array();
  for (int i = 0; i < 25; ++i)
    list.push_back({{"id", "m" + std::to_string(i)}, {"from", "Alice <a@example.com>"}, {"subject", "Status"},
                    {"snippet", "The figures"}, {"ts", "2026-12-14T10:00:00Z"}, {"unread", true},
                    {"labels", {"INBOX"}}});
  fake.route("GET", "/api/agent/mail/list", {testing::jsonAnswer(200, {{"messages", list}})});
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = false;
  cfg.managerHost = fake.baseURL();
  // The same token the bare request below sends as its bearer.
  cfg.gatewayToken = "g";
  cfg.workspaceDir = dir;
  publishConfig(cfg);

  const auto tool = bench::timeRequests(500, [&] {
    auto r = executeMailList(Context(), R"({"max_results":25})");
    if (!r) die(r.error().text());
  });
  const auto bare = bench::timeRequests(500, [&] {
    auto r = bareGet(fake.baseURL() + "/api/agent/mail/list?max_results=25", "g");
    if (!r || r->status != 200) die("bare manager request");
  });
  // Shown as a difference rather than a ratio: 1.5 ms against 1.2 ms prints as +0.300 ms.
  std::printf("mail_list through the tool: median %.3f ms, p95 %.3f ms; bare GET median %.3f ms (+%.3f ms)\n",
              tool.medianMs, tool.p95Ms, bare.medianMs, tool.medianMs - bare.medianMs);

  (void)std::filesystem::remove(dir + "/mailboxes.json");
  // Loads with the file gone, so the baseline catalogue has no mailboxes. The baseline must be
  // measured before the file is written and loaded again below.
  loadMailboxesJSON();
  const double without = bench::medianUs(5000, [] { (void)getToolDefinitionsForSession(""); });
  // Two mailboxes, one with full access and one read-only, so both modes are present when the
  // catalogue is built.
  if (!atomicWriteFile(dir + "/mailboxes.json",
                       R"({"default_mailbox_id":1,"mailboxes":{"1":{"email":"a@b.c","mode":"full_access"},)"
                       R"("2":{"email":"d@e.f","mode":"readonly"}}})",
                       0644))
    die("mailboxes.json");
  loadMailboxesJSON();
  // Without this check and the count below, a load that registered nothing would go unnoticed and
  // the two catalogue figures would time the same list.
  if (!mailboxesAvailable()) die("no mailboxes registered");
  std::size_t offered = 0;
  for (const auto& t : getToolDefinitionsForSession("")) offered += t.name.starts_with("mail_") ? 1 : 0;
  if (offered != 4) die("the catalogue offers " + std::to_string(offered) + " mail_ tools");
  const double withTools = bench::medianUs(5000, [] { (void)getToolDefinitionsForSession(""); });
  std::printf("catalogue without mailbox tools: %.1f us; with the eight: %.1f us (%.2fx)\n", without, withTools,
              withTools / without);
}

// Log output is discarded before anything is timed. The process id in the folder name keeps runs
// side by side apart, and the database is closed before its folder is deleted.
int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/calendar-tools-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  // The bench sends well over a thousand requests and never looks back at one, so the fake is told
  // not to keep them.
  auto fake = must(testing::FakeModelServer::create({.keepRequests = false}), "fake");
  calendarFigures(*fake, dir);
  managerFigures(*fake, dir);  // the catalogue reads the permissions of the same database
  closeDB();
  fake->stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the bench's own folder; a leftover is harmless
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
