// The browser service client and the generic browser tool.
#include "tools/browser_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "core/tool_catalog_generation.hpp"
#include "session/workspace_files.hpp"
#include "tools/internal/browser_binding.hpp"
#include "tools/internal/reply_fields.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMaxServiceReply = 64u << 20;
constexpr std::string_view kBadTabID =
    "invalid session_id: tab ids are 1-128 letters, digits, '.', '_' or '-'";

struct KindCache {
  std::mutex mu;
  std::string kind;
  std::optional<SteadyClock::time_point> probedAt;
};

KindCache& kindCache() {
  static auto* c = new KindCache();
  return *c;
}

// The host of an http(s) address, lower-cased and without brackets or port.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (rest.starts_with('[')) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void addControlToken(http::ClientRequest& req) {
  if (auto token = desktopControlToken()) req.headers.set("Authorization", "Bearer " + *token);
}

BrowserAnswer sendHTTP(std::string_view method, std::string_view path, const std::string* body,
                       const BrowserHeaders& headers) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = browserServiceURL() + std::string(path);
  req.options.timeout = 180s;
  if (body != nullptr) {
    req.body = *body;
    req.headers.set("Content-Type", "application/json");
  }
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  addControlToken(req);
  auto got = http::fetch(Context::background(), std::move(req), kMaxServiceReply);
  if (!got) {
    const std::string url = browserServiceURL() + std::string(path);
    return {.error = Error::wrapping(fmt::format("browser-service unreachable at {}: {}", url, got.error().text()),
                                     got.error())};
  }
  if (got->status >= 400) {
    return {.body = got->body,
            .error = Error(fmt::format("browser-service {}: {}", got->status, bodyExcerpt(got->body)))};
  }
  return {.body = std::move(got->body)};
}

std::string screenshotsDir() {
  std::string ws = config()->workspaceDir;
  if (ws.empty()) ws = "workspace";
  return (std::filesystem::path(ws) / "screenshots").string();
}

}  // namespace

std::string browserServiceURL() {
  const auto cfg = config();
  std::string url(trimSpace(cfg->browserServiceURL));
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) return fmt::format("http://localhost:{}", cfg->port + 1);
  return url;
}

std::string desktopControlTokenPath() {
  // The desktop app's places rule: its runtime folder, else its state folder.
  constexpr std::string_view kTokenFile = "control-token";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    return fmt::format("{}/keltomac/{}", run, kTokenFile);
  }
  std::string state;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s != nullptr && s[0] == '/') {
    state = s;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    state = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return fmt::format("{}/Kelto/{}", state, kTokenFile);
}

std::optional<std::string> desktopControlToken() {
  const std::string host = hostOf(browserServiceURL());
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
  const std::string path = desktopControlTokenPath();
  if (path.empty()) return std::nullopt;
  auto text = readFile(path);
  if (!text) return std::nullopt;
  std::string token(trimSpace(*text));
  // Only a token as the app writes it: anything else is not ours to send.
  if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return token;
}

std::string sessionTitleFor(const std::string& key) {
  auto db = agentDB();
  if (db == nullptr || key.empty()) return {};
  auto [ctx, cancel] = withTimeout(Context::background(), 2s);
  std::string title;
  if (!db->queryRow(ctx, "SELECT COALESCE(title,'') FROM session_meta WHERE session_key=?", dbArgs(key), title)) {
    title.clear();  // no row or no database answer: no title header
  }
  cancel();
  return truncateRunes(trimSpace(title), 80);
}

BrowserHeaders browserOwnerHeaders(const Context& ctx) {
  const std::string key = sessionKeyFromCtx(ctx);
  if (key.empty()) return {};
  BrowserHeaders h{{"X-Kelto-Conversation", pathSegmentEscape(key)}};
  if (std::string title = sessionTitleFor(key); !title.empty()) {
    h["X-Kelto-Conversation-Title"] = pathSegmentEscape(title);
  }
  return h;
}

BrowserAnswer browserHTTPCtx(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<json>& body) {
  std::optional<std::string> encoded;
  if (body) {
    try {
      encoded = body->dump();
    } catch (const json::exception& e) {
      return {.error = Error(fmt::format("marshal: {}", e.what()))};
    }
  }
  const BrowserHeaders headers = browserOwnerHeaders(ctx);
  auto bound = browserBridgeBound(path, headers);
  if (!bound) return {.error = bound.error()};
  // A bound conversation stays on its computer even after that app stopped polling.
  if (browserBridgeConnected() || *bound) {
    return browserBridgeDoContext(ctx, method, path, encoded.value_or(""), headers);
  }
  return sendHTTP(method, path, encoded ? &*encoded : nullptr, headers);
}

std::string browserServiceKind() {
  if (browserBridgeConnected()) return "kelto-mac";
  auto& c = kindCache();
  std::lock_guard lk(c.mu);
  const auto now = SteadyClock::now();
  if (c.probedAt && now - *c.probedAt < 180s) return c.kind;
  c.probedAt = now;
  const std::string before = std::exchange(c.kind, std::string());
  http::ClientRequest req;
  req.url = browserServiceURL() + "/health";
  req.options.timeout = 3s;
  addControlToken(req);
  if (auto got = http::fetch(Context::background(), std::move(req), 1u << 20)) {
    if (auto v = parseJSON(got->body)) c.kind = textField(*v, "kind");
  }
  if (c.kind != before) bumpToolCatalogGeneration();  // the kind picks the browser tool offered
  return c.kind;
}

void resetBrowserServiceKindProbe() {
  auto& c = kindCache();
  std::lock_guard lk(c.mu);
  c.probedAt.reset();
  c.kind.clear();
  bumpToolCatalogGeneration();
}

bool isWebviewBrowser() { return browserServiceKind() == "kelto-mac"; }

Status checkTabID(std::string_view tab) {
  static const RE2* re = new RE2(R"([A-Za-z0-9._-]{1,128})");
  if (!RE2::FullMatch(re2::StringPiece(tab.data(), tab.size()), *re) || tab == "." || tab == "..") {
    return fail(std::string(kBadTabID));
  }
  return {};
}

Result<std::string> tabPath(std::string_view tab, std::string_view suffix) {
  TRY(checkTabID(tab));
  return fmt::format("/session/{}{}", tab, suffix);
}

std::string summarizeTaskResponse(std::string_view body) {
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return std::string(body);
  std::string out;
  if (auto s = textField(*v, "session_id"); !s.empty()) out += "session_id: " + s + "\n";
  if (auto s = textField(*v, "url"); !s.empty()) out += "url: " + s + "\n";
  if (auto n = intField(*v, "steps_taken"); n > 0) out += fmt::format("steps: {}\n", n);
  if (auto s = textField(*v, "status"); !s.empty()) out += "status: " + s + "\n";
  if (auto s = textField(*v, "result"); !s.empty()) out += "\n" + s;
  return out.empty() ? std::string(body) : out;
}

Result<std::string> saveBrowserScreenshot(std::string_view tab, std::string_view body) {
  TRY(checkTabID(tab));
  auto parsed = parseJSON(body);
  if (!parsed) return std::unexpected(Error::wrapping("decode screenshot response: " + parsed.error().text(), parsed.error()));
  const json& shot = parsed->is_object() ? *parsed : json::object();
  const std::string data = textField(shot, "screenshot_base64");
  if (data.empty()) return fail("browser-service returned no screenshot data");
  auto bytes = base64Decode(data);
  if (!bytes) return std::unexpected(Error::wrapping("decode base64 png: " + bytes.error().text(), bytes.error()));
  const std::string dir = screenshotsDir();
  if (Status st = makeDirs(dir, 0755); !st) {
    return std::unexpected(Error::wrapping("create screenshots dir: " + st.error().text(), st.error()));
  }
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string ext = textField(shot, "media_type") == "image/jpeg" ? "jpg" : "png";
  std::error_code ec;
  std::string path = std::filesystem::absolute(std::filesystem::path(dir) / fmt::format("ss-{}-{}.{}", tab, unix, ext), ec).string();
  if (ec) path = (std::filesystem::path(dir) / fmt::format("ss-{}-{}.{}", tab, unix, ext)).string();
  if (Status st = atomicWriteFile(path, *bytes, 0644); !st) {
    return std::unexpected(Error::wrapping("write screenshot: " + st.error().text(), st.error()));
  }
  const std::int64_t width = intField(shot, "width");
  const std::int64_t height = intField(shot, "height");
  const std::string size = width >= 1 && height >= 1 ? fmt::format(", {}×{}", width, height) : "";
  const std::string url = textField(shot, "url");
  if (std::string link = workspaceFileURL(path); !link.empty()) {
    return fmt::format(
        "Screenshot of {} ({}{}, {} bytes) saved to {}.\nIt is shown to the user in the chat automatically at the end "
        "of this turn. To place it at a specific point in your reply, write this line there:\n![screenshot]({})",
        url, quote(textField(shot, "title")), size, bytes->size(), path, link);
  }
  return fmt::format(
      "Screenshot saved to {} (session={}, url={}{}, {} bytes). To upload to a bucket, pass this path to "
      "bucket_upload.",
      path, tab, url, size, bytes->size());
}

Result<std::string> executeBrowser(std::string_view input) {
  auto parsed = parseJSON(input);
  if (!parsed) return std::unexpected(Error::wrapping("invalid params: " + parsed.error().text(), parsed.error()));
  const json in = parsed->is_object() ? *parsed : json::object();
  const std::string action = textField(in, "action");
  const std::string session = textField(in, "session_id");
  const Context ctx = Context::background();
  auto need = [&](std::string_view what, std::string_view field) -> Status {
    if (textField(in, field).empty()) return failf("{} is required for action={}", what, action);
    return {};
  };
  auto answerOrError = [](BrowserAnswer a) -> Result<std::string> {
    if (a.error) return std::unexpected(*a.error);
    return std::move(a.body);
  };

  if (action.empty()) return fail("action is required");
  if (action == "task") {
    TRY(need("task", "task"));
    json body = {{"task", textField(in, "task")}, {"screenshot", true}};
    if (!session.empty()) body["session_id"] = session;
    if (auto n = intField(in, "max_steps"); n > 0) body["max_steps"] = n;
    std::string reply = TRY(answerOrError(browserHTTPCtx(ctx, "POST", "/task", body)));
    return summarizeTaskResponse(reply);
  }
  if (action != "navigate" && action != "click" && action != "type" && action != "close" && action != "screenshot") {
    return failf("unknown action: {}", action);
  }
  TRY(need("session_id", "session_id"));
  TRY(checkTabID(session));
  if (action == "navigate") {
    TRY(need("url", "url"));
    const std::string url = textField(in, "url");
    TRY(answerOrError(browserHTTPCtx(ctx, "POST", TRY(tabPath(session, "/navigate")), json{{"url", url}})));
    return fmt::format("Navigated to {} in session {}.", url, session);
  }
  if (action == "click") {
    const double x = numberField(in, "x");
    const double y = numberField(in, "y");
    TRY(answerOrError(browserHTTPCtx(ctx, "POST", TRY(tabPath(session, "/click")), json{{"x", x}, {"y", y}})));
    return fmt::format("Clicked at ({:.0f}, {:.0f}) in session {}.", x, y, session);
  }
  if (action == "type") {
    const std::string text = textField(in, "text");
    json body = {{"text", text}};
    if (auto sel = textField(in, "selector"); !sel.empty()) body["selector"] = sel;
    TRY(answerOrError(browserHTTPCtx(ctx, "POST", TRY(tabPath(session, "/type")), body)));
    return fmt::format("Typed {} characters in session {}.", text.size(), session);
  }
  if (action == "close") {
    TRY(answerOrError(browserHTTPCtx(ctx, "DELETE", TRY(tabPath(session, "")), std::nullopt)));
    return fmt::format("Session {} closed.", session);
  }
  std::string path = TRY(tabPath(session, "/screenshot"));
  if (isWebviewBrowser()) path += "?width=1280&format=jpeg";
  std::string reply = TRY(answerOrError(browserHTTPCtx(ctx, "GET", path, std::nullopt)));
  return saveBrowserScreenshot(session, reply);
}

}  // namespace kelto
