// The engine's own check decides system trust; OpenSSL, with the leaf as the only anchor, decides
// whether the certificate is otherwise a sound server certificate for the host.
#include "desktop/core/site_certs/certificate_inspection.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

// Decides whether a refused certificate may be offered to the user for approval. An inspection
// takes the flags and chain of a load and ends in one of three verdicts: trusted by the system,
// invalid with a reason, or an approval carrying the certificate's record. The leaf is parsed
// through a small cache shared by all threads, its dates and the engine's flags are checked, and
// OpenSSL then verifies it for the host. The accessors return pointers into the verdict, valid as
// long as the inspection lives unchanged.
const BrowserCertificate* BrowserCertificateInspection::approval() const {
  const auto* a = std::get_if<Approval>(&verdict);
  return a != nullptr ? &a->certificate : nullptr;
}

const std::string* BrowserCertificateInspection::invalid() const {
  const auto* i = std::get_if<Invalid>(&verdict);
  return i != nullptr ? &i->message : nullptr;
}

nlohmann::json BrowserCertificateInspection::toJSON() const {
  if (const auto* c = approval()) return {{"verdict", "approval"}, {"certificate", c->toJSON()}};
  if (const auto* m = invalid()) return {{"verdict", "invalid"}, {"text", *m}};
  // Neither accessor matched, so the remaining alternative is system trust.
  return {{"verdict", "systemTrusted"}};
}

// The subject is text chosen by whoever made the certificate. Control and format characters are
// dropped because they can change how a line reads, as the right-to-left override U+202E does, and
// the length is cut to 200 grapheme clusters so that no visible character is split.
std::string cleanCertificateSubject(std::string_view summary) {
  std::string valid;
  if (g_utf8_validate(summary.data(), static_cast<gssize>(summary.size()), nullptr) != FALSE) {
    valid.assign(summary);
  } else {
    // The repair also replaces embedded NUL bytes, which validation with a length rejects. The
    // loop below stops at the first NUL, so without this it would lose the rest of the text.
    char* fixed = g_utf8_make_valid(summary.data(), static_cast<gssize>(summary.size()));
    valid = fixed;
    g_free(fixed);
  }
  std::string kept;
  kept.reserve(valid.size());
  for (const char* p = valid.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    auto type = g_unichar_type(g_utf8_get_char(p));
    if (type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT) continue;
    kept.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
  }
  return Settings::graphemePrefix(kept, 200);
}

std::vector<std::string> certificateBlocksDER(std::string_view pem) {
  std::vector<std::string> out;
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the NUL", so a larger
  // text must not reach the cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading stops at the end of the text or at the first block that cannot be read; the blocks
    // found before it are still returned. Blocks of another type, such as a key, are read and
    // skipped.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) out.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop normally ends with a failed read, which leaves an entry in the thread's OpenSSL error
  // queue. Clearing it keeps a later call from reporting it as its own.
  ERR_clear_error();
  return out;
}

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseDER(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = bytes + der.size();
  // d2i_X509 moves bytes past what it consumed, which is how the comparison with end notices
  // leftovers. The start pointer is therefore no longer available afterwards.
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  // Bytes after the certificate would make the fingerprint describe something else.
  if (cert != nullptr && bytes != end) {
    X509_free(cert);
    cert = nullptr;
  }
  return X509Ptr(cert, X509_free);
}

std::optional<double> referenceTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // ASN1_TIME_to_tm fills the fields in GMT, so timegm is needed; mktime would shift the dates by
  // the local time zone.
  return referenceTimeFromUnix(static_cast<double>(timegm(&tm)));
}

std::string utf8Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // The call allocates the buffer and returns a negative length on failure. In that case the
  // result is empty, and freeing a null pointer does nothing.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The subject's common name, else the first DNS name, else nothing.
std::string subjectSummary(X509* cert) {
  if (X509_NAME* name = X509_get_subject_name(cert)) {
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
      std::string cn = utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
      if (!cn.empty()) return cn;
    }
  }
  // This list is a decoded copy that has to be freed, unlike the subject name above, which belongs
  // to the certificate. It is null when the extension is absent, hence the test in the loop.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string dns;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && dns.empty(); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) dns = utf8Text(gn->d.dNSName);
  }
  GENERAL_NAMES_free(names);
  return dns;
}

// Two upper-case digits for each of the 32 digest bytes, high half first: 0x3A becomes "3A", 64
// characters in all.
std::string upperHexFingerprint(std::string_view der) {
  auto digest = kelto::sha256(der);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// What an inspection reads of a leaf, kept with the parsed certificate.
struct ParsedLeaf {
  X509Ptr x509{nullptr, X509_free};
  std::string fingerprint;
  std::optional<double> from, until;
  std::string summary;
};

// Returns null only when the bytes are not exactly one certificate. Unreadable dates leave from or
// until empty, and inspect refuses such a leaf.
std::shared_ptr<const ParsedLeaf> parseLeaf(const std::string& der) {
  auto leaf = std::make_shared<ParsedLeaf>();
  leaf->x509 = parseDER(der);
  if (!leaf->x509) return nullptr;
  leaf->fingerprint = upperHexFingerprint(der);
  leaf->from = referenceTime(X509_get0_notBefore(leaf->x509.get()));
  leaf->until = referenceTime(X509_get0_notAfter(leaf->x509.get()));
  leaf->summary = subjectSummary(leaf->x509.get());
  return leaf;
}

// OpenSSL 3 decodes a certificate's public key through its provider decoders at every parse,
// nearly all of an inspection's work, and a site's certificate is inspected again at each
// refused load: the last few leaves stay parsed, found by their exact bytes.
class ParsedLeaves {
 public:
  std::shared_ptr<const ParsedLeaf> get(const std::string& der) {
    {
      // The lock covers only the search and, later, the insertion, so a slow parse does not hold
      // up other threads. Two threads may then parse the same bytes and both store them, which
      // costs a slot but gives equal results.
      std::lock_guard lock(mu_);
      for (const auto& [bytes, leaf] : entries_) {
        if (bytes == der) return leaf;
      }
    }
    auto leaf = parseLeaf(der);
    // Failed parses are not remembered, and a certificate above 64 KiB is returned but not kept,
    // which bounds the memory the cache can hold.
    if (!leaf || der.size() > kLargest) return leaf;
    std::lock_guard lock(mu_);
    // The entry stored first goes first, and a hit does not renew it. A caller still using a
    // dropped leaf keeps it alive through its shared pointer.
    if (entries_.size() == kKept) entries_.pop_front();
    entries_.emplace_back(der, leaf);
    return leaf;
  }

 private:
  static constexpr size_t kKept = 8;
  static constexpr size_t kLargest = 64 * 1024;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::shared_ptr<const ParsedLeaf>>> entries_;
};

std::shared_ptr<const ParsedLeaf> parsedLeaf(const std::string& der) {
  static auto* leaves = new ParsedLeaves();  // shared by every thread, never torn down
  return leaves->get(der);
}

// The engine's flags beyond an unknown authority, in words.
std::string flagDescriptions(unsigned flags) {
  static const std::pair<unsigned, const char*> kWords[] = {
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "The certificate does not match the identity of the site."},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "The certificate is not valid yet."},
      {G_TLS_CERTIFICATE_EXPIRED, "The certificate has expired."},
      {G_TLS_CERTIFICATE_REVOKED, "The certificate has been revoked."},
      {G_TLS_CERTIFICATE_INSECURE, "The certificate's algorithm is considered insecure."},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "The certificate could not be verified."},
  };
  std::string out;
  // Collects every flag that has words, starting with the unknown authority, which is left out of
  // the text on purpose. Expired together with a wrong identity gives both sentences in table
  // order; the unknown authority alone gives an empty text.
  unsigned named = G_TLS_CERTIFICATE_UNKNOWN_CA;
  for (const auto& [flag, words] : kWords) {
    named |= flag;
    if ((flags & flag) == 0) continue;
    if (!out.empty()) out += " ";
    out += words;
  }
  // A flag outside the table is reported in general words, but only when no listed flag has
  // already given a reason.
  if (out.empty() && (flags & ~named) != 0) out = "The certificate could not be verified.";
  return out;
}

using Inspection = BrowserCertificateInspection;

Inspection invalidBecause(std::string message) { return {Inspection::Invalid{std::move(message)}}; }

// Verifies the chain as a TLS server certificate for origin's host with the leaf as the only
// anchor, at now, without fetching anything. nullopt: verified; otherwise the refusal.
std::optional<Inspection> leafAnchoredCheck(X509* leaf, const std::vector<std::string>& chain,
                                            const BrowserTLSOrigin& origin, double now) {
  // Declared so that the context goes first: it refers to the other two.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  // The store starts empty and gets only the leaf, so no system authority takes part. Adding the
  // leaf takes a reference of its own, and the caller's certificate stays valid when the store is
  // freed.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !ctx || !untrusted || X509_STORE_add_cert(store.get(), leaf) != 1) {
    return invalidBecause(Inspection::kNotValidated);
  }
  // Index 0 is the leaf itself. A successful push hands the issuer to the stack, so the pointer
  // must let go of it or it would be freed twice.
  for (size_t i = 1; i < chain.size(); ++i) {
    // The leaf is trusted as it stands, so an unreadable issuer cannot change the outcome.
    if (auto issuer = parseDER(chain[i]); issuer && sk_X509_push(untrusted.get(), issuer.get()) > 0) {
      (void)issuer.release();
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return invalidBecause(Inspection::kNotValidated);
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  std::string host = origin.host;
  // OpenSSL and GLib expect a bare IPv6 address: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address must match an IP entry of the certificate and a name a host name, so the two need
  // different calls. Passing an address as a host name would look for it among the DNS names.
  bool named = g_hostname_is_ip_address(host.c_str()) != FALSE
                   ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  // The partial-chain flag lets verification end at a trusted leaf that is not self-signed.
  // Without it, a leaf issued by a private authority would fail for want of a trusted root.
  if (!named || X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return invalidBecause(Inspection::kNotValidated);
  }
  // Without a set time OpenSSL would use the clock. This keeps its date check on the same now that
  // inspect used.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unixFromReferenceTime(now)));
  // Only 1 means verified; 0 and negative values are refusals. The reason is stored in the
  // context, so clearing the error queue first does not lose it.
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return std::nullopt;
  int err = X509_STORE_CTX_get_error(ctx.get());
  return invalidBecause(std::string(Inspection::kBeyondUnknownAuthority) + X509_verify_cert_error_string(err));
}

}  // namespace

// The checks run from cheapest to dearest, and the first refusal gives the message. An approval is
// reached only when the unknown authority is the engine's sole complaint and the leaf passes
// OpenSSL's check as its own anchor.
BrowserCertificateInspection BrowserCertificateInspection::inspect(const BrowserServerTrust& trust,
                                                                   const BrowserTLSOrigin& origin, double now) {
  // The engine reports the flags of the load, not of the chain: only a load without any flag is
  // one the system trusted.
  if (trust.flags == 0) return {SystemTrusted{}};
  if (trust.chainDER.empty() || trust.chainDER.front().empty()) return invalidBecause(kNotInspected);
  const std::string& leafDER = trust.chainDER.front();  // the fingerprint is always of these bytes
  auto leaf = parsedLeaf(leafDER);
  if (!leaf || !leaf->from || !leaf->until) return invalidBecause(kNotInspected);
  // The start counts as valid and the end does not: with dates 100 and 200, 100 passes and 200 is
  // refused. This comes before the flags so that an expired leaf gets the message about its dates.
  if (!(*leaf->from <= now && now < *leaf->until)) return invalidBecause(kNotCurrentlyValid);
  // Masking out the unknown authority leaves 0 when it was the only flag, and the inspection goes
  // on. Together with a revoked flag the rest is not 0, and that flag is put into words.
  if ((trust.flags & ~static_cast<unsigned>(G_TLS_CERTIFICATE_UNKNOWN_CA)) != 0) {
    return invalidBecause(std::string(kBeyondUnknownAuthority) + flagDescriptions(trust.flags));
  }
  if (auto refused = leafAnchoredCheck(leaf->x509.get(), trust.chainDER, origin, now)) return *refused;
  BrowserCertificate record{origin,
                            leaf->fingerprint,
                            cleanCertificateSubject(leaf->summary.empty() ? origin.host : leaf->summary),
                            *leaf->from,
                            *leaf->until,
                            std::nullopt};
  return {Approval{std::move(record)}};
}

// True only for one exact shape: a TrustResultValue of 5, a first detail entry with
// OtherTrustValidityPeriod false, and every later entry empty. Details of
// [{"OtherTrustValidityPeriod": false}, {}] qualify; any further failure in any entry does not.
bool BrowserCertificateInspection::hasOnlyValidityPeriodFailure(const std::optional<nlohmann::json>& result) {
  if (!result || !result->is_object()) return false;
  auto value = result->find("TrustResultValue");
  if (value == result->end() || !value->is_number() || value->get<double>() != 5) return false;
  auto details = result->find("TrustResultDetails");
  if (details == result->end() || !details->is_array() || details->empty()) return false;
  // All entries are checked to be objects first, because it.key() below throws on other JSON
  // types.
  for (const auto& entry : *details) {
    if (!entry.is_object()) return false;
  }
  const auto& leaf = details->front();
  // StatusCodes may be present and its content is not looked at. Any other extra key counts as a
  // second failure.
  size_t others = 0;
  for (auto it = leaf.begin(); it != leaf.end(); ++it) {
    if (it.key() != "StatusCodes" && it.key() != "OtherTrustValidityPeriod") ++others;
  }
  auto period = leaf.find("OtherTrustValidityPeriod");
  if (others != 0 || period == leaf.end() || !period->is_boolean() || period->get<bool>()) return false;
  for (size_t i = 1; i < details->size(); ++i) {
    if (!(*details)[i].empty()) return false;
  }
  return true;
}

bool BrowserCertificateInspection::applyApprovedValidityException(const BrowserServerTrust&, const BrowserCertificate&,
                                                                  const BrowserTLSOrigin&) {
  return false;
}

}  // namespace keltomac
