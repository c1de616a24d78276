// The agent API's browser routes: hand a tab back to the automation, take it over for a person,
// and pass a request for help on to the cloud manager.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/manager_address.hpp"
#include "tools/agent_tools_services.hpp"
#include "tools/browser_client.hpp"
#include "tools/internal/reply_fields.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// 1 MiB (1,048,576 bytes), the limit given to readBody for a route's request.
constexpr size_t kMaxRouteBody = 1u << 20;
constexpr size_t kMaxManagerReplyShown = 2000;

// The POST body with a session_id; nullopt when the answer is already written.
std::optional<json> readTabRequest(http::ResponseWriter& w, http::Request& r, bool tabInPath = true) {
  if (r.method != "POST") {
    jsonError(w, 405, "method not allowed");
    return std::nullopt;
  }
  auto body = r.readBody(kMaxRouteBody);
  std::optional<json> in;
  if (body) {
    if (auto v = parseJSON(*body); v && v->is_object()) in = std::move(*v);
  }
  // A body that could not be read, text that is not JSON and JSON that is not an object all end
  // here with the same 400.
  if (!in) {
    jsonError(w, 400, "invalid JSON");
    return std::nullopt;
  }
  const std::string tab = textField(*in, "session_id");
  if (tab.empty()) {
    jsonError(w, 400, "session_id required");
    return std::nullopt;
  }
  // The character check counts only when the id becomes part of a command path. The help route
  // passes tabInPath = false because it sends the id as a JSON value, so there the id just has to
  // be non-empty.
  if (Status st = checkTabID(tab); tabInPath && !st) {
    jsonError(w, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

// Reads a.error without testing it, so call it only after ok() was false. The service's own body
// goes along with the error text.
void answerFailure(http::ResponseWriter& w, const BrowserAnswer& a) {
  jsonResponse(w, 502, ordered_json{{"error", a.error->text()}, {"body", a.body}});
}

// A rejected tab id comes back as an answer with its error set, so callers have one failure check
// for a bad path and a failed command. The command runs under the background context, not one tied
// to the incoming request.
BrowserAnswer sendTabCommand(const std::string& tab, std::string_view suffix, const std::optional<json>& body) {
  auto path = tabPath(tab, suffix);
  if (!path) return {.error = path.error()};
  return browserHTTPCtx(Context::background(), "POST", *path, body);
}

}  // namespace

// On success the service's body is passed on unchanged, not parsed and rebuilt.
void handleBrowserResume(http::ResponseWriter& w, http::Request& r) {
  auto in = readTabRequest(w, r);
  if (!in) return;
  BrowserAnswer a = sendTabCommand(textField(*in, "session_id"), "/resume", std::nullopt);
  if (!a.ok()) return answerFailure(w, a);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(a.body);  // the status is out; a client gone meanwhile misses only the body
}

void handleBrowserMode(http::ResponseWriter& w, http::Request& r) {
  auto in = readTabRequest(w, r);
  if (!in) return;
  const std::string tab = textField(*in, "session_id");
  const std::string mode = textField(*in, "mode");
  BrowserAnswer a;
  // Both modes send the same resume command; they differ only in the mode name echoed in the
  // reply.
  if (mode == "watch" || mode == "assist") {
    a = sendTabCommand(tab, "/resume", std::nullopt);
  } else if (mode == "takeover") {
    a = sendTabCommand(tab, "/pause", json{{"reason", "human takeover"}});
  } else {
    // Returns before a command is sent, so an unknown mode leaves the tab as it was.
    return jsonError(w, 400, "mode must be watch|assist|takeover");
  }
  // A resume that failed leaves the tab paused, so watch and assist report it as takeover does.
  if (!a.ok()) return answerFailure(w, a);
  jsonResponse(w, 200, ordered_json{{"status", "ok"}, {"mode", mode}});
}

void handleBrowserHelp(http::ResponseWriter& w, http::Request& r) {
  auto in = readTabRequest(w, r, false);
  if (!in) return;
  const auto cfg = config();
  // A standalone agent, or one without a manager host or token, answers 200 with "noop", so the
  // caller can tell this from a failed delivery. A host of spaces alone counts as unset.
  if (cfg->standalone || trimSpace(cfg->managerHost).empty() || cfg->managerToken.empty()) {
    return jsonResponse(w, 200, ordered_json{{"status", "noop"}, {"reason", "manager not configured"}});
  }
  const ordered_json help = {
      {"session_id", textField(*in, "session_id")}, {"reason", textField(*in, "reason")}, {"url", textField(*in, "url")}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = managerBaseURL(cfg->managerHost) + "/api/agents/browser/help";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + cfg->managerToken);
  req.body = dumpJSON(help);
  req.options.timeout = 10s;
  auto got = http::fetch(Context::background(), std::move(req), 1u << 20);
  // Two failures give a 502: no answer at all, reported here with the transport error, and an
  // answer of 400 or above, reported below with the manager's status and body.
  if (!got) return jsonError(w, 502, "manager unreachable: " + got.error().text());
  if (got->status >= 400) {
    // The body is cut before it is made valid UTF-8, because a cut by bytes can end in the middle
    // of a character, which would not be valid in the JSON reply.
    return jsonResponse(w, 502, ordered_json{{"error", fmt::format("manager answered {}", got->status)},
                                             {"body", toValidUTF8(cutBytes(got->body, kMaxManagerReplyShown))}});
  }
  jsonResponse(w, 200, ordered_json{{"status", "forwarded"}});
}

}  // namespace kelto
