// The fake local agent of the terminal UI's tests.
#include "fakes/tui_agent_dialect.hpp"

#include <fmt/format.h>

namespace kelto::testing::tuiagent {

// Plays a sign-in API on a fake server whose only session state is the cookie value in Options.
// Login hands that value out, and each snapshot route is wrapped so that its fixed answer is
// reached only when the request carries it back. Logout merely tells the client to drop the
// cookie: a request that still sends it is answered as before.
ScriptedResponse loginAnswer(const std::string& cookie, std::optional<int> maxAge) {
  std::string field = "zkui=" + cookie + "; Path=/; HttpOnly; SameSite=Lax";
  if (maxAge) field += fmt::format("; Max-Age={}", *maxAge);
  return jsonAnswer(200, {{"ok", true}}).header("Set-Cookie", field);
}

Responder signedIn(const std::string& cookie, Responder answer) {
  return [cookie, answer = std::move(answer)](const RecordedRequest& req) {
    // A substring search, so the cookie may stand anywhere among others in the header.
    if (req.header("Cookie").find("zkui=" + cookie) == std::string::npos)
      return jsonAnswer(401, {{"error", "login required"}});
    return answer(req);
  };
}

void serve(FakeModelServer& fake, const Options& o) {
  fake.route("POST", "/ui/api/login", [o](const RecordedRequest& req) {
    const nlohmann::json body = req.json();
    // The is_object() test comes first because value() throws on any other JSON type, such as an
    // array body.
    if (body.is_object() && body.value("user", "") == o.user && body.value("password", "") == o.password)
      return loginAnswer(o.cookie, o.maxAge);
    return jsonAnswer(401, {{"error", "wrong username or password"}});
  });
  // The body is captured by value, since the routes run after serve() has returned.
  const auto fixed = [](nlohmann::json body) {
    return [body](const RecordedRequest&) { return jsonAnswer(200, body); };
  };
  fake.route("POST", "/ui/api/logout", [](const RecordedRequest&) {
    // Max-Age=0 makes the client expire the cookie at once.
    return jsonAnswer(200, {{"ok", true}}).header("Set-Cookie", "zkui=; Path=/; Max-Age=0");
  });
  fake.route("GET", "/ui/api/sessions",
             signedIn(o.cookie,
                      fixed({{"sessions", nlohmann::json::array()}, {"projects", nlohmann::json::array()}})));
  fake.route("GET", "/ui/api/history", signedIn(o.cookie, fixed({{"messages", nlohmann::json::array()}})));
  fake.route(
      "GET", "/ui/api/message-queue",
      signedIn(o.cookie, fixed({{"items", nlohmann::json::array()}, {"busy", false}, {"paused", false}})));
  fake.route("GET", "/ui/api/context", signedIn(o.cookie, fixed({{"model", "fake-1"}, {"window", 0}})));
}

std::vector<std::string> requestLog(const FakeModelServer& fake) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : fake.requests()) {
    out.push_back(fmt::format("{} {} origin={} type={} cookie={}", r.method, r.path, r.header("Origin"),
                              r.header("Content-Type"), r.header("Cookie")));
  }
  return out;
}

}  // namespace kelto::testing::tuiagent
