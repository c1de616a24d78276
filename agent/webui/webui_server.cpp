// The web UI server: the route table under /ui/, the embedded front end, the root and the
// sign-in wrapper.
#include "webui/webui_server.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_routes.hpp"
#include "core/base_routes.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "knowledge/knowledge_services.hpp"
#include "mail/mail_services.hpp"
#include "manager/manager_services.hpp"
#include "ops/ops_services.hpp"
#include "projects/project_services.hpp"
#include "session/session_services.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/agent_tools_services.hpp"
#include "turns/chat_routes.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/tool_rounds.hpp"
#include "voice/voice_services.hpp"
#include "webui/embedded_files.hpp"
#include "webui/history_archive.hpp"
#include "webui/restart_route.hpp"
#include "webui/update_now.hpp"
#include "webui/memory_settings.hpp"
#include "webui/connection_tests.hpp"
#include "webui/database_settings.hpp"
#include "webui/history_view.hpp"
#include "webui/input_history.hpp"
#include "webui/internal/webui_front.hpp"
#include "webui/live_conversation.hpp"
#include "webui/mcp_settings.hpp"
#include "webui/password_settings.hpp"
#include "webui/session_attention.hpp"
#include "webui/model_favorites.hpp"
#include "webui/session_create.hpp"
#include "webui/session_files.hpp"
#include "webui/session_list.hpp"
#include "webui/session_templates_api.hpp"
#include "webui/settings_patch.hpp"
#include "webui/two_factor_routes.hpp"
#include "webui/webui_auth.hpp"
#include "webui/webui_guard.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

constexpr std::string_view kVersionPlaceholder = "__ZKV__";

struct Seams {
  std::mutex mu;
  std::string embedRoot = "webui";
  std::function<bool(const http::Request&)> sessionCheck;
  UITwoFactorGate gate;
};

Seams& seams() {
  static auto* s = new Seams();
  return *s;
}

void webuiServerPlainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);  // the status is out; a client that left gets nothing more
}

void pageNotFound(http::ResponseWriter& w) { webuiServerPlainText(w, 404, "404 page not found\n"); }

bool sessionOK(const http::Request& r) {
  std::function<bool(const http::Request&)> check;
  {
    std::lock_guard lk(seams().mu);
    check = seams().sessionCheck;
  }
  return check ? check(r) : uiSessionOK(r);
}

void twoFactorGate(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  UITwoFactorGate gate;
  {
    std::lock_guard lk(seams().mu);
    gate = seams().gate;
  }
  if (gate) return gate(handler, w, r, mfaWebActor(r));
  mfaServe(handler, w, r, mfaWebActor(r));
}

void handleProjectProcessGuide(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return webuiServerPlainText(w, 405, "GET required\n");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(projectProcessGuide());  // the status is out; nothing to add if the client left
}

// Settings routes with handlers of their own files.
void registerSettingsRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/password", wrap(uiHandlePassword));
  mux.handle("/ui/api/database", wrap(uiHandleDatabase));
}

// A weight of zero ("q=0", "q=0.000") refuses; a malformed one counts as accepted, as most
// servers read it.
bool zeroWeight(std::string_view params) {
  for (std::string_view p : split(params, ";")) {
    p = trimSpace(p);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = trimSpace(p.substr(2));
    return !v.empty() && v[0] == '0' && v.find_first_not_of("0.", 1) == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool acceptsGzip(const std::vector<std::string>& acceptEncoding) {
  std::optional<bool> gzip, any;
  for (const std::string& field : acceptEncoding) {
    for (std::string_view item : split(field, ",")) {
      const size_t semi = item.find(';');
      const std::string coding = toLowerASCII(trimSpace(item.substr(0, semi)));
      const bool accepted = semi == std::string_view::npos || !zeroWeight(item.substr(semi + 1));
      if (coding == "gzip" || coding == "x-gzip") {
        gzip = accepted;
      } else if (coding == "*") {
        any = accepted;
      }
    }
  }
  return gzip.value_or(any.value_or(false));
}

std::string webuiPageVersion(std::string_view version, std::string_view gitSha) {
  std::string out(version);
  if (!gitSha.empty() && gitSha != "unknown") {
    out += '-';
    out += gitSha;
  }
  return out;
}

http::Handler webuiStaticHandler(std::string root, std::string shell) {
  auto shellBytes = std::make_shared<const std::string>(std::move(shell));
  return [root = std::move(root), shellBytes](http::ResponseWriter& w, http::Request& r) {
    if (!webuiActive()) return pageNotFound(w);
    const std::string& path = r.path;
    // An API path no route matched never falls back to the page.
    if (path.size() >= 8 && path.starts_with("/ui/api/")) return pageNotFound(w);
    if (path == "/ui/" || path == "/ui/index.html") {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.header().set("Cache-Control", "no-store");
      w.writeHeader(200);
      // Versioned links make every release fetch its files anew despite the long cache below.
      (void)w.write(
          replaceAll(*shellBytes, kVersionPlaceholder,
                     webuiPageVersion(config()->version, kBuildGitSha)));  // nothing to do on failure
      return;
    }
    w.header().set("Cache-Control",
                   r.query("v").empty() ? "no-cache" : "public, max-age=31536000, immutable");
    // An exact table lookup: only files of the tree exist, never folders or anything outside it.
    auto file = path.starts_with("/ui/") ? findEmbeddedFile(root + "/" + path.substr(4)) : std::nullopt;
    if (!file) return pageNotFound(w);
    std::string_view body = file->bytes;
    if (!file->gzip.empty()) {
      // Caches keep the two forms apart.
      w.header().set("Vary", "Accept-Encoding");
      if (acceptsGzip(r.headers.values("Accept-Encoding"))) {
        w.header().set("Content-Encoding", "gzip");
        body = file->gzip;
      }
    }
    w.header().set("Content-Type", file->contentType);
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    (void)w.write(body);  // the status is out; nothing to do if the client left
  };
}

void webuiHandleRoot(http::ResponseWriter& w, http::Request& r) {
  if (r.path != "/" || !webuiActive()) return pageNotFound(w);
  w.header().set("Location", "/ui/");
  if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(302);
  if (r.method == "GET") (void)w.write("<a href=\"/ui/\">Found</a>.\n\n");  // the status says it all
}

std::string webuiOffReason() {
  if (webuiActive()) return {};
  auto cfg = config();
  std::string why;
  if (!cfg->standalone) {
    why = "it is served only in standalone mode (start the agent with --standalone)";
  } else if (!cfg->webuiEnabled) {
    why = "\"webui_enabled\" is not true in " + configFilePath(*cfg);
  } else {
    why = "\"webui_user\" and \"webui_password\" must both be set in " + configFilePath(*cfg);
  }
  return "The web page is off: " + why +
         ". To turn it on, run \"kelto-agent config\" (the web UI step) or edit that file, then restart "
         "the agent.";
}

void registerWebUIOffPage(http::ServeMux& mux) {
  mux.handle("/", [](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/") return pageNotFound(w);
    std::string why = webuiOffReason();
    if (why.empty()) return pageNotFound(w);  // turned on since: the page's own routes are not registered
    webuiServerPlainText(w, 200, why + "\n");
  });
}

// Routes whose handlers act whatever the method (the shared stop handler, sign-out): a GET from
// an image tag on another page of the same site would otherwise stop a turn or sign the user out.
static bool changesStateOnAnyMethod(std::string_view path) {
  return path == "/ui/api/stop" || path == "/ui/api/logout";
}

// What a page of another origin can send without a preflight: only these need the JSON content
// type, which such a page cannot set without one.
static bool sentWithoutPreflight(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

// Routes that take uploads as multipart forms and check each content type themselves, and the
// restart, which reads no body (the service command posts it bare); the same-origin rule still
// holds for them.
static bool checksOwnContentType(std::string_view path) {
  return path == "/ui/api/session-files" || path == "/ui/api/dictation" || path == "/ui/api/restart";
}

// The write guard: same origin, and JSON for what a page elsewhere sends without a preflight
// unless the route tests content types itself (json false).
static http::Handler sameOriginWrites(http::Handler handler, bool json) {
  std::string refusal = sameOriginRefusalOf(handler).value_or("same-origin JSON request required");
  return [handler = std::move(handler), refusal = std::move(refusal), json](http::ResponseWriter& w,
                                                                            http::Request& r) {
    if (!webuiActive()) return jsonError(w, 404, "web ui disabled");
    // The cookie alone proves nothing: SameSite=Lax still sends it from another port of this
    // host or a sibling subdomain. Checked before the session, so such a request reads nothing.
    if (stateChangingMethod(r.method) || changesStateOnAnyMethod(r.path)) {
      const bool isJSON = r.headers.get("Content-Type").starts_with("application/json");
      if (!geminiLiveSameOrigin(r) ||
          (json && sentWithoutPreflight(r.method) && !isJSON && !checksOwnContentType(r.path)))
        return jsonError(w, 403, refusal);
    }
    handler(w, r);
  };
}

http::Handler uiSameOriginWrites(http::Handler handler) { return sameOriginWrites(std::move(handler), true); }

static http::Handler signInGuard(http::Handler handler, bool json) {
  // The route's refusal text stays readable on the handler the rule wraps.
  std::optional<std::string> refusal = sameOriginRefusalOf(handler);
  http::Handler signedIn = [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    if (!sessionOK(r)) return jsonError(w, 401, "login required");
    // Signing out and setting up two-factor must work without a grant.
    if (r.path == "/ui/api/2fa" || r.path == "/ui/api/logout") return handler(w, r);
    twoFactorGate(handler, w, r);
  };
  return sameOriginWrites(refusal ? withSameOriginRefusal(*refusal, std::move(signedIn)) : std::move(signedIn),
                          json);
}

http::Handler uiAuth(http::Handler handler) { return signInGuard(std::move(handler), true); }

http::Handler uiAuthOriginOnly(http::Handler handler) { return signInGuard(std::move(handler), false); }

void registerWebUI(http::ServeMux& mux) {
  const RouteGuard wrap = [](http::Handler h) { return uiAuth(std::move(h)); };
  // The settings routes check their own content types, so the sign-in guards only the origin.
  registerKBMCP(
      mux, [](http::Handler h) { return uiAuthOriginOnly(std::move(h)); }, webuiActive);
  cleanupSupportBundles();

  std::string root;
  {
    std::lock_guard lk(seams().mu);
    root = seams().embedRoot;
  }
  if (!embeddedFolderExists(root)) {
    KLOG("[webui] embed error: open {}: file does not exist", root);
    return;
  }
  uiLoadSessions();
  auto shell = findEmbeddedFile(root + "/index.html");
  mux.handle("/ui/", webuiStaticHandler(root, shell ? std::string(shell->bytes) : std::string()));
  mux.handle("/", webuiHandleRoot);

  // Not behind the sign-in, but under the same rule: a page elsewhere could otherwise spend the
  // sign-in budget from the user's own browser and lock the user out.
  mux.handle("/ui/api/login", uiSameOriginWrites(uiHandleLogin));
  mux.handle("/ui/api/logout", wrap(uiHandleLogout));
  mux.handle("/ui/api/support-bundle", wrap(uiHandleSupportBundle));
  mux.handle("/ui/api/me", wrap(uiHandleMe));
  mux.handle("/ui/api/2fa", wrap(uiHandleMFA));
  mux.handle("/ui/api/project-process-guide", wrap(handleProjectProcessGuide));
  mux.handle("/ui/api/stream", wrap(uiHandleStream));
  mux.handle("/ui/api/chat", wrap(handleChat));
  mux.handle("/ui/api/compact", wrap(handleCompact));
  mux.handle("/ui/api/stop", wrap(handleStop));
  mux.handle("/ui/api/clear", wrap(handleClear));
  mux.handle("/ui/api/models", wrap(uiHandleModels));
  mux.handle("/ui/api/new-session-model", wrap(uiHandleNewSessionModel));
  mux.handle("/ui/api/model-favorites",
             wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleModelFavorites)));
  mux.handle("/ui/api/sessions", wrap(uiHandleSessions));
  mux.handle("/ui/api/settings", wrap(uiHandleSettings));
  mux.handle("/ui/api/memory", wrap(uiHandleMemory));
  mux.handle("/ui/api/restart", wrap(uiHandleRestart));
  mux.handle("/ui/api/update", wrap(withSameOriginRefusal(kSameOriginJSONRequired, uiHandleUpdateNow)));
  mux.handle("/ui/api/test", wrap(uiHandleTest));
  mux.handle("/ui/api/mcp", wrap(uiHandleMCP));
  mux.handle("/ui/api/mcp/refresh", wrap(uiHandleMCPRefresh));
  mux.handle("/ui/api/input-history", wrap(uiHandleInputHistory));
  mux.handle("/ui/api/session-files",
             wrap(withSameOriginRefusal(kSameOriginRequired, uiHandleSessionFiles)));
  registerSettingsRoutes(mux, wrap);
  registerLiveConversationRoutes(mux, wrap);
  registerHistoryWebUIRoutes(mux, wrap);
  registerAttentionWebUIRoutes(mux, wrap);
  registerArchiveWebUIRoutes(mux, wrap);
  registerQueueWebUIRoutes(mux, wrap);
  registerToolRoundWebUIRoutes(mux, wrap, geminiLivePOST);
  registerBrowserBridgeWebUIRoutes(mux, wrap);
  registerSessionWebUIRoutes(mux, wrap);
  registerCLIWebUIRoutes(mux, wrap);
  registerSubagentWebUIRoutes(mux, wrap);
  registerProjectWebUIRoutes(mux, wrap);
  mux.handle("/ui/api/session-templates",
             wrap(withSameOriginRefusal(kTemplatesSameOrigin, uiHandleSessionTemplates)));
  registerWorkWebUIRoutes(mux, wrap);
  registerKnowledgeWebUIRoutes(mux, [](http::Handler h) { return uiAuthOriginOnly(std::move(h)); });
  registerMailWebUIRoutes(mux, wrap);
  registerVoiceWebUIRoutes(mux, wrap);
  registerManagerWebUIRoutes(mux, wrap);
  registerOpsWebUIRoutes(mux, wrap);

  KLOG("[webui] routes enabled for user {}", quote(config()->webuiUser));
}

void setWebUIEmbedRootForTesting(std::string root) {
  std::lock_guard lk(seams().mu);
  seams().embedRoot = root.empty() ? "webui" : std::move(root);
}

void setUISessionCheckForTesting(std::function<bool(const http::Request&)> check) {
  std::lock_guard lk(seams().mu);
  seams().sessionCheck = std::move(check);
}

void setUITwoFactorGateForTesting(UITwoFactorGate gate) {
  std::lock_guard lk(seams().mu);
  seams().gate = std::move(gate);
}

}  // namespace kelto
