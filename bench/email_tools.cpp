// Email tools: composing a message with a 100 KB body and three 1 MB attachments beside a bare
// base64 encoding of the same bytes; the view of a 40-part message with a 5 MB body beside a bare
// base64url decode of it; and email_search of 25 results against a loopback fake beside the 26
// raw requests it makes.
//
//   email_tools_bench [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

[[noreturn]] void die(const std::string& what) { bench::die("email_tools_bench", what); }

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}

std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

void composeFigures() {
  GmailToolInput in;
  in.to = std::vector<std::string>{"Bob <bob@example.com>"};
  in.subject = "Quarterly figures";
  in.body = std::string(100'000, 'b');
  std::vector<GmailOutgoingAttachment> files;
  for (unsigned i = 0; i < 3; ++i)
    files.push_back({.name = "part" + std::to_string(i) + ".bin", .mime = "application/octet-stream",
                     .data = noise(1'000'000, i + 1)});
  const GmailProjectAccount mailbox{.google = {}, .id = "g1", .email = "user@example.com", .mode = "full"};
  const double composed = bench::medianUs(200, [&] {
    auto r = gmailComposeMIME(mailbox, nullptr, files, false, in);
    if (!r) die(r.error().text());
  });
  const double bare = bench::medianUs(200, [&] {
    std::size_t n = base64Encode(in.body).size();
    for (const auto& f : files) n += base64Encode(f.data).size();
    if (n == 0) die("empty");
  });
  std::printf("gmailComposeMIME, 100 KB body + 3 x 1 MB: %.0f us; bare base64 of the same bytes: %.0f us (%.2fx)\n",
              composed, bare, composed / bare);
}

void viewFigures() {
  const std::string body = noise(5'000'000, 7);
  json parts = json::array();
  parts.push_back({{"mimeType", "text/plain"},
                   {"filename", ""},
                   {"headers", {{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}}}},
                   {"body", {{"size", body.size()}, {"data", base64Encode(body, Base64::kURL)}}}});
  for (int i = 1; i < 40; ++i)
    parts.push_back({{"mimeType", "application/pdf"},
                     {"filename", "f" + std::to_string(i) + ".pdf"},
                     {"body", {{"attachmentId", "A" + std::to_string(i)}, {"size", 1000}}}});
  const json resource{{"id", "m1"},
                      {"threadId", "t1"},
                      {"snippet", "s"},
                      {"payload", {{"mimeType", "multipart/mixed"}, {"parts", parts}}}};
  const GmailMessage m = gmailMessageFromJSON(resource);
  const std::string data = m.payload.parts[0].data;
  const double view = bench::medianUs(50, [&] { (void)gmailMessageViewWithAlternatives(true, false, m); });
  const double bare = bench::medianUs(50, [&] {
    if (!base64Decode(data, Base64::kURL)) die("decode");
  });
  std::printf("view of a 40-part message with a 5 MB body: %.0f us; bare base64url decode: %.0f us (%.2fx)\n", view,
              bare, view / bare);
}

void searchFigures(const std::string& dir) {
  auto fake = must(testing::FakeModelServer::create(), "fake");
  json list = json::array();
  for (int i = 0; i < 25; ++i) list.push_back({{"id", "m" + std::to_string(i)}, {"threadId", "t"}});
  fake->route("GET", "/gmail/v1/users/me/messages",
              {testing::jsonAnswer(200, {{"messages", list}, {"resultSizeEstimate", 25}})});
  json headers = json::array({{{"name", "From"}, {"value", "Alice <a@example.com>"}},
                              {{"name", "Subject"}, {"value", "Status report"}},
                              {{"name", "Date"}, {"value", "Mon, 14 Dec 2026 10:00:00 +0000"}}});
  fake->route("GET", "/gmail/v1/users/me/messages/*", [headers](const testing::RecordedRequest& r) {
    return testing::jsonAnswer(200, {{"id", r.path.substr(r.path.rfind('/') + 1)},
                                     {"threadId", "t"},
                                     {"snippet", "The figures for this week"},
                                     {"labelIds", {"INBOX", "UNREAD"}},
                                     {"payload", {{"mimeType", "text/plain"}, {"headers", headers}}}});
  });
  ::setenv("KELTO_GMAIL_BASE_URL", fake->baseURL().c_str(), 1);

  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  auto db = agentDB();
  const Context ctx;
  const std::string project = must(saveProjectWithModelSwitch({.name = "Bench"}), "project").id;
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
  must(db->exec(ctx, "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, 'g1', 'readonly')",
                dbArgs(project)),
       "grant");
  must(db->exec(ctx, "INSERT INTO session_meta (session_key, project_id) VALUES ('webui:bench', ?)", dbArgs(project)),
       "session");
  const Context session = withSessionKeyValue(Context(), "webui:bench");

  fake->clearRequests();
  if (!executeEmail(session, "email_search", R"({"max_results":25})")) die("search");
  const std::size_t perSearch = fake->requestCount();
  const auto search = bench::timeRequests(200, [&] {
    auto r = executeEmail(session, "email_search", R"({"max_results":25})");
    if (!r) die(r.error().text());
  });
  const auto raw = bench::timeRequests(200, [&] {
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
  fake->stop();
  closeDB();
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/email-tools-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  composeFigures();
  viewFigures();
  searchFigures(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the bench's own folder; a leftover is harmless
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
