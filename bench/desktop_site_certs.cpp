// The desktop app's site-certificate checks beside their bare yardsticks: inspect of a
// self-signed 2048-bit RSA leaf beside one X509_verify_cert of the same leaf-anchored store (the
// same leaf again, and a leaf not parsed before beside d2i_X509 plus the verification), and
// allows over a store of 1,000 saved approvals beside a map lookup of the same origin. No
// arguments; under callgrind each case is a dump of its own.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/site_certs/certificate_inspection.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"

namespace {

using namespace keltomac;

// A self-signed RSA-2048 leaf for 127.0.0.1, valid for a day; its DER bytes.
std::string rsaLeaf() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The yardstick: the leaf parsed once, then one verification of a store holding it as anchor.
bool bareVerify(X509* leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, leaf);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set1_ip_asc(p, "127.0.0.1");
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

int main() {
  using kelto::bench::countedSection;
  using kelto::bench::nsPerOp;
  const long rounds = kelto::bench::underValgrind() ? 20 : 2000;

  std::string der = rsaLeaf();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* leaf = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  auto origin = *BrowserTLSOrigin::make("127.0.0.1", 8443);
  BrowserServerTrust trust{{der}, 1};
  double now = referenceTimeNow();
  if (!BrowserCertificateInspection::inspect(trust, origin, now).approval() || !bareVerify(leaf)) {
    kelto::bench::die("desktop_site_certs", "the leaf does not verify");
  }
  double bareNs = 0, inspectNs = 0;
  countedSection("bare_verify", [&] { bareNs = nsPerOp(rounds, [&] { (void)bareVerify(leaf); }); });
  countedSection("inspect", [&] {
    inspectNs = nsPerOp(rounds, [&] { (void)BrowserCertificateInspection::inspect(trust, origin, now); });
  });
  X509_free(leaf);

  // Sixteen leaves in turn, more than inspect keeps parsed: every inspection parses afresh,
  // beside the parse and the verification done bare.
  std::vector<std::string> leaves;
  for (int i = 0; i < 16; ++i) leaves.push_back(rsaLeaf());
  size_t next = 0;
  double coldBareNs = 0, coldInspectNs = 0;
  countedSection("cold_bare", [&] {
    coldBareNs = nsPerOp(rounds / 10, [&] {
      const auto& d = leaves[next++ % leaves.size()];
      const auto* p = reinterpret_cast<const unsigned char*>(d.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
      (void)bareVerify(x);
      X509_free(x);
    });
  });
  countedSection("cold_inspect", [&] {
    coldInspectNs = nsPerOp(rounds / 10, [&] {
      BrowserServerTrust t{{leaves[next++ % leaves.size()]}, 1};
      (void)BrowserCertificateInspection::inspect(t, origin, now);
    });
  });

  // 1,000 approvals on 500 hosts, two ports each, loaded from a defaults file as at start.
  std::string dir = fmt::format("/tmp/desktop_site_certs.{}", ::getpid());
  std::filesystem::create_directories(dir);
  Defaults defaults(dir + "/defaults.json");
  nlohmann::json list = nlohmann::json::array();
  std::map<BrowserTLSOrigin, std::string> bare;
  for (int i = 0; i < 1000; ++i) {
    BrowserCertificate c{{fmt::format("host{:03}.example.test", i / 2), i % 2 == 0 ? 443 : 8443},
                         fmt::format("{:064X}", i), "subject", now - 60, now + 86400, std::nullopt};
    list.push_back(c.toJSON());
    bare[c.origin] = c.fingerprint;
  }
  defaults.set(BrowserCertificateStore::kDefaultsKey, list);
  BrowserCertificateStore store(defaults);
  auto probe = *BrowserCertificate::fromJSON(list[777]);
  if (store.records().size() != 1000 || !store.allows(probe, now)) {
    kelto::bench::die("desktop_site_certs", "the store does not hold the approvals");
  }
  double mapNs = 0, allowsNs = 0;
  countedSection("map_lookup", [&] {
    mapNs = nsPerOp(rounds * 50, [&] {
      auto it = bare.find(probe.origin);
      if (it == bare.end() || it->second != probe.fingerprint) std::abort();
    });
  });
  countedSection("allows", [&] {
    allowsNs = nsPerOp(rounds * 50, [&] {
      if (!store.allows(probe, now)) std::abort();
    });
  });
  std::filesystem::remove_all(dir);

  std::printf("inspect of a self-signed RSA-2048 leaf: %.1f us; bare X509_verify_cert: %.1f us (%.2fx)\n",
              inspectNs / 1000, bareNs / 1000, inspectNs / bareNs);
  std::printf("first inspection of a leaf: %.1f us; bare d2i_X509 and X509_verify_cert: %.1f us (%.2fx)\n",
              coldInspectNs / 1000, coldBareNs / 1000, coldInspectNs / coldBareNs);
  std::printf("allows over 1,000 approvals: %.2f us; map lookup of the origin: %.3f us\n", allowsNs / 1000,
              mapNs / 1000);
  return 0;
}
