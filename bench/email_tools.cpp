// Email tools: composing a message with a 100 KB body and three 1 MB attachments beside a bare
// base64 encoding of the same bytes; the view of a 40-part message with a 5 MB body beside a bare
// base64url decode of it; and email_search of 25 results against a loopback fake beside the 26
// raw requests it makes; Merrowel email_search of 25 messages beside one bare GET of that page;
// a 32 MiB attachment download beside a bare base64url decode and file write of the same data.
//
//   email_tools_bench [folder]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/schema_steps.hpp"
#include "base/crypto.hpp"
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
#include "mail/email_tools.hpp"
#include "mail/gmail_compose.hpp"
#include "mail/gmail_executor.hpp"
#include "mail/google_client.hpp"
#include "projects/project_store.hpp"
#include "session/vault_seal.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Ends the process at the first failure, so no figure is printed from a call that failed.
[[noreturn]] void die(const std::string& what) { bench::die("email_tools_bench", what); }

// Unwraps a Result or ends the run, with what naming the failed step. The Result is taken by value
// so that its content can be moved out, not copied.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

// Repeatable filler: the same seed gives the same bytes on each run, so figures can be compared.
// The unsigned arithmetic wraps by definition, and the byte comes from bits 16 to 23 because the
// low bits of such a generator repeat quickly. Seed 1 becomes 0x41C67EA6, so the first byte is
// 0xC6.
std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Works on values in memory alone, so it can run before the database and the fake server exist.
void composeFigures() {
  GmailToolInput in;
  in.to = std::vector<std::string>{"Bob <bob@example.com>"};
  in.subject = "Quarterly figures";
  in.body = std::string(100'000, 'b');
  std::vector<GmailOutgoingAttachment> files;
  // The seeds 1, 2 and 3 give each attachment different bytes.
  for (unsigned i = 0; i < 3; ++i)
    files.push_back({.name = "part" + std::to_string(i) + ".bin", .mime = "application/octet-stream",
                     .data = noise(1'000'000, i + 1)});
  const GmailProjectAccount mailbox{.google = {}, .id = "g1", .email = "user@example.com", .mode = "full"};
  const double composed = bench::medianUs(200, [&] {
    auto r = gmailComposeMIME(mailbox, nullptr, files, false, in);
    if (!r) die(r.error().text());
  });
  const double bare = bench::medianUs(200, [&] {
    // The encoded sizes are summed and tested so that the results are used and the encoding cannot
    // be dropped as dead work.
    std::size_t n = base64Encode(in.body).size();
    for (const auto& f : files) n += base64Encode(f.data).size();
    if (n == 0) die("empty");
  });
  std::printf("gmailComposeMIME, 100 KB body + 3 x 1 MB: %.0f us; bare base64 of the same bytes: %.0f us (%.2fx)\n",
              composed, bare, composed / bare);
}

// Only the first part carries data. The others name an attachment id and a size, so they add parts
// to walk through but nothing to decode, and the bare decode of the one body is a fair yardstick.
void viewFigures() {
  const std::string body = noise(5'000'000, 7);
  json parts = json::array();
  parts.push_back({{"mimeType", "text/plain"},
                   {"filename", ""},
                   {"headers", {{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}}}},
                   {"body", {{"size", body.size()}, {"data", base64Encode(body, Base64::kURL)}}}});
  // Starts at 1 because the text part is already in the list; 39 more make 40.
  for (int i = 1; i < 40; ++i)
    parts.push_back({{"mimeType", "application/pdf"},
                     {"filename", "f" + std::to_string(i) + ".pdf"},
                     {"body", {{"attachmentId", "A" + std::to_string(i)}, {"size", 1000}}}});
  const json resource{{"id", "m1"},
                      {"threadId", "t1"},
                      {"snippet", "s"},
                      {"payload", {{"mimeType", "multipart/mixed"}, {"parts", parts}}}};
  // The JSON is parsed once, outside the timed code, so the figure covers building the view alone.
  const GmailMessage m = gmailMessageFromJSON(resource);
  // Still base64url text at this point, which is what the bare decode below takes as input.
  const std::string data = m.payload.parts[0].data;
  const double view = bench::medianUs(50, [&] { (void)gmailMessageViewWithAlternatives(true, false, m); });
  const double bare = bench::medianUs(50, [&] {
    if (!base64Decode(data, Base64::kURL)) die("decode");
  });
  std::printf("view of a 40-part message with a 5 MB body: %.0f us; bare base64url decode: %.0f us (%.2fx)\n", view,
              bare, view / bare);
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed. A
// difference between two readings therefore shows only growth beyond the earlier peak.
long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Relies on searchFigures having opened the database, saved the project and tied the session key
// to it; the grant below is for that same project.
void merrowelFigures(testing::FakeModelServer& fake, const std::string& project, const Context& session) {
  json items = json::array();
  for (int i = 0; i < 25; ++i)
    items.push_back({{"id", "e" + std::to_string(i)}, {"message_id", "<e" + std::to_string(i) + "@x>"},
                     {"from_addr", "Alice <a@example.com>"}, {"to_addrs", {"desk@example.com"}},
                     {"cc_addrs", json::array()}, {"subject", "Status report"}, {"body_text", "The figures"},
                     {"received_at", "2026-12-14T10:00:00Z"}, {"read", false}});
  // The answer is fixed whatever the query asks, so the tool and the raw request receive the same
  // page. A total of 100 beside 25 items describes a mailbox with more to fetch.
  fake.route("GET", "/api/emails", {testing::jsonAnswer(200, {{"items", items}, {"total", 100}})});
  ::setenv("KELTO_MERROWEL_BASE_URL", fake.baseURL().c_str(), 1);
  auto db = agentDB();
  const Context ctx;
  // One token serves both sides: sealed in the account row for the tool, and sent as the bearer by
  // the raw request.
  const std::string bot = "mwbot_benchbenchbenchbench";
  must(db->exec(ctx, "INSERT INTO merrowel_accounts (id, email, credentials, full_access, connected_at) VALUES "
                     "('merrowel:bench', 'desk@example.com', ?, 1, '2026-12-16T00:00:00Z')",
                dbArgs(must(vaultEncrypt(bot), "seal"))),
       "merrowel account");
  must(db->exec(ctx, "INSERT INTO merrowel_project_accounts (project_id, account_id, mode) VALUES (?, 'merrowel:bench', 'full')",
                dbArgs(project)),
       "merrowel grant");
  const std::string args = R"({"account_id":"merrowel:bench","max_results":25})";
  // An untimed call first, so that a mistake in the rows or the route ends the run before anything
  // is measured.
  if (auto r = executeEmail(session, "email_search", args); !r) die(r.error().text());
  const auto search = bench::timeRequests(200, [&] {
    auto r = executeEmail(session, "email_search", args);
    if (!r) die(r.error().text());
  });
  // The request is built anew in each round because fetch is handed it by move.
  const auto raw = bench::timeRequests(200, [&] {
    http::ClientRequest req;
    req.method = "GET";
    req.url = fake.baseURL() + "/api/emails?limit=25&offset=0&q=";
    req.headers.set("Authorization", "Bearer " + bot);
    req.options.noProxy = true;
    auto r = http::fetch(Context(), std::move(req), 8u << 20);
    if (!r || r->status != 200) die("raw request");
  });
  std::printf("Merrowel email_search of 25 messages: median %.2f ms, p95 %.2f ms; one raw GET median %.2f ms (%.2fx)\n",
              search.medianMs, search.p95Ms, raw.medianMs, search.medianMs / raw.medianMs);
}

// Uses the g1 account and the session that searchFigures set up. The tool's side covers fetching
// the message and its data from the fake, while the yardstick starts from the encoded text already
// in memory, so the ratio includes the transfer.
void attachmentFigures(testing::FakeModelServer& fake, const std::string& dir, const Context& session) {
  // 33,554,432 bytes, which become about 44.7 million characters in base64url, a third more than
  // the file.
  const std::size_t size = 32u << 20;
  const std::string data = base64Encode(noise(size, 11), Base64::kRawURL);
  const json part{{"mimeType", "application/octet-stream"}, {"filename", "big.bin"},
                  {"body", {{"attachmentId", "A1"}, {"size", size}}}};
  // The message gives only the attachment's id and size; the bytes come from the second route.
  fake.route("GET", "/gmail/v1/users/me/messages/big",
             {testing::jsonAnswer(200, {{"id", "big"}, {"threadId", "t"}, {"payload",
                                        {{"mimeType", "multipart/mixed"}, {"parts", {part}}}}})});
  fake.route("GET", "/gmail/v1/users/me/messages/big/attachments/*",
             {testing::jsonAnswer(200, {{"attachmentId", "A1"}, {"size", size}, {"data", data}})});
  const std::string args = R"({"account_id":"g1","message_id":"big","attachment_index":0})";
  // Must be read before the very first download: once that has raised the peak, later ones of the
  // same size would show little or no growth. What the fake needs to answer counts too, since it
  // runs in this process.
  const long before = peakKiB();
  if (auto r = executeEmail(session, "email_download_attachment", args); !r) die(r.error().text());
  const long grown = peakKiB() - before;
  const double download = bench::medianUs(5, [&] {
    auto r = executeEmail(session, "email_download_attachment", args);
    if (!r) die(r.error().text());
  });
  // A new file name for each round, so the yardstick creates a file each time instead of
  // overwriting one. The files lie in the bench's folder and go when it is removed.
  int n = 0;
  const double bare = bench::medianUs(5, [&] {
    auto bytes = base64Decode(data, Base64::kRawURL);
    if (!bytes) die("decode");
    // The stream is a temporary, closed at the end of this statement, so flushing its buffer to
    // the file falls inside the timed call.
    std::ofstream(dir + "/bare-" + std::to_string(n++), std::ios::binary).write(bytes->data(), bytes->size());
  });
  // Microseconds become milliseconds, and KiB become MiB and then multiples of the file: growth of
  // 65,536 KiB prints as 64.0 MiB and 2.00x.
  std::printf("32 MiB attachment download: %.0f ms; bare decode and write %.0f ms (%.2fx); peak memory grew %.1f MiB "
              "(%.2fx the file)\n",
              download / 1000, bare / 1000, download / bare, grown / 1024.0, grown / 1024.0 / 32);
}

// Besides timing the Gmail search, this sets up the fake, the database, the project and the
// session that the Merrowel and attachment figures share. They are therefore called from its end,
// before the fake stops and the database closes.
void searchFigures(const std::string& dir) {
  auto fake = must(testing::FakeModelServer::create(), "fake");
  json list = json::array();
  // The ids m0 to m24 are the ones the raw requests ask for later.
  for (int i = 0; i < 25; ++i) list.push_back({{"id", "m" + std::to_string(i)}, {"threadId", "t"}});
  fake->route("GET", "/gmail/v1/users/me/messages",
              {testing::jsonAnswer(200, {{"messages", list}, {"resultSizeEstimate", 25}})});
  json headers = json::array({{{"name", "From"}, {"value", "Alice <a@example.com>"}},
                              {{"name", "Subject"}, {"value", "Status report"}},
                              {{"name", "Date"}, {"value", "Mon, 14 Dec 2026 10:00:00 +0000"}}});
  // One handler answers for all the messages, taking the id from the end of the path:
  // ".../messages/m7" gives "m7". It keeps its own copy of the headers and so does not depend on
  // the local variable.
  fake->route("GET", "/gmail/v1/users/me/messages/*", [headers](const testing::RecordedRequest& r) {
    return testing::jsonAnswer(200, {{"id", r.path.substr(r.path.rfind('/') + 1)},
                                     {"threadId", "t"},
                                     {"snippet", "The figures for this week"},
                                     {"labelIds", {"INBOX", "UNREAD"}},
                                     {"payload", {{"mimeType", "text/plain"}, {"headers", headers}}}});
  });
  ::setenv("KELTO_GMAIL_BASE_URL", fake->baseURL().c_str(), 1);

  // Published before initAgentDB, which is given no folder of its own.
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  cfg.workspaceDir = dir + "/workspace";
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  auto db = agentDB();
  const Context ctx;
  const std::string project = must(saveProjectWithModelSwitch({.name = "Bench"}), "project").id;
  // The token expires two hours from now, well after the bench ends, so no refresh should be
  // needed; the fake is given no route for one.
  GmailCredentials creds{.client = {.clientId = "bench.apps.googleusercontent.com", .clientSecret = "secret"},
                         .token = {.accessToken = "access",
                                   .refreshToken = "refresh",
                                   .scope = std::string(kScopeGmailModify),
                                   .expiry = std::chrono::system_clock::now() + std::chrono::hours(2)},
                         .services = GoogleAuthOptions{}};
  const std::string sealed = must(vaultEncrypt(encodeGmailCredentials(creds)), "seal");
  must(db->exec(ctx, "INSERT INTO gmail_accounts (id, email, credentials, full_access, connected_at) VALUES (?, ?, ?, 1, ?)",
                dbArgs("g1", "user@example.com", sealed, "2026-12-16T00:00:00Z")),
       "account");
  // The project's grant is readonly although the account row has full access; searching and
  // downloading only read.
  must(db->exec(ctx, "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, 'g1', 'readonly')",
                dbArgs(project)),
       "grant");
  // Ties the session key to the project. The Context made below carries the same key, which links
  // the tool calls to the project and its accounts.
  must(db->exec(ctx, "INSERT INTO session_meta (session_key, project_id) VALUES ('webui:bench', ?)", dbArgs(project)),
       "session");
  const Context session = withSessionKeyValue(Context(), "webui:bench");

  // Cleared so that the count below covers a single search. One list and 25 messages would make
  // the 26 requests of the yardstick; the number is printed, not checked, so compare it when
  // reading the ratio.
  fake->clearRequests();
  // The search names no account while g1 is the only one granted. merrowelFigures adds a second,
  // so this measurement has to come before it.
  if (!executeEmail(session, "email_search", R"({"max_results":25})")) die("search");
  const std::size_t perSearch = fake->requestCount();
  const auto search = bench::timeRequests(200, [&] {
    auto r = executeEmail(session, "email_search", R"({"max_results":25})");
    if (!r) die(r.error().text());
  });
  const auto raw = bench::timeRequests(200, [&] {
    // Round 0 fetches the list and rounds 1 to 25 fetch m0 to m24, one after another; the 26
    // together count as one timed operation.
    for (int i = 0; i < 26; ++i) {
      http::ClientRequest req;
      req.method = "GET";
      req.url = fake->baseURL() + "/gmail/v1/users/me/messages" +
                (i == 0 ? std::string("?maxResults=25&q=") : "/m" + std::to_string(i - 1) + "?format=metadata");
      req.headers.set("Authorization", "Bearer access");
      req.options.noProxy = true;
      auto r = http::fetch(Context(), std::move(req), 8u << 20);
      if (!r || r->status != 200) die("raw request");
    }
  });
  std::printf("email_search of 25 results: %zu requests, median %.2f ms, p95 %.2f ms; 26 raw requests median %.2f "
              "ms (%.2fx)\n",
              perSearch, search.medianMs, search.p95Ms, raw.medianMs, search.medianMs / raw.medianMs);

  // From here on the calls name their account, as the project now gets a second one.
  merrowelFigures(*fake, project, session);
  attachmentFigures(*fake, dir, session);
  fake->stop();
  closeDB();
}

int run(int argc, char** argv) {
  // Log lines would otherwise cost time inside the measured calls and mix with the figures.
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  // The process id keeps two runs in the same folder apart.
  const std::string dir = folder + "/email-tools-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  composeFigures();
  viewFigures();
  searchFigures(dir);
  // With an error code remove_all reports a failure instead of throwing, so a failed clean-up does
  // not end a finished run with an exception.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the bench's own folder; a leftover is harmless
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
