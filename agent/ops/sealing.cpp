// Key files and AES-256-GCM sealing.
#include "ops/internal/sealing.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace kelto {
namespace {

// Makes two tasks that both find no key file agree on one.
std::mutex gKeyCreateMutex;

Status createKeyFile(const std::string& path, std::string_view unavailable) {
  SealKey key{};
  randomBytes(key);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  // fchmod, so the umask cannot loosen or tighten the mode.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && syncDir(std::filesystem::path(path).parent_path().string()).has_value();
  if (!ok) {
    // Nothing was sealed under a file we just failed to write; leave no half key behind.
    ::unlink(path.c_str());
    return fail(std::string(unavailable));
  }
  return {};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<SealKey> loadKeyFile(const std::string& path, bool mayCreate, std::string_view unavailable) {
  auto data = readFileLimited(path, 64);
  if (!data && mayCreate && isNotExist(data.error())) {
    std::lock_guard lk(gKeyCreateMutex);
    auto created = createKeyFile(path, unavailable);
    if (!created && !isExist(created.error())) return fail(created.error());
    // Ours, or the file another task made first.
    data = readFileLimited(path, 64);
  }
  if (!data || data->size() != 32) return fail(std::string(unavailable));
  SealKey key{};
  std::copy(data->begin(), data->end(), reinterpret_cast<char*>(key.data()));
  return key;
}

Result<std::string> gcmSeal(const SealKey& key, std::string_view aad, std::string_view text) {
  std::string out(kSealNonceSize + text.size() + kSealTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randomBytes(std::span<std::uint8_t>(nonce, kSealNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            (aad.empty() ||
             EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), nonce + kSealNonceSize, &len, bytes(text),
                              static_cast<int>(text.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), nonce + kSealNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize,
                                nonce + kSealNonceSize + text.size()) == 1;
  if (!ok) return fail("seal: cipher failure");
  return out;
}

std::optional<std::string> gcmOpen(const SealKey& key, std::string_view aad, std::string_view sealed) {
  if (sealed.size() < kSealNonceSize + kSealTagSize) return std::nullopt;
  const auto* in = bytes(sealed);
  size_t bodySize = sealed.size() - kSealNonceSize - kSealTagSize;
  std::string out(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<unsigned char, kSealTagSize> tag{};
  std::copy_n(in + kSealNonceSize + bodySize, kSealTagSize, tag.begin());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
            (aad.empty() ||
             EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                              in + kSealNonceSize, static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kelto
