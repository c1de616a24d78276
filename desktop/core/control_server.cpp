// The listener is a GSocketService on the main loop: every connection is read, bounded and
// answered there, so routes run where the pane lives without a thread hop.
#include "desktop/core/control_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/control_server_impl.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

namespace control_detail {

constexpr gsize kReadChunk = 1048576;

// A connection reads until the request is complete, dispatches it, answers at most once and
// closes. The server's connections set keeps it alive, and each pending read or write holds a
// further reference; timers hold a bare pointer and replies a weak one.
struct Connection : std::enable_shared_from_this<Connection> {
  std::weak_ptr<ControlServer::Impl> impl;
  GSocketConnection* socket = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::string buffer;
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  guint deadline = 0;
  bool dispatched = false;
  bool answered = false;
  bool closed = false;
  ControlReadOptions options;

  // The timers carry a bare pointer to this object, so none may outlive it.
  ~Connection() {
    if (deadline != 0) g_source_remove(deadline);
    g_clear_object(&socket);
    g_clear_object(&cancellable);
  }

  void clearDeadline() {
    if (deadline != 0) g_source_remove(deadline);
    deadline = 0;
  }

  // Closes without an answer (or after one) and lets the server forget the connection.
  void close() {
    if (closed) return;
    closed = true;
    clearDeadline();
    g_cancellable_cancel(cancellable);
    g_io_stream_close(G_IO_STREAM(socket), nullptr, nullptr);
    // This drops the set's reference, possibly the last lasting one, so no member is used after
    // it.
    if (auto i = impl.lock()) i->connections.erase(shared_from_this());
  }

  void answer(int status, const nlohmann::json& value) {
    // The first answer wins: a reply arriving after the 504 is dropped here.
    if (answered || closed) return;
    answered = true;
    clearDeadline();
    // The asynchronous write does not copy its data, so the text lives on the heap until the
    // callback takes it over.
    auto* bytes = new std::string(controlAnswer(status, value));
    auto* hold = new std::shared_ptr<Connection>(shared_from_this());
    struct Write {
      std::string* bytes;
      std::shared_ptr<Connection>* conn;
    };
    auto* w = new Write{bytes, hold};
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(G_IO_STREAM(socket)), bytes->data(), bytes->size(), G_PRIORITY_DEFAULT,
        cancellable,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Write> w(static_cast<Write*>(data));
          std::unique_ptr<std::string> bytes(w->bytes);
          std::unique_ptr<std::shared_ptr<Connection>> conn(w->conn);
          (void)g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), res, nullptr, nullptr);
          (*conn)->close();
        },
        w);
  }

  void readMore() {
    // The reference keeps chunk in place while GIO writes into it, even if close() removes the
    // connection from the set.
    auto* hold = new std::shared_ptr<Connection>(shared_from_this());
    g_input_stream_read_async(
        g_io_stream_get_input_stream(G_IO_STREAM(socket)), chunk.data(), chunk.size(), G_PRIORITY_DEFAULT,
        cancellable,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Connection>> conn(static_cast<std::shared_ptr<Connection>*>(data));
          GError* error = nullptr;
          gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &error);
          bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_clear_error(&error);
          // close() may have run since the read began; going on would parse and dispatch for a
          // closed connection.
          if (cancelled || (*conn)->closed) return;
          // n is 0 at the end of the stream and -1 on an error; both are passed on as finished,
          // and the parser judges what has arrived.
          if (n > 0) (*conn)->buffer.append((*conn)->chunk.data(), static_cast<size_t>(n));
          (*conn)->received(n <= 0);
        },
        hold);
  }

  // The whole buffer is parsed again after each read, and the receive timer is not restarted, so
  // many small reads share one time limit.
  void received(bool finished) {
    auto i = impl.lock();
    if (!i || i->owner == nullptr) {
      close();
      return;
    }
    auto result = readControlRequest(buffer, finished, options);
    if (std::holds_alternative<ControlNeedMore>(result)) {
      readMore();
    } else if (std::holds_alternative<ControlDrop>(result)) {
      close();
    } else if (auto* refused = std::get_if<ControlRefused>(&result)) {
      if (refused->logLine) logLine(*refused->logLine);
      answer(refused->status, {{"error", refused->error}});
    } else {
      dispatch(std::move(std::get<ControlRequest>(result)), *i);
    }
  }

  void dispatch(ControlRequest req, ControlServer::Impl& server) {
    clearDeadline();
    dispatched = true;
    // Nothing more is read from here on, so the received text and the megabyte of chunk are
    // released for the wait, by default up to two minutes.
    buffer.clear();
    buffer.shrink_to_fit();
    chunk.clear();
    chunk.shrink_to_fit();
    // Weak, so an action still running does not keep a closed connection in memory.
    std::weak_ptr<Connection> weak = weak_from_this();
    // An action that never answers still frees its connection.
    deadline = g_timeout_add(
        static_cast<guint>(server.owner->limits.answer.count()),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Connection*>(data);
          // Cleared first, because G_SOURCE_REMOVE already ends this source and answer() would
          // otherwise remove it too.
          self->deadline = 0;
          self->answer(504, {{"error", "the browser did not answer in time"}});
          return G_SOURCE_REMOVE;
        },
        this);
    // Replies may come from any thread; the connection is touched on the main loop only.
    ControlReply reply = [weak](int status, nlohmann::json value) {
      struct Hop {
        std::weak_ptr<Connection> conn;
        int status;
        nlohmann::json value;
      };
      // A reply from the main loop's own thread is handled at once, perhaps before perform()
      // returns; one from another thread is queued on the running loop.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            auto* hop = static_cast<Hop*>(data);
            if (auto c = hop->conn.lock()) c->answer(hop->status, hop->value);
            return G_SOURCE_REMOVE;
          },
          new Hop{weak, status, std::move(value)}, +[](gpointer data) { delete static_cast<Hop*>(data); });
    };
    // Called last, so that an immediate answer finds the timer set and clears it.
    server.owner->perform(req.method, req.target, req.body, req.headers, std::move(reply));
  }
};

gboolean incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<ControlServer::Impl>*>(data);
  auto i = weak->lock();
  if (!i || i->owner == nullptr) return FALSE;
  // Beyond the limit a connection is closed unanswered.
  if (i->connections.size() >= i->owner->limits.connections) {
    g_io_stream_close(G_IO_STREAM(socket), nullptr, nullptr);
    return TRUE;
  }
  auto conn = std::make_shared<Connection>();
  conn->impl = i;
  conn->socket = G_SOCKET_CONNECTION(g_object_ref(socket));
  // The bound port differs from the configured one when that is 0, as the system then picks a
  // number.
  conn->options.port = i->bound.value_or(i->owner->port());
  conn->options.token = i->owner->token;
  // The set's reference keeps the connection alive while an action runs, when no read or write
  // holds one.
  i->connections.insert(conn);
  conn->deadline = g_timeout_add(
      static_cast<guint>(i->owner->limits.receive.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Connection*>(data);
        self->deadline = 0;
        self->close();
        return G_SOURCE_REMOVE;
      },
      conn.get());
  conn->readMore();
  return TRUE;
}

}  // namespace control_detail

ControlServer::ControlServer(int port, ControlPane* pane)
    : port_(port), pane_(pane), impl_(std::make_shared<Impl>()) {
  // Callbacks hold Impl weakly and test these pointers before use; the destructor clears them.
  impl_->owner = this;
  impl_->pane = pane;
  agentBase = [] { return baseAddress(Settings::current().url); };
  bridgeState = [] { return nlohmann::json{{"connected", false}}; };
  agentWebUIs = [] {
    std::vector<std::string> out;
    if (auto facts = localAgentFacts(); !facts.apiBase.empty()) out.push_back(facts.apiBase);
    for (const auto& e : Settings::agents()) out.push_back(baseAddress(e.url));
    return out;
  };
}

ControlServer::~ControlServer() {
  // Connections are closed before the pointers go; whoever still holds Impl afterwards finds null
  // rather than a destroyed server.
  cancel();
  impl_->owner = nullptr;
  impl_->pane = nullptr;
}

bool ControlServer::listening() const { return impl_->service != nullptr; }
std::optional<int> ControlServer::boundPort() const { return impl_->bound; }

void ControlServer::start(std::function<void(std::optional<int>)> ready) {
  GSocketService* service = g_socket_service_new();
  // Accepting starts once both addresses and the handler are in place.
  g_socket_service_stop(service);
  GError* error = nullptr;
  auto addAddress = [&](const char* host, int port) -> std::optional<int> {
    GInetAddress* ia = g_inet_address_new_from_string(host);
    GSocketAddress* sa = g_inet_socket_address_new(ia, static_cast<guint16>(port));
    GSocketAddress* effective = nullptr;
    bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), sa, G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
    g_object_unref(sa);
    g_object_unref(ia);
    if (!ok) return std::nullopt;
    int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    return p;
  };
  // IPv4 comes first and its failure ends the start. The ::1 address then takes *bound, not port_:
  // if port_ is 0 and the system picks 40123, both listen on 40123.
  auto bound = addAddress("127.0.0.1", port_);
  if (!bound) {
    logLine(
        fmt::format("[control] cannot listen on {}: {}", port_, error ? error->message : "unknown error"));
    g_clear_error(&error);
    g_object_unref(service);
    if (ready) ready(std::nullopt);
    return;
  }
  // A machine without IPv6 loopback serves 127.0.0.1 alone.
  if (!addAddress("::1", *bound)) g_clear_error(&error);
  impl_->service = service;
  impl_->bound = bound;
  g_signal_connect_data(
      service, "incoming", G_CALLBACK(control_detail::incoming), new std::weak_ptr<Impl>(impl_),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); }, GConnectFlags{});
  g_socket_service_start(service);
  logLine(fmt::format("[control] browser control API on http://127.0.0.1:{}", *bound));
  if (ready) ready(bound);
}

void ControlServer::cancel() {
  // Accepting ends before the connections are closed; a second call finds no service and an empty
  // set.
  if (impl_->service != nullptr) {
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_clear_object(&impl_->service);
  }
  // A copy, because close() erases from impl_->connections and would invalidate a loop over it.
  auto open = impl_->connections;
  for (const auto& c : open) {
    if (c->dispatched && !c->answered) {
      // Written at once: the main loop may not run again before the app ends.
      c->answered = true;
      std::string bytes = controlAnswer(503, {{"error", "App is closing"}});
      (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(c->socket)), bytes.data(),
                                      bytes.size(), nullptr, nullptr, nullptr);
    }
    c->close();
  }
  impl_->connections.clear();
}

std::optional<TabOwner> ControlServer::caller(const ControlHeaders& headers) {
  auto it = headers.find("x-kelto-conversation");
  if (it == headers.end()) return std::nullopt;
  // The values are percent-encoded. An undecodable key means no caller at all, while an
  // undecodable title only leaves the title empty, so that displayName() gives the key.
  auto key = percentDecode(it->second);
  if (!key) return std::nullopt;
  // Trimming follows decoding, so "%20ab%20" gives "ab" and a key of "%20" counts as missing.
  auto trimmed = [](std::string s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
  };
  TabOwner owner{trimmed(*key), ""};
  if (owner.key.empty()) return std::nullopt;
  if (auto t = headers.find("x-kelto-conversation-title"); t != headers.end()) {
    if (auto title = percentDecode(t->second)) owner.title = trimmed(*title);
  }
  return owner;
}

void ControlServer::perform(const std::string& method, const std::string& path, const std::string& body,
                            const ControlHeaders& headers, ControlReply reply, const ControlOrigin& origin) {
  if (forwardRequest) {
    forwardRequest(method, path, body, headers, std::move(reply));
    return;
  }
  auto started = std::chrono::steady_clock::now();
  auto who = caller(headers);
  std::string prefix = method + " " + path + " ";
  if (who) prefix += "[" + who->displayName() + "] ";
  route(
      method, path, body, who, origin, [prefix, started, reply = std::move(reply)](int status, nlohmann::json value) {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        logLine(fmt::format("[control] {} → {} in {}ms", prefix, status, ms));
        reply(status, std::move(value));
      });
}

int tabLimitOf(const std::optional<nlohmann::json>& stored) {
  // A stored fraction counts by its whole part; text, true and the like count as unset.
  if (!stored || !stored->is_number()) return 10;
  double v = stored->get<double>();
  if (!std::isfinite(v)) return 10;
  // Bounded before the cast, as converting a double outside the range of long long is undefined; a
  // million is far beyond both limits, so the result is unchanged.
  auto whole = static_cast<long long>(std::clamp(std::trunc(v), -1e6, 1e6));
  // 0.7 truncates to 0 and so gives 10, whereas 2.9 gives 2 and is raised to 3; -4 also ends at 3,
  // and 80 at 50.
  if (whole == 0) return 10;
  return static_cast<int>(std::clamp<long long>(whole, kTabLimitMin, kTabLimitMax));
}

int agentTabLimit() { return tabLimitOf(defaults().get("maxAgentTabs")); }

std::string controlTokenPath() {
  // A relative or empty value is ignored and the log folder used instead.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    return std::string(run) + "/keltomac/control-token";
  }
  return logDir() + "/control-token";
}

std::optional<std::string> writeControlToken() {
  std::string path = controlTokenPath();
  std::string dir = path.substr(0, path.rfind('/'));
  if (!kelto::makeDirs(dir, 0700)) return std::nullopt;
  std::string token = kelto::randomHex(32);
  // A token left by a crashed run is replaced, never written through.
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something exists at the path again after the unlink, and the
  // mode applies from creation, so there is no moment when the new file is open to other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  // close() stands first so that the descriptor is closed even when the write failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return token;
}

// The path is worked out again here, so XDG_RUNTIME_DIR must be unchanged since the write; a
// missing file is ignored.
void removeControlToken() { ::unlink(controlTokenPath().c_str()); }

}  // namespace keltomac
