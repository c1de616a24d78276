// libsoup's own certificate database is switched off, so every certificate reaches the
// accept-certificate handler; the system's verdict is asked there, as one input of AgentTrust.
#include "desktop/core/agent_session.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "desktop/core/agent_trust.hpp"

namespace keltomac {
namespace {

// Carries the app's HTTP requests over one shared libsoup session, driven by main loop callbacks.
// agentSend collects a whole answer in memory, while agentDownload streams one into a new file.
// Both connect acceptCertificate to the message, start a timer and give libsoup a raw pointer to
// an object that keeps itself alive through self. onAnswer or SoupDownload::end drops that hold,
// stops the timer and calls done. The caller's cancel and the time-out share one cancellable, so
// separate flags tell them apart.
SoupSession* session() {
  static SoupSession* s = [] {
    // libsoup's default of 10 connections in all would queue the Manage Agents window's probes
    // of many agents behind each other.
    SoupSession* made = soup_session_new_with_options("tls-database", nullptr, "max-conns", 64, nullptr);
    return made;
  }();
  return s;
}

// Without a system database the answer is no, which leaves the decision to the other inputs of
// evaluate. The network address only carries the name the certificate must match; nothing connects
// to it, hence port 0.
bool systemTrusts(GTlsCertificate* cert, const char* host) {
  GTlsDatabase* db = g_tls_backend_get_default_database(g_tls_backend_get_default());
  if (db == nullptr) return false;
  GSocketConnectable* identity = g_network_address_new(host, 0);
  GTlsCertificateFlags flags = g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr,
                                                           nullptr);
  g_object_unref(identity);
  g_object_unref(db);
  return flags == 0;
}

gboolean acceptCertificate(SoupMessage* msg, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
  GUri* uri = soup_message_get_uri(msg);
  const char* host = g_uri_get_host(uri);
  if (host == nullptr) return FALSE;
  int port = g_uri_get_port(uri);
  if (port <= 0) port = 443;
  auto chain = certificateChainDER(cert);
  return isTrusted(AgentTrust::shared().evaluate(host, port, chain, systemTrusts(cert, host))) ? TRUE : FALSE;
}

// What every request of the session holds: its message and the cancellation, by the caller or
// by its time-out.
class SoupCall : public AgentRequest {
 public:
  GCancellable* cancellable = g_cancellable_new();
  SoupMessage* msg = nullptr;
  guint timer = 0;
  bool cancelledByCaller = false;
  bool timedOut = false;
  // Set once the answer is being handled; a later cancel then does nothing and cannot mark a
  // completed request as cancelled.
  bool finished = false;

  ~SoupCall() override {
    g_object_unref(cancellable);
    // The message's reference from soup_message_new is handed to this object, so it is released
    // here and nowhere else.
    if (msg != nullptr) g_object_unref(msg);
  }
  void cancel() override {
    if (finished) return;
    cancelledByCaller = true;
    g_cancellable_cancel(cancellable);
  }
};

class SoupRequest : public SoupCall {
 public:
  std::function<void(const AgentReply&, bool)> done;
  std::shared_ptr<SoupRequest> self;  // keeps the request alive until libsoup answers
};

// A cookie without an expiry date has a null time, which stays empty here instead of turning into
// a date.
std::optional<long long> unixSeconds(GDateTime* t) {
  if (t == nullptr) return std::nullopt;
  return static_cast<long long>(g_date_time_to_unix(t));
}

std::string sameSiteText(SoupSameSitePolicy p) {
  switch (p) {
    case SOUP_SAME_SITE_POLICY_LAX: return "Lax";
    case SOUP_SAME_SITE_POLICY_STRICT: return "Strict";
    case SOUP_SAME_SITE_POLICY_NONE: return "None";
  }
  return "";
}

std::vector<AgentCookie> cookiesOf(SoupMessage* msg) {
  std::vector<AgentCookie> out;
  GSList* list = soup_cookies_from_response(msg);
  for (GSList* l = list; l != nullptr; l = l->next) out.push_back(agentCookie(static_cast<SoupCookie*>(l->data)));
  // Frees the cookies along with the list, so each one must have been converted before this point.
  soup_cookies_free(list);
  return out;
}

void onAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<SoupRequest*>(data);
  // Moving self into a local breaks the cycle that kept the request alive, yet holds it until this
  // function returns. Without it, req could be destroyed while still in use if the caller kept no
  // handle.
  auto keep = std::move(req->self);
  req->finished = true;
  // The timer holds a raw pointer to the request, so it must not outlive it. A timer that has
  // fired has already set its id to 0, which avoids removing a source that is gone.
  if (req->timer != 0) g_source_remove(req->timer);
  req->timer = 0;
  GError* err = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &err);
  AgentReply answer;
  if (bytes != nullptr) {
    // Any HTTP answer counts as transport success, a 404 or 500 included; callers judge the status
    // themselves.
    answer.transportOK = true;
    answer.status = static_cast<int>(soup_message_get_status(req->msg));
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    answer.body.assign(p != nullptr ? p : "", n);
    // Read from the message after the exchange, so it reflects redirects that libsoup followed.
    char* final = g_uri_to_string(soup_message_get_uri(req->msg));
    answer.finalURL = final;
    g_free(final);
    g_bytes_unref(bytes);
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(req->msg));
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) answer.headers.emplace_back(name, value);
    answer.cookies = cookiesOf(req->msg);
  } else if (req->timedOut) {
    // Tested before err, because the time-out works by cancelling and err would only speak of a
    // cancelled operation.
    answer.error = "The request timed out.";
    answer.failure = TransportFailure::kTimedOut;
  } else if (err != nullptr) {
    answer.error = err->message;
    answer.failure = transportFailure(err);
  }
  g_clear_error(&err);
  if (req->done) req->done(answer, req->cancelledByCaller);
}

// The download: the answer's stream read piece by piece into the file, each wait for a piece
// bounded by the time-out.
class SoupDownload : public SoupCall {
 public:
  std::function<void(const AgentReply&, bool)> done;
  std::function<void(long long, long long)> progress;
  GInputStream* stream = nullptr;
  std::string path;
  int fd = -1;
  guint timeoutMs = 60000;
  long long received = 0;
  // Stays -1 when the answer gives no Content-Length; progress then receives -1 as the total.
  long long total = -1;
  // 0 means that no usable answer has come, and end reports that as a transport failure.
  int status = 0;
  std::shared_ptr<SoupDownload> self;

  ~SoupDownload() override {
    if (stream != nullptr) g_object_unref(stream);
  }
  // Each call replaces the running timer. With a limit of 60000 ms a download may take an hour, as
  // long as no single wait passes a minute.
  void armTimer() {
    if (timer != 0) g_source_remove(timer);
    timer = g_timeout_add(
        timeoutMs,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<SoupDownload*>(data);
          d->timer = 0;
          d->timedOut = true;
          g_cancellable_cancel(d->cancellable);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // The single way out for success, failure and cancellation. An empty error means the exchange
  // itself worked, though the status may still be other than 200.
  void end(std::string error) {
    auto keep = std::move(self);
    finished = true;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (fd >= 0) {
      // Some file systems report a failed write only on close, so a failure here turns an
      // otherwise good download into an error. An earlier error keeps its own text.
      if (::close(fd) != 0 && error.empty()) error = g_strerror(errno);
      fd = -1;
      // An open descriptor means this download created the file itself, so a file that was already
      // at the path is not deleted. After a failure no partial file is left for the caller to
      // mistake for a whole one.
      if (!error.empty() || status != 200) ::unlink(path.c_str());
    }
    AgentReply reply;
    reply.transportOK = status != 0 && error.empty();
    reply.status = status;
    // The cancelled operation left its own message in error; the time-out text replaces it.
    // transportOK was worked out above from the original error.
    if (timedOut) error = "The request timed out.";
    if (timedOut) reply.failure = TransportFailure::kTimedOut;
    reply.error = std::move(error);
    if (msg != nullptr) {
      char* final = g_uri_to_string(soup_message_get_uri(msg));
      reply.finalURL = final;
      g_free(final);
    }
    if (done) done(reply, cancelledByCaller);
  }
  void readNext() {
    armTimer();
    // Asks for at most 65536 bytes; onRead handles the piece and calls readNext again, so one read
    // is under way at a time.
    g_input_stream_read_bytes_async(stream, 1 << 16, G_PRIORITY_DEFAULT, cancellable, onRead, this);
  }
  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<SoupDownload*>(data);
    GError* err = nullptr;
    d->stream = soup_session_send_finish(SOUP_SESSION(source), result, &err);
    if (d->stream == nullptr) {
      std::string text = err != nullptr ? err->message : "no answer";
      g_clear_error(&err);
      d->end(text);
      return;
    }
    d->status = static_cast<int>(soup_message_get_status(d->msg));
    // Ends before the file is opened, so an error page is not written to the path. The caller gets
    // transportOK with the status, for example 404, and an empty error.
    if (d->status != 200) {
      d->end("");
      return;
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(d->msg);
    // A chunked answer has no length to trust in advance, so total is left unknown and the
    // completeness check in onRead is skipped.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      d->total = static_cast<long long>(soup_message_headers_get_content_length(headers));
    }
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a symbolic link, is already at
    // the path; the caller must choose a free name. Mode 0600 keeps the file to its owner.
    d->fd = ::open(d->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d->fd < 0) {
      std::string text = std::string(d->path) + ": " + g_strerror(errno);
      // Back to 0 so that the reply does not pair a local file error with the server's 200.
      d->status = 0;
      d->end(text);
      return;
    }
    d->readNext();
  }
  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<SoupDownload*>(data);
    GError* err = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &err);
    if (bytes == nullptr) {
      std::string text = err != nullptr ? err->message : "read failed";
      g_clear_error(&err);
      d->end(text);
      return;
    }
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    // An empty piece marks the end of the stream, not a pause.
    if (n == 0) {
      g_bytes_unref(bytes);
      // libsoup ends a body cut short like a whole one.
      if (d->total >= 0 && d->received != d->total) {
        // With 1000 bytes announced and 600 received, this error makes end delete the file and
        // report a failure.
        d->end("the connection closed after " + std::to_string(d->received) + " of " + std::to_string(d->total) +
               " bytes");
        return;
      }
      d->end("");
      return;
    }
    // write may take less than it was given: of 65536 bytes it may accept 40000, and the next turn
    // writes the other 25536 from that offset. An interrupted call is simply repeated.
    for (gsize off = 0; off < n;) {
      ssize_t w = ::write(d->fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // The text is built before the bytes are released, since a later call could change errno.
        std::string text = std::string(d->path) + ": " + g_strerror(errno);
        g_bytes_unref(bytes);
        d->end(text);
        return;
      }
      off += static_cast<gsize>(w);
    }
    g_bytes_unref(bytes);
    d->received += static_cast<long long>(n);
    // Reported only after the whole piece is written, so received does not run ahead of the file.
    if (d->progress) d->progress(d->received, d->total);
    d->readNext();
  }
};

}  // namespace

AgentCookie agentCookie(SoupCookie* c) {
  AgentCookie a;
  a.name = soup_cookie_get_name(c);
  a.value = soup_cookie_get_value(c);
  // Domain and path are assigned only when present, leaving the struct's defaults otherwise.
  if (const char* d = soup_cookie_get_domain(c)) a.domain = d;
  if (const char* p = soup_cookie_get_path(c)) a.path = p;
  a.expires = unixSeconds(soup_cookie_get_expires(c));
  a.httpOnly = soup_cookie_get_http_only(c) != FALSE;
  a.secure = soup_cookie_get_secure(c) != FALSE;
  a.sameSite = sameSiteText(soup_cookie_get_same_site_policy(c));
  return a;
}

// Sorts GLib errors into the few kinds the probe has words for. The domain is compared first,
// because the same code number means different things in different domains.
TransportFailure transportFailure(const GError* error) {
  if (error == nullptr) return TransportFailure::kNone;
  if (error->domain == G_RESOLVER_ERROR && error->code == G_RESOLVER_ERROR_NOT_FOUND) {
    return TransportFailure::kHostNotFound;
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      // An unreachable host and a connection closed early are grouped with a refusal: the network
      // works, but this agent cannot be talked to.
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_CONNECTION_CLOSED: return TransportFailure::kRefused;
      case G_IO_ERROR_NETWORK_UNREACHABLE: return TransportFailure::kNoInternet;
      case G_IO_ERROR_TIMED_OUT: return TransportFailure::kTimedOut;
      default: break;
    }
  }
  return TransportFailure::kOther;
}

std::vector<std::string> certificateChainDER(GTlsCertificate* cert) {
  std::vector<std::string> out;
  // Walks from the server's own certificate up through its issuers, so the first entry is the
  // leaf. The limit of 16 bounds the work for a very long or circular chain.
  for (GTlsCertificate* c = cert; c != nullptr && out.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    if (der == nullptr) break;
    // DER is binary and may contain zero bytes, so the length is passed explicitly.
    out.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return out;
}

// A convenience over agentSend that takes seconds, so 5 becomes 5000 ms. It passes on a null
// result for an address that cannot be used.
std::shared_ptr<AgentRequest> agentGet(const std::string& url, int timeoutSeconds,
                                       std::function<void(const HealthAnswer&, bool cancelled)> done) {
  AgentCall call;
  call.url = url;
  call.timeoutMs = timeoutSeconds * 1000;
  return agentSend(call, [done = std::move(done)](const AgentReply& reply, bool cancelled) {
    if (done) done(reply, cancelled);
  });
}

std::shared_ptr<AgentRequest> agentSend(const AgentCall& call,
                                        std::function<void(const AgentReply&, bool cancelled)> done) {
  SoupMessage* msg = soup_message_new(call.method.c_str(), call.url.c_str());
  // The address could not be parsed. done is then dropped without being called, so callers must
  // handle null themselves.
  if (msg == nullptr) return nullptr;
  SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
  // Replace, not append: if a name occurs twice in the call, the last value wins.
  for (const auto& [name, value] : call.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  if (call.body) {
    GBytes* body = g_bytes_new(call.body->data(), call.body->size());
    // Reads back what the loop above set, so it has to come after it; JSON is only the fallback
    // when the caller gave no type.
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    soup_message_set_request_body_from_bytes(msg, type != nullptr ? type : "application/json", body);
    g_bytes_unref(body);
  }
  auto req = std::make_shared<SoupRequest>();
  req->done = std::move(done);
  req->msg = msg;
  // A deliberate cycle: the timer and libsoup hold raw pointers, so the request must survive even
  // if the caller drops the returned handle. onAnswer breaks it.
  req->self = req;
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(acceptCertificate), nullptr);
  req->timer = g_timeout_add(
      static_cast<guint>(std::max(call.timeoutMs, 1)),
      [](gpointer data) -> gboolean {
        auto* r = static_cast<SoupRequest*>(data);
        r->timer = 0;
        r->timedOut = true;  // a time-out, not the caller's cancel
        g_cancellable_cancel(r->cancellable);
        return G_SOURCE_REMOVE;
      },
      req.get());
  soup_session_send_and_read_async(session(), msg, G_PRIORITY_DEFAULT, req->cancellable, onAnswer, req.get());
  return req;
}

// Takes only the address, headers and time-out from call: the method is fixed to GET and a body is
// ignored. As with agentSend, null means done will not run.
std::shared_ptr<AgentRequest> agentDownload(const AgentCall& call, const std::string& path,
                                            std::function<void(long long, long long)> progress,
                                            std::function<void(const AgentReply&, bool cancelled)> done) {
  SoupMessage* msg = soup_message_new("GET", call.url.c_str());
  if (msg == nullptr) return nullptr;
  SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
  for (const auto& [name, value] : call.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  auto d = std::make_shared<SoupDownload>();
  d->done = std::move(done);
  d->progress = std::move(progress);
  d->msg = msg;
  d->path = path;
  d->timeoutMs = static_cast<guint>(std::max(call.timeoutMs, 1));
  d->self = d;
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(acceptCertificate), nullptr);
  // Armed before sending, so the wait for the response headers is bounded as well; readNext then
  // restarts it for each piece.
  d->armTimer();
  soup_session_send_async(session(), msg, G_PRIORITY_DEFAULT, d->cancellable, SoupDownload::onSent, d.get());
  return d;
}

}  // namespace keltomac
