// The control API's routes: health, sessions, opening and closing tabs, and the bookkeeping
// around every action on a tab. The texts here are matched by the agent's browser tool.
#include <array>
#include <atomic>
#include <mutex>

#include "desktop/core/app_log.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/control_server_impl.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {

namespace {

// route() checks these before it looks the tab up, so a GET on /session/x/click gets 405 even when
// x does not exist.
constexpr std::array<std::string_view, 11> kPostOnly = {
    "navigate", "click", "type", "key", "scroll", "html", "eval", "pause", "resume", "back", "show"};

constexpr std::string_view kNoTaskMode =
    "This browser (Kelto for Mac) has no autonomous task mode. Drive it step by step: navigate → read → "
    "click/type by ref → screenshot. Start with action=navigate (omit session_id to open a new tab).";

// Splits on '/' and drops empty pieces, so "/session/a1/click" and "//session/a1/click/" both give
// session, a1, click, and "/" gives an empty list.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    auto piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Bookkeeping once, on the first answer; the caller's user activity rides on a success.
ControlReply tracking(ControlPane& pane, ControlTab& tab, const std::optional<TabOwner>& caller,
                      ControlReply reply) {
  // Counted at once, not on the answer, so the tab is in an action while the work runs;
  // endAction() below is its counterpart and runs on the first answer if the tab is still there.
  tab.beginAction();
  struct State {
    std::mutex mu;
    bool done = false;
  };
  // The returned function can be copied, and every copy must share one done flag; a flag inside
  // the closure would let each copy answer once.
  auto state = std::make_shared<State>();
  ControlPane* p = &pane;
  std::string id = tab.id();
  return [state, p, id, caller, reply = std::move(reply)](int status, nlohmann::json value) {
    {
      // The lock covers the flag only and is released before the tab or reply is called, so those
      // calls do not run under it.
      std::lock_guard lock(state->mu);
      if (state->done) return;
      state->done = true;
    }
    // Looked up again by id because the tab may have closed meanwhile; the reply then still goes
    // out, without the bookkeeping.
    if (ControlTab* t = p->tab(id)) {
      t->endAction();
      // On a failure takeUserActivity() is not called, so the activity is left for a later answer
      // that succeeds.
      if (caller && status <= 399 && value.is_object()) {
        auto activity = t->takeUserActivity(caller->key);
        if (!activity.is_null() && !activity.empty()) value["user_activity"] = std::move(activity);
      }
    }
    reply(status, std::move(value));
  };
}

}  // namespace

void ControlServer::route(const std::string& method, const std::string& path, const std::string& body,
                          const std::optional<TabOwner>& caller, const ControlOrigin& origin, ControlReply reply) {
  // Malformed JSON gives a discarded value instead of an exception, and like an array or a plain
  // value it becomes an empty object, so handlers can look keys up without checking the type.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) json = nlohmann::json::object();
  std::string bare = path.substr(0, path.find('?'));
  auto segs = segments(bare);
  auto query = controlQuery(path);
  auto unknown = [&] { reply(404, {{"error", "unknown route " + method + " " + path}}); };

  if (segs.empty() || (segs.size() == 1 && segs[0] == "health")) {
    if (method != "GET") {
      reply(405, {{"error", "Health status requires GET"}});
      return;
    }
    nlohmann::json health = {{"ok", true},
                             {"kind", "kelto-mac"},
                             {"version", appVersion()},
                             {"agent", agentBase ? agentBase() : ""},
                             {"bridge", bridgeState ? bridgeState() : nlohmann::json::object()},
                             {"viewed_conversation", ""},
                             {"sessions", nlohmann::json::array()},
                             {"downloads_supported", true},
                             {"agent_tabs", 0},
                             {"tab_limit", agentTabLimit()}};
    // Without a pane the placeholders above stay, so health still answers 200.
    if (pane_ != nullptr) {
      health["viewed_conversation"] = pane_->viewedConversation().value_or("");
      health["sessions"] = pane_->sessionSummaries(std::nullopt);
      health["agent_tabs"] = pane_->agentTabCount();
    }
    reply(200, std::move(health));
    return;
  }
  if (method == "GET" && segs.size() == 1 && segs[0] == "sessions") {
    auto list = pane_ ? pane_->sessionSummaries(caller ? std::optional(caller->key) : std::nullopt)
                      : nlohmann::json::array();
    reply(200, {{"sessions", std::move(list)}});
    return;
  }
  if (method == "POST" && segs.size() == 1 && segs[0] == "session") {
    openSession(json, caller, origin, std::move(reply));
    return;
  }
  if (method == "POST" && segs.size() == 1 && segs[0] == "task") {
    reply(501, {{"error", std::string(kNoTaskMode)}});
    return;
  }
  if (segs.size() < 2 || segs[0] != "session") {
    unknown();
    return;
  }
  const std::string& id = segs[1];
  if (segs.size() == 3 && method != "POST" && std::ranges::find(kPostOnly, segs[2]) != kPostOnly.end()) {
    reply(405, {{"error", "Wrong HTTP method for this browser action"}});
    return;
  }
  ControlTab* tab = pane_ ? pane_->tab(id) : nullptr;
  if (tab == nullptr) {
    auto note = pane_ ? pane_->closedByLimitNote(id) : std::nullopt;
    reply(404, {{"error", note.value_or("no such session " + id +
                                        "; open one with POST /session or navigate without session_id")}});
    return;
  }
  // Only two known and different keys conflict: a request without a conversation passes, and so
  // does a tab without an owner.
  if (auto owner = tab->owner(); caller && owner && owner->key != caller->key) {
    reply(409,
          {{"error", "tab " + id + " belongs to another conversation (" + owner->displayName() +
                         ") — use one of your own tabs (GET /sessions) or open one with POST /session"}});
    return;
  }
  // Closing returns before agentTouched() and tracking(), which would work on a tab that is gone.
  if (method == "DELETE" && segs.size() == 2) {
    pane_->closeTab(id);
    reply(200, {{"ok", true}, {"session_id", id}});
    return;
  }
  if (segs.size() != 3) {
    unknown();
    return;
  }
  const std::string& action = segs[2];
  // A tab nobody owns goes to the first conversation that navigates it; later requests from other
  // conversations then get the 409 above.
  if (action == "navigate" && !tab->owner() && caller) tab->setOwner(*caller);
  pane_->agentTouched(*tab, false);
  auto wrapped = tracking(*pane_, *tab, caller, std::move(reply));
  // The action can outlast the server, so the lookup holds Impl weakly and gives null once the
  // server, pane or tab has gone.
  std::weak_ptr<Impl> weak = impl_;
  ActionContext context{*pane_,
                        [weak, id]() -> ControlTab* {
                          auto i = weak.lock();
                          return i && i->pane ? i->pane->tab(id) : nullptr;
                        },
                        agentWebUIs ? agentWebUIs() : std::vector<std::string>{}, origin.remoteAgent};
  handleAction(context, action, method, json, query, std::move(wrapped));
}

void ControlServer::openSession(const nlohmann::json& body, const std::optional<TabOwner>& caller,
                                const ControlOrigin& origin, ControlReply reply) {
  if (pane_ == nullptr) {
    reply(501, {{"error", std::string(kBrowserUnavailable)}});
    return;
  }
  std::string url;
  // A url that is not a string counts as absent, so the tab opens without navigating.
  if (auto it = body.find("url"); it != body.end() && it->is_string()) url = it->get<std::string>();
  // Refused before a tab exists, so nothing of the page is ever loaded.
  if (!url.empty()) {
    if (auto refusal =
            navigationRefusal(url, agentWebUIs ? agentWebUIs() : std::vector<std::string>{}, origin.remoteAgent)) {
      reply(refusal->first, {{"error", refusal->second}});
      return;
    }
  }
  ControlTab& tab = pane_->createTab(caller);
  pane_->agentTouched(tab, true);
  // reply is moved into wrapped here, so every later path must answer through wrapped, or
  // endAction() is missed.
  auto wrapped = tracking(*pane_, tab, caller, std::move(reply));
  std::string id = tab.id();
  if (url.empty()) {
    wrapped(200, tab.addingMetadata({{"session_id", id}, {"ok", true}, {"url", tab.url()}}));
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  auto lookup = [weak, id]() -> ControlTab* {
    auto i = weak.lock();
    return i && i->pane ? i->pane->tab(id) : nullptr;
  };
  tab.navigate(url, 25, [lookup, id, wrapped](bool ok) {
    ControlTab* t = lookup();
    if (t == nullptr) {
      // A tab closed while loading is answered with 200 and ok false, not 404, as the session was
      // created.
      wrapped(200, {{"session_id", id}, {"ok", false}, {"url", ""}, {"title", ""}});
      return;
    }
    // Reading the title is another asynchronous step, so the tab is looked up afresh inside rather
    // than reusing the outer t.
    t->currentTitle([lookup, id, ok, wrapped](std::string title) {
      ControlTab* t = lookup();
      if (t == nullptr) {
        wrapped(200, {{"session_id", id}, {"ok", false}, {"url", ""}, {"title", title}});
        return;
      }
      nlohmann::json answer = {{"session_id", id}, {"ok", ok}, {"url", t->url()}, {"title", title}};
      // Certificate fields are merged at the top level and replace a key of the same name, so a
      // block with a "url" would override the address.
      if (auto block = t->certificateBlock(); block && block->is_object()) {
        for (auto& [k, v] : block->items()) answer[k] = v;
      }
      wrapped(200, t->addingMetadata(std::move(answer)));
    });
  });
}

}  // namespace keltomac
