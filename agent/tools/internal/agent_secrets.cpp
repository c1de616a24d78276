// The agent's secret files and values, as the file tools and the output redaction see them.
#include "tools/internal/agent_secrets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/migration_queue.hpp"
#include "ops/agent_lock.hpp"
#include "ops/mfa.hpp"
#include "ops/web_tls.hpp"
#include "tools/git_credential.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Both live in files of other subsystems that this one cannot include; the names are fixed on disk.
constexpr std::string_view kSessionsFile = "webui_sessions.json";
constexpr std::string_view kDatabaseEnvFile = "database.env";
constexpr std::string_view kSelfSignedKey = "tls/key.pem";

// Shorter values could match ordinary text by chance; every secret here is far longer.
constexpr std::size_t kShortestMasked = 16;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a write to path lands: its links followed one by one (as open would), then its folder
// resolved. A folder that does not exist yet stays as written.
std::string writePlace(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) break;
    std::string target(buf.data(), static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : folderOf(path) + "/" + target;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(folderOf(path).c_str(), nullptr);
  if (real == nullptr) return fs::path(path).lexically_normal().string();
  std::string out = real;
  std::free(real);
  return (out == "/" ? "" : out) + "/" + name;
}

// A key file's bytes; nothing when it is missing, not a regular file or implausibly large.
std::string keyFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 4096) {
    out.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

void addKeyForms(std::vector<std::string>& out, const std::string& key) {
  if (key.size() < kShortestMasked) return;
  const std::string hex = hexEncode(key);
  for (std::string form : {key, hex, toUpperASCII(hex), base64Encode(key, Base64::kStd),
                           base64Encode(key, Base64::kRawStd), base64Encode(key, Base64::kRawURL)}) {
    out.push_back(std::move(form));
  }
}

void addTOTPSecret(std::vector<std::string>& out, const std::string& secret) {
  if (secret.size() < kShortestMasked) return;
  out.push_back(secret);
  out.push_back(toLowerASCII(secret));
}

}  // namespace

std::vector<std::string> agentSecretPaths() {
  const std::string dataDir = config()->dataDir;
  std::vector<std::string> paths = {
      mfaKeyPath(),
      lockKeyPath(),
      dataDirFile(kExecutionKeyFile),
      dataDirFile(kSelfSignedKey),
      dataDirFile(kSessionsFile),
      dataDirFile(kDatabaseEnvFile),
      dataDirFile(kMigrationRequestFile),
      gitCredentialPaths(dataDir).authorization,
  };
  // A configured certificate's key is the agent's too, wherever it lies.
  if (const TLSCertPaths tls = tlsCertPaths(); tls.configured) paths.push_back(tls.key);
  return paths;
}

AgentSecretFiles AgentSecretFiles::current() {
  AgentSecretFiles out;
  for (const std::string& path : agentSecretPaths()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out.files_.push_back({st.st_dev, st.st_ino});
    out.places_.push_back(writePlace(path));
  }
  return out;
}

bool AgentSecretFiles::holds(const struct stat& st) const {
  return std::any_of(files_.begin(), files_.end(),
                     [&](const Identity& f) { return f.dev == st.st_dev && f.ino == st.st_ino; });
}

bool AgentSecretFiles::wouldWrite(const std::string& path) const {
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) return holds(st);
  const std::string place = writePlace(path);
  return std::find(places_.begin(), places_.end(), place) != places_.end();
}

std::vector<std::string> agentSecretValues() {
  std::vector<std::string> out;
  for (const std::string& path : {mfaKeyPath(), lockKeyPath(), dataDirFile(kExecutionKeyFile)}) {
    addKeyForms(out, keyFileBytes(path));
  }
  // Without a database (or before the tables exist) there is no stored secret to mask.
  if (auto mfa = mfaRead()) {
    for (const std::string* sealed : {&mfa->secret, &mfa->pending}) {
      if (sealed->empty()) continue;
      if (auto secret = mfaOpen(*sealed)) addTOTPSecret(out, *secret);
    }
  }
  if (auto lock = lockStateGet()) addTOTPSecret(out, lock->secret);
  // Longest first, so a value that contains another is masked whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kelto
