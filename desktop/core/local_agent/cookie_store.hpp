// Where the sign-in cookie goes so the agent's web pages carry it: an interface, since the app's
// store is the web views' own and the core knows no web engine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace keltomac {

struct AgentCookie {
  std::string name, value, domain, path;
  std::optional<long long> expires;  // Unix seconds; none for a session cookie
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Lax", "Strict", "None" or "" when not given
};

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Stores every cookie, then calls done on the main loop (at once for none).
  virtual void add(const std::vector<AgentCookie>& cookies, std::function<void()> done) = 0;
  // Every cookie the store holds, handed to done on the main loop.
  virtual void all(std::function<void(std::vector<AgentCookie>)> done) = 0;
};

}  // namespace keltomac
