// Merrowel mailboxes: bot and sending tokens, connections, grants to projects, the API call layer.
#include "mail/merrowel_accounts.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"
#include "mail/google_client.hpp"
#include "mail/rest/limited_body.hpp"
#include "mail_build_settings.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/vault_seal.hpp"


namespace kelto {

using nlohmann::json;

namespace {

constexpr std::size_t kMerrowel8MiB = 8u << 20;
constexpr std::size_t kMaxSendBody = 35'000'000;

std::string envOr(std::string_view name, std::string_view fallback) {
  std::string v = envValue(name);
  return v.empty() ? std::string(fallback) : v;
}

// Letters, digits, "_" and "-", 16 to 512 of them.
bool tokenChars(std::string_view s) {
  if (s.size() < 16 || s.size() > 512) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool isBotToken(std::string_view s) {
  const std::string prefix = merrowelBotPrefix();
  return s.starts_with(prefix) && tokenChars(s.substr(prefix.size()));
}

bool isSendingToken(std::string_view s) {
  return tokenChars(s) && !s.starts_with(merrowelBotPrefix()) && !s.starts_with(merrowelAdminPrefix());
}

bool atext(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A dot-atom: atext runs separated by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(c) && c < 0x80) {
      return false;
    }
  }
  return true;
}

// A bare address: the whole text is local@domain, with no display name, brackets or spaces.
bool bareAddress(std::string_view s) {
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  return dotAtom(s.substr(0, at)) && dotAtom(s.substr(at + 1));
}

std::string accountNowRFC3339() {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

Result<std::shared_ptr<Database>> merrowelDB() {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  return db;
}

Status checkAccess(std::string_view access) {
  if (access != "readonly" && access != "full") return fail("Choose readonly or full access");
  return {};
}

// "https://host[:port]" of the base.
std::string baseOrigin() {
  const std::string base = merrowelAPIBase();
  const size_t scheme = base.find("://");
  if (scheme == std::string::npos) return base;
  const size_t slash = base.find('/', scheme + 3);
  return base.substr(0, slash);
}
std::string baseHost() {
  const std::string origin = baseOrigin();
  const size_t scheme = origin.find("://");
  return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
}

}  // namespace

std::string merrowelAPIBase() {
  return serviceBaseURL("KELTO_MERROWEL_BASE_URL", mail_build::kMerrowelBaseURL) + "/api";
}
std::string merrowelBotPrefix() { return envOr("KELTO_MERROWEL_BOT_PREFIX", mail_build::kMerrowelBotPrefix); }
std::string merrowelAdminPrefix() {
  return envOr("KELTO_MERROWEL_ADMIN_PREFIX", mail_build::kMerrowelAdminPrefix);
}

bool isMerrowelAccountID(std::string_view id) { return id.size() > 8 && id.starts_with("merrowel:"); }

Status merrowelRequest(const Context& ctx, std::string_view token, std::string_view method, std::string_view path,
                       const json* request, json* answer) {
  std::string body;
  if (request) body = dumpJSON(*request);
  http::ClientRequest req;
  req.options.timeout = std::chrono::seconds(30);
  req.options.followRedirects = false;
  if (path.size() > 9 && path.starts_with("/outbound/")) {
    if (body.size() > kMaxSendBody) return fail("Encoded email exceeds the 35 MB message limit");
    req.options.timeout = std::chrono::seconds(90);
  }
  req.method = std::string(method);
  req.url = merrowelAPIBase() + std::string(path);
  if (req.method.empty() || req.url.find_first_of(" \r\n") != std::string::npos) return fail("Invalid Merrowel request");
  if (!token.empty()) req.headers.set("Authorization", fmt::format("Bearer {}", token));
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", "Kelto-Agent");
  req.body = std::move(body);
  // The sending token sits in the path: no transport error text (it names the address) goes out.
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail("Could not reach Merrowel; if this was a write, check its status before retrying");
  mail::BodyCloser closer(resp->body.get());
  const int status = resp->status;
  if (status >= 200 && status < 300) {
    if (status == 204 || !answer) return {};
    std::string text;
    if (mail::readLimited(resp->body.get(), kMerrowel8MiB, text) != mail::ReadOutcome::kOK)
      return fail("Merrowel response was incomplete or too large");
    auto j = parseJSON(text);
    if (!j) return fail("Merrowel returned an invalid response");
    *answer = std::move(*j);
    return {};
  }
  if (status == 401 || status == 403) {
    if (!token.empty())
      return failf(
          "Merrowel rejected the mailbox token or this operation (HTTP {}). Check the Bot token and its permissions",
          status);
    return failf(
        "Merrowel rejected sending (HTTP {}). Check this mailbox's sending URL or token in Settings > Mailboxes", status);
  }
  return failf("Merrowel request failed (HTTP {})", status);
}

Status connectMerrowel(const Context& ctx, std::string_view rawToken, std::string_view rawEmail,
                       std::string_view access) {
  const std::string token(trimSpace(rawToken));
  const std::string email(trimSpace(rawEmail));
  const std::string prefix = merrowelBotPrefix();
  if (token.find("/api/inbound/") != std::string::npos)
    return failf("This is an inbound webhook URL. Create a mailbox Bot token ({}...) in Merrowel instead", prefix);
  if (!isBotToken(token))
    return failf("Enter a mailbox-scoped Merrowel Bot token ({}...), not an inbound URL or an administrator token",
                 prefix);
  if (!bareAddress(email)) return fail("Enter the email address of this Merrowel mailbox");
  TRY(checkAccess(access));
  json listing;
  TRY(merrowelRequest(ctx, token, "GET", "/emails?limit=1&offset=0", nullptr, &listing));
  if (!listing.is_object() || !listing.contains("items") || !listing["items"].is_array())
    return fail("Merrowel returned an invalid mailbox listing");
  std::string sealed = TRY(vaultEncrypt(token));
  const auto digest = sha256(token);
  const std::string id =
      "merrowel:" + hexEncode(std::span<const std::uint8_t>(digest.data(), 16));
  auto db = TRY(merrowelDB());
  std::unique_lock write(mailAccountsLock());
  TRY(db->exec(ctx,
               "INSERT INTO merrowel_accounts (id, email, credentials, full_access, connected_at) VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(id) DO UPDATE SET email=excluded.email, credentials=excluded.credentials, "
               "full_access=excluded.full_access",
               dbArgs(id, email, sealed, access == "full", accountNowRFC3339())));
  return {};
}

Result<std::vector<GmailAccount>> listMerrowelAccounts() {
  auto db = TRY(merrowelDB());
  const Context ctx;
  std::vector<GmailAccount> out;
  {
    DBRows rows = TRY(db->query(
        ctx, "SELECT id, email, full_access, connected_at, send_credentials FROM merrowel_accounts ORDER BY email, id"));
    while (rows.next()) {
      GmailAccount a;
      a.provider = "merrowel";
      std::int64_t full = 0;
      std::string send;
      TRY(rows.scan(a.id, a.email, full, a.connectedAt, send));
      a.fullAccess = full == 1;
      a.sendingConfigured = !send.empty();
      out.push_back(std::move(a));
    }
    TRY(rows.err());
  }
  std::map<std::string, GmailAccount*> byID;
  for (auto& a : out) byID[a.id] = &a;
  DBRows rows = TRY(db->query(ctx,
                              "SELECT g.account_id, g.project_id, g.mode FROM merrowel_project_accounts g "
                              "JOIN projects p ON p.id = g.project_id ORDER BY p.name, g.project_id"));
  while (rows.next()) {
    std::string account;
    GmailGrant g;
    TRY(rows.scan(account, g.projectID, g.mode));
    if (auto it = byID.find(account); it != byID.end()) it->second->grants.push_back(std::move(g));
  }
  TRY(rows.err());
  return out;
}

Status setMerrowelGrant(std::string_view accountID, std::string_view projectID, std::string_view mode) {
  auto db = TRY(merrowelDB());
  std::lock_guard meta(sessionMetaLock());
  std::unique_lock write(mailAccountsLock());
  if (!getProject(projectID)) return fail("Choose an existing project");
  const Context ctx;
  std::int64_t full = 0;
  Status row = db->queryRow(ctx, "SELECT full_access FROM merrowel_accounts WHERE id=?", dbArgs(accountID), full);
  if (!row) {
    if (errorIs(row.error(), errNoRows())) return fail("Merrowel account not found");
    return fail(row.error());
  }
  if (mode.empty()) {
    TRY(db->exec(ctx, "DELETE FROM merrowel_project_accounts WHERE project_id=? AND account_id=?",
                 dbArgs(projectID, accountID)));
    return {};
  }
  if (mode != "readonly" && mode != "full") return fail("Access must be readonly or full");
  if (mode == "full" && full != 1) return fail("Enable full access for this Merrowel connection first");
  TRY(db->exec(ctx,
               "INSERT INTO merrowel_project_accounts (project_id, account_id, mode) VALUES (?, ?, ?) "
               "ON CONFLICT(project_id, account_id) DO UPDATE SET mode=excluded.mode",
               dbArgs(projectID, accountID, mode)));
  return {};
}

Status disconnectMerrowel(std::string_view accountID) {
  auto db = TRY(merrowelDB());
  std::unique_lock write(mailAccountsLock());
  const Context ctx;
  DBTx tx = TRY(db->begin(ctx));
  TRY(tx.exec(ctx, "DELETE FROM merrowel_project_accounts WHERE account_id=?", dbArgs(accountID)));
  TRY(tx.exec(ctx, "DELETE FROM merrowel_accounts WHERE id=?", dbArgs(accountID)));
  return tx.commit();
}

Status setMerrowelAccess(std::string_view accountID, std::string_view access) {
  TRY(checkAccess(access));
  auto db = TRY(merrowelDB());
  std::unique_lock write(mailAccountsLock());
  auto r = TRY(db->exec(Context(), "UPDATE merrowel_accounts SET full_access=? WHERE id=?",
                        dbArgs(access == "full", accountID)));
  if (r.rowsAffected != 1) return fail("Merrowel account not found");
  return {};
}

Result<std::string> merrowelSendingToken(std::string_view raw) {
  std::string text(trimSpace(raw));
  std::string token = text;
  if (text.size() > 7 && text.starts_with("https://")) {
    const std::string atHost = "Use the inbound or outbound URL of this mailbox at " + baseOrigin();
    const std::string_view rest = std::string_view(text).substr(8);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (host.find('@') != std::string_view::npos || host != baseHost() ||
        text.find_first_of("?#") != std::string::npos || path.find('%') != std::string_view::npos)
      return fail(atHost);
    const std::vector<std::string> parts = split(path, "/");
    if (parts.size() != 4 || !parts[0].empty() || parts[1] != "api" ||
        (parts[2] != "inbound" && parts[2] != "outbound") || parts[3].empty())
      return fail("Use this mailbox's /api/inbound/ or /api/outbound/ URL");
    token = parts[3];
  }
  if (!isSendingToken(token))
    return fail("Enter the mailbox sending token or its inbound/outbound URL, not a Bot or administrator token");
  return token;
}

Status setMerrowelSending(std::string_view accountID, std::string_view text) {
  std::string sealed;
  if (!trimSpace(text).empty()) {
    const std::string token = TRY(merrowelSendingToken(text));
    sealed = TRY(vaultEncrypt(token));
  }
  auto db = TRY(merrowelDB());
  std::unique_lock write(mailAccountsLock());
  auto r = TRY(db->exec(Context(), "UPDATE merrowel_accounts SET send_credentials=? WHERE id=?", dbArgs(sealed, accountID)));
  if (r.rowsAffected != 1) return fail("Merrowel account not found");
  return {};
}

Result<std::vector<EmailProjectAccount>> merrowelAccountsForSession(std::string_view sessionKey) {
  std::vector<EmailProjectAccount> out;
  auto db = agentDB();
  if (!config()->standalone || !db || sessionKey.empty()) return out;
  const std::string project = getSessionPrefs(sessionKey).project;
  if (project.empty()) return out;
  DBRows rows = TRY(db->query(Context(),
                              "SELECT a.id, a.email, g.mode, a.full_access, a.send_credentials "
                              "FROM merrowel_project_accounts g JOIN merrowel_accounts a ON a.id = g.account_id "
                              "JOIN projects p ON p.id = g.project_id WHERE g.project_id=? ORDER BY a.email, a.id",
                              dbArgs(project)));
  while (rows.next()) {
    EmailProjectAccount a;
    std::string mode, send;
    std::int64_t full = 0;
    TRY(rows.scan(a.id, a.email, mode, full, send));
    a.provider = "merrowel";
    a.mode = mode == "full" && full == 1 ? "full" : "readonly";
    a.capabilities = {"search", "read"};
    if (a.mode == "full") a.capabilities.insert(a.capabilities.end(), {"reply", "delete", "mark_read"});
    if (a.mode == "full" && !send.empty()) a.capabilities.emplace_back("send");
    a.sendingSetupRequired = send.empty();
    out.push_back(std::move(a));
  }
  TRY(rows.err());
  return out;
}

Result<std::string> merrowelPage(std::string_view pageToken) {
  if (pageToken.empty()) return std::string("0");
  if (pageToken.size() > 9) return fail("Invalid Merrowel page_token");
  for (char c : pageToken) {
    if (c < '0' || c > '9') return fail("Invalid Merrowel page_token");
  }
  return std::string(pageToken);
}

}  // namespace kelto
