// The subagents panel route: the list with result windows, and stop or close through the
// parent, which must own the child.
#include "subagents/subagent_routes.hpp"

#include "base/json.hpp"
#include "core/json_response.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_tools.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

// Serves one path with two methods: GET lists a conversation's children, POST stops or closes one
// of them. Both hand the work to the local subagent services and answer in JSON. A malformed POST
// or another method is refused in plain text, while errors from the services come back as JSON.
constexpr std::size_t kActionBodyLimit = 4096;

// A plain-text refusal, as the page shows it.
void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // The headers must be set before this call, which sends them with the status.
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // a client that left has nothing to read
}

struct Action {
  std::string parent{};
  std::string child{};
  std::string action{};
};

std::optional<Action> decodeAction(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  Action a;
  if (!readField(*j, "parent_session", a.parent, KeyMatch::kFoldCase) ||
      !readField(*j, "session_key", a.child, KeyMatch::kFoldCase) ||
      !readField(*j, "action", a.action, KeyMatch::kFoldCase)) {
    return std::nullopt;
  }
  return a;
}

void listChildren(http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.query("session_key");
  if (key.empty()) return jsonError(w, 400, "session_key is required");
  auto children = localSubagentList(key);
  if (!children) return jsonError(w, 500, children.error().text());
  OJson list = OJson::array();
  for (LocalSubagent& c : *children) {
    // Only the first window of each result is listed, which keeps long results from swelling the
    // answer.
    cutSubagentResult(c, 0, kSubagentResultWindow);
    list.push_back(localSubagentJSON(c));
  }
  std::string parent;
  if (isSubagentKey(key)) {
    // Stays "" for a conversation that is no child, or whose row cannot be read.
    if (auto self = localSubagentGet(key)) parent = self->parentSession;
  }
  jsonResponse(w, 200, OJson{{"subagents", std::move(list)}, {"parent_session", parent}});
}

void stopChild(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody(kActionBodyLimit);
  std::optional<Action> a = body ? decodeAction(*body) : std::nullopt;
  if (!a) return plainError(w, 400, "Invalid request");
  // Values must match exactly, though field names ignore case. The test is needed because the call
  // below treats whatever is not "close" as a stop.
  if (a->action != "stop" && a->action != "close") return plainError(w, 400, "Action must be stop or close");
  if (auto st = stopLocalSubagent(a->parent, a->child, a->action == "close" ? CloseChild::kYes : CloseChild::kNo); !st) {
    return jsonError(w, 400, st.error().text());
  }
  jsonResponse(w, 200, OJson{{"ok", true}});
}

}  // namespace

void uiHandleSubagents(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return listChildren(w, r);
  if (r.method == "POST") return stopChild(w, r);
  plainError(w, 405, "Method not allowed");
}

void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  // One wrapped handler serves both methods, so the guard covers the listing as well as the
  // actions.
  mux.handle("/ui/api/subagents", wrap(uiHandleSubagents));
}

}  // namespace kelto
