// Verification and swap of a downloaded program.
#include "ops/update_verify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/manager_address.hpp"
#include "ops/self_update.hpp"
#include "ops/sidecar_env.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

// The project's release signing key (raw Ed25519 public key, standard base64).
constexpr std::string_view kReleaseUpdateKey = "zRK0lF78yDqqFs0NGK/pltUY0vj3Z/LWubUzDLMlDRA=";

constexpr std::uint64_t kDownloadCeiling = std::uint64_t{1} << 30;

std::unexpected<Error> updateFail(int status, std::string text) {
  return std::unexpected<Error>(Error(std::move(text)).withDetail(UpdateFailure{status}));
}

std::unexpected<Error> updateFail(int status, std::string text, UpdateFailureKind kind, std::string reason) {
  return std::unexpected<Error>(
      Error(std::move(text)).withDetail(UpdateFailure{status, kind, std::move(reason)}));
}

std::unexpected<Error> signatureFail(std::string reason) {
  return updateFail(502, "update signature missing or invalid", UpdateFailureKind::kSignature,
                    std::move(reason));
}

std::unexpected<Error> didNotRunFail(std::string reason) {
  return updateFail(500, "new binary does not start: " + reason, UpdateFailureKind::kDidNotRun, reason);
}

// The lock other processes (the selfupdate command beside the service) see; it is only tried.
struct InstallFileLock {
  int fd = -1;
  ~InstallFileLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

std::unexpected<Error> notExecutableFail() {
  return updateFail(400, "downloaded file is not an executable for " + updatePlatform());
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> rawKeyFromBase64(std::string_view text) {
  auto raw = base64Decode(trimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  return *raw;
}

bool isLoopbackHost(std::string_view host) {
  if (toLowerASCII(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string hostOfURL(std::string_view url) { return toLowerASCII(hostOfAuthority(authorityOf(url))); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A file that is removed unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::mutex& installMutex() {
  static std::mutex mu;
  return mu;
}

std::string ioError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string runningProgramPath() {
  // Once the file is replaced, the kernel names the running image "<path> (deleted)".
  std::string p = exePath();
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

std::string fileMD5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Md5 md5;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    md5.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return md5.finishHex();
}

std::string updatePlatform() {
#if defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

std::string updateArtifactPath() {
  std::string path = "binary-dir/" + updatePlatform();
  path[path.find('/', 11)] = '-';
  return path;
}

Result<UpdateStatement> parseUpdateStatement(std::string_view line) {
  const auto parts = fields(line);
  if (parts.size() != 5 || parts[0] != "kelto-update-v1") return fail("malformed update statement");
  UpdateStatement st;
  const std::array<std::string_view, 4> keys = {"sha256=", "size=", "platform=", "version="};
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view f = parts[i + 1];
    if (!f.starts_with(keys[i]) || f.size() == keys[i].size()) return fail("malformed update statement");
    f.remove_prefix(keys[i].size());
    switch (i) {
      case 0:
        if (f.size() != 64 || !isLowerHex(f)) return fail("malformed update statement");
        st.sha256 = std::string(f);
        break;
      case 1: {
        if (f.size() > 15 || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return fail("malformed update statement");
        }
        st.size = std::stoull(std::string(f));
        break;
      }
      case 2:
        st.platform = std::string(f);
        break;
      default:
        st.version = std::string(f);
    }
  }
  return st;
}

bool verifyUpdateSignature(std::string_view statement, std::string_view signatureB64,
                           const std::vector<std::string>& keys) {
  auto sig = base64Decode(signatureB64);
  if (!sig || sig->size() != 64) return false;
  for (const auto& key : keys) {
    if (key.size() != 32) continue;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1) {
      return true;
    }
  }
  return false;
}

Result<UpdateStatement> verifiedStatement(std::string_view sigFile, const std::vector<std::string>& keys) {
  const size_t nl = sigFile.find('\n');
  if (sigFile.size() > kUpdateSignatureLimit || nl == std::string_view::npos) return fail("malformed signature file");
  std::string_view statement = sigFile.substr(0, nl);
  std::string_view signature = sigFile.substr(nl + 1);
  if (signature.ends_with('\n')) signature.remove_suffix(1);
  if (signature.find('\n') != std::string_view::npos) return fail("malformed signature file");
  if (!verifyUpdateSignature(statement, signature, keys)) return fail("bad update signature");
  return parseUpdateStatement(statement);
}

std::vector<std::string> trustedUpdateKeys() {
  std::vector<std::string> keys;
  if (auto release = rawKeyFromBase64(kReleaseUpdateKey)) keys.push_back(*release);
  if (const char* extra = std::getenv("KELTO_UPDATE_PUBLIC_KEY")) {
    if (auto key = rawKeyFromBase64(extra)) keys.push_back(*key);
  }
  return keys;
}

void logExtraUpdateKey() {
  const char* extra = std::getenv("KELTO_UPDATE_PUBLIC_KEY");
  if (extra == nullptr || *extra == '\0') return;
  if (auto key = rawKeyFromBase64(extra)) {
    KLOG("[update] extra update key from KELTO_UPDATE_PUBLIC_KEY: {}", sha256Hex(*key).substr(0, 16));
  } else {
    KLOG("[update] KELTO_UPDATE_PUBLIC_KEY is not a base64 Ed25519 public key; ignored");
  }
}

bool isExecutableForThisMachine(std::string_view head) {
  if (head.size() < 20 || head.substr(0, 4) != "\x7f" "ELF") return false;
  if (head[4] != 2 || head[5] != 1) return false;  // 64-bit, little-endian
  const auto type = static_cast<unsigned>(static_cast<unsigned char>(head[16]) |
                                          (static_cast<unsigned char>(head[17]) << 8));
  const auto machine = static_cast<unsigned>(static_cast<unsigned char>(head[18]) |
                                             (static_cast<unsigned char>(head[19]) << 8));
#if defined(__aarch64__)
  constexpr unsigned kMachine = 183;  // EM_AARCH64
#else
  constexpr unsigned kMachine = 62;  // EM_X86_64
#endif
  return (type == 2 || type == 3) && machine == kMachine;  // ET_EXEC or ET_DYN
}

Status checkUpdateAddress(std::string_view url, bool ownerAddress) {
  auto refuse = [] {
    return updateFail(400, "update address must be https, or http on loopback, on the manager or update host");
  };
  const std::string lower = toLowerASCII(url);
  const bool https = lower.starts_with("https://");
  if (!https && !lower.starts_with("http://")) return refuse();
  const std::string host = hostOfURL(url);
  if (host.empty() || (!https && !isLoopbackHost(host))) return refuse();
  if (ownerAddress) return {};
  const std::string managerHost(trimSpace(config()->managerHost));
  const bool managerMatch = !managerHost.empty() && hostOfURL(managerHost) == host;
  if (!managerMatch && hostOfURL(updateBase()) != host) return refuse();
  return {};
}

Result<http::ClientResponse> downloadWithRetry(const Context& ctx, const std::string& url, int tries,
                                               const Clock& clock) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (attempt > 1) {
      KLOG("[update] download attempt {}/{} failed: {} — retrying", attempt - 1, tries, last->text());
      TRY(clock.sleep(ctx, std::chrono::seconds(3 * (attempt - 1) * (attempt - 1))));
    }
    http::ClientRequest req;
    req.url = url;
    req.headers.set("User-Agent", updateUserAgent());
    req.options.timeout = 240s;
    req.options.followRedirects = false;
    if (toLowerASCII(url).starts_with("http://")) {
      // Plain HTTP is only for a loopback peer, whatever the name resolves to.
      req.options.checkAddress = [](std::string_view address) -> Status {
        if (isLoopbackHost(address)) return {};
        return fail("update address is not on loopback");
      };
    }
    auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
    if (!resp) {
      last = http::withoutRequestURL(resp.error(), url);
      continue;
    }
    if (resp->status < 500) return resp;
    if (resp->body) resp->body->close();
    last = Error(fmt::format("download returned {}", resp->status));
  }
  return fail(*last);
}

Result<std::string> runProgramVersion(const Context& ctx, const std::string& path) {
  CommandOptions run;
  run.process.argv = {path, "version"};
  const char* envPath = std::getenv("PATH");
  run.process.env = std::vector<std::string>{std::string("PATH=") + (envPath ? envPath : "/usr/bin:/bin")};
  run.process.stdinMode = StdioMode::kNull;
  run.combinedOutput = true;
  run.maxOutputBytes = 4096;
  auto bounded = withTimeout(ctx, 10s);
  auto res = TRY(runCommand(bounded.ctx, std::move(run)));
  if (auto bad = exitError(res.status)) return fail(*bad);
  return std::string(trimSpace(res.combined));
}

int updateFailureStatus(const Error& err) {
  const auto* f = errorAs<UpdateFailure>(err);
  return f ? f->status : 500;
}

UpdateFailureKind updateFailureKind(const Error& err) {
  const auto* f = errorAs<UpdateFailure>(err);
  return f ? f->kind : UpdateFailureKind::kOther;
}

std::string updateFailureReason(const Error& err) {
  const auto* f = errorAs<UpdateFailure>(err);
  return f && !f->reason.empty() ? f->reason : err.text();
}

Result<InstalledUpdate> installVerifiedUpdate(const Context& ctx, const std::string& url,
                                              const UpdateInstallOptions& options) {
  const Clock& clock = options.clock ? *options.clock : realClock();
  TRY(checkUpdateAddress(url, options.ownerAddress));
  auto busy = [] {
    return updateFail(409, "An update is already being installed", UpdateFailureKind::kBusy, "");
  };
  std::unique_lock lock(installMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return busy();

  const std::string exe = runningProgramPath();
  if (exe.empty() || exe.front() != '/') return updateFail(500, "cannot determine binary path: " + exe);
  InstallFileLock fileLock;
  fileLock.fd = ::open((exe + ".update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fileLock.fd < 0) return updateFail(500, ioError("open update lock"));
  if (::flock(fileLock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return busy();
    return updateFail(500, ioError("update lock"));
  }

  auto resp = downloadWithRetry(ctx, url, 3, clock);
  if (!resp) return updateFail(502, "download failed: " + resp.error().text());
  if (resp->status != 200) {
    if (resp->body) resp->body->close();
    return updateFail(502, fmt::format("download returned {}", resp->status));
  }

  TempFile tmp;
  tmp.path = exe + ".new." + randomHex(8);
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (tmp.fd < 0) {
    const std::string why = ioError("create temp file");
    tmp.path.clear();
    return updateFail(500, why);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return updateFail(500, "sha256 unavailable");
  std::string head;
  std::uint64_t written = 0;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    auto n = resp->body->read(buf);
    if (!n) return updateFail(500, "write failed: " + n.error().text());
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    if (head.size() < 64) head.append(chunk.substr(0, 64 - head.size()));
    if (auto st = writeAll(tmp.fd, chunk); !st) return updateFail(500, "write failed: " + st.error().text());
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    written += *n;
    if (written > kDownloadCeiling) return updateFail(400, "downloaded file too large");
  }
  if (::fsync(tmp.fd) != 0 || ::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return updateFail(500, ioError("write failed"));
  }
  tmp.fd = -1;
  if (written < kUpdateSizeFloor) return updateFail(400, fmt::format("downloaded file too small ({} bytes)", written));

  http::ClientRequest sigReq;
  sigReq.url = url + ".sig";
  sigReq.headers.set("User-Agent", updateUserAgent());
  sigReq.options.timeout = 30s;
  sigReq.options.followRedirects = false;
  auto sigResp = http::fetch(ctx, std::move(sigReq), kUpdateSignatureLimit);
  if (!sigResp)
    return signatureFail("no signature file: " + http::withoutRequestURL(sigResp.error(), url).text());
  if (sigResp->status != 200)
    return signatureFail(fmt::format("no signature file (HTTP {})", sigResp->status));
  auto statement = verifiedStatement(sigResp->body, trustedUpdateKeys());
  if (!statement) return signatureFail(statement.error().text());

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLen = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &digestLen);
  const std::string got = hexEncode(std::span<const uint8_t>(digest.data(), digestLen));
  if (got != statement->sha256 || written != statement->size) {
    return updateFail(502, "downloaded file does not match its signed digest", UpdateFailureKind::kSignature,
                      "the file does not match its signed digest");
  }
  if (statement->platform != updatePlatform() || !isExecutableForThisMachine(head)) return notExecutableFail();
  if (!options.version.empty() && statement->version != options.version) {
    return updateFail(502,
                      "signed version " + statement->version + " is not the published " + options.version);
  }

  InstalledUpdate out;
  out.size = written;
  out.version = statement->version;
  if (options.skipWhenSame) {
    out.oldMD5 = fileMD5(exe);
    out.newMD5 = fileMD5(tmp.path);
    if (!out.oldMD5.empty() && out.oldMD5 == out.newMD5) {
      out.unchanged = true;
      return out;
    }
  }
  if (::chmod(tmp.path.c_str(), 0755) != 0) return updateFail(500, ioError("chmod"));

  if (options.trial) {
    if (auto ran = runProgramVersion(ctx, tmp.path); !ran) return didNotRunFail(ran.error().text());
  }
  if (options.beforeSwap) TRY(options.beforeSwap());

  // Link the old program aside instead of moving it: a failed rename then leaves it in place.
  const std::string bak = exe + ".bak";
  ::unlink(bak.c_str());
  const bool backedUp = ::link(exe.c_str(), bak.c_str()) == 0;
  if (!backedUp) KLOG("[update] keeping a backup failed: {}", std::strerror(errno));
  if (::rename(tmp.path.c_str(), exe.c_str()) != 0) return updateFail(500, ioError("replace failed"));
  tmp.path.clear();
  if (options.afterSwap) {
    if (auto st = options.afterSwap(exe); !st) {
      if (!backedUp || ::rename(bak.c_str(), exe.c_str()) != 0) {
        return didNotRunFail(st.error().text() + " (and the previous program could not be put back)");
      }
      return didNotRunFail(st.error().text() + " (the previous program is back in place)");
    }
  }
  return out;
}

}  // namespace kelto
