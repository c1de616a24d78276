// The managed coding CLIs: table, paths, try-only lifecycle locks, recovery marker and generation reads.
#include "cli_engines/cli_table.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "base/files.hpp"
#include "base/process.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Locates the managed CLIs, their configuration folders and npm, and decides whether a CLI may run
// now. A run goes through acquireCLIUse, which takes the shared side of the id's lock and then
// looks for the switch marker; the returned CLIUseRelease holds that side until the run ends.
// Management work excludes runs by taking the exclusive side of the same lock. Paths and
// environment variables are looked up afresh on each call; the state kept here is the lock map and
// the replaceable npm lookup.
constexpr std::size_t kSmallFileLimit = 100;

// The system's account entry for the effective user: its name or home folder, "" when unknown.
std::string accountField(char* passwd::*field) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry, and then only the null found tells.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  const char* value = found->*field;
  // The field points into buf, so it must be copied into the returned string before buf goes away.
  return value != nullptr ? value : "";
}

std::string userHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return accountField(&passwd::pw_dir);
}

// Adds a slash only where one is needed: "/home/a" and "/home/a/" both give "/home/a/.codex". With
// an empty dir the result is the bare, relative name.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// "/usr/bin/npm" gives "/usr/bin", "/npm" gives "/", and a bare "npm" gives ".", so the result is
// never empty.
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Plain appends: every CLI run and cached model listing builds two of these.
std::string profileFile(std::string_view id, std::string_view name) {
  const std::shared_ptr<const Config> cfg = config();
  constexpr std::string_view kFolder = "/cli-profiles/";
  std::string out;
  out.reserve(cfg->dataDir.size() + kFolder.size() + id.size() + 1 + name.size());
  out.append(cfg->dataDir).append(kFolder).append(id).append("/").append(name);
  return out;
}

// stat follows links, so a link to a file counts and a dangling one does not.
bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Type and content are both taken from the open descriptor, so the file checked is the file read
// even if the path is replaced meanwhile. The caller keeps ownership of fd.
Result<std::string> readSmallOpenFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return failf("read {}: not a regular file", path);
  // One byte past the limit tells a file at the limit from a larger one, also one growing meanwhile.
  char buf[kSmallFileLimit + 1];
  std::size_t have = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer. With 100
  // bytes, the next read asks for one more, gets 0 and the file passes; a 101st byte makes it fail
  // below.
  while (have < sizeof buf) {
    ssize_t r = ::read(fd, buf + have, sizeof buf - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  if (have > kSmallFileLimit) {
    return fail(Error(fmt::format("read {}: file is larger than {} bytes", path, kSmallFileLimit))
                    .withDetail(FileTooLarge{kSmallFileLimit}));
  }
  return std::string(buf, have);
}

ReplaceableCLIOperation<CLIFindNPMFunc>& findNPMOperation() {
  static ReplaceableCLIOperation<CLIFindNPMFunc> op;
  return op;
}

}  // namespace

// findLocalCLISpec hands out pointers into this vector, so it must stay unchanged once built.
const std::vector<LocalCLISpec>& localCLISpecs() {
  static const std::vector<LocalCLISpec> specs = {
      {"kimi-cli", "Kimi Code", "kimi", "@moonshot-ai/kimi-code", "KIMI_CODE_HOME", ".kimi-code", "login",
       "https://www.kimi.com/code/docs/"},
      {"codex-cli", "Codex CLI", "codex", "@openai/codex", "CODEX_HOME", ".codex", "login --device-auth",
       "https://developers.openai.com/codex/auth"},
      {"claude-code", "Claude Code", "claude", "@anthropic-ai/claude-code", "CLAUDE_CONFIG_DIR", ".claude",
       "auth login", "https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"gemini-cli", "Gemini CLI", "gemini", "@google/gemini-cli", "", ".gemini", "",
       "https://github.com/google-gemini/gemini-cli/blob/main/docs/get-started/authentication.md"},
  };
  return specs;
}

const LocalCLISpec* findLocalCLISpec(std::string_view id) {
  for (const LocalCLISpec& spec : localCLISpecs()) {
    if (spec.ID == id) return &spec;
  }
  return nullptr;
}

bool CLILifecycleLock::try_lock() {
  // Only a free lock (0) can become -1; one shared holder is enough to refuse. The strong form
  // never fails spuriously, which matters because there is no retry. Acquire pairs with the
  // release in both unlocks, so the new holder sees what earlier holders wrote.
  int free = 0;
  return state_.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

void CLILifecycleLock::unlock() { state_.store(0, std::memory_order_release); }

bool CLILifecycleLock::try_lock_shared() {
  int cur = state_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop retries only when another holder changed the count
  // or the weak form failed spuriously. With two holders it moves 2 to 3; at -1 it gives up at
  // once.
  while (cur >= 0) {
    if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void CLILifecycleLock::unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

CLILifecycleLock& cliLifecycleLock(std::string_view id) {
  struct Locks {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<CLILifecycleLock>> byID;
  };
  // Never destroyed: a run may still release its lock while the process exits.
  static Locks* locks = new Locks;
  std::lock_guard lk(locks->mu);
  // The map holds pointers, so references already handed out survive a rehash. The id is not
  // checked against the table: an unknown one gets a lock of its own.
  auto& slot = locks->byID[std::string(id)];
  if (!slot) slot = std::make_unique<CLILifecycleLock>();
  return *slot;
}

CLIUseRelease& CLIUseRelease::operator=(CLIUseRelease&& other) noexcept {
  // The lock already held is released before the other one is taken over. Without the self check,
  // assigning an object to itself would release its lock early.
  if (this != &other) {
    (*this)();
    lock_.store(other.lock_.exchange(nullptr));
  }
  return *this;
}

void CLIUseRelease::operator()() {
  // The exchange lets one caller alone see the pointer, so calls from two threads still lower the
  // holder count once.
  if (CLILifecycleLock* lock = lock_.exchange(nullptr)) lock->unlock_shared();
}

Result<CLIUseRelease> acquireCLIUse(std::string_view id) {
  CLILifecycleLock& lock = cliLifecycleLock(id);
  // The lock comes before the marker check: once the shared side is held, no management job can
  // take the exclusive side and begin a switch between the check and the run.
  if (!lock.try_lock_shared()) {
    return fail("This CLI is being managed. Wait for the operation in Settings → Local CLI agents to finish");
  }
  CLIUseRelease release(lock);
  TRY(cliProfilePending(id));  // release's destructor gives the shared side back
  return release;
}

std::string cliManagedBinary(std::string_view id) {
  const LocalCLISpec* spec = findLocalCLISpec(id);
  if (spec == nullptr) return {};
  std::string path = fmt::format("{}/cli-tools/{}/current/bin/{}", config()->dataDir, id, spec->Binary);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return {};
  return path;
}

std::string cliHome(const LocalCLISpec& spec) {
  if (!spec.HomeEnv.empty()) {
    // A variable that is set but empty counts as unset. For gemini-cli, whose row names no
    // variable, the result is always the home folder plus ".gemini".
    if (const char* v = std::getenv(spec.HomeEnv.c_str()); v != nullptr && *v != '\0') return v;
  }
  return joinPath(userHomeDir(), spec.HomeDir);
}

std::string cliRuntimePath(std::string_view exe) {
  // With exe "/opt/x/bin/codex", npm at "/usr/bin/npm" and PATH "/bin", the result is
  // "/opt/x/bin:/usr/bin:/bin". The executable's own folder comes first, so its neighbours win
  // over programs of the same name elsewhere.
  std::string out = dirOf(exe);
  // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (std::string npm = cliFindNPM(); !npm.empty()) out += ":" + dirOf(npm);
#pragma GCC diagnostic pop
  // An empty PATH adds nothing: a trailing ":" would mean the current folder.
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
    out += ":";
    out += path;
  }
  return out;
}

std::string cliOSUser() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  return accountField(&passwd::pw_name);
}

std::string cliFindNPM() {
  // get() returns a copy, so the lookup runs without the mutex and a replacement set meanwhile
  // cannot destroy it mid-call.
  CLIFindNPMFunc fn = findNPMOperation().get();
  return fn ? fn() : defaultCLIFindNPM();
}

std::string defaultCLIFindNPM() {
  if (auto found = lookPath("npm")) return *found;
  for (const char* path : {"/opt/homebrew/bin/npm", "/usr/local/bin/npm", "/usr/bin/npm"}) {
    if (existsNotDir(path)) return path;
  }
  std::string home = userHomeDir();
  // Without a home folder the pattern would be relative and search the current folder.
  if (home.empty()) return {};
  std::string pattern = joinPath(home, ".nvm/versions/node/*/bin/npm");
  glob_t matches{};
  std::string out;
  // glob sorts its matches, which is the lexical order wanted here.
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    // Lexical order is not version order: v10.0.0 comes before v9.0.0.
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      if (existsNotDir(matches.gl_pathv[i])) {
        out = matches.gl_pathv[i];
        break;
      }
    }
  }
  ::globfree(&matches);
  return out;
}

CLIFindNPMFunc setCLIFindNPMForTesting(CLIFindNPMFunc fn) { return findNPMOperation().set(std::move(fn)); }

std::string cliPendingPath(std::string_view id) { return profileFile(id, "switch-pending"); }
std::string cliGenerationPath(std::string_view id) { return profileFile(id, "account-generation"); }

Result<std::string> readCLISmallFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(osError("open", path, errno));
  auto content = readSmallOpenFile(fd, path);
  ::close(fd);
  return content;
}

namespace {

// Both files are missing nearly always, and every CLI run and cached model listing asks: the usual
// answer costs one system call and no error text.
bool smallFileMissing(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as present, so the reader gets to refuse it. Errors other
  // than ENOENT also go on to the reader, which reports them.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Status cliProfilePending(std::string_view id) {
  const std::string path = cliPendingPath(id);
  if (smallFileMissing(path)) return {};
  auto marker = readCLISmallFile(path);
  if (!marker) {
    // The marker can vanish between the lstat and the open; that means the switch is over, not
    // that reading failed.
    if (isNotExist(marker.error())) return {};
    return fail(Error::wrap("Could not inspect CLI account recovery state", marker.error()));
  }
  // The marker's presence alone refuses the run, whatever it contains; its content only fills in
  // the message.
  return failf(
      "An account switch was interrupted. Restore archived profile {} in Settings → Local CLI agents before "
      "continuing",
      *marker);
}

std::string cliAccountGeneration(std::string_view id) {
  if (findLocalCLISpec(id) == nullptr) return {};
  const std::string path = cliGenerationPath(id);
  if (smallFileMissing(path)) return {};
  auto generation = readCLISmallFile(path);
  // Missing or unreadable both mean the generation before the first switch.
  return generation ? *generation : std::string();
}

}  // namespace kelto
