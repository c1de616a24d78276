// Certificate facts through OpenSSL over the DER bytes the TLS layer hands over.
#include "desktop/core/agent_trust.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "desktop/core/app_log.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "desktop/core/local_agent/agent_config.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

// Turns a server's certificate chain into a verdict by comparing SHA-256 fingerprints of the
// leaf's DER bytes. AgentTrust::evaluate picks the reference: the system's own result for other
// hosts, the local agent's certificate file for loopback, then the stored pin. A certificate that
// fails the pin step waits in pending_, guarded by lock_, until approve pins it and drops the
// entry. Callers show the user the facts from presentCertificate in between.
std::string fingerprint(std::string_view der) {
  auto digest = kelto::sha256(der);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(95);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

Presented presentCertificate(std::string_view host, int port, std::string_view der) {
  Presented p{std::string(host), port, fingerprint(der), std::string(host), ""};
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the separate variable. Bytes that do not
  // parse still give a usable result: the fingerprint is already set and the subject stays the
  // host.
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  if (cert == nullptr) return p;
  if (X509_NAME* name = X509_get_subject_name(cert)) {
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
      unsigned char* utf8 = nullptr;
      // A failed conversion returns a negative length and leaves utf8 null, which OPENSSL_free
      // accepts.
      int n = ASN1_STRING_to_UTF8(&utf8, data);
      if (n > 0) p.subject.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  if (const ASN1_TIME* end = X509_get0_notAfter(cert)) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(end, &tm) == 1) {
      char buf[64];
      if (std::strftime(buf, sizeof buf, "%b %e, %Y", &tm) > 0) p.notAfter = buf;
    }
  }
  // The name and the end date point into cert, so it is freed only after both have been copied
  // out.
  X509_free(cert);
  return p;
}

std::optional<std::string> localAgentFingerprint() {
  std::string dir = agentDir();
  auto text = kelto::readFile(configCertificatePath(readConfig(dir + "/config.json").object, dir));
  if (!text) return std::nullopt;
  std::string body;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    std::string_view line = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The leaf is the first block of a chain file.
    if (line.starts_with("-----END")) break;
    if (!line.empty() && !line.starts_with("-----")) body.append(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Every nullopt from here on makes evaluate fall through to the stored pin instead of refusing.
  if (body.empty()) return std::nullopt;
  for (unsigned char c : body) {
    if (std::isalnum(c) == 0 && c != '+' && c != '/' && c != '=') return std::nullopt;
  }
  // Strict: a carriage return or any other stray character fails the decoding.
  auto der = kelto::base64Decode(body, kelto::Base64::kStd);
  if (!der || der->empty()) return std::nullopt;
  return fingerprint(*der);
}

AgentTrust& AgentTrust::shared() {
  static AgentTrust* trust = new AgentTrust();  // lives as long as the process; never torn down
  return *trust;
}

Verdict AgentTrust::evaluate(std::string_view host, int port, std::span<const std::string> chainDER,
                             bool systemTrusted) {
  if (chainDER.empty() || chainDER.front().empty()) return NotAgentTrust{};
  bool loopback = isLoopbackHost(host);
  // System trust is ignored for loopback, where the local agent's own certificate or a pin
  // decides.
  if (!loopback && systemTrusted) return Trusted{};
  Presented p = presentCertificate(host, port, chainDER.front());
  if (loopback) {
    if (auto local = localAgentFingerprint()) {
      if (*local == p.fingerprint) return Trusted{};
      // A readable local certificate is final for loopback: a mismatch returns before the pin is
      // consulted and records nothing as pending.
      return Changed{p, *local};
    }
  }
  auto pinned = Settings::pinnedFingerprint(host, port);
  if (pinned && *pinned == p.fingerprint) return Trusted{};
  {
    // The lock covers just the map write. A later certificate for the same host and port replaces
    // the earlier one.
    std::lock_guard guard(lock_);
    pending_[{std::string(host), port}] = p;
  }
  if (pinned) return Changed{p, *pinned};
  return NeedsApproval{p};
}

// Returns a copy and leaves the entry in place, so repeated calls give the same answer until
// approve erases it or evaluate overwrites it.
std::optional<Presented> AgentTrust::takePending(std::string_view host, int port) {
  std::lock_guard guard(lock_);
  auto it = pending_.find({std::string(host), port});
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void AgentTrust::approve(const Presented& presented) {
  // What gets pinned is the argument, the certificate the caller holds, even if evaluate has since
  // recorded a different one for that address.
  Settings::pin(presented.host, presented.port, presented.fingerprint);
  {
    std::lock_guard guard(lock_);
    pending_.erase({presented.host, presented.port});
  }
  logLine("[trust] " + presented.host + " pinned to " + presented.fingerprint);
}

}  // namespace keltomac
