// Certificates through the OpenSSL API in memory; the handshake through GIO's TLS backend, the
// one the web engine uses.
#include "desktop/core/tests/site_cert_fixtures.hpp"

#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include "desktop/core/agent_session.hpp"

namespace keltomac::testing {
namespace {

// Makes throwaway certificates for tests and reads back what a TLS server presents. makeSiteCert
// builds and signs a certificate from a spec and returns it as DER, PEM and live OpenSSL objects;
// passing one result as the issuer of the next spec builds a chain. tlsHandshake then connects to
// a local port and returns the peer's chain, the check's flags and any error text. The text helper
// here frees the BIO it is given, so callers must not use it again.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so the extension made here is freed afterwards; one that cannot be made is left out.
void addExtension(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Certificate times are in UTC, hence timegm; mktime would shift them by the local time zone.
double referenceOf(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return referenceTimeFromUnix(static_cast<double>(timegm(&tm)));
}

}  // namespace

SiteCert makeSiteCert(const SiteCertSpec& spec) {
  // Shared by all calls, so certificates made in one process get different serial numbers, even
  // from several threads.
  static std::atomic<long> serial{1};
  EVP_PKEY* key = spec.rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Both offsets are seconds from now. A negative one lies in the past, so an expired certificate
  // needs a negative notAfterOffset.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterOffset);
  X509_NAME* name = X509_get_subject_name(x);
  if (!spec.commonName.empty()) {
    // As a UTF8String taken as it stands: names longer than the standard's 64 characters too.
    X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                               static_cast<int>(spec.commonName.size()), -1, 0);
  }
  // Without an issuer the certificate signs itself. The subject must be filled in by now, because
  // the next step copies it as the issuer name.
  auto* issuerX509 = spec.issuer ? static_cast<X509*>(spec.issuer->x509.get()) : x;
  auto* issuerKey = spec.issuer ? static_cast<EVP_PKEY*>(spec.issuer->key.get()) : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuerX509));
  X509_set_pubkey(x, key);
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(x, issuerX509, NID_subject_alt_name, san);
  if (spec.ca) addExtension(x, issuerX509, NID_basic_constraints, "critical,CA:TRUE");
  if (!spec.extendedKeyUsage.empty()) addExtension(x, issuerX509, NID_ext_key_usage, spec.extendedKeyUsage);
  // Filler that makes the certificate as large as a test needs.
  if (spec.commentBytes > 0) addExtension(x, issuerX509, NID_netscape_comment, std::string(spec.commentBytes, 'k'));
  // The signature covers all the fields above, so signing has to come last.
  X509_sign(x, issuerKey, EVP_sha256());

  SiteCert c;
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed with
  // OPENSSL_free after the copy.
  int n = i2d_X509(x, &der);
  c.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, x);
  c.pem = bioText(pem);
  BIO* keyPem = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(keyPem, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPem = bioText(keyPem);
  // From here the shared pointers own the certificate and key, and copies of the result share
  // them.
  c.x509 = std::shared_ptr<void>(x, [](void* p) { X509_free(static_cast<X509*>(p)); });
  c.key = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return c;
}

double certNotBefore(const SiteCert& c) { return referenceOf(X509_get0_notBefore(static_cast<X509*>(c.x509.get()))); }
double certNotAfter(const SiteCert& c) { return referenceOf(X509_get0_notAfter(static_cast<X509*>(c.x509.get()))); }

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Handshake tlsHandshake(int port, const std::string& identity) {
  Handshake out;
  GError* err = nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 10);
  GSocketConnection* conn = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, &err);
  g_object_unref(client);
  if (conn == nullptr) {
    out.error = err->message;
    g_error_free(err);
    return out;
  }
  GSocketConnectable* id = g_network_address_new(identity.c_str(), static_cast<guint16>(port));
  GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(conn), id, &err);
  g_object_unref(id);
  if (tls == nullptr) {
    out.error = err->message;
    g_error_free(err);
    g_object_unref(conn);
    return out;
  }
  // Accepted whatever it finds, so the peer's chain and flags can be read afterwards.
  g_signal_connect(tls, "accept-certificate",
                   G_CALLBACK(+[](GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  // A failed handshake does not return early: the server's certificate may have arrived before the
  // failure, so error and trust can both be filled.
  if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &err) == FALSE) {
    out.error = err->message;
    g_clear_error(&err);
  }
  // The peer certificate is borrowed from the connection. It is not released here and must be read
  // before tls is.
  if (GTlsCertificate* peer = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls))) {
    out.trust.chainDER = certificateChainDER(peer);
    out.trust.flags = g_tls_connection_get_peer_certificate_errors(G_TLS_CONNECTION(tls));
  }
  g_io_stream_close(tls, nullptr, nullptr);
  g_object_unref(tls);
  g_object_unref(conn);
  return out;
}

}  // namespace keltomac::testing
