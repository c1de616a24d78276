// User activity sentences, the note after a browser result and the turn-start tabs section.
#include "tools/browser_notes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/browser_client.hpp"
#include "tools/internal/reply_fields.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/webview_browser.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The result starts with a space so that sentence() can put it straight after a URL. A time that
// does not parse gives "", and the sentence then just has no time. The offset is converted to UTC:
// 14:05 at +02:00 becomes " at 12:05 UTC".
std::string timePart(std::string_view at) {
  auto tp = parseRFC3339(at);
  if (!tp) return {};
  const std::time_t t = std::chrono::system_clock::to_time_t(*tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format(" at {:02}:{:02} UTC", tm.tm_hour, tm.tm_min);
}

// Keeps the order of the events and adds no final full stop; both callers add their own.
std::string joinedSentences(const std::vector<BrowserUserEvent>& events) {
  std::vector<std::string> parts;
  parts.reserve(events.size());
  for (const auto& ev : events) parts.push_back(sentence(ev));
  return join(parts, "; ");
}

}  // namespace

// Takes a whole reply or a single tab entry. Anything without a user_activity array counts as no
// activity, so callers need not check the shape first.
std::vector<BrowserUserEvent> parseBrowserUserActivity(const json& reply) {
  std::vector<BrowserUserEvent> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("user_activity");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    BrowserUserEvent ev{textField(e, "at"), textField(e, "kind"), textField(e, "url"), textField(e, "from")};
    if (ev.url.empty() && ev.kind.empty()) continue;
    out.push_back(std::move(ev));
  }
  return out;
}

std::string sentence(const BrowserUserEvent& ev) {
  const std::string at = timePart(ev.at);
  // The form case is the one that reads `from`, the page the form was on; when that is empty, the
  // page it led to stands in for it.
  if (ev.kind == "form") {
    return fmt::format("submitted a form on {} (which led to {}){}", ev.from.empty() ? ev.url : ev.from, ev.url, at);
  }
  if (ev.kind == "link") return fmt::format("clicked a link to {}{}", ev.url, at);
  if (ev.kind == "reload") return fmt::format("reloaded {}{}", ev.url, at);
  if (ev.kind == "typed_url") return fmt::format("opened {} themself (typed in the address bar){}", ev.url, at);
  if (ev.kind == "back_forward") return fmt::format("went back/forward to {}{}", ev.url, at);
  if (ev.kind == "click_navigation") return fmt::format("went to {} by clicking in the page{}", ev.url, at);
  // A kind not listed above is written as it came, so its event still reaches the model.
  return fmt::format("{} {}{}", ev.kind, ev.url, at);
}

std::string browserUserActivityNote(const json& reply) {
  const auto events = parseBrowserUserActivity(reply);
  if (events.empty()) return {};
  std::string note = "NOTE — the user acted in this tab themself since your previous call: " + joinedSentences(events) + ".";
  // The title is added just with a URL, since the sentence about where the tab is now needs the
  // URL first.
  if (auto url = reply.find("url"); url != reply.end() && url->is_string()) {
    note += " The tab is now at " + url->get<std::string>();
    if (std::string title = textField(reply, "title"); !title.empty()) note += " — " + quote(title);
    note += ".";
  }
  note += " Treat that as done and as the current state (do not redo it); read the page before acting.";
  return note;
}

std::string browserTabsPromptSection(const std::vector<json>& tabs, const std::string& lastTab) {
  std::string lines;
  int listed = 0;
  for (const auto& tab : tabs) {
    if (!tab.is_object()) continue;
    const auto events = parseBrowserUserActivity(tab);
    const std::string id = textField(tab, "session_id");
    // A tab the user did not touch is listed only if it is the conversation's last used one.
    if (events.empty() && id != lastTab) continue;
    // Tested after the filter above, so skipped tabs do not use up the limit of five; the sixth
    // tab that qualifies ends the loop.
    if (listed == 5) break;
    ++listed;
    lines += fmt::format("- tab {}: {}", id, textField(tab, "url"));
    if (std::string title = textField(tab, "title"); !title.empty()) lines += " — " + quote(title);
    if (auto a = tab.find("active"); a != tab.end() && a->is_boolean() && a->get<bool>()) {
      lines += " (the user is looking at it)";
    }
    if (!events.empty()) lines += ". Since your last call the user " + joinedSentences(events) + ".";
    lines += "\n";
  }
  // With no tab listed the heading is left out as well, so the prompt gains nothing.
  if (listed == 0) return {};
  return "\n\n## The user's browser — your tabs right now\n" + lines +
         "This is the current state: what the user did there is done, do not redo it; read the page (action=read) "
         "before acting on it.";
}

// The cheap checks come first: the tab list is requested only when the last tab was used within 3
// hours and the service is the desktop app. Each failure gives "", so a turn starts without the
// section instead of failing.
std::string browserTurnStartNote(const Context& ctx, const std::string& conversation) {
  if (conversation.empty()) return {};
  auto last = bwLastTab(conversation);
  if (!last || std::chrono::steady_clock::now() - last->at > 3h) return {};
  if (browserServiceKind() != "kelto-mac") return {};
  // The request runs under its own 4 second limit, as it happens while a turn is starting;
  // cancel() ends that context once the answer is in.
  auto [probe, cancel] = withTimeout(ctx, 4s);
  BrowserAnswer got = browserHTTPCtx(probe, "GET", "/sessions", std::nullopt);
  cancel();
  if (!got.ok()) return {};
  auto reply = parseJSON(got.body);
  if (!reply || !reply->is_object()) return {};
  std::vector<json> own;
  if (auto it = reply->find("sessions"); it != reply->end() && it->is_array()) {
    for (const auto& tab : *it) {
      if (!tab.is_object()) continue;
      const std::string owner = textField(tab, "owner");
      // Tabs without an owner are kept too; those owned by another conversation are left out.
      if (owner.empty() || owner == conversation) own.push_back(tab);
    }
  }
  return browserTabsPromptSection(own, last->id);
}

}  // namespace kelto
