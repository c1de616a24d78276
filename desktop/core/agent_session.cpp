// libsoup's own certificate database is switched off, so every certificate reaches the
// accept-certificate handler; the system's verdict is asked there, as one input of AgentTrust.
#include "desktop/core/agent_session.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <vector>

#include "desktop/core/agent_trust.hpp"

namespace keltomac {
namespace {

SoupSession* session() {
  static SoupSession* s = [] {
    SoupSession* made = soup_session_new_with_options("tls-database", nullptr, nullptr);
    return made;
  }();
  return s;
}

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

class SoupRequest : public AgentRequest, public std::enable_shared_from_this<SoupRequest> {
 public:
  std::function<void(const HealthAnswer&, bool)> done;
  GCancellable* cancellable = g_cancellable_new();
  SoupMessage* msg = nullptr;
  guint timer = 0;
  bool cancelledByCaller = false;
  bool finished = false;
  std::shared_ptr<SoupRequest> self;  // keeps the request alive until libsoup answers

  ~SoupRequest() override {
    g_object_unref(cancellable);
    if (msg != nullptr) g_object_unref(msg);
  }
  void cancel() override {
    if (finished) return;
    cancelledByCaller = true;
    g_cancellable_cancel(cancellable);
  }
};

void onAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<SoupRequest*>(data);
  auto keep = std::move(req->self);
  req->finished = true;
  if (req->timer != 0) g_source_remove(req->timer);
  req->timer = 0;
  GError* err = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &err);
  HealthAnswer answer;
  if (bytes != nullptr) {
    answer.transportOK = true;
    answer.status = static_cast<int>(soup_message_get_status(req->msg));
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    answer.body.assign(p != nullptr ? p : "", n);
    char* final = g_uri_to_string(soup_message_get_uri(req->msg));
    answer.finalURL = final;
    g_free(final);
    g_bytes_unref(bytes);
  }
  g_clear_error(&err);
  if (req->done) req->done(answer, req->cancelledByCaller);
}

}  // namespace

std::vector<std::string> certificateChainDER(GTlsCertificate* cert) {
  std::vector<std::string> out;
  for (GTlsCertificate* c = cert; c != nullptr && out.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    if (der == nullptr) break;
    out.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return out;
}

std::shared_ptr<AgentRequest> agentGet(const std::string& url, int timeoutSeconds,
                                       std::function<void(const HealthAnswer&, bool cancelled)> done) {
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (msg == nullptr) return nullptr;
  auto req = std::make_shared<SoupRequest>();
  req->done = std::move(done);
  req->msg = msg;
  req->self = req;
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(acceptCertificate), nullptr);
  req->timer = g_timeout_add_seconds(
      static_cast<guint>(timeoutSeconds),
      [](gpointer data) -> gboolean {
        auto* r = static_cast<SoupRequest*>(data);
        r->timer = 0;
        g_cancellable_cancel(r->cancellable);  // a time-out, not the caller's cancel
        return G_SOURCE_REMOVE;
      },
      req.get());
  soup_session_send_and_read_async(session(), msg, G_PRIORITY_DEFAULT, req->cancellable, onAnswer, req.get());
  return req;
}

}  // namespace keltomac
