// Two costs of a standalone agent: the outbound guard per request beside the bare transport it
// wraps, and the check of a signed 15 MB update (the file's SHA-256 read as the install reads
// it, 64 KiB at a time, and the Ed25519 statement) beside `sha256sum` of the same file.
//
//   update_guard_bench
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "ops/standalone_guard.hpp"
#include "ops/update_verify.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"

namespace kelto {
namespace {

using bench::die;
using bench::median;
constexpr const char* kProgram = "update_guard_bench";

// Answers every request at once: what is left is the guard's own work.
class InstantTransport final : public http::Transport {
 public:
  Result<http::ClientResponse> roundTrip(const Context&, http::ClientRequest) override {
    http::ClientResponse r;
    r.status = 200;
    return r;
  }
};

double guardNs(http::Transport& t, const std::string& url, const char* method) {
  return bench::nsPerOp(1'000'000, [&] {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.headers.set("Authorization", "Bearer token-of-the-request");
    (void)t.roundTrip(Context::background(), std::move(req));
  });
}

std::string fileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(kProgram, "open " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  return hexEncode(std::span<const uint8_t>(md.data(), len));
}

double msOf(const std::function<void()>& op) {
  std::vector<double> ms;
  for (int i = 0; i < 11; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(ms);
}

}  // namespace
}  // namespace kelto

int main() {
  using namespace kelto;
  Config cfg = defaultConfig();
  publishConfig(cfg);
  auto bare = std::make_shared<InstantTransport>();
  auto guard = standaloneGuardTransport(bare, {{"manager.example", 0}, {"127.0.0.1", 7000}});
  const double bareNs = guardNs(*bare, "https://api.other.example/v1/chat/completions", "POST");
  const double passNs = guardNs(*guard, "https://api.other.example/v1/chat/completions", "POST");
  const double refuseNs = guardNs(*guard, "https://manager.example/api/agent/usage", "POST");
  std::printf("| guard, per request | ns |\n|---|---|\n");
  std::printf("| bare transport (answers at once) | %.0f |\n", bareNs);
  std::printf("| guard, another host (passed on) | %.0f (+%.0f) |\n", passNs, passNs - bareNs);
  std::printf("| guard, the manager (refused, logged once) | %.0f |\n\n", refuseNs);

  kelto::testing::TempDir dir;
  const std::string path = dir.file("artifact");
  std::string bytes(15 << 20, '\0');
  randomBytes(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  if (!atomicWriteFile(path, bytes, 0644)) die("update_guard_bench", "write the artifact");
  kelto::testing::UpdateSigner signer;
  const std::string sig = signer.sigFile(bytes, kelto::testing::testPlatform());
  ::setenv("KELTO_UPDATE_PUBLIC_KEY", signer.publicKeyBase64().c_str(), 1);
  const auto keys = trustedUpdateKeys();
  const double checkMs = msOf([&] {
    auto st = verifiedStatement(sig, keys);
    if (!st || st->sha256 != fileSHA256(path)) die("update_guard_bench", "the check failed");
  });
  const double shaMs = msOf([&] {
    if (std::system(("sha256sum " + path + " >/dev/null").c_str()) != 0)
      die("update_guard_bench", "sha256sum");
  });
  std::printf("| 15 MiB signed artifact | ms (median of 11) |\n|---|---|\n");
  std::printf("| the check: SHA-256 in 64 KiB reads and the Ed25519 statement | %.1f |\n", checkMs);
  std::printf("| `sha256sum` of the file (a process of its own) | %.1f |\n", shaMs);
  std::printf("| ratio | %.2fx |\n", checkMs / shaMs);
  return 0;
}
