// Hermes paths, the verified installer run, and the writers of the Hermes files the agent owns.
#include "mcp/hermes_install.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "mcp/hermes_process.hpp"
#include "mcp/mcp_services.hpp"

#ifndef KELTO_HERMES_INSTALLER_URL
#define KELTO_HERMES_INSTALLER_URL ""
#endif
#ifndef KELTO_HERMES_INSTALLER_SHA256
#define KELTO_HERMES_INSTALLER_SHA256 ""
#endif

namespace kelto {

namespace {

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string withoutTrailingLineBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool holdsLineBreak(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The user database's home; empty when the user has no entry there.
Result<std::string> userDatabaseHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(osError("user lookup", std::to_string(getuid()), rc));
    if (!found || !found->pw_dir) return std::string();
    return std::string(found->pw_dir);
  }
}

// Waits for a child bound to ctx: the context's end kills its group.
Result<ExitStatus> waitBound(const Context& ctx, Process& p) {
  auto st = p.wait(ctx);
  if (st) return st;
  p.killGroup(SIGKILL);
  (void)p.wait(Context::background());  // reaped; the context's error is the answer
  return fail(st.error());
}

// Runs a child to its end with its output on ours; a failed exit is the error.
Status runInherited(const Context& ctx, ProcessOptions po) {
  po.stdoutMode = StdioMode::kInherit;
  po.stderrMode = StdioMode::kInherit;
  auto proc = Process::spawn(po);
  if (!proc) return fail(proc.error());
  const ExitStatus st = TRY(waitBound(ctx, *proc));
  if (auto err = exitError(st)) return fail(*err);
  return {};
}

bool loopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// https, or http on a loopback host.
Status checkInstallerURL(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.starts_with('['))
      host = host.substr(0, host.find(':'));
    else
      host = host.substr(0, host.find(']') + 1);
    if (loopbackHost(host)) return {};
  }
  return fail("hermes installer address must be https (or http on a loopback host)");
}

}  // namespace

HermesPaths hermesPathsForHome(const std::string& home) {
  HermesPaths p;
  p.home = home;
  p.hermesHome = joinPath(home, ".hermes");
  p.binary = joinPath(p.hermesHome, "hermes-agent/venv/bin/hermes");
  p.configYAML = joinPath(p.hermesHome, "config.yaml");
  p.envFile = joinPath(p.hermesHome, ".env");
  p.soulFile = joinPath(p.hermesHome, "SOUL.md");
  p.stateDir = joinPath(p.hermesHome, "state-quorvanel");
  return p;
}

Result<HermesPaths> resolveHermesPaths() {
  std::string home = TRY(userDatabaseHome());
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    if (env) home = env;
  }
  if (home.empty()) return fail("cannot resolve HOME");
  return hermesPathsForHome(home);
}

bool hermesIsInstalled(const HermesPaths& paths) {
  struct stat st {};
  if (::stat(paths.binary.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::mutex& hermesInstallMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string hermesInstallerURL() {
  std::string url(trimSpace(config()->hermesInstallerURL));
  return url.empty() ? std::string(KELTO_HERMES_INSTALLER_URL) : url;
}

std::string hermesInstallerSHA256() {
  std::string sum = toLowerASCII(trimSpace(config()->hermesInstallerSHA256));
  return sum.empty() ? toLowerASCII(KELTO_HERMES_INSTALLER_SHA256) : sum;
}

Status runHermesInstaller(const Context& ctx) {
  const std::string url = hermesInstallerURL();
  const std::string want = hermesInstallerSHA256();
  if (url.empty()) return fail("hermes installer address not configured");
  if (want.empty()) return fail("hermes installer digest not configured");
  TRY(checkInstallerURL(url));

  http::ClientRequest req;
  req.url = url;
  req.options.timeout = std::chrono::minutes(2);
  req.options.connectTimeout = std::chrono::seconds(15);
  auto resp = http::fetch(ctx, std::move(req), 16u << 20);
  if (!resp) return failWrap("download hermes installer", http::withoutRequestURL(resp.error(), url));
  if (resp->status < 200 || resp->status > 299)
    return failf("download hermes installer: HTTP {}", resp->status);

  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = joinPath(tmpdir && *tmpdir ? tmpdir : "/tmp", "hermes-install-XXXXXX");
  const int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return fail(osError("create installer file", tmpl, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmpl};
  std::string_view rest = resp->body;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return fail(osError("write installer file", tmpl, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Hash what was written, which is what bash will read.
  const std::string got = sha256Hex(TRY(readFile(tmpl)));
  if (got != want) return failf("hermes installer digest mismatch (expected {}, got {})", want, got);

  ProcessOptions po;
  po.argv = {"bash", tmpl};
  po.env = editEnvironment(currentEnvironment(), {"HERMES_INSTALL_NONINTERACTIVE=1"});
  return runInherited(ctx, std::move(po));
}

Status installHermes(const Context& ctx) {
  std::lock_guard lock(hermesInstallMu());
  const HermesPaths paths = TRY(resolveHermesPaths());
  if (hermesIsInstalled(paths)) {
    KLOG("[hermes] already installed at {} — skipping", paths.binary);
    return {};
  }
  KLOG("[hermes] installing to {} — this can take 2-5 minutes", paths.hermesHome);
  if (auto ran = runHermesInstaller(ctx); !ran) return failWrap("hermes install", ran.error());
  if (!hermesIsInstalled(paths)) return failf("install completed but binary missing at {}", paths.binary);
  KLOG("[hermes] install complete");
  return {};
}

Status updateHermes(const Context& ctx) {
  std::lock_guard lock(hermesInstallMu());
  HermesPaths paths = TRY(resolveHermesPaths());
  if (!hermesIsInstalled(paths)) KLOG("[hermes] update requested but not installed; running install instead");
  KLOG("[hermes] updating via upstream install.sh at {}", paths.hermesHome);
  if (auto ran = runHermesInstaller(ctx); !ran) return failWrap("hermes update", ran.error());
  if (!hermesIsInstalled(paths)) return failf("update completed but binary missing at {}", paths.binary);

  KLOG("[hermes] update complete; restarting runtime to pick up new code");
  if (auto synced = syncHermesConfig(); !synced)
    KLOG("[hermes] post-update config sync: {}", synced.error().text());
  auto again = resolveHermesPaths();
  if (again && hermesIsInstalled(*again)) {
    CommandOptions co;
    co.process.argv = {again->binary, "gateway", "restart"};
    co.combinedOutput = true;
    co.maxOutputBytes = 64 << 10;
    auto run = runCommand(ctx, std::move(co));
    if (!run) {
      KLOG("[hermes] post-update gateway restart failed: {}: ", run.error().text());
    } else if (auto err = exitError(run->status)) {
      KLOG("[hermes] post-update gateway restart failed: {}: {}", err->text(), trimSpace(run->combined));
    }
  }
  return {};
}

Status syncHermesConfig() { return syncHermesConfigAt(TRY(resolveHermesPaths())); }

Status syncHermesConfigAt(const HermesPaths& paths) {
  if (!hermesIsInstalled(paths)) return fail("hermes not installed yet");
  TRY(writeHermesEnvBlock(paths));
  TRY(writeHermesConfigYAML(paths));
  TRY(writeHermesSoul(paths));
  if (auto up = ensureHermesGatewayRunning(paths); !up)
    KLOG("[hermes] ensure gateway running: {}", up.error().text());
  return {};
}

std::string stripManagedBlock(std::string_view text, std::string_view begin, std::string_view end) {
  const std::size_t at = text.find(begin);
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t stop = text.find(end, at + begin.size());
  if (stop == std::string_view::npos) return std::string(text.substr(0, at));
  return std::string(text.substr(0, at)) + std::string(text.substr(stop + end.size()));
}

std::string hermesEnvContent(std::string_view existing, const Config& cfg, std::string_view apiKey) {
  std::string out = withoutTrailingLineBreaks(stripManagedBlock(existing, kHermesEnvBegin, kHermesEnvEnd));
  out += '\n';
  out += kHermesEnvBegin;
  out += '\n';
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"ANTHROPIC_API_KEY", cfg.anthropicKey},
      {"OPENAI_API_KEY", cfg.openaiKey},
      {"HERMES_TELEGRAM_BOT_TOKEN", cfg.telegramToken},
      {"MCP_QUORVANEL_API_KEY", cfg.hermesMCPToken},
      {"API_SERVER_KEY", apiKey},
  };
  for (const auto& [name, value] : lines) {
    if (value.empty()) continue;
    // A line break would let the value add any variable to Hermes's environment.
    if (holdsLineBreak(value)) {
      KLOG("[hermes] .env: {} holds a line break; left out", name);
      continue;
    }
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  out += kHermesEnvEnd;
  out += '\n';
  return out;
}

Status writeHermesEnvBlock(const HermesPaths& paths) {
  auto existing = readFile(paths.envFile);
  std::string key;
  if (auto made = loadOrCreateHermesAPIKey(paths)) {
    key = *made;
  } else {
    KLOG("[hermes] mint api_server key: {}", made.error().text());
  }
  const std::string content = hermesEnvContent(existing ? *existing : std::string(), *config(), key);
  TRY(makeDirs(paths.hermesHome, 0755));
  return atomicWriteFile(paths.envFile, content, 0600);
}

nlohmann::json hermesYAMLIncoming(const Config& cfg, int gatewayPort) {
  nlohmann::json in = nlohmann::json::object();
  if (!cfg.anthropicModel.empty()) {
    std::string_view model = cfg.anthropicModel;
    if (model.starts_with("anthropic/")) model.remove_prefix(10);
    in["model"] = {
        {"default", model}, {"provider", "anthropic"}, {"base_url", nullptr}, {"api_key_env", nullptr}};
  }
  if (!cfg.telegramAllowedUsers.empty()) in["telegram"] = {{"allowed_chats", cfg.telegramAllowedUsers}};
  if (!cfg.hermesMCPToken.empty() && !cfg.managerHost.empty()) {
    std::string base = cfg.managerHost;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.starts_with("http")) base = "https://" + base;
    in["mcp_servers"] = {
        {"quorvanel",
         {{"url", base + "/mcp/v1"}, {"headers", {{"Authorization", "Bearer ${MCP_QUORVANEL_API_KEY}"}}}}}};
  }
  in["platforms"] = {
      {"api_server",
       {{"enabled", true}, {"host", "127.0.0.1"}, {"port", gatewayPort}, {"key", "${API_SERVER_KEY}"}}}};
  return in;
}

std::string_view hermesYAMLMergeProgram() {
  return R"PY(import json, os, sys
import yaml

HEADER = """# \u2500\u2500 Quorvanel-managed config \u2500\u2500
# These keys are overwritten on every agent checkin (when type=hermes):
#   model.default, model.provider, model.base_url, model.api_key_env
#   platforms.api_server.{enabled,host,port,key}
#   mcp_servers.quorvanel
#   telegram.allowed_chats (only when set in Kelto UI)
# Edit these in the Kelto UI. All other keys are preserved.
# """ + "\u2500" * 32 + "\n"

path, incoming = sys.argv[1], json.loads(sys.argv[2])
data = {}
mode = 0o644
if os.path.exists(path):
    mode = os.stat(path).st_mode & 0o7777
    with open(path, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    if data is None:
        data = {}
if not isinstance(data, dict):
    sys.stderr.write("[hermes] %s: the top level is not a mapping\n" % path)
    sys.exit(2)

def merge(dst, src):
    for k, v in src.items():
        if v is None:
            dst.pop(k, None)
        elif isinstance(v, dict):
            if not isinstance(dst.get(k), dict):
                dst[k] = {}
            merge(dst[k], v)
        else:
            dst[k] = v

merge(data, incoming)
text = HEADER + yaml.safe_dump(data, default_flow_style=False, sort_keys=False, allow_unicode=True)
tmp = path + ".tmp-merge"
with open(tmp, "w", encoding="utf-8") as f:
    f.write(text)
    f.flush()
    os.fsync(f.fileno())
os.chmod(tmp, mode)
os.replace(tmp, path)
)PY";
}

Status runHermesYAMLMerge(const Context& ctx, const std::string& python, const std::string& yamlPath,
                          const nlohmann::json& incoming) {
  ProcessOptions po;
  po.argv = {python, "-c", std::string(hermesYAMLMergeProgram()), yamlPath, incoming.dump()};
  return runInherited(ctx, std::move(po));
}

Status writeHermesConfigYAML(const HermesPaths& paths) {
  const std::string python = joinPath(paths.hermesHome, "hermes-agent/venv/bin/python3");
  if (!fileExists(python)) return failf("hermes venv python not found at {}", python);
  auto ctx = withTimeout(Context::background(), std::chrono::minutes(1));
  return runHermesYAMLMerge(ctx.ctx, python, paths.configYAML,
                            hermesYAMLIncoming(*config(), hermesGatewayPort()));
}

Status writeHermesSoul(const HermesPaths& paths) {
  const auto cfg = config();
  if (cfg->systemPrompt.empty()) return {};
  std::string content =
      "# Persona \u2014 managed by Kelto Agent\n# Edit the agent's System Prompt in the Kelto UI to change "
      "this.\n\n";
  content += withoutTrailingLineBreaks(cfg->systemPrompt);
  content += '\n';
  TRY(makeDirs(paths.hermesHome, 0755));
  return atomicWriteFile(paths.soulFile, content, 0644);
}

void handleHermesUpdate(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto ctx = withTimeout(r.ctx(), std::chrono::minutes(15));
  if (auto done = updateHermes(ctx.ctx); !done) return jsonError(w, 500, done.error().text());
  jsonResponse(w, 200, nlohmann::ordered_json{{"updated", true}, {"path", "~/.hermes/hermes-agent"}});
}

}  // namespace kelto
