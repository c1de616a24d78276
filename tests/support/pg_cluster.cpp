// The throwaway PostgreSQL cluster of a test program.
#include "support/pg_cluster.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/process.hpp"
#include "support/agent_process.hpp"

namespace kelto::testing {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kPassword = "k3lto@pass/w0rd";

std::string percentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The server refuses to run as root: as root, the cluster's programs run as nobody.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs runAs() {
  RunAs r;
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return r;
  r.drop = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

std::vector<std::string> asClusterUser(const RunAs& who, std::vector<std::string> argv) {
  if (!who.drop) return argv;
  std::vector<std::string> out = {"setpriv", fmt::format("--reuid={}", who.uid),
                                  fmt::format("--regid={}", who.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<RunResult> run(const std::vector<std::string>& argv, const std::string& dir,
                      std::optional<std::string> input = std::nullopt) {
  CommandOptions opts;
  opts.process.argv = argv;
  opts.process.dir = dir;
  opts.process.env = editEnvironment(currentEnvironment(), {"LC_ALL=C", "HOME=" + dir, "PGTZ=UTC"},
                                     {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "PGOPTIONS"});
  opts.stdinData = std::move(input);
  opts.combinedOutput = true;
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  auto r = runCommand(ctx, std::move(opts));
  cancel();
  return r;
}

Status runOK(const std::vector<std::string>& argv, const std::string& dir) {
  RunResult r = TRY(run(argv, dir));
  if (!r.status.success()) return failf("{} failed ({}): {}", argv.back(), r.status.describe(), r.combined);
  return {};
}

std::string shellJoin(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    out += "'" + a + "'";  // our own paths and flags: no single quotes in them
  }
  return out;
}

// Whatever ends this process, the guard's stdin closes and it stops the server of `data` and
// removes `dir`; a normal end closes it on purpose.
Result<Process> cleanupGuard(const RunAs& who, const std::string& data, const std::string& dir) {
  ProcessOptions g;
  g.argv = {"/bin/sh", "-c",
            "read _; " +
                shellJoin(asClusterUser(who, {pgBinary("pg_ctl"), "stop", "-m", "immediate", "-D", data})) +
                " >/dev/null 2>&1; rm -rf -- '" + dir + "'"};
  g.stdinMode = StdioMode::kPipe;
  return Process::spawn(g);
}

void closeGuard(std::optional<Process>& guard) {
  if (!guard) return;
  guard->closeStdin();
  (void)guard->wait(Context::background());
  guard.reset();
}

// A stopped cluster with the login role and its database, made once per server build and user
// and copied by every test program: initdb is most of a cluster's start, and each test case of a
// program runs in a process of its own. Built under a lock in a scratch folder and renamed into
// place, so parallel programs neither race nor see half a cluster.
Result<std::string> templateCluster(const RunAs& who) {
  struct stat server {};
  if (::stat(pgBinary("postgres").c_str(), &server) != 0) return fail("stat of postgres failed");
  // Not writable by others: only this user (and, as root, the cluster user) puts clusters there.
  const std::string root =
      (std::filesystem::temp_directory_path() / fmt::format("kelto-pg-templates-{}", ::geteuid())).string();
  if (::mkdir(root.c_str(), 0711) != 0 && errno != EEXIST) return failf("mkdir {} failed", root);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return failf("{} is not a private folder of this user", root);
  }
  // A server upgrade in place changes the binary's time, and with it the key.
  const std::string ready = fmt::format("{}/15-{}-{}/data", root, server.st_mtim.tv_sec, server.st_size);
  if (::access((ready + "/PG_VERSION").c_str(), F_OK) == 0) return ready;

  const std::string lockPath = root + "/lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return failf("open {} failed", lockPath);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) return fail("flock of the template lock failed");
  if (::access((ready + "/PG_VERSION").c_str(), F_OK) == 0) return ready;

  std::string work = root + "/build-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return fail("mkdtemp failed");
  const std::string data = work + "/data";
  std::optional<Process> guard = TRY(cleanupGuard(who, data, work));
  struct Close {
    std::optional<Process>& guard;
    ~Close() { closeGuard(guard); }
  } closeOnExit{guard};
  if (who.drop && ::chown(work.c_str(), who.uid, who.gid) != 0) return fail("chown of the template folder failed");
  TRY(runOK(asClusterUser(
                who, {pgBinary("initdb"), "-D", data, "-U", "postgres", "-E", "UTF8", "--no-locale",
                      "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"}),
            work));
  // On its private socket only, so it needs no free port; a clean stop leaves nothing to replay.
  constexpr int kSocketPort = 5432;
  TRY(runOK(asClusterUser(
                who, {pgBinary("pg_ctl"), "start", "-w", "-t", "60", "-D", data, "-l", work + "/server.log",
                      "-o", fmt::format("-p {} -k {} -c listen_addresses= -c fsync=off", kSocketPort, work)}),
            work));
  PgCluster setup;
  setup.socketDir = work;
  setup.port = kSocketPort;
  Status made = [&]() -> Status {
    TRY(setup.psql(fmt::format("CREATE ROLE kelto LOGIN PASSWORD '{}'", kPassword), "postgres"));
    TRY(setup.psql("CREATE DATABASE kelto OWNER kelto", "postgres"));
    return {};
  }();
  Status stopped =
      runOK(asClusterUser(who, {pgBinary("pg_ctl"), "stop", "-m", "fast", "-w", "-D", data}), work);
  TRY(made);
  TRY(stopped);

  const std::string readyDir = std::filesystem::path(ready).parent_path().string();
  if (::mkdir(readyDir.c_str(), 0711) != 0 && errno != EEXIST) return failf("mkdir {} failed", readyDir);
  if (::rename(data.c_str(), ready.c_str()) != 0) return failf("rename to {} failed", ready);
  return ready;
}

class ClusterOwner {
 public:
  ~ClusterOwner() { stop(); }

  const PgCluster* get(std::string* why) {
    std::lock_guard lk(mu_);
    if (!tried_) {
      tried_ = true;
      if (Status st = start(); !st) {
        error_ = st.error().text();
        stop();
      }
    }
    if (!error_.empty()) {
      if (why) *why = error_;
      return nullptr;
    }
    return &cluster_;
  }

 private:
  Status start() {
    for (const char* b : {"initdb", "pg_ctl", "psql", "postgres"}) {
      if (::access(pgBinary(b).c_str(), X_OK) != 0) {
        return failf("{} not found (scripts/bootstrap.sh installs postgresql-15)", pgBinary(b));
      }
    }
    who_ = runAs();
    const std::string templateData = TRY(templateCluster(who_));
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
    dir_ = tmpl;
    if (who_.drop && ::chown(dir_.c_str(), who_.uid, who_.gid) != 0) {
      return fail("chown of the cluster folder failed");
    }
    data_ = dir_ + "/data";
    cluster_.socketDir = dir_;
    cluster_.password = kPassword;

    guard_ = TRY(cleanupGuard(who_, data_, dir_));

    // A copy of the ready-made cluster costs a twentieth of an initdb; as root, cp -a keeps the
    // files owned by the cluster user.
    TRY(runOK({"cp", "-a", "--reflink=auto", "--", templateData, data_}, dir_));

    Status started = fail("no free port");
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      cluster_.port = freePort();
      if (cluster_.port == 0) continue;
      const std::string opts = fmt::format(
          "-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off "
          "-c full_page_writes=off -c max_connections=100",
          cluster_.port, dir_);
      started = runOK(asClusterUser(who_, {pgBinary("pg_ctl"), "start", "-w", "-t", "60", "-D", data_, "-l",
                                           dir_ + "/server.log", "-o", opts}),
                      dir_);
    }
    TRY(started);
    return {};
  }

  void stop() { closeGuard(guard_); }

  std::mutex mu_;
  bool tried_ = false;
  std::string error_;
  std::string dir_, data_;
  RunAs who_;
  std::optional<Process> guard_;
  PgCluster cluster_;
};

ClusterOwner& owner() {
  static ClusterOwner o;
  return o;
}

}  // namespace

std::string PgCluster::url() const {
  return fmt::format("postgres://{}:{}@{}:{}/{}?connect_timeout=10&sslmode=disable", percentEscape(user),
                     percentEscape(password), host, port, percentEscape(database));
}

Result<std::string> PgCluster::psql(const std::string& sql, const std::string& db) const {
  RunResult r = TRY(run({pgBinary("psql"), "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-h", socketDir, "-p",
                         std::to_string(port), "-U", "postgres", "-d", db, "-f", "-"},
                        socketDir, sql));
  if (!r.status.success()) return failf("psql: {}", r.combined);
  std::string out = r.combined;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const PgCluster* testPgCluster(std::string* why) { return owner().get(why); }

std::string pgBinary(const char* name) { return std::string(kBinDir) + "/" + name; }

}  // namespace kelto::testing
