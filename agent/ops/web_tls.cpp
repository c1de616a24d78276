// The self-signed pair, the TLS status, the HTTPS redirect and its route.
#include "ops/web_tls.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"

namespace kelto {

namespace {

// Used as the subject's O entry, and as the common name when the agent has no name.
constexpr std::string_view kOrganisation = "Kelto Agent";
// Backdating the start by an hour lets a client whose clock runs up to an hour slow accept a fresh
// certificate.
constexpr auto kValidBefore = std::chrono::hours(1);
// 87600 hours are 3650 days, ten years of 365 days.
constexpr auto kValidFor = std::chrono::hours(87600);
constexpr size_t kMaxTLSBody = 4096;

std::string tlsDir() { return config()->dataDir + "/tls"; }

// The host of an absolute URL without brackets or port; empty when there is none.
std::string urlHost(std::string_view url) {
  // Cuts from the outside in: scheme, then path, query or fragment, then user info, then port.
  // "u@box:8443" gives "box" and "[::1]:8443" gives "::1".
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user info, so an '@' inside a password does not become part of the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? "" : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Decides whether the public host goes into the certificate as an IP or a DNS entry.
bool isIPAddress(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Global unicast as Go counts it: private IPv4 ranges are in, link-local and loopback out.
bool globalUnicast(const sockaddr* sa, std::string& text) {
  // text is written just before a true return; on false the caller's string is untouched.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    // The shifts need host byte order, hence ntohl. Top 8 bits of 127 mean loopback, top 16 bits
    // of 0xA9FE mean 169.254 link-local, and top 4 bits of 0xE cover multicast, first octets 224
    // to 239.
    if (a == 0 || a == 0xFFFFFFFF || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 28) == 0xE)
      return false;
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MULTICAST(&a)) {
      return false;
    }
    // An IPv4 address in IPv6 form is left out; the IPv4 branch handles such addresses in their
    // own family.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return false;
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    // getifaddrs also lists link-layer entries on Linux, which have no IP address to report.
    return false;
  }
  text = buf;
  return true;
}

// This and the two deleters below hand OpenSSL objects to unique_ptr, so the many early returns in
// generatePair release what was made so far.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct WebTlsPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, WebTlsPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so a later
// failure on this thread is not explained by a stale error.
std::unexpected<Error> opensslFailure(std::string_view step) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return failf("{}: {}", step, r != nullptr ? r : "openssl error");
}

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here on success and on failure alike; -1 appends
  // it after the existing extensions.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds the list from typed values instead of extension text, so a comma or colon in a host name
// is not read as syntax.
bool addSANs(X509* x, const TLSSANs& sans) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  bool ok = true;
  for (const std::string& d : sans.dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (g == nullptr || s == nullptr || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      // Neither object has been handed over yet, so both are freed here; the OpenSSL free
      // functions accept null.
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      ok = false;
      break;
    }
    // set0 passes ownership of s to g, and the push passes g to names. From then on freeing names
    // releases them together.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  for (const std::string& ip : sans.ips) {
    if (!ok) break;
    // Yields the raw address, 4 bytes for IPv4 or 16 for IPv6, and null when the text is not an IP
    // address.
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    GENERAL_NAME* g = a != nullptr ? GENERAL_NAME_new() : nullptr;
    if (g == nullptr) {
      ASN1_OCTET_STRING_free(a);
      ok = false;
      break;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names, g);
  }
  // The extension is encoded from names without taking them over, so the list is still freed
  // below. The default flag makes this fail if the certificate already has such an extension.
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// The key is unencrypted PEM text, so writePair gives its file mode 0600.
struct GeneratedPair {
  std::string certPEM;
  std::string keyPEM;
};

// Fills in the certificate first and signs last, because the signature covers the fields set
// before it. Failures name the step and carry OpenSSL's reason.
Result<GeneratedPair> generatePair(const std::string& commonName, const TLSSANs& sans) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslFailure("generate key");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return opensslFailure("certificate");

  // 128 random bits tell a regenerated certificate from its predecessor, which may have the same
  // issuer name. They are read as an unsigned number, so the serial is not negative.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return opensslFailure("serial number");
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Given a target, BN_to_ASN1_INTEGER writes into the certificate's own serial field, so there is
  // no separate integer to free.
  bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serialSet) return opensslFailure("serial number");

  X509_NAME* name = X509_get_subject_name(x.get());
  auto addEntry = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // name points into the certificate, so the entries change its subject in place. The issuer is a
  // copy of it and must be set after both entries, or the two would differ and the certificate
  // would not be self-issued.
  if (!addEntry("O", kOrganisation) || !addEntry("CN", commonName) ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return opensslFailure("subject");
  }

  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto before = static_cast<time_t>(now - std::chrono::seconds(kValidBefore).count());
  const auto after = static_cast<time_t>(now + std::chrono::seconds(kValidFor).count());
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), after) == nullptr) {
    return opensslFailure("validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return opensslFailure("public key");
  // CA:FALSE keeps the certificate from vouching for others, and serverAuth limits it to the
  // server side of TLS. A critical extension must be understood by the client or the certificate
  // is rejected.
  if (!addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") || !addSANs(x.get(), sans)) {
    return opensslFailure("extensions");
  }
  // X509_sign returns the signature's length, not 1, so success is tested as greater than zero.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return opensslFailure("sign");

  auto pemOf = [](auto&& write) -> std::optional<std::string> {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) return std::nullopt;
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied into a string before bio is
    // destroyed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  auto cert = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()) == 1; });
  // The traditional form of an EC key is SEC 1, "EC PRIVATE KEY".
  auto keyPEM = pemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!cert || !keyPEM) return opensslFailure("encode");
  return GeneratedPair{std::move(*cert), std::move(*keyPEM)};
}

// Renames tmp over path and flushes the folder, so the rename is on disk before the next step.
Status renameInto(const std::string& tmp, const std::string& path, const std::string& dir) {
  // Both names lie in the same folder, so the rename replaces the target in one step and readers
  // see the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(osError("rename", tmp, errno));
  return syncDir(dir);
}

// Both files are written to temporary names first; then cert.pem goes, the key takes its name
// and the certificate last, so whenever both names exist they hold one pair.
Status writePair(const std::string& dir, const SelfSignedPaths& paths, const GeneratedPair& pair) {
  // Writing both files before touching the live names means a full disk at this stage leaves the
  // old pair in place.
  auto key = TRY(writeTempFile(dir, pair.keyPEM, 0600));
  auto cert = writeTempFile(dir, pair.certPEM, 0644);
  if (!cert) {
    (void)removeFile(key);  // our own temporary file; the failure below is the one to report
    return fail(cert.error());
  }
  // The lambda gathers the early returns of TRY, so a failure at whichever step still reaches the
  // cleanup below.
  Status st = [&]() -> Status {
    TRY(removeFile(paths.cert));
    // Without this flush a crash could keep the new key on disk but undo the removal, leaving the
    // old certificate beside a key that does not match. With it, an interrupted swap leaves a name
    // missing, and ensureSelfSignedCert makes a new pair.
    TRY(syncDir(dir));
    TRY(renameInto(key, paths.key, dir));
    return renameInto(*cert, paths.cert, dir);
  }();
  if (!st) {
    (void)removeFile(key);  // whichever is still under its temporary name
    (void)removeFile(*cert);
  }
  return st;
}

// Serialises ensureSelfSignedCert within this process, so two callers cannot mix their certificate
// and key files.
std::mutex& selfSignedMutex() {
  static std::mutex mu;
  return mu;
}

// "AB:CD:..." of the SHA-256 of der.
std::string fingerprintOf(std::string_view der) {
  auto sum = sha256(der);
  std::string out;
  // A SHA-256 sum has 32 bytes: 64 digits and 31 colons make 95 characters, within the 96
  // reserved.
  out.reserve(sum.size() * 3);
  for (size_t i = 0; i < sum.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", sum[i]);
  }
  return out;
}

std::string commonNameOf(X509_NAME* name) {
  // Starting from -1 finds the first common name; further ones are ignored.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // The conversion allocates utf8, which must go back through OPENSSL_free. A negative result
  // means there is no buffer to release.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Lists DNS names before IP addresses, whatever their order in the certificate. A missing
// extension gives an empty list, and other kinds of entry, such as mail addresses, are passed
// over.
std::vector<std::string> sanNames(X509* x) {
  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      // The stored length is used because an ASN.1 string can hold zero bytes.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
      int len = ASN1_STRING_length(g->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = {};
      // inet_ntop reads 4 or 16 bytes according to the family, so an entry of another length is
      // skipped rather than read past its end.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, b, buf, sizeof buf);
        ips.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

std::string notAfterText(X509* x) {
  tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) != 1) return "";
  // The certificate's time is UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  return formatRFC3339(std::chrono::system_clock::from_time_t(timegm(&t)));
}

// A file that may be given as a certificate or key: a FIFO or device would block the request or
// stream without end, so anything but a regular file is refused before reading.
Result<std::string> readPEMFile(const std::string& path) {
  constexpr size_t kMaxPEMBytes = 1 << 20;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer. The type is then
  // checked on the open descriptor, so the file checked is the file read even if the path changes
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failf("{} is not a regular file", path);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    // Counted while reading, since a file can grow after fstat. Exactly 1048576 bytes still pass;
    // one more fails.
    if (out.size() + static_cast<size_t>(n) > kMaxPEMBytes) {
      ::close(fd);
      return failf("{} is larger than {} bytes", path, kMaxPEMBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string localBaseURL() {
  auto cfg = config();
  return fmt::format("{}://127.0.0.1:{}", cfg->webuiTLS ? "https" : "http", cfg->port);
}

TLSCertPaths tlsCertPaths() { return tlsCertPaths(*config()); }

TLSCertPaths tlsCertPaths(const Config& cfg) {
  std::string cert = std::string(trimSpace(cfg.webuiTLSCert));
  std::string key = std::string(trimSpace(cfg.webuiTLSKey));
  // Both paths must be non-blank to count as configured. With a certificate path but a key of
  // spaces, trimming leaves the key empty and the self-signed pair is used.
  if (!cert.empty() && !key.empty()) return {cert, key, true};
  return {cfg.dataDir + "/tls/cert.pem", cfg.dataDir + "/tls/key.pem", false};
}

std::optional<std::string> tlsCertificateInUse() { return tlsCertificateInUse(*config()); }

// Empty while TLS is off, even if certificate paths are configured.
std::optional<std::string> tlsCertificateInUse(const Config& cfg) {
  if (!cfg.webuiTLS) return std::nullopt;
  return tlsCertPaths(cfg).cert;
}

// Takes a snapshot of the machine's names and addresses, so an address gained later is not covered
// until the certificate is regenerated. A failed host name or interface lookup shortens the list
// and is not an error.
TLSSANs tlsSANs() {
  TLSSANs out;
  out.dns.emplace_back("localhost");
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte terminates even a truncated
  // name.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') out.dns.emplace_back(host);
  std::string publicHost = urlHost(config()->publicURL);
  if (!publicHost.empty()) {
    // Clients match an IP address against IP entries, not DNS ones, so the public host must go
    // into the right list.
    if (isIPAddress(publicHost)) {
      out.ips.push_back(publicHost);
    } else {
      out.dns.push_back(publicHost);
    }
  }
  out.ips.emplace_back("127.0.0.1");
  out.ips.emplace_back("::1");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface may have no address, so the null test comes first. Loopback is skipped
      // because its addresses were added above.
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
        continue;
      if (std::string ip; globalUnicast(i->ifa_addr, ip)) out.ips.push_back(ip);
    }
    ::freeifaddrs(list);
  }
  return out;
}

Result<SelfSignedPaths> ensureSelfSignedCert(bool force) {
  // Held across the check and the write, so a second caller without force finds the finished pair
  // instead of generating another.
  std::lock_guard lk(selfSignedMutex());
  auto cfg = config();
  const std::string dir = tlsDir();
  SelfSignedPaths paths{dir + "/cert.pem", dir + "/key.pem"};
  // Tests just that both names exist; the contents are not read.
  if (!force && statFile(paths.cert) && statFile(paths.key)) return paths;

  TRY(makeDirs(cfg->dataDir, 0755));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode is narrowed by the umask, so chmod sets 0700 exactly. A folder that already
    // existed keeps its mode.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(osError("chmod", dir, errno));
  } else if (errno != EEXIST) {
    return fail(osError("mkdir", dir, errno));
  }
  TLSSANs sans = tlsSANs();
  GeneratedPair pair =
      TRY(generatePair(cfg->agentName.empty() ? std::string(kOrganisation) : cfg->agentName, sans));
  TRY(writePair(dir, paths, pair));
  KLOG("[tls] self-signed certificate written to {} (SANs [{}] [{}])", dir, fmt::join(sans.dns, " "),
       fmt::join(sans.ips, " "));
  return paths;
}

Status checkTLSPairFiles(const std::string& certPath, const std::string& keyPath) {
  std::string cert = TRY(readPEMFile(certPath));
  std::string key = TRY(readPEMFile(keyPath));
  // The configuration is built to learn whether the two files load together, then dropped; nothing
  // is installed.
  auto loaded = http::tlsServerConfigFromPEM(cert, key);
  if (!loaded) return fail(loaded.error());
  return {};
}

// Has no failure return: problems go into "error", beside the four fields set first, so the caller
// can still show the paths and whether TLS is on.
nlohmann::json tlsInfo() {
  auto cfg = config();
  TLSCertPaths paths = tlsCertPaths();
  nlohmann::json out = {{"enabled", cfg->webuiTLS},
                        {"self_signed", !paths.configured},
                        {"cert_path", paths.cert},
                        {"key_path", paths.key}};
  auto text = readFileLimited(paths.cert, 16 << 20);
  if (!text) {
    // A missing self-signed file is not reported, since it may not have been generated yet; a
    // configured one that cannot be read is.
    if (paths.configured) out["error"] = "certificate file not readable: " + text.error().text();
    return out;
  }
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes the first PEM block of the file, whatever its label. If that block is a private key,
  // decoding it as a certificate fails further down.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    out["error"] = "certificate file is not PEM";
    return out;
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // d2i_X509 advances the pointer it is given, so it gets a separate one and der stays whole for
  // the fingerprint.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    out["error"] =
        fmt::format("certificate unreadable: x509: {}", r != nullptr ? r : "malformed certificate");
    return out;
  }
  // Hashes the DER bytes, not the PEM text, so the value can be compared with the SHA-256
  // fingerprint a browser shows.
  out["fingerprint"] = fingerprintOf(der);
  out["subject"] = commonNameOf(X509_get_subject_name(x.get()));
  out["issuer"] = commonNameOf(X509_get_issuer_name(x.get()));
  out["names"] = sanNames(x.get());
  out["not_after"] = notAfterText(x.get());
  return out;
}

// Reduces the Host value to a bare host, then adds the configured port, so a request on port 80
// also lands on the HTTPS port. "box:80" becomes "box"; "[::1]:80" becomes "::1" and gets its
// brackets back.
void redirectToHTTPS(http::ResponseWriter& w, http::Request& r) {
  std::string host = r.host;
  // Split off a port: "[v6]:p", "name:p"; a bare IPv6 text (two colons or more) has none.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The target is appended unchanged, so path and query survive. The header must be set before
  // writeHeader sends the response head.
  w.header().set("Location", fmt::format("https://{}:{}{}", host, config()->port, r.target));
  w.writeHeader(301);
}

// Methods other than POST just read the status. A successful POST falls through to the same
// answer, so the client receives the new certificate's details at once.
void uiHandleTLS(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    // On false the handler stops here, before the body is read or a certificate is touched.
    if (!geminiLivePOST(w, r)) return;
    std::string action;
    if (auto body = r.readBody(kMaxTLSBody)) {
      // An undecodable body counts as no action.
      if (auto v = parseJSON(*body); v && v->is_object()) {
        if (auto it = v->find("action"); it != v->end() && it->is_string()) action = it->get<std::string>();
      }
    }
    if (action != "regenerate") return jsonError(w, 400, "action must be regenerate");
    // Forces a new self-signed pair even when one exists. Configured certificate files are not
    // written by this.
    if (auto made = ensureSelfSignedCert(true); !made) return jsonError(w, 500, made.error().text());
    KLOG("[tls] self-signed certificate regenerated from the web UI");
  }
  jsonResponse(w, 200, tlsInfo());
}

}  // namespace kelto
