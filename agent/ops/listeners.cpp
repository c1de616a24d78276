// The agent's listener set: one listener per address, reconciled with the interfaces present.
#include "ops/listeners.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <thread>

#include "base/log.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"

namespace kelto {

const Error& errListenersClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

void to_json(nlohmann::ordered_json& j, const ListenerURL& u) {
  j = nlohmann::ordered_json{{"url", u.url}, {"listening", u.listening}};
  if (!u.error.empty()) j["error"] = u.error;
}

void to_json(nlohmann::ordered_json& j, const ListenerInterface& row) {
  j = nlohmann::ordered_json{{"name", row.name},
                             {"selected", row.selected},
                             {"local", row.local},
                             {"available", row.available},
                             {"urls", row.urls}};
}

namespace {

constexpr const char* kLoopbackName = "loopback";

bool isIPv6GlobalUnicast(const in6_addr& a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
      IN6_IS_ADDR_LINKLOCAL(&a)) {
    return false;
  }
  return true;
}

std::string ntop(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "";
  return buf;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "10.0.0.1:80", "[fd00::1]:80".
std::string hostPort(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                           : fmt::format("{}:{}", ip, port);
}

// A list as "%v" prints it: "[a b]".
std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

Result<std::vector<AgentInterface>> agentInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return failf("route ip+net: {}", std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);

  AgentInterface loopback{kLoopbackName, {"127.0.0.1"}, true};
  std::map<std::string, std::vector<std::string>> byName;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    std::string ip;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      ip = ntop(AF_INET, &a);
    } else if (family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&a)) {
        if (!contains(loopback.ips, "::1")) loopback.ips.push_back("::1");
        continue;
      }
      if (!isIPv6GlobalUnicast(a)) continue;
      ip = ntop(AF_INET6, &a);
    } else {
      continue;
    }
    if (ip.empty()) continue;
    auto& ips = byName[ifa->ifa_name];
    if (!contains(ips, ip)) ips.push_back(ip);
  }

  std::vector<AgentInterface> out{loopback};
  for (auto& [name, ips] : byName) {  // std::map: byte order of names
    std::sort(ips.begin(), ips.end());
    out.push_back({name, std::move(ips), false});
  }
  return out;
}

// ---- the set ----

struct AgentListeners::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(AgentListenersOptions o) : opt(std::move(o)) {
    port = opt.port;
    legacy = opt.legacy;
    selected = opt.selected;
    tls = opt.tls;
    if (!opt.enumerate) opt.enumerate = agentInterfaces;
  }

  AgentListenersOptions opt;

  mutable std::mutex mu;  // every field below
  int port = 0;
  std::string legacy;
  std::optional<std::vector<std::string>> selected;
  bool tls = false;
  std::map<std::string, std::shared_ptr<http::Listener>> listeners;
  std::map<std::string, std::shared_ptr<http::Listener>> redirects;
  std::map<std::string, std::string> bindErrors;
  bool closed = false;

  // `done` and the unbuffered hand-over from accept loops to accept().
  struct Accepted {
    std::unique_ptr<http::Conn> conn;
    std::shared_ptr<http::Listener> listener;
    std::string address;
  };
  std::mutex chMu;
  std::condition_variable chCv;
  bool done = false;
  std::optional<Accepted> slot;  // offered, not yet taken
  uint64_t taken = 0;            // hand-overs completed, so an offerer knows its own was taken

  // Background tasks, joined at close.
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
  bool tasksClosed = false;
  std::shared_ptr<http::Server> redirectServer;  // made on the first redirect listener

  void startTask(const char* name, std::function<void()> fn) {
    std::lock_guard lk(tasksMu);
    if (tasksClosed) return;
    tasks.emplace_back(std::move(fn));
    pthread_setname_np(tasks.back().native_handle(), name);
  }

  bool isDone() {
    std::lock_guard lk(chMu);
    return done;
  }

  std::set<std::string> targets(const std::vector<AgentInterface>& interfaces,
                                const std::optional<std::vector<std::string>>& selection) const;
  void acceptFrom(const std::string& address, const std::shared_ptr<http::Listener>& listener);
  void serveRedirect(std::shared_ptr<http::Listener> listener);
  bool selectedRow(const AgentInterface& itf) const;
};

std::set<std::string> AgentListeners::Impl::targets(
    const std::vector<AgentInterface>& interfaces,
    const std::optional<std::vector<std::string>>& selection) const {
  std::set<std::string> out;
  const bool everyInterface = legacy.empty() || legacy == "0.0.0.0" || legacy == "::";
  for (const auto& itf : interfaces) {
    if (itf.local) {
      out.insert(itf.ips.begin(), itf.ips.end());
      continue;
    }
    if (selection) {
      if (contains(*selection, itf.name)) out.insert(itf.ips.begin(), itf.ips.end());
      continue;
    }
    if (!everyInterface && !contains(itf.ips, legacy)) continue;
    for (const auto& ip : itf.ips) {
      if (legacy == "0.0.0.0") {
        if (ip.find(':') == std::string::npos) out.insert(ip);
      } else if (legacy.empty() || legacy == "::") {
        out.insert(ip);
      } else if (ip == legacy) {
        out.insert(ip);
      }
    }
  }
  return out;
}

bool AgentListeners::Impl::selectedRow(const AgentInterface& itf) const {
  if (itf.local) return true;
  if (selected) return contains(*selected, itf.name);
  if (legacy.empty() || legacy == "0.0.0.0" || legacy == "::") return true;
  return contains(itf.ips, legacy);
}

void AgentListeners::Impl::acceptFrom(const std::string& address,
                                      const std::shared_ptr<http::Listener>& listener) {
  for (;;) {
    auto conn = listener->accept();
    if (!conn) {
      listener->close();
      std::lock_guard lk(mu);
      auto it = listeners.find(address);
      if (it != listeners.end() && it->second == listener) {
        listeners.erase(it);
        bindErrors[address] = conn.error().text();
      }
      return;
    }
    std::unique_lock lk(chMu);
    chCv.wait(lk, [&] { return done || !slot; });
    if (done) {
      (*conn)->close();
      return;
    }
    slot.emplace(Accepted{std::move(*conn), listener, address});
    const uint64_t mine = taken + 1;
    chCv.notify_all();
    chCv.wait(lk, [&] { return done || taken >= mine; });
    if (taken < mine) {  // closed before a reader came
      if (slot) slot->conn->close();
      slot.reset();
      return;
    }
  }
}

void AgentListeners::Impl::serveRedirect(std::shared_ptr<http::Listener> listener) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(tasksMu);
    if (tasksClosed || !opt.redirect) return;
    if (!redirectServer) redirectServer = http::Server::create(opt.redirect);
    server = redirectServer;
  }
  // The server owns what it serves; closing our shared copy ends this serve call.
  struct Shared final : http::Listener {
    explicit Shared(std::shared_ptr<http::Listener> l) : l_(std::move(l)) {}
    Result<std::unique_ptr<http::Conn>> accept() override { return l_->accept(); }
    void close() override { l_->close(); }
    std::string addr() const override { return l_->addr(); }
    int port() const override { return l_->port(); }
    std::shared_ptr<http::Listener> l_;
  };
  startTask("net-redirect", [server, listener] { (void)server->serve(std::make_unique<Shared>(listener)); });
}

AgentListeners::AgentListeners(AgentListenersOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

AgentListeners::~AgentListeners() { close(); }

std::shared_ptr<AgentListeners> AgentListeners::create(AgentListenersOptions options) {
  return std::shared_ptr<AgentListeners>(new AgentListeners(std::move(options)));
}

std::set<std::string> AgentListeners::targets(
    const std::vector<AgentInterface>& interfaces,
    const std::optional<std::vector<std::string>>& selection) const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets(interfaces, selection);
}

Status AgentListeners::reconcile(const std::optional<std::vector<std::string>>& selection, bool strict,
                                 const CommitStep& commit) {
  Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  if (s.closed) return fail(errListenersClosed());
  auto interfaces = TRY(s.opt.enumerate());

  if (strict && selection) {
    std::set<std::string> known;
    for (const auto& itf : interfaces) {
      if (!itf.local) known.insert(itf.name);
    }
    if (s.selected) known.insert(s.selected->begin(), s.selected->end());
    for (const auto& name : *selection) {
      if (!known.contains(name)) return failf("Unknown network interface: {}", name);
    }
  }

  const std::set<std::string> wanted = s.targets(interfaces, selection);
  std::map<std::string, std::shared_ptr<http::Listener>> opened;
  std::map<std::string, std::string> bindErrors;
  auto closeOpened = [&] {
    for (auto& [addr, l] : opened) l->close();
  };
  for (const auto& ip : wanted) {
    if (s.listeners.contains(ip)) continue;
    auto l = http::listenTCP(ip, s.port);
    if (!l) {
      bindErrors[ip] = l.error().text();
      if (strict || ip == "127.0.0.1") {
        closeOpened();
        return fail(Error::wrapping(fmt::format("Cannot listen on {}: {}", ip, l.error().text()), l.error()));
      }
      continue;
    }
    opened.emplace(ip, std::shared_ptr<http::Listener>(std::move(*l)));
  }
  if (commit) {
    if (auto st = commit(); !st) {
      closeOpened();
      return st;
    }
  }

  s.selected = selection;
  s.bindErrors = std::move(bindErrors);
  auto self = s.shared_from_this();
  for (auto& [ip, l] : opened) {
    s.listeners.emplace(ip, l);
    s.startTask("net-accept", [self, ip, l] { self->acceptFrom(ip, l); });
  }
  for (auto it = s.listeners.begin(); it != s.listeners.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->close();
    it = s.listeners.erase(it);
  }
  for (auto it = s.redirects.begin(); it != s.redirects.end();) {
    if (s.listeners.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->close();
    it = s.redirects.erase(it);
  }
  if (s.tls) {
    for (const auto& [ip, l] : s.listeners) {
      if (s.redirects.contains(ip)) continue;
      auto r = http::listenTCP(ip, 80);
      if (!r) continue;  // retried at the next run
      std::shared_ptr<http::Listener> red(std::move(*r));
      s.redirects.emplace(ip, red);
      s.serveRedirect(red);
    }
  }
  return {};
}

Status AgentListeners::refresh() {
  std::lock_guard rl(listenerReconcileLock());
  std::optional<std::vector<std::string>> sel;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return fail(errListenersClosed());
    sel = impl_->selected;
  }
  return reconcile(sel, false);
}

void AgentListeners::watch() {
  std::weak_ptr<AgentListeners> weak = weak_from_this();
  auto impl = impl_;
  impl->startTask("net-watch", [weak, impl] {
    for (;;) {
      {
        std::unique_lock lk(impl->chMu);
        if (impl->chCv.wait_for(lk, impl->opt.refreshInterval, [&] { return impl->done; })) return;
      }
      auto self = weak.lock();
      if (!self) return;
      if (auto st = self->refresh(); !st && !errorIs(st.error(), errListenersClosed())) {
        KLOG("[network] refresh: {}", st.error().text());
      }
    }
  });
}

Result<std::vector<ListenerInterface>> AgentListeners::view() const {
  const Impl& s = *impl_;
  std::lock_guard lk(s.mu);
  auto interfaces = TRY(s.opt.enumerate());
  if (s.selected) {
    for (const auto& name : *s.selected) {
      bool present = std::any_of(interfaces.begin(), interfaces.end(),
                                 [&](const AgentInterface& i) { return !i.local && i.name == name; });
      if (!present) interfaces.push_back({name, {}, false});
    }
  }
  std::vector<ListenerInterface> rows;
  rows.reserve(interfaces.size());
  for (const auto& itf : interfaces) {
    ListenerInterface row{itf.name, s.selectedRow(itf), itf.local, !itf.ips.empty(), {}};
    for (const auto& ip : itf.ips) {
      ListenerURL u;
      u.url = fmt::format("{}://{}/ui/", s.tls ? "https" : "http", hostPort(ip, s.port));
      u.listening = s.listeners.contains(ip);
      if (auto e = s.bindErrors.find(ip); e != s.bindErrors.end()) u.error = e->second;
      row.urls.push_back(std::move(u));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<std::string>> AgentListeners::selection() const {
  std::lock_guard lk(impl_->mu);
  return impl_->selected;
}
int AgentListeners::port() const { return impl_->port; }
bool AgentListeners::tls() const { return impl_->tls; }
std::string AgentListeners::addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }

Result<std::unique_ptr<http::Conn>> AgentListeners::accept() {
  Impl& s = *impl_;
  for (;;) {
    Impl::Accepted a;
    {
      std::unique_lock lk(s.chMu);
      s.chCv.wait(lk, [&] { return s.done || s.slot.has_value(); });
      if (s.done) return fail(errListenersClosed());
      a = std::move(*s.slot);
      s.slot.reset();
      ++s.taken;
      s.chCv.notify_all();
    }
    {
      std::lock_guard lk(s.mu);
      auto it = s.listeners.find(a.address);
      if (!s.closed && it != s.listeners.end() && it->second == a.listener) return std::move(a.conn);
    }
    a.conn->close();  // its listener was closed meanwhile
  }
}

void AgentListeners::close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    {
      std::lock_guard ck(s.chMu);
      s.done = true;
    }
    s.chCv.notify_all();
    for (auto& [ip, l] : s.listeners) l->close();
    for (auto& [ip, l] : s.redirects) l->close();
    s.listeners.clear();
    s.redirects.clear();
  }
  std::vector<std::thread> tasks;
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(s.tasksMu);
    s.tasksClosed = true;
    tasks.swap(s.tasks);
    server = std::move(s.redirectServer);
  }
  if (server) server->shutdown(std::chrono::seconds(1));
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // closing from one of our own tasks
    } else {
      t.join();
    }
  }
}

std::unique_ptr<http::Listener> AgentListeners::serving() {
  struct Serving final : http::Listener {
    explicit Serving(std::shared_ptr<AgentListeners> s) : set(std::move(s)) {}
    Result<std::unique_ptr<http::Conn>> accept() override { return set->accept(); }
    void close() override { set->close(); }
    std::string addr() const override { return set->addr(); }
    int port() const override { return set->port(); }
    std::shared_ptr<AgentListeners> set;
  };
  return std::make_unique<Serving>(shared_from_this());
}

// ---- process-wide ----

namespace {

std::atomic<std::shared_ptr<AgentListeners>>& current() {
  static std::atomic<std::shared_ptr<AgentListeners>> c;
  return c;
}

constexpr size_t kListenersBodyLimit = 16384;
constexpr size_t kMaxInterfaceNames = 64;
constexpr size_t kMaxInterfaceNameBytes = 128;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The `interfaces` member, matched as the decoder matches keys; nullopt when the body does not
// give a list of texts.
std::optional<std::vector<std::string>> decodeInterfaces(const std::string& body) {
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json* member = nullptr;
  if (auto it = parsed->find("interfaces"); it != parsed->end()) {
    member = &*it;
  } else {
    for (auto it2 = parsed->begin(); it2 != parsed->end(); ++it2) {
      std::string k = it2.key();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
      if (k == "interfaces") {
        member = &*it2;
        break;
      }
    }
  }
  if (member == nullptr || member->is_null() || !member->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : *member) {
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return names;
}

void answerStatus(http::ResponseWriter& w, AgentListeners& set) {
  auto rows = set.view();
  if (!rows) return jsonError(w, 500, "Cannot inspect network interfaces");
  jsonResponse(w, 200, nlohmann::ordered_json{{"interfaces", *rows}});
}

// Stores the names in the configuration; on a failed save the previous value is put back.
Status saveSelection(const std::vector<std::string>& names) {
  const auto previous = config()->listenInterfaces;
  auto saved = updateConfig([&](Config& c) { c.listenInterfaces = names; });
  if (saved) return {};
  Config back = *config();
  back.listenInterfaces = previous;
  publishConfig(std::move(back));
  return fail(
      Error::wrapping(fmt::format("Cannot save network selection: {}", saved.error().text()), saved.error()));
}

}  // namespace

std::shared_ptr<AgentListeners> currentListeners() { return current().load(); }
void publishListeners(std::shared_ptr<AgentListeners> set) { current().store(std::move(set)); }
void unpublishListeners(const std::shared_ptr<AgentListeners>& set) {
  auto expected = set;
  current().compare_exchange_strong(expected, nullptr);
}

std::mutex& listenerReconcileLock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> listenerURLs() {
  std::vector<std::string> out;
  auto set = currentListeners();
  if (!set) return out;
  auto rows = set->view();
  if (!rows) return out;
  for (const auto& row : *rows) {
    for (const auto& u : row.urls) {
      if (u.listening) out.push_back(u.url);
    }
  }
  return out;
}

void uiHandleListeners(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  auto set = currentListeners();
  if (!set) return jsonError(w, 503, "Network listener status unavailable");
  if (r.method == "GET") return answerStatus(w, *set);
  if (r.method != "POST") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(405);
    (void)w.write("Method not allowed\n");  // the client may be gone; nothing left to do
    return;
  }
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kListenersBodyLimit);
  std::optional<std::vector<std::string>> names;
  if (body) names = decodeInterfaces(*body);
  if (!names || names->size() > kMaxInterfaceNames) {
    return jsonError(w, 400, "Provide a list of network interfaces");
  }
  for (const auto& n : *names) {
    if (n.empty() || n.size() > kMaxInterfaceNameBytes || isSpace(n.front()) || isSpace(n.back())) {
      return jsonError(w, 400, "Invalid interface name");
    }
  }
  std::vector<std::string> unique;
  for (const auto& n : *names) {
    if (!contains(unique, n)) unique.push_back(n);
  }
  std::sort(unique.begin(), unique.end());

  {
    std::lock_guard rl(listenerReconcileLock());
    auto st = set->reconcile(unique, true, [&] { return saveSelection(unique); });
    if (!st) return jsonError(w, 409, st.error().text());
  }
  KLOG("[network] listening interfaces saved: {} (plus loopback)", listText(unique));
  answerStatus(w, *set);
}

}  // namespace kelto
