// The browser actions on one tab. Failures inside the page are 200 answers with ok false, so the
// agent reads them as results; 4xx and 5xx are for malformed requests and the app's own faults.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <glib.h>

#include "base/crypto.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/page_scripts.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// The form originOf gives: scheme and host in lower case, and a port even when the URL names none.
// The comparisons below rely on it.
struct Origin {
  std::string scheme, host;
  int port = 0;
};

// Expects a lower-case host without a trailing dot. The IPv6 address is matched with and without
// brackets. app.localhost counts too, notlocalhost does not.
bool loopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         host.ends_with(".localhost");
}

// Nothing when GLib can't parse the text as an absolute URI. A missing host comes back as an empty
// string, which callers must check: about:blank parses but has no host.
std::optional<Origin> originOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  Origin o;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  o.scheme = scheme ? scheme : "";
  o.host = host ? host : "";
  std::ranges::transform(o.scheme, o.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::ranges::transform(o.host, o.host.begin(), [](unsigned char c) { return std::tolower(c); });
  while (o.host.ends_with(".")) o.host.pop_back();
  o.port = g_uri_get_port(uri);
  // GLib gives -1 for a port the URL leaves out. With the default filled in, localhost and
  // localhost:80 over http compare equal.
  if (o.port < 0) o.port = o.scheme == "https" ? 443 : 80;
  g_uri_unref(uri);
  return o;
}

// One loopback name stands for them all: the agent's cookies are one origin away from each.
bool sameAgent(const Origin& a, const Origin& b) {
  // The scheme is not compared, so http and https on one port count as the same agent. With the
  // agent on localhost port 8080, app.localhost on 8080 matches and localhost on 8081 does not.
  if (a.port != b.port) return false;
  if (loopbackName(a.host) && loopbackName(b.host)) return true;
  return a.host == b.host;
}

// A value of another type counts as absent, so a number sent for a text field gets the caller's
// default or its 400 answer instead of a conversion exception.
std::optional<std::string> controlActionsText(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> controlActionsFlag(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Takes 3 and also 3.0, since JSON writers may print a whole number either way. 2.5 and the text
// "3" give nothing, and the caller's default applies.
std::optional<long long> integer(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// The whole value must be a number: 500 passes, while 500px, a leading space or plus sign, and a
// number too large for long long give nothing.
std::optional<long long> decimalInteger(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  long long v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> decimal(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  double v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The script's JSON object: text holding an object is that object; anything else is a result.
nlohmann::json evalJSON(const ScriptResult& r) {
  if (r.error) return {{"ok", false}, {"error", *r.error}};
  if (r.isText && r.value.is_string()) {
    // Parsing without exceptions gives a discarded value for bad text, which is not an object. So
    // {"ok":false} becomes the answer itself, while the text [1] is wrapped as a result.
    auto j = nlohmann::json::parse(r.value.get<std::string>(), nullptr, false);
    if (j.is_object()) return j;
  }
  return {{"ok", true}, {"result", r.value}};
}

nlohmann::json jsonSafe(const ScriptResult& r) {
  if (!r.value.is_null() || !r.description) return r.value;
  return *r.description;
}

}  // namespace

// Checks the URL's form first, then where it leads: 400 for anything but http or https with a
// host, 403 for a local address or the agent's own pages. Nothing returned means the navigation
// may go on.
std::optional<std::pair<int, std::string>> navigationRefusal(const std::string& url,
                                                             const std::vector<std::string>& agentWebUIs,
                                                             bool remoteAgent) {
  if (url == "about:blank") return std::nullopt;
  auto origin = originOf(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https") || origin->host.empty()) {
    return std::pair{400, std::string(kOnlyWebPages)};
  }
  if (remoteAgent && isThisComputerAddress(origin->host)) return std::pair{403, std::string(kNoLocalPagesForRemote)};
  for (const auto& base : agentWebUIs) {
    auto agent = originOf(base);
    // A configured address that does not parse or has no host is passed over, and the others are
    // still compared.
    if (agent && !agent->host.empty() && sameAgent(*origin, *agent))
      return std::pair{403, std::string(kNoAgentUI)};
  }
  return std::nullopt;
}

// Answers through reply, at once or from a later callback. The tab can close during a wait, so
// callbacks keep a copy of the lookup and ask it again instead of holding the pointer or the
// context; a null there ends in the 404 of gone.
void handleAction(const ActionContext& context, const std::string& action, const std::string& method,
                  const nlohmann::json& body, const std::map<std::string, std::string>& query,
                  ControlReply reply) {
  ControlTab* start = context.tab();
  if (start == nullptr) {
    reply(404, {{"error", "no such session"}});
    return;
  }
  TabLookup lookup = context.tab;
  std::string id = start->id();
  static const std::vector<std::string> kPassBlock = {"navigate", "back", "pause", "resume", "show"};
  // While a certificate block stands, only the listed actions go further. Everything else gets 409
  // with the block as its body, including downloads and names that are no action at all.
  if (auto block = start->certificateBlock();
      block && std::ranges::find(kPassBlock, action) == kPassBlock.end()) {
    reply(409, *block);
    return;
  }
  // Every answer: the download list, then the certificate block's members over it.
  auto finish = [lookup, reply](int status, nlohmann::json answer) {
    if (ControlTab* t = lookup(); t != nullptr && answer.is_object()) {
      answer = t->addingMetadata(std::move(answer));
      if (auto block = t->certificateBlock(); block && block->is_object()) {
        // The block's members are written last and replace those of the same name, so an answer's
        // ok gives way if the block has its own.
        for (auto& [k, v] : block->items()) answer[k] = v;
      }
    }
    reply(status, std::move(answer));
  };
  auto gone = [finish] { finish(404, {{"error", "the tab was closed"}}); };
  // Runs a page script; the answer gets what `extra` adds once the tab has settled.
  auto runScript = [lookup, finish, gone](std::string script, double grace, bool addURL, bool addTitle) {
    ControlTab* t = lookup();
    if (t == nullptr) return gone();
    t->evaluate(script, kIsolatedWorld, [lookup, finish, gone, grace, addURL, addTitle](ScriptResult r) {
      // The result becomes an answer before the wait, but address and title are read after it, so
      // a click that loads another page can report where it led.
      auto answer = evalJSON(r);
      auto done = [lookup, finish, gone, addURL, addTitle, answer]() mutable {
        ControlTab* t = lookup();
        if (t == nullptr) return gone();
        if (addURL) answer["url"] = t->url();
        if (addTitle) answer["title"] = t->title();
        finish(200, std::move(answer));
      };
      ControlTab* t = lookup();
      if (t == nullptr) return gone();
      // Scroll, read and text pass 0 and are answered without a wait.
      if (grace > 0)
        t->settle(grace, 10, std::move(done));
      else
        done();
    });
  };
  // Holds context by reference, so it may only be called before handleAction returns, as click and
  // type do. With the cursor setting off or the tab gone, the action goes on at once and runScript
  // looks the tab up itself.
  auto approach = [&context, lookup](const nlohmann::json& target, bool typing, std::function<void()> then) {
    ControlTab* t = lookup();
    if (t != nullptr && Settings::showAgentCursor())
      context.pane.cursorApproach(*t, target, typing, std::move(then));
    else
      then();
  };

  ControlTab& tab = *start;
  if (action == "navigate") {
    auto url = controlActionsText(body, "url");
    if (!url || url->empty()) return finish(400, {{"error", "url required"}});
    if (auto refusal = navigationRefusal(*url, context.agentWebUIs, context.remoteAgent)) {
      return finish(refusal->first, {{"error", refusal->second}});
    }
    // A load that fails still answers 200, with ok false and the address and title the tab then
    // has.
    tab.navigate(*url, 25, [lookup, finish, gone, id](bool ok) {
      ControlTab* t = lookup();
      if (t == nullptr) return gone();
      t->currentTitle([lookup, finish, gone, id, ok](std::string title) {
        ControlTab* t = lookup();
        if (t == nullptr) return gone();
        finish(200, {{"ok", ok}, {"session_id", id}, {"url", t->url()}, {"title", title}});
      });
    });
  } else if (action == "screenshot") {
    std::optional<double> width;
    // A width outside 200 to 4000 is ignored, not refused: width=100 gives the same picture as no
    // width. A value of nan fails both comparisons and is dropped too.
    if (auto w = decimal(query, "width"); w && *w >= 200 && *w <= 4000) width = *w;
    std::string format;
    if (auto f = query.find("format"); f != query.end()) format = f->second;
    std::ranges::transform(format, format.begin(), [](unsigned char c) { return std::tolower(c); });
    bool jpeg = format == "jpeg" || format == "jpg";
    tab.snapshot(width, jpeg, [lookup, finish, gone, jpeg](Snapshot shot) {
      ControlTab* t = lookup();
      if (t == nullptr) return gone();
      if (shot.bytes.empty()) {
        return finish(500, {{"error", shot.error.empty() ? "snapshot failed" : shot.error}});
      }
      finish(200, {{"url", t->url()},
                   {"title", t->title()},
                   {"width", shot.width},
                   {"height", shot.height},
                   {"media_type", jpeg ? "image/jpeg" : "image/png"},
                   {"screenshot_base64", kelto::base64Encode(shot.bytes)}});
    });
  } else if (action == "click") {
    nlohmann::json target;
    // First match wins: ref, then selector, then coordinates. A body with both ref and x/y is
    // clicked by ref.
    if (auto ref = controlActionsText(body, "ref"))
      target = {{"ref", *ref}};
    else if (auto sel = controlActionsText(body, "selector"))
      target = {{"selector", *sel}};
    else if (body.contains("x") && body.contains("y") && body["x"].is_number() && body["y"].is_number()) {
      target = {{"x", body["x"]}, {"y", body["y"]}};
    } else {
      return finish(400, {{"error", "click needs ref, selector or x/y"}});
    }
    approach(target, false, [runScript, target] { runScript(PageScripts::click(target), 0.4, true, true); });
  } else if (action == "type") {
    nlohmann::json target = nlohmann::json::object();
    if (auto ref = controlActionsText(body, "ref"))
      target = {{"ref", *ref}};
    else if (auto sel = controlActionsText(body, "selector"))
      target = {{"selector", *sel}};
    std::string typed = controlActionsText(body, "text").value_or("");
    bool submit = controlActionsFlag(body, "submit").value_or(false);
    bool clear = controlActionsFlag(body, "clear").value_or(true);
    approach(target, true, [runScript, target, typed, submit, clear] {
      // Submitting can load a page, so it gets the longer grace.
      runScript(PageScripts::type(target, typed, submit, clear), submit ? 0.6 : 0.1, true, false);
    });
  } else if (action == "key") {
    auto key = controlActionsText(body, "key");
    if (!key) return finish(400, {{"error", "key required"}});
    runScript(PageScripts::key(*key), 0.4, true, false);
  } else if (action == "scroll") {
    // Without a usable dx and dy the page scrolls 0 across and 600 down; 2.5 counts as unusable.
    runScript(PageScripts::scroll(integer(body, "dx").value_or(0), integer(body, "dy").value_or(600)), 0,
              false, false);
  } else if (action == "read") {
    runScript(PageScripts::read(), 0, false, false);
  } else if (action == "text") {
    runScript(PageScripts::text(decimalInteger(query, "max").value_or(20000)), 0, false, false);
  } else if (action == "html") {
    // Not through runScript: there a reply that is no object would be wrapped as a good result,
    // while here it must be a 500.
    tab.evaluate(HTMLSnapshot::script(body), kIsolatedWorld, [finish](ScriptResult r) {
      if (r.error) return finish(200, {{"ok", false}, {"error", *r.error}});
      if (r.isText && r.value.is_string()) {
        auto j = nlohmann::json::parse(r.value.get<std::string>(), nullptr, false);
        if (j.is_object()) return finish(200, std::move(j));
      }
      finish(500, {{"error", "Invalid HTML snapshot response"}});
    });
  } else if (action == "eval") {
    auto js = controlActionsText(body, "js");
    if (!js) return finish(400, {{"error", "js required"}});
    tab.evaluate(*js, "", [finish](ScriptResult r) {
      if (r.error) return finish(200, {{"ok", false}, {"error", *r.error}});
      // Wrapped in every case: a script returning the text {"ok":false} gets it back under result
      // and can't replace the answer's own ok, as evalJSON would let it.
      finish(200, {{"ok", true}, {"result", jsonSafe(r)}});
    });
  } else if (action == "pause" || action == "resume") {
    finish(200,
           {{"ok", true}, {"note", "no-op on Kelto for Mac — the user can always take over in the window"}});
  } else if (action == "show") {
    Presentation p = context.pane.present(tab);
    finish(200, {{"ok", true},
                 {"session_id", id},
                 {"url", tab.url()},
                 {"title", tab.title()},
                 {"shown", p.shown},
                 {"viewed", p.viewed},
                 {"pane_visible", p.paneVisible},
                 {"app_active", context.pane.appActive()}});
  } else if (action == "back") {
    tab.goBack();
    tab.settle(0.4, 10, [lookup, finish, gone] {
      ControlTab* t = lookup();
      if (t == nullptr) return gone();
      finish(200, {{"ok", true}, {"url", t->url()}});
    });
  } else if (action == "downloads") {
    // The one action that looks at the method. The list itself is added by finish.
    if (method != "GET") return finish(405, {{"error", "Downloads status requires GET"}});
    finish(200, {{"ok", true}, {"session_id", id}});
  } else {
    finish(404, {{"error", "unknown action " + action}});
  }
}

}  // namespace keltomac
