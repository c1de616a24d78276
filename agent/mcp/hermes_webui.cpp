// The Hermes web UI package: signed download, digest check, an unpacking that never leaves its
// folder, the package's installer and control script, and the routes that reach or stop it.
#include "mcp/hermes_webui.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "base/archive_library.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "core/manager_address.hpp"
#include "mcp/hermes_install.hpp"
#include "mcp/hermes_process.hpp"
#include "mcp/hermes_routes.hpp"
#include "mcp/mcp_services.hpp"
#include "models/manager_gateway.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxPackageBytes = 64u << 20;
constexpr std::string_view kTarballPath = "/api/hermes-webui/tarball";
constexpr std::string_view kSystemdUnit = "/etc/systemd/system/hermes-webui.service";

std::string homeDir() { return envValue("HOME"); }

long long unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utcNow() { return formatRFC3339(std::chrono::system_clock::now()); }

void writeStatus(const nlohmann::ordered_json& status) {
  const std::string path = hermesWebUIStatusPath();
  if (auto made = makeDirs(std::filesystem::path(path).parent_path().string(), 0755); !made) {
    KLOG("[hermes-webui] status file: {}", made.error().text());
    return;
  }
  if (auto wrote = atomicWriteFile(path, marshalGoCompact(status), 0644); !wrote)
    KLOG("[hermes-webui] status file: {}", wrote.error().text());
}

std::vector<std::string> webUIEnvironment() {
  return editEnvironment(currentEnvironment(), {"HERMES_WEBUI_HOST=127.0.0.1",
                                                fmt::format("HERMES_WEBUI_PORT={}", hermesWebUIPort())});
}

// One of the package's scripts under bash in the web UI folder.
CommandOptions packageScript(std::vector<std::string> args) {
  CommandOptions co;
  co.process.argv = {"/bin/bash"};
  co.process.argv.insert(co.process.argv.end(), args.begin(), args.end());
  co.process.dir = hermesWebUIDir();
  co.process.env = webUIEnvironment();
  co.combinedOutput = true;
  co.maxOutputBytes = 1 << 20;
  return co;
}

// The run's failure: the spawn's error or the exit status.
std::optional<Error> runFailure(const Result<RunResult>& run) {
  if (!run) return run.error();
  return exitError(run->status);
}

Result<std::string> ed25519Signature(const std::array<std::uint8_t, 64>& key, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!pkey || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return fail("ed25519 signing failed");
  }
  return sig;
}

// ---- unpacking ----

// Go's %q of a name, as the refusal words it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Error badPath(std::string_view name) { return Error("bad path in tar: " + quoted(name)); }

// Lexical clean of a slash path (Go's path.Clean).
std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const std::vector<std::string> pieces = split(p, "/");
  std::vector<std::string_view> parts;
  for (std::string_view part : pieces) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool climbsOut(std::string_view cleaned) {
  return cleaned.starts_with("..") || cleaned.find("/..") != std::string_view::npos;
}

// The folder holding the last component of rel, each folder on the way made or opened beneath
// dest without following anything: a link on the way refuses the entry.
Result<UniqueFd> openParent(int destFd, const std::vector<std::string>& parts, std::string_view name) {
  UniqueFd cur(::fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return fail(osError("dup", ".", errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& comp = parts[i];
    struct stat st {};
    if (::fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(badPath(name));
      if (!S_ISDIR(st.st_mode)) return fail(osError("mkdir", comp, ENOTDIR));
    } else if (errno == ENOENT) {
      if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(osError("mkdir", comp, errno));
    } else {
      return fail(osError("stat", comp, errno));
    }
    UniqueFd next(::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(badPath(name));
      return fail(osError("open", comp, errno));
    }
    cur = std::move(next);
  }
  return cur;
}

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(osError("write", name, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct ArchiveCloser {
  const LibArchive* lib;
  void operator()(struct archive* a) const { lib->read_free(a); }
};

Error tarError(const LibArchive& lib, struct archive* a) {
  const char* text = lib.error_string(a);
  return Error(std::string("tar: ") + (text ? text : "unreadable archive"));
}

}  // namespace

std::string hermesWebUIDir() { return homeDir() + "/apps/hermes-webui"; }

bool hermesWebUIInstalled() {
  struct stat st {};
  return ::stat((hermesWebUIDir() + "/scripts/install.sh").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string hermesWebUIStatusPath() { return homeDir() + "/.hermes/webui-status.json"; }

bool hermesWebUIHealthy() {
  http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", hermesWebUIPort());
  req.options.timeout = 2s;
  req.options.noProxy = true;
  auto ctx = withTimeout(Context::background(), 2500ms);
  auto resp = http::fetch(ctx.ctx, std::move(req), 1 << 20);
  return resp && resp->status >= 200 && resp->status <= 299;
}

std::pair<bool, std::string> userHasSudo() {
  auto ctx = withTimeout(Context::background(), 5s);
  CommandOptions co;
  co.process.argv = {"sudo", "-n", "true"};
  co.combinedOutput = true;
  co.maxOutputBytes = 64 << 10;
  auto run = runCommand(ctx.ctx, std::move(co));
  if (run && run->status.success()) return {true, ""};
  return {false, run ? std::string(trimSpace(run->combined)) : std::string()};
}

std::string escapeJSON(std::string_view text) {
  const std::string s = marshalGoCompact(nlohmann::json(std::string(text)));
  return s.substr(1, s.size() - 2);
}

std::size_t LogWriter::write(std::string_view data) {
  buf_.append(data);
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buf_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    KLOG("{}{}", prefix_, line);
  }
  buf_.erase(0, start);
  return data.size();
}

Result<HermesWebUIPackage> downloadHermesWebUITarball(const Context& ctx) {
  auto key = loadSSHPrivateKey();
  if (!key) return failWrap("load ssh key", std::move(key.error()));
  const auto cfg = config();

  nlohmann::ordered_json payload;  // keys in alphabetical order, as the manager re-encodes them
  payload["agent_key"] = cfg->gatewayToken;
  payload["nonce"] = randomHex(16);
  payload["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string signedBytes = marshalGoCompact(payload);
  auto signature = ed25519Signature(*key, signedBytes);
  if (!signature) return failWrap("sign request", std::move(signature.error()));
  // The payload goes in as the very bytes that were signed.
  std::string body = fmt::format(R"({{"agent_id":{},"payload":{},"signature":{}}})", cfg->agentID,
                                 signedBytes, marshalGoCompact(nlohmann::json(base64Encode(*signature))));

  // The scheme rule keeps the gateway token and the package off the network in clear.
  const std::string base = managerBaseURL(cfg->managerHost);
  if (base.empty()) return fail("manager_host not configured");
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + std::string(kTarballPath);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.options.timeout = 60s;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return failWrap("manager unreachable", std::move(resp.error()));
  if (resp->status != 200) {
    const std::string excerpt = resp->body ? resp->body->readUpTo(4096) : std::string();
    if (resp->body) resp->body->close();
    return failf("manager {}: {}", resp->status, excerpt);
  }
  HermesWebUIPackage pkg;
  pkg.sha = resp->headers.get("X-Hermes-Webui-SHA");
  std::vector<char> buf(64 << 10);
  while (pkg.bytes.size() < kMaxPackageBytes) {
    const std::size_t want = std::min(buf.size(), kMaxPackageBytes - pkg.bytes.size());
    auto n = resp->body->read(std::span<char>(buf.data(), want));
    if (!n) return failWrap("read body", std::move(n.error()));
    if (*n == 0) break;
    pkg.bytes.append(buf.data(), *n);
  }
  resp->body->close();  // past 64 MiB the rest is left unread: the digest then refuses it
  return pkg;
}

Status extractTarGz(std::string_view bytes, const std::string& dest) {
  TRY(makeDirs(dest, 0755));
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b)
    return fail(bytes.empty() ? "gzip: unexpected EOF" : "gzip: invalid header");
  UniqueFd destFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (destFd.get() < 0) return fail(osError("open", dest, errno));

  const LibArchive& lib = *TRY(archiveLibrary());
  std::unique_ptr<struct archive, ArchiveCloser> a(lib.read_new(), ArchiveCloser{&lib});
  if (!a) return fail("tar: out of memory");
  lib.read_support_filter_gzip(a.get());
  lib.read_support_format_tar(a.get());
  if (lib.read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* text = lib.error_string(a.get());
    return fail(std::string("gzip: ") + (text ? text : "unreadable"));
  }

  std::string top;                                         // the archive's top folder with its "/", once seen
  std::vector<std::pair<std::string, std::string>> links;  // path beneath dest, entry name
  std::vector<char> buf(64 << 10);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = lib.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(tarError(lib, a.get()));
    const char* rawName = lib.entry_pathname(entry);
    if (!rawName) continue;
    const std::string original = rawName;
    std::string_view name = original;
    if (name.starts_with("./")) name.remove_prefix(2);
    if (top.empty()) {
      if (const std::size_t slash = name.find('/', 1); slash != std::string_view::npos && !name.empty())
        top = std::string(name.substr(0, slash + 1));
    }
    if (!top.empty() && name.starts_with(top)) name.remove_prefix(top.size());
    if (name.empty()) continue;
    const std::string cleaned = cleanSlashPath(name);
    if (climbsOut(cleaned)) return fail(badPath(original));
    std::string_view rel = cleaned;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    if (rel.empty() || rel == ".") continue;
    const std::vector<std::string> parts = split(rel, "/");
    const std::string last = parts.back();

    const auto type = lib.entry_filetype(entry);
    // A hard link would share a file's content under a second name; the package has no use for one.
    if (lib.entry_hardlink(entry) != nullptr) continue;
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    UniqueFd parent = TRY(openParent(destFd.get(), parts, original));

    if (type == AE_IFDIR) {
      if (::mkdirat(parent.get(), last.c_str(), 0755) != 0) {
        if (errno != EEXIST) return fail(osError("mkdir", rel, errno));
        struct stat st {};
        if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return fail(osError("stat", rel, errno));
        if (S_ISLNK(st.st_mode)) return fail(badPath(original));
        if (!S_ISDIR(st.st_mode)) return fail(osError("mkdir", rel, EEXIST));
      }
    } else if (type == AE_IFREG) {
      const mode_t perm = lib.entry_perm(entry) & 0777;
      UniqueFd out(
          ::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
      if (out.get() < 0) {
        if (errno == ELOOP) return fail(badPath(original));
        return fail(osError("open", rel, errno));
      }
      if (::fchmod(out.get(), perm) != 0) return fail(osError("chmod", rel, errno));
      for (;;) {
        const la_ssize_t n = lib.read_data(a.get(), buf.data(), buf.size());
        if (n < 0) return fail(tarError(lib, a.get()));
        if (n == 0) break;
        TRY(writeAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), rel));
      }
      if (out.release() != 0) return fail(osError("close", rel, errno));
    } else {
      const char* rawTarget = lib.entry_symlink(entry);
      const std::string target = rawTarget ? rawTarget : "";
      if (target.empty() || target.starts_with('/')) return fail(badPath(original));
      // The link's folder holds no links (see openParent), so its path here is its real path.
      const std::string folder(rel.substr(0, rel.size() - last.size()));
      if (climbsOut(cleanSlashPath(folder + target))) return fail(badPath(original));
      if (::unlinkat(parent.get(), last.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno != EISDIR || ::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0)
          return fail(osError("remove", rel, errno));
      }
      if (::symlinkat(target.c_str(), parent.get(), last.c_str()) != 0)
        return fail(osError("symlink", rel, errno));
      links.emplace_back(std::string(rel), original);
    }
  }
  // Links followed through other links (a → ., l → a/..) must still end beneath dest.
  for (const auto& [rel, original] : links) {
    const int fd = openBeneath(destFd.get(), rel, O_PATH);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EXDEV) {
      return fail(badPath(original));
    }
  }
  return {};
}

Status installHermesWebUI(const Context& ctx) {
  if (hermesWebUIInstalled() && hermesWebUIHealthy()) return {};
  if (auto ports = hermesPortsValid(); !ports) {
    writeStatus(nlohmann::ordered_json{{"installed", false},
                                       {"error", "invalid ports"},
                                       {"detail", ports.error().text()},
                                       {"ts", utcNow()}});
    return ports;
  }
  KLOG("[hermes-webui] installing — downloading tarball from manager (gateway_port={} webui_port={})",
       hermesGatewayPort(), hermesWebUIPort());
  auto pkg = downloadHermesWebUITarball(ctx);
  if (!pkg) return failWrap("download", std::move(pkg.error()));
  if (!pkg->sha.empty()) {
    KLOG("[hermes-webui] downloaded {} bytes sha={}", pkg->bytes.size(), pkg->sha.substr(0, 8));
  }
  // The package's installer runs next: only the bytes the manager vouched for may get there.
  const std::string got = sha256Hex(pkg->bytes);
  if (toLowerASCII(trimSpace(pkg->sha)) != got)
    return failf("package digest mismatch (header {}, got {})", pkg->sha, got);

  const std::string dir = hermesWebUIDir();
  const std::string fresh = fmt::format("{}.tmp.{}", dir, unixNanos());
  if (auto unpacked = extractTarGz(pkg->bytes, fresh); !unpacked) {
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    return failWrap("extract", unpacked.error());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    const std::string old = fmt::format("{}.old.{}", dir, unixNanos());
    if (::rename(dir.c_str(), old.c_str()) != 0) {
      const Error err = osError("rename", dir, errno);
      std::error_code ec;
      std::filesystem::remove_all(fresh, ec);
      return failWrap("rename old", err);
    }
    // Kept a while for a web UI still running from it.
    std::thread([old] {
      std::this_thread::sleep_for(120s);
      std::error_code ec;
      std::filesystem::remove_all(old, ec);
    }).detach();
  }
  if (::rename(fresh.c_str(), dir.c_str()) != 0)
    return failWrap("rename new", osError("rename", fresh, errno));

  if (auto example = readFile(dir + "/.env.example")) {
    const std::string env = fmt::format(
        "{}\n# === Quorvanel Agent managed ===\nHERMES_WEBUI_HOST=127.0.0.1\nHERMES_WEBUI_PORT={}\n",
        *example, hermesWebUIPort());
    if (auto wrote = atomicWriteFile(dir + "/.env", env, 0644); !wrote)
      KLOG("[hermes-webui] write .env failed (non-fatal): {}", wrote.error().text());
  }

  KLOG("[hermes-webui] running ./scripts/install.sh --no-systemd in {}", dir);
  CommandOptions co = packageScript({"./scripts/install.sh", "--no-systemd"});
  co.combinedOutput = false;
  auto out = std::make_shared<LogWriter>("[hermes-webui:install] ");
  auto err = std::make_shared<LogWriter>("[hermes-webui:install:err] ");
  co.onOutput = [out, err](Stream s, std::string_view data) {
    (void)(s == Stream::kStdout ? out : err)->write(data);
  };
  if (auto failed = runFailure(runCommand(ctx, std::move(co)))) return failWrap("install.sh failed", *failed);

  TRY(sleepFor(ctx, 3s));
  if (!hermesWebUIHealthy()) return fail("install.sh completed but health check failed");
  writeStatus(nlohmann::ordered_json{{"installed", true}, {"sha", pkg->sha}, {"ts", utcNow()}});
  KLOG("[hermes-webui] install complete sha={}", pkg->sha);
  return {};
}

void ensureHermesWebUIRunning(const Context& ctx) {
  if (!hermesWebUIInstalled() || hermesWebUIHealthy()) return;
  KLOG("[hermes-webui] not healthy — attempting ctl.sh start");
  auto run = runCommand(ctx, packageScript({"./ctl.sh", "start"}));
  if (auto failed = runFailure(run)) {
    KLOG("[hermes-webui] ctl.sh start failed: {} output={}", failed->text(),
         run ? trimSpace(run->combined) : std::string_view());
  }
}

void runHermesWebUICheckinTask(const Context& ctx) {
  if (auto installed = installHermesWebUI(ctx); !installed) {
    KLOG("[hermes-webui] install: {}", installed.error().text());
    return;
  }
  ensureHermesWebUIRunning(ctx);
  ensureHermesDashboardRunning(ctx);
}

namespace {

http::Handler hermesWebUIProxyFor() {
  return hermesLoopbackProxy(
      {.port = hermesWebUIPort,
       .prefix = "/webui",
       .headerTimeout = 30s,
       .unreachable = [](http::ResponseWriter& w, http::Request& r, const std::string&, const Error& err) {
         KLOG("[hermes-webui:proxy] {} {}: {}", r.method, r.path, err.text());
         hermesTextError(w, 502, "hermes-webui upstream error: " + err.text());
       }});
}

// Ends the group a pid file names when it is this installation's process; the file goes
// whenever it could be read.
std::optional<nlohmann::ordered_json> endFromPIDFile(const HermesPaths& paths, const std::string& pidPath,
                                                     std::string_view subcommand) {
  if (!readFileLimited(pidPath, 64)) return std::nullopt;
  const pid_t pid = readHermesPIDFile(pidPath);
  std::optional<nlohmann::ordered_json> out;
  if (pid > 1) {
    bool ok = false;
    // A stale file may name a pid now someone else's: only our own group is signalled.
    if (hermesProcessIsOurs(pid, paths, subcommand) && ::getpgid(pid) == pid) {
      ok = ::kill(-pid, SIGTERM) == 0 || errno == ESRCH;
      std::this_thread::sleep_for(500ms);
      ::kill(-pid, SIGKILL);
    } else {
      ok = ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    out = nlohmann::ordered_json{{"pid", pid}, {"ok", ok}};
  }
  (void)removeFile(pidPath);  // read already; what it named is handled
  return out;
}

}  // namespace

void handleHermesWebUIProxy(http::ResponseWriter& w, http::Request& r) {
  if (config()->agentType != "hermes") return hermesTextError(w, 400, "agent is not hermes-type");
  if (!hermesWebUIHealthy())
    return hermesTextError(w, 503, "hermes-webui not running on this agent (check installation)");
  hermesWebUIProxyFor()(w, r);
}

void handleHermesWebUIStatus(http::ResponseWriter& w, http::Request&) {
  nlohmann::ordered_json out{
      {"installed", hermesWebUIInstalled()}, {"healthy", hermesWebUIHealthy()}, {"port", hermesWebUIPort()}};
  if (auto text = readFileLimited(hermesWebUIStatusPath(), 1 << 20)) {
    auto last = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!last.is_discarded()) out["last_install"] = std::move(last);
  }
  auto [sudo, message] = userHasSudo();
  out["sudo"] = sudo;
  if (!sudo) out["sudo_message"] = message;
  jsonResponse(w, 200, out);
}

void handleHermesCleanup(http::ResponseWriter& w, http::Request& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (hermesWebUIInstalled()) {
    auto ctx = withTimeout(r.ctx(), 15s);
    auto run = runCommand(ctx.ctx, packageScript({"./ctl.sh", "stop"}));
    out["webui_stop"] = {{"ok", !runFailure(run)},
                         {"output", run ? trimSpace(run->combined) : std::string_view()}};
  }
  if (auto paths = resolveHermesPaths()) {
    if (auto k = endFromPIDFile(*paths, hermesGatewayPIDPath(*paths), "gateway")) out["gateway_kill"] = *k;
    if (auto k = endFromPIDFile(*paths, hermesDashboardPIDPath(*paths), "dashboard"))
      out["dashboard_kill"] = *k;
  }
  if (fileExists(std::string(kSystemdUnit))) {
    auto ctx = withTimeout(r.ctx(), 10s);
    const std::vector<std::vector<std::string>> steps = {{"systemctl", "stop", "hermes-webui.service"},
                                                         {"systemctl", "disable", "hermes-webui.service"},
                                                         {"rm", "-f", std::string(kSystemdUnit)},
                                                         {"systemctl", "daemon-reload"}};
    for (const auto& step : steps) {
      CommandOptions co;
      co.process.argv = {"sudo", "-n"};
      co.process.argv.insert(co.process.argv.end(), step.begin(), step.end());
      co.combinedOutput = true;
      (void)runCommand(ctx.ctx,
                       std::move(co));  // best effort: a unit we cannot remove stays reported by systemd
    }
    out["systemd_unit_removed"] = true;
  }
  writeStatus(nlohmann::ordered_json{{"installed", false}, {"cleaned", true}, {"ts", utcNow()}});
  out["ok"] = true;
  jsonResponse(w, 200, out);
}

}  // namespace kelto
