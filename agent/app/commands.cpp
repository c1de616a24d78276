// Setup and support-bundle commands.
#include "app/commands.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/config_wizard.hpp"
#include "base/files.hpp"
#include "base/flag_set.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/readonly_open.hpp"
#include "core/db/settings.hpp"
#include "ops/sidecar_env.hpp"
#include "ops/support/streams.hpp"
#include "ops/support_bundle.hpp"

namespace kelto {
namespace {

constexpr std::uint64_t kMaxConfigFile = 8ull * 1024 * 1024;
constexpr std::string_view kPasswordRule =
    "use a one-line password of at least 12 characters and at most 1024 UTF-8 bytes";

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void supportCLIHelp(std::FILE* w) {
  const std::string b = binName();
  put(w, fmt::format("Usage:\n"
                     "  {0} support-bundle export [options]\n"
                     "\n"
                     "Options:\n"
                     "  --output, -o PATH   Destination (default: ./kelto-support-TIMESTAMP.zip[.age])\n"
                     "  --data-dir PATH    Agent data directory; defaults to KELTO_DATA_DIR (legacy\n"
                     "                     prefixes and the binary's .env are supported), then the\n"
                     "                     directory containing this binary\n"
                     "  --include-keys     Include saved credentials (excluded by default)\n"
                     "  --include-workspace Include workspace files (excluded by default)\n"
                     "  --encrypt         Encrypt with a password, prompted twice without echo\n"
                     "  --password-stdin  Read the encryption password from stdin instead of prompting\n"
                     "                     (requires --encrypt; one password, optional final newline)\n"
                     "  --help, -h        Show this help\n"
                     "\n"
                     "Examples:\n"
                     "  {0} support-bundle export -o support.zip\n"
                     "  {0} support-bundle export --include-workspace -o support-with-workspace.zip\n"
                     "  {0} support-bundle export --include-keys --encrypt -o support.zip.age\n"
                     "  {0} support-bundle export --encrypt --password-stdin < /secure/bundle-password\n"
                     "\n"
                     "Works while the agent is running or stopped, using a read-only database connection.\n"
                     "No server starts, migrations run, credentials rotate, or existing files are replaced.\n"
                     "Passwords must be 12+ characters, at most 1024 UTF-8 bytes. Password arguments and\n"
                     "password environment variables are not supported. ZIP/age format matches Settings.\n"
                     "Saved configuration is exported; settings only in the running agent's memory are\n"
                     "not available. Relative workspace/TLS paths resolve against the selected data dir.\n"
                     "The saved bundle remains until you remove it. Temporary files are cleaned on exit.\n"
                     "Limits: 30 minutes, 100,000 entries, 20 GiB uncompressed. stdout prints the completed\n"
                     "file's absolute path; progress/errors go to stderr. Exit: 0 success, 1 failure,\n"
                     "2 invalid options, 130 interruption.\n",
                     b));
}

std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

Result<Config> supportCLIConfig(const std::string& dataDir) {
  Config cfg = defaultConfig();
  const std::string dir = absolutePath(dataDir);
  if (dir.empty()) return fail("cannot make the data directory absolute");
  const std::string path = dir + "/config.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failWrap("config.json unavailable; use --data-dir to select an existing installation",
                    osError("open", path, errno));
  }
  std::string text;
  {
    FdReader r(Context::background(), fd, kMaxConfigFile);
    char buf[65536];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) {
        ::close(fd);
        return failWrap("config.json unavailable; use --data-dir to select an existing installation",
                        n.error());
      }
      if (*n == 0) break;
      text.append(buf, *n);
    }
    ::close(fd);
  }
  auto first = parseFirstJSONValue(text);
  if (!first) return failWrap("config.json is not a valid configuration", first.error());
  if (trimSpace(text).empty() || trimSpace(text).front() != '{')
    return fail("config.json must contain a JSON object");
  if (!applyConfigFile(cfg, std::string_view(text).substr(0, first->size)))
    return fail("config.json is not a valid configuration: cannot decode the object");
  if (!trimSpace(std::string_view(text).substr(first->size)).empty())
    return fail("config.json must contain one JSON object");
  cfg.dataDir = dir;
  cfg.version = defaultConfig().version;
  for (std::string* p : {&cfg.workspaceDir, &cfg.webuiTLSKey, &cfg.webuiTLSCert}) {
    if (!p->empty() && !p->starts_with('/')) *p = dir + "/" + *p;
  }
  return cfg;
}

namespace {

bool passwordAcceptable(const std::string& p) {
  return validUTF8(p) && runeCount(p) >= 12 && p.size() <= 1024 && !trimSpace(p).empty() &&
         p.find_first_of("\r\n") == std::string::npos;
}

// The outcome of one read on a thread of its own, which a cancelled wait leaves behind.
struct PendingRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::string> result = std::string();
};

Result<std::string> readInBackground(const Context& ctx, std::function<Result<std::string>()> read) {
  auto pending = std::make_shared<PendingRead>();
  std::thread([pending, read = std::move(read)] {
    auto r = read();
    std::lock_guard lk(pending->mu);
    pending->result = std::move(r);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lk(pending->mu);
  while (!pending->done) {
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    pending->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  return std::move(pending->result);
}

// One line typed without echo; Ctrl-C or an end of input at the prompt cancels.
Result<std::string> readHiddenLine(int fd, std::FILE* err, std::string_view prompt) {
  put(err, prompt);
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", "terminal", errno));
    if (n == 0 || c == 0x03 || (c == 0x04 && line.empty())) {
      put(err, "\r\n");
      OPENSSL_cleanse(line.data(), line.size());
      return fail(errCanceled());
    }
    if (c == '\r' || c == '\n') break;
    if (c == 0x7f || c == 0x08) {
      // Back over one UTF-8 character.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (c == 0x15) {  // Ctrl-U
      OPENSSL_cleanse(line.data(), line.size());
      line.clear();
      continue;
    }
    line += c;
  }
  put(err, "\r\n");
  return line;
}

}  // namespace

Result<std::string> supportCLIPassword(const Context& ctx, std::FILE* in, std::FILE* err, bool fromInput) {
  const int fd = ::fileno(in);
  const bool terminal = fd >= 0 && ::isatty(fd) == 1;
  std::string password;
  if (fromInput) {
    if (terminal) return fail("use --encrypt without --password-stdin for a hidden terminal prompt");
    auto read = readInBackground(ctx, [fd]() -> Result<std::string> {
      std::string data;
      char buf[1027];
      while (data.size() < sizeof buf) {
        ssize_t n = ::read(fd, buf, sizeof buf - data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          return failWrap("cannot read encryption password", osError("read", "standard input", errno));
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      OPENSSL_cleanse(buf, sizeof buf);
      return data;
    });
    if (!read) return fail(read.error());
    password = std::move(*read);
    if (password.ends_with('\n')) password.pop_back();
    if (password.ends_with('\r')) password.pop_back();
  } else {
    if (!terminal)
      return fail("no interactive terminal; use --encrypt --password-stdin and pipe the password on stdin");
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
      return failWrap("cannot read encryption password", osError("tcgetattr", "terminal", errno));
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_oflag |= OPOST;
    (void)::tcsetattr(fd, TCSAFLUSH, &raw);
    struct Restore {
      int fd;
      termios saved;
      ~Restore() { (void)::tcsetattr(fd, TCSAFLUSH, &saved); }
    } restore{fd, saved};
    auto first =
        readInBackground(ctx, [fd, err] { return readHiddenLine(fd, err, "Encryption password: "); });
    if (!first) return fail(first.error());
    auto second = readInBackground(ctx, [fd, err] { return readHiddenLine(fd, err, "Confirm password: "); });
    if (!second) {
      OPENSSL_cleanse(first->data(), first->size());
      return fail(second.error());
    }
    const bool same = *first == *second;
    OPENSSL_cleanse(second->data(), second->size());
    if (!same) {
      OPENSSL_cleanse(first->data(), first->size());
      return fail("passwords do not match");
    }
    password = std::move(*first);
  }
  if (!passwordAcceptable(password)) {
    OPENSSL_cleanse(password.data(), password.size());
    return fail(std::string(kPasswordRule));
  }
  return password;
}

Status publishSupportCLIFile(const Context& ctx, const std::string& built, const std::string& dest) {
  int rc;
  do {
    rc = ::link(built.c_str(), dest.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return syncDir(std::filesystem::path(dest).parent_path().string());
  if (errno == EEXIST) return fail("destination already exists; it was not replaced");
  int src = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(osError("open", built, errno));
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(src);
    return failWrap("cannot create destination without replacing an existing file",
                    osError("create", dest, e));
  }
  struct stat st {};
  Status copied;
  if (::fstat(src, &st) != 0) copied = fail(osError("stat", built, errno));
  if (copied) {
    FdReader reader(ctx, src, static_cast<std::uint64_t>(st.st_size));
    FdWriter writer(out);
    char buf[65536];
    for (;;) {
      auto n = reader.read(buf, sizeof buf);
      if (!n) {
        copied = fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (copied = writer.write(std::string_view(buf, *n)); !copied) break;
    }
  }
  if (copied && ::fsync(out) != 0) copied = fail(osError("sync", dest, errno));
  ::close(src);
  if (::close(out) != 0 && copied) copied = fail(osError("close", dest, errno));
  if (!copied) (void)::unlink(dest.c_str());
  return copied;
}

Result<supportManifest> exportSupportBundleCLI(const Context& ctx, supportOptions& opts,
                                               const std::string& dest, const SupportProgress& progress,
                                               const Config& cfg) {
  DatabaseSettings settings = TRY(loadDatabaseSettingsAt(cfg.dataDir));
  std::shared_ptr<Database> db;
  if (settings.enabled) {
    TRY(settings.validate());
    db = TRY(openPostgresDatabase(ctx, settings.dsn(), settings.schema));
    if (Status owner = checkPostgresOwnerAt(ctx, *db, cfg.dataDir); !owner) {
      (void)db->close();
      return fail(owner.error());
    }
  } else {
    const std::string path = cfg.dataDir + "/agent.db";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("agent.db is missing or not a regular file in the selected data directory");
    db = TRY(openSQLiteReadOnly(path));
  }
  struct Closer {
    std::shared_ptr<Database>& db;
    ~Closer() { (void)db->close(); }
  } closer{db};

  std::string tmpl = std::filesystem::path(dest).parent_path().string() + "/.support-bundle-cli-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return failWrap("cannot create private temporary files beside the destination",
                    osError("mkdtemp", tmpl, errno));
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{tmpl};
  if (::chmod(tmpl.c_str(), 0700) != 0)
    return failWrap("cannot create private temporary files beside the destination",
                    osError("chmod", tmpl, errno));
  opts.cli = true;
  const std::string built = tmpl + "/bundle";
  supportManifest manifest = TRY(buildSupportBundle(ctx, db.get(), opts, tmpl, built, progress, cfg));
  if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
  TRY(publishSupportCLIFile(ctx, built, dest));
  return manifest;
}

int runSupportBundleCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    supportCLIHelp(err);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    supportCLIHelp(out);
    return 0;
  }
  if (args[0] != "export") {
    put(err, "Use support-bundle export; see support-bundle --help.\n");
    return 2;
  }
  FlagSet flags("support-bundle export");
  std::string output, dataDir;
  bool includeKeys = false, includeWorkspace = false, encrypt = false, passwordStdin = false;
  flags.stringFlag("output", &output, "destination file");
  flags.stringFlag("o", &output, "destination file");
  flags.stringFlag("data-dir", &dataDir, "agent data directory");
  flags.boolFlag("include-keys", &includeKeys, "include saved credentials");
  flags.boolFlag("include-workspace", &includeWorkspace, "include workspace files (excluded by default)");
  flags.boolFlag("encrypt", &encrypt, "encrypt with a password");
  flags.boolFlag("password-stdin", &passwordStdin, "read encryption password from stdin");
  std::string diagnostics;
  if (Status parsed = flags.parse({args.begin() + 1, args.end()}, diagnostics); !parsed) {
    if (errorIs(parsed.error(), errFlagHelp())) {
      supportCLIHelp(err);
      return 0;
    }
    // The parser's message line, then our help in place of its flag list.
    put(err, diagnostics.substr(0, diagnostics.find('\n') + 1));
    supportCLIHelp(err);
    return 2;
  }
  if (!flags.args().empty() || (passwordStdin && !encrypt)) {
    put(err, "Unexpected arguments, or --password-stdin without --encrypt. See support-bundle --help.\n");
    return 2;
  }
  if (output.empty())
    output = supportBundleFileName(std::chrono::system_clock::now(), false) + (encrypt ? ".age" : "");
  const std::string dest = absolutePath(output);
  if (dest.empty()) {
    put(err, "Cannot resolve the destination path.\n");
    return 2;
  }
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) {
    put(err, "Destination already exists or cannot be checked; choose a new file.\n");
    return 1;
  }
  if (dataDir.empty()) {
    loadSidecarEnv();
    for (const char* name : {"KELTO_DATA_DIR", "OSTRABEL_DATA_DIR", "QUORVANEL_DATA_DIR"}) {
      if (const char* v = std::getenv(name); v && *v) {
        dataDir = v;
        break;
      }
    }
    if (dataDir.empty()) dataDir = resolveDataDir();
  }
  auto cfg = supportCLIConfig(dataDir);
  if (!cfg) {
    put(err, "Cannot read the selected agent: " + cfg.error().text() + "\n");
    return 1;
  }

  InterruptScope interrupt;
  auto [ctx, cancel] = withTimeout(interrupt.ctx(), std::chrono::minutes(30));
  supportOptions opts{
      .includeKeys = includeKeys, .includeWorkspace = includeWorkspace, .encrypt = encrypt, .cli = true};
  if (encrypt) {
    auto password = supportCLIPassword(ctx, in, err, passwordStdin);
    if (!password) {
      put(err, password.error().text() + "\n");
      return ctx.done() || errorIs(password.error(), errCanceled()) ? 130 : 2;
    }
    opts.password = std::move(*password);
  }
  put(err, "Preparing support bundle\u2026\n");
  auto last = std::chrono::steady_clock::time_point{};
  bool first = true;
  SupportProgress progress = [&](const std::string&, std::size_t files, std::uint64_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    if (!first && now - last < std::chrono::seconds(1)) return;
    first = false;
    last = now;
    put(err, fmt::format("  {} files \u00b7 {:.1f} MiB prepared\n", files,
                         static_cast<double>(bytes) / 1048576.0));
  };
  auto manifest = exportSupportBundleCLI(ctx, opts, dest, progress, *cfg);
  OPENSSL_cleanse(opts.password.data(), opts.password.size());
  opts.password.clear();
  if (!manifest) {
    put(err, "Support export failed: " + manifest.error().text() + "\n");
    return ctx.done() ? 130 : 1;
  }
  put(err, fmt::format("Export complete: {} files; {} omitted (see manifest.json).\n",
                       manifest->entries.size(), manifest->omissions.size()));
  put(out, dest + "\n");
  return 0;
}

void runConfigSubcommand(const std::vector<std::string>& args) {
  int status = runConfigWizard(args, STDIN_FILENO, stdout, stderr);
  std::fflush(stdout);
  if (status != 0) exitProcess(status);
}

}  // namespace kelto
