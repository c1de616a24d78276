// The WASM PostgreSQL server of the knowledge tests.
#include "support/pglite_server.hpp"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/process.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {
namespace {

bool portOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct PgliteServer::Impl {
  std::optional<Process> proc;
};

PgliteServer::PgliteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PgliteServer::~PgliteServer() {
  if (impl_ && impl_->proc) (void)impl_->proc->stop(std::chrono::seconds(5));
}

Result<std::unique_ptr<PgliteServer>> PgliteServer::start(bool withVector) {
  // server.mjs rather than the package's pglite-server, which lets connections' statement
  // sequences interleave on the one backend session.
  const std::string dir = pgliteDir();
  for (const char* need : {"/server.mjs", "/node_modules/@electric-sql/pglite-socket/package.json"}) {
    if (::access((dir + need).c_str(), R_OK) != 0) {
      return failf("{}{} missing (the pglite.npm_ci test installs it)", dir, need);
    }
  }
  const int port = freePort();
  if (port == 0) return fail("no free port");
  ProcessOptions o;
  o.argv = {"node", dir + "/server.mjs", "--db=memory://", fmt::format("--port={}", port), "--host=127.0.0.1",
            "-m", "16", "--cluster-cache=" + dir + "/cluster-cache"};
  if (withVector) {
    o.argv.push_back("-e");
    o.argv.push_back("@electric-sql/pglite-pgvector:vector");
  }
  o.dir = dir;
  // The server ends when this pipe closes, so a test program that is killed leaves none behind.
  o.stdinMode = StdioMode::kPipe;
  auto impl = std::make_unique<Impl>();
  impl->proc = TRY(Process::spawn(o));
  std::unique_ptr<PgliteServer> server(new PgliteServer(std::move(impl)));
  server->port_ = port;
  if (!eventually([&] { return portOpen(port) || server->impl_->proc->poll().has_value(); },
                  std::chrono::seconds(90), std::chrono::milliseconds(50)) ||
      !portOpen(port)) {
    return fail("the PGlite server did not open its port");
  }
  return server;
}

std::string PgliteServer::url() const {
  return fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable&connect_timeout=10", port_);
}

Result<std::string> PgliteServer::psql(const std::string& sql) const {
  CommandOptions opts;
  opts.process.argv = {pgBinary("psql"), "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", url(), "-f", "-"};
  opts.stdinData = sql;
  opts.combinedOutput = true;
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  auto r = runCommand(ctx, std::move(opts));
  cancel();
  if (!r) return fail(r.error());
  if (!r->status.success()) return failf("psql: {}", r->combined);
  std::string out = r->combined;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const PgliteServer* testPglite(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<PgliteServer> server;
  static std::string error;
  static bool tried = false;
  std::lock_guard lk(mu);
  if (!tried) {
    tried = true;
    // A loaded machine has seen the first connection of a fresh server closed: a new server is
    // cheaper than a skipped suite.
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
      auto s = PgliteServer::start(true);
      if (!s) {
        error = s.error().text();
      } else if (auto st = (*s)->psql("CREATE SCHEMA ext; CREATE EXTENSION vector SCHEMA ext;"); !st) {
        error = st.error().text();
      } else {
        server = std::move(*s);
      }
    }
  }
  if (!server && why) *why = error;
  return server.get();
}

}  // namespace kelto::testing
