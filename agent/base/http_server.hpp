// HTTP/1.1 server in the model of Go's net/http: blocking handlers on pooled threads, connections
// waiting for a request or its body parked without one, a path multiplexer, flushable responses,
// listeners handed in from outside. A TLS connection that agrees on "h2" is served as HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto::http {

// What serve() returns once shutdown has run (compare with errorIs).
const Error& errServerClosed();
// A request body longer than the limit given to readBody ("http: request body too large").
const Error& errBodyTooLarge();
// A read that passed the deadline set with Conn::setReadTimeout, or a write that made no progress
// for the time set with Conn::setWriteTimeout ("i/o timeout").
const Error& errIOTimeout();

// A byte-stream connection. Plain TCP today; a TLS connection implements the same interface.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads some bytes; 0 at end of stream.
  [[nodiscard]] virtual Result<size_t> read(std::span<char> buf) = 0;
  [[nodiscard]] virtual Status writeAll(std::string_view data) = 0;
  // Writes the parts in order, in as few system calls as the connection allows.
  [[nodiscard]] virtual Status writeParts(std::span<const std::string_view> parts);
  // Ends the sending side only, so the peer reads everything sent and then end of stream.
  virtual void closeWrite() {}
  // Ends the connection; safe to call from another thread to unblock a read or write.
  virtual void close() = 0;
  // Read deadline for the next reads (zero: none).
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  // How long a write may wait for the peer to take more bytes (zero: no limit). Each bit of
  // progress starts the wait anew, so a peer that reads slowly but steadily is not cut off.
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // The socket, for hang-up watching; -1 when there is none.
  virtual int fd() const = 0;
  virtual std::string remoteAddr() const = 0;  // "127.0.0.1:53122"
  virtual std::string localAddr() const = 0;
  virtual bool isTLS() const = 0;
  // The application protocol agreed in the TLS handshake ("h2", "http/1.1"); empty when none was,
  // or before the handshake.
  virtual std::string negotiatedProtocol() const { return {}; }
  // True when the next read returns bytes already taken from the socket (records decrypted
  // ahead), so a readable-socket watch would not see them.
  virtual bool hasBuffered() { return false; }
  // Takes the opening handshake (TLS) as far as the bytes already arrived allow, without waiting
  // for the peer: true once it is done (at once for a plain connection), false while it needs
  // more of the peer's bytes, so a server can wait for them with no thread. Sending its part may
  // still wait for the peer to take bytes, up to the read deadline. A failed handshake fails it.
  [[nodiscard]] virtual Result<bool> advanceHandshake() { return true; }
  // The serving thread lets the connection go for now (it waits parked): state the connection
  // left on that thread (TLS: OpenSSL's per-thread random generators) goes with it, so an idle or
  // ending thread holds none.
  virtual void leaveThread() {}
};

// A source of connections. close() makes a blocked accept() return an error; it is safe to call
// from another thread.
class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<Conn>> accept() = 0;
  virtual void close() = 0;
  virtual std::string addr() const = 0;  // "127.0.0.1:18669", "[::]:18669"
  virtual int port() const = 0;
  // True when its connections come with a place under the serving server's cap already taken
  // through that server's admission() (a listener that classifies connections before handing them
  // over); serve() then takes none for them.
  virtual bool holdsPlaces() const { return false; }
};

// Listens on host:port; an empty host means every interface, port 0 a free port.
[[nodiscard]] Result<std::unique_ptr<Listener>> listenTCP(std::string_view host, int port);

class RequestBody;

// One request. Handlers read the body through it; its context ends when the client goes away,
// when the handler returns, or when the server shuts down.
class Request {
 public:
  std::string method;
  std::string target;    // raw request target as sent ("/ui/api/x?y=1")
  std::string path;      // percent-decoded path, not cleaned (the mux cleans)
  std::string rawQuery;  // text after "?", undecoded
  std::string proto;     // "HTTP/1.1"
  Headers headers;
  std::string host;        // Host header
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  std::optional<std::uint64_t> contentLength;  // absent when unknown (chunked) or no body

  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  const Context& ctx() const { return ctx_; }
  // Replaces the context (middleware that narrows it, e.g. a two-factor grant's end).
  void setContext(Context ctx) { ctx_ = std::move(ctx); }

  // Reads the whole body; fails with "http: request body too large" beyond limit bytes.
  [[nodiscard]] Result<std::string> readBody(size_t limit);
  // Reads some of the body; 0 at its end.
  [[nodiscard]] Result<size_t> readSome(std::span<char> buf);

  // First value of a query parameter ("" when absent).
  std::string query(std::string_view name) const;
  // Cookies of the Cookie headers, in order.
  std::vector<std::pair<std::string, std::string>> cookies() const;
  std::optional<std::string> cookie(std::string_view name) const;

  // For the server implementation and tests that build requests by hand.
  void setBody(std::unique_ptr<RequestBody> body);

  // A request is only valid while its handler runs: the body reads from the connection.

 private:
  Context ctx_;
  std::unique_ptr<RequestBody> body_;
};

// Where a request body comes from (the connection, or a fixed text in tests).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  [[nodiscard]] virtual Result<size_t> read(std::span<char> buf) = 0;
};
std::unique_ptr<RequestBody> stringBody(std::string body);

// A connection taken over by a handler (WebSocket upgrade), with bytes already read past the
// request head.
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after writeHeader have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and header (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written. Fails once the
  // client went away (which also ends the request context).
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // Sends everything written so far to the client (server-sent events).
  [[nodiscard]] virtual Status flush() = 0;
  virtual bool headerWritten() const = 0;
  // The status written (0 before writeHeader or write).
  virtual int status() const = 0;
  // Takes the connection over; the server forgets it (it no longer counts towards the cap and
  // shutdown leaves it alone). Fails once writeHeader or write ran.
  [[nodiscard]] virtual Result<Hijacked> hijack() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Path multiplexer with Go's ServeMux rules: a pattern ending in "/" matches every path below it,
// others match exactly; the longest pattern wins; a non-clean path is redirected (301) to its
// clean form; "/x" redirects to "/x/" when only the subtree is registered; no match gives 404
// "404 page not found". Register every route before serving: the mux is not locked.
class ServeMux {
 public:
  // Patterns start with "/". A pattern registered twice keeps its first handler and the mux
  // remembers the refusal, which status() reports (the start-up then fails naming it).
  void handle(std::string pattern, Handler handler);
  [[nodiscard]] Status status() const;
  void serve(ResponseWriter& w, Request& r) const;
  // The handler and pattern that serve the path once cleaned as serve() cleans it; null when none
  // (serve answers 404). For "/x" that serve() redirects to the subtree "/x/", the "/x/" route.
  const Handler* match(std::string_view path, std::string* pattern = nullptr) const;
  // Every registered pattern, sorted (route tables are checked against it).
  std::vector<std::string> patterns() const;
  // A handler serving a copy of the routes registered so far (shared, so it may outlive *this).
  Handler asHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtree_;
  std::optional<Error> refused_;
};

struct ServerOptions {
  // At the cap the connection waiting longest for its client (see overloadTimeout) is closed to
  // admit a new one; accept waits only while every connection is busy in a handler. 0: none.
  size_t maxConnections = 4096;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};  // zero: none
  // A body read (or the drain of an unread body) waiting this long for the next bytes fails with
  // errIOTimeout, and the connection closes after the handler; zero: none.
  std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(30)};
  // A response write that the client does not take any of for this long fails with errIOTimeout
  // and ends the connection and the request context; zero: none.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  size_t maxHeaderBytes = 1 << 20;
  // A body left unread by a handler is drained up to this many bytes to keep the connection.
  size_t maxDrainBytes = 256 * 1024;
  // A request body is read up to this many bytes before its handler runs, its waits for the client
  // parked like those for a request head, so a client that stalls in its body holds no thread
  // (it ends without an answer once its wait runs out). A longer body has the rest read by the
  // handler on its thread. Zero: handlers read every body themselves.
  size_t maxBufferedBody = 1 << 20;
  // What all bodies read ahead of their handlers may hold together; past it, a body goes to its
  // handler as it stands.
  size_t maxBufferedBodies = 128 << 20;
  // Above 90% of maxConnections every wait for the client (an unfinished request head, an
  // unfinished body, an idle keep-alive connection, a connection held by admission()) is cut to
  // this, those already waiting longer included, so a flood cannot hold the places.
  std::chrono::milliseconds overloadTimeout{std::chrono::seconds(1)};
};

// Places under a server's cap for connections that a listener in front of the server holds before
// serve() takes them (first-byte classification): they count towards the cap and give way under
// overload as the server's own waiting connections do. Safe to use from any thread.
class ConnAdmission {
 public:
  virtual ~ConnAdmission() = default;
  // Waits for a place for one more connection; at the cap the connection waiting longest, held or
  // served, is closed to make room. False once the server is shutting down.
  [[nodiscard]] virtual bool reserve() = 0;
  // Gives back a place that reserve() gave and no connection took (the accept failed).
  virtual void unreserve() = 0;
  // Puts the accepted conn in the place reserved for it, waiting for its client since now (when
  // the reservation went past the cap, once the connection waiting longest gave way). Until
  // release, the server may close it (Conn::close) under overload; conn must outlive the hold.
  // Returns the hold's id, or 0 when the server is shutting down: the place is then given back
  // and the caller closes conn.
  [[nodiscard]] virtual uint64_t hold(Conn& conn) = 0;
  enum class Release {
    kFree,      // the connection is closed or goes elsewhere: its place is free again
    kHandOver,  // the connection goes to serve() through a listener whose holdsPlaces() is true
  };
  // Ends a hold. False when the server closed the connection to give its place to another: it
  // then has no place, and a connection that was to be handed over must be dropped instead.
  virtual bool release(uint64_t id, Release how) = 0;
};

class Server {
 public:
  static std::unique_ptr<Server> create(Handler handler, ServerOptions options = {});
  ~Server();  // shuts the server down (5 s grace) unless shutdown ran already

  // Serves connections of the listener until it is closed or shutdown runs; several listeners
  // may be served at once from different threads. Returns the error that ended accepting.
  [[nodiscard]] Status serve(std::unique_ptr<Listener> listener);
  // Closes the listeners and idle connections, ends every request context, and waits up to
  // `grace` for running handlers; connections still open then are closed under them.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Places under this server's cap for a listener in front of it; shares the server's state.
  std::shared_ptr<ConnAdmission> admission() const;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelto::http
