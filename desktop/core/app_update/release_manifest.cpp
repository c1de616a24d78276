// Manifest rules and the release signature, with OpenSSL for the Ed25519 check.
#include "desktop/core/app_update/release_manifest.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Reads an update manifest and decides whether the release it names is well formed and signed.
// manifestURL gives the address to fetch, readManifest turns the answer into an UpdateRelease or a
// reason, and releaseSignatureVerifies checks that release against the keys from
// trustedUpdateKeys. Reading does not verify: the signature is only carried along, so the last
// step has to follow before a release is used. Nothing is kept between calls.
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips every trailing slash, so "base//" and "base" join to the same address with a single
// slash.
std::string trimmedBase(std::string_view base) {
  std::string b(base);
  while (b.ends_with('/')) b.pop_back();
  return b;
}

bool validAddress(std::string_view url) {
  auto p = parseURL(url);
  return p && !p->host.empty();
}

// A member of another type, such as a number or null, counts as absent.
std::optional<std::string> textMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A key that cannot be parsed or is not Ed25519 yields false instead of an error, so the caller
// goes on to the next key.
bool verifies(const std::string& pem, std::string_view message, std::string_view signature) {
  // The BIO reads pem in place without copying, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL then accepts
  // only the one-shot verify call below.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// One to four dot-separated groups of ASCII digits: "1.20.3" passes, while "1.", "1..2", "v1" and
// "1.2.3.4.5" fail. The length of a group is not limited.
bool releaseVersion(std::string_view version) {
  size_t parts = 0;
  size_t at = 0;
  while (true) {
    auto dot = version.find('.', at);
    auto part = version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

bool secureAddress(std::string_view url) {
  auto p = parseURL(url);
  if (!p || p->host.empty()) return false;
  return p->scheme == "https" || (p->scheme == "http" && isLoopbackAddress(p->host));
}

std::optional<std::string> manifestURL(std::string_view updateBase, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The seconds make the address change over time, so a cache keyed by address does not answer
  // with an old manifest.
  std::string url = trimmedBase(updateBase) + "/kelto-mac-manifest.json?t=" + std::to_string(secs);
  if (!validAddress(url)) return std::nullopt;
  return url;
}

ManifestReading readManifest(int status, std::string_view body, std::string_view updateBase) {
  ManifestReading out;
  // Preset for the early returns: a 200 answer whose body is not an object, or lacks a required
  // member, is reported as "HTTP 200".
  out.reason = "HTTP " + std::to_string(status);
  if (status != 200) return out;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and fails
  // the next test.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  auto version = textMember(j, "version");
  auto zip = textMember(j, "zip");
  auto sha = textMember(j, "sha256");
  if (!version || !zip || !sha) return out;
  auto signature = textMember(j, "signature");
  if (!signature) {
    out.reason = "unsigned release";
    return out;
  }
  if (!releaseVersion(*version)) {
    out.reason = "invalid version";
    return out;
  }
  std::string archive = zip->starts_with("http") ? *zip : trimmedBase(updateBase) + "/" + *zip;
  if (!validAddress(archive)) {
    // An address that does not parse counts as no change with an empty reason, unlike the refusals
    // around it.
    out.kind = ManifestReading::Kind::kNoChange;
    out.reason.clear();
    return out;
  }
  if (!secureAddress(archive)) {
    out.reason = "insecure address";
    return out;
  }
  out.kind = ManifestReading::Kind::kRelease;
  out.reason.clear();
  // The checksum is lowered because fileSHA256 yields lower-case hex, and this same text goes into
  // the signed statement. Its length and digits are not checked here.
  out.release = {*version, archive, lowered(*sha), textMember(j, "notes").value_or(""), *signature};
  return out;
}

// The signer must produce these exact bytes, final newline included. The archive is bound through
// its checksum, not its address.
std::string signedStatement(std::string_view version, std::string_view sha256) {
  return "kelto-mac-update\n" + std::string(version) + "\n" + std::string(sha256) + "\n";
}

bool releaseSignatureVerifies(const UpdateRelease& release, const std::vector<std::string>& pemKeys) {
  auto sig = kelto::base64Decode(release.signature);
  // An Ed25519 signature is exactly 64 bytes.
  if (!sig || sig->size() != 64) return false;
  std::string statement = signedStatement(release.version, release.sha256);
  // One matching key is enough, which lets several be valid at once; an empty list verifies
  // nothing.
  return std::any_of(pemKeys.begin(), pemKeys.end(),
                     [&](const std::string& pem) { return verifies(pem, statement, *sig); });
}

std::vector<std::string> trustedUpdateKeys(const std::string& appFolder) {
  std::vector<std::string> keys;
  if (!kBuiltInUpdateKey.empty()) keys.emplace_back(kBuiltInUpdateKey);
  std::error_code ec;
  std::vector<std::string> files;
  // A missing or unreadable folder ends the loop at once through ec, leaving just the built-in key
  // if there is one. Key files that cannot be read are skipped below.
  for (const auto& e : std::filesystem::directory_iterator(appFolder + "/Resources/update-keys", ec)) {
    if (e.path().extension() == ".pem" && e.is_regular_file(ec)) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (auto text = kelto::readFile(f)) keys.push_back(*text);
  }
  return keys;
}

}  // namespace keltomac
