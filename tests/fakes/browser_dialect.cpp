// The fake browser service.
#include "fakes/browser_dialect.hpp"

#include <algorithm>

#include "base/http_common.hpp"
#include "base/text.hpp"

namespace kelto::testing::browser {
namespace {

using nlohmann::json;

// Reads the conversation key percent-decoded, so "a%20b" becomes "a b". A value that does not
// decode is used as it was sent.
std::string conversationOf(const RecordedRequest& req) {
  std::string key;
  if (!http::percentDecode(req.header("X-Kelto-Conversation"), key)) key = req.header("X-Kelto-Conversation");
  return key;
}

json tabJSON(const Tab& t) {
  return {{"session_id", t.id}, {"owner", t.owner},  {"url", t.url},
          {"title", t.title},   {"active", t.active}, {"user_activity", t.userActivity}};
}

}  // namespace

// The handlers capture this, so the object must keep its address while the server can call them.
// They run under mu_; session() and tabCommand() lock it themselves, so their lambdas must not.
FakeBrowser::FakeBrowser(FakeModelServer& server, std::string kind) : kind_(std::move(kind)) {
  server.route("GET", "/health", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    return jsonAnswer(200, {{"kind", kind_}});
  });
  server.route("GET", "/sessions", [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    json list = json::array();
    for (const auto& t : tabs_) list.push_back(tabJSON(t));
    return jsonAnswer(200, {{"sessions", list}});
  });
  server.route("POST", "/session", [this](const RecordedRequest& req) { return session(req); });
  server.route("*", "/session/*", [this](const RecordedRequest& req) { return tabCommand(req); });
  server.route("POST", "/task", [](const RecordedRequest& req) {
    return jsonAnswer(200, {{"status", "done"}, {"result", "did " + req.json().value("task", "")}, {"steps_taken", 2}});
  });
}

void FakeBrowser::addTab(Tab tab) {
  std::lock_guard lk(mu_);
  tabs_.push_back(std::move(tab));
}

std::vector<Tab> FakeBrowser::tabs() const {
  std::lock_guard lk(mu_);
  return tabs_;
}

// The event waits in the tab until its next successful command answer with an object body;
// /sessions shows it without using it up. An unknown tab id drops the event.
void FakeBrowser::userActs(const std::string& tab, json event) {
  std::lock_guard lk(mu_);
  for (auto& t : tabs_) {
    if (t.id == tab) t.userActivity.push_back(std::move(event));
  }
}

// Keyed by id without looking for the tab, so a failure can be set before the tab exists. A second
// call before the next command replaces the first.
void FakeBrowser::failNext(const std::string& tab, int status, std::string error) {
  std::lock_guard lk(mu_);
  failures_[tab] = {status, std::move(error)};
}

void FakeBrowser::answer(const std::string& suffix, json reply) {
  std::lock_guard lk(mu_);
  answers_[suffix] = std::move(reply);
}

void FakeBrowser::setScreenshot(std::string mediaType, std::string base64) {
  std::lock_guard lk(mu_);
  mediaType_ = std::move(mediaType);
  screenshot_ = std::move(base64);
}

ScriptedResponse FakeBrowser::session(const RecordedRequest& req) {
  std::lock_guard lk(mu_);
  // Ids count up from "t1" and are not reused after a DELETE. The owner is the requester's
  // conversation, or empty when the header is, which leaves the tab open to every conversation.
  Tab t{.id = "t" + std::to_string(next_++), .owner = conversationOf(req), .url = req.json().value("url", ""),
        .title = "Ex"};
  tabs_.push_back(t);
  return jsonAnswer(200, {{"session_id", t.id}, {"url", t.url}, {"title", t.title}});
}

ScriptedResponse FakeBrowser::tabCommand(const RecordedRequest& req) {
  std::lock_guard lk(mu_);
  // "/session/t1/read" gives the id "t1" and the suffix "read"; "/session/t1" gives an empty
  // suffix.
  const auto parts = split(trimPrefix(req.path, "/session/"), "/");
  const std::string id = parts[0];
  const std::string suffix = parts.size() > 1 ? parts[1] : "";
  // Checked before the lookup and the owner, so a scripted failure wins over the 404 and 403
  // below. Status and text are copied out before the erase that makes it happen once.
  if (auto f = failures_.find(id); f != failures_.end()) {
    auto [status, error] = f->second;
    failures_.erase(f);
    return jsonAnswer(status, {{"error", error}});
  }
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab& t) { return t.id == id; });
  if (it == tabs_.end()) return jsonAnswer(404, {{"error", "no such session: " + id}});
  const std::string conv = conversationOf(req);
  // Refused only when both sides are named and differ: a tab of "a" refuses "b", but accepts a
  // request without a conversation, and a tab without an owner accepts anyone.
  if (!it->owner.empty() && !conv.empty() && it->owner != conv) {
    return jsonAnswer(403, {{"error", "tab belongs to another conversation"}});
  }
  Tab& t = *it;
  // Must return right after the erase, since t and it no longer refer to this tab. Activity not
  // yet delivered goes with it.
  if (req.method == "DELETE") {
    tabs_.erase(it);
    return jsonAnswer(200, json::object());
  }
  json reply;
  // A scripted answer holds for this suffix on every tab until replaced, and skips the canned
  // branch with its effects: with "navigate" scripted, the tab's url does not change.
  if (auto a = answers_.find(suffix); a != answers_.end()) {
    reply = a->second;
  } else if (suffix == "navigate") {
    t.url = req.json().value("url", "");
    reply = {{"url", t.url}, {"title", t.title}};
  } else if (suffix == "read") {
    reply = {{"url", t.url}, {"title", t.title}, {"scrollY", t.scrollY}, {"height", t.height},
             {"elements", {{{"ref", "ref_1"}, {"tag", "a"}, {"name", "More"}, {"href", "http://example.test/b"}}}}};
  } else if (suffix == "text") {
    reply = {{"url", t.url}, {"title", t.title}, {"length", 5}, {"text", "Hello"}};
  } else if (suffix == "scroll") {
    const double dy = req.json().value("dy", 0.0);
    // Keeps the position between 0 and height minus viewport. With height 2000 and viewport 800,
    // dy 1500 from the top stops at 1200. With height 0 the inner max turns -800 into 0, so the
    // page stays at 0.
    t.scrollY = std::max(0.0, std::min(t.scrollY + dy, std::max(0.0, t.height - t.viewport)));
    reply = {{"scrollY", t.scrollY}, {"height", t.height}, {"viewport", t.viewport}};
  } else if (suffix == "screenshot") {
    reply = {{"url", t.url}, {"title", t.title}, {"width", 1280}, {"height", 800},
             {"media_type", mediaType_}, {"screenshot_base64", screenshot_}};
  } else if (suffix == "click" || suffix == "type" || suffix == "eval" || suffix == "html") {
    reply = {{"ok", true}, {"tag", "a"}, {"text", "More"}, {"value", req.json().value("text", "")},
             {"url", t.url}, {"title", t.title}, {"result", "r"}};
  } else {
    // Any other suffix, the empty one included, is answered with 200 rather than an error.
    reply = {{"url", t.url}, {"title", t.title}, {"viewed", true}, {"app_active", true}, {"ok", true}};
  }
  // Attached to scripted answers too, then cleared so that it is sent once. A scripted reply that
  // is not an object cannot carry the events, so they wait for the next command.
  if (reply.is_object() && !t.userActivity.empty()) {
    reply["user_activity"] = t.userActivity;
    t.userActivity = json::array();
  }
  return jsonAnswer(200, reply);
}

Result<FakeBrowserService> startFakeBrowser(std::string kind) {
  FakeBrowserService out;
  out.server = TRY(FakeModelServer::create());
  // On the heap the browser keeps its address when out is moved to the caller, which the handlers'
  // captured this depends on.
  out.browser = std::make_unique<FakeBrowser>(*out.server, std::move(kind));
  return out;
}

}  // namespace kelto::testing::browser
