// Reading and merging config.json, and the file and process helpers install needs.
#include "desktop/core/local_agent/agent_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace keltomac {
namespace {

// A version is a short line; anything longer is not what the agent prints.
constexpr size_t kMaxVersionOutput = 4096;
constexpr int kPortCandidates = 50;

std::string agentConfigText(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTrue(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool validPort(const nlohmann::json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 65535;
  return v.get<int64_t>() >= 1 && v.get<int64_t>() <= 65535;
}

std::string trimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of('/') - b + 1));
}

bool takenByListener(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (accepted) return true;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !bound;
}

kelto::Status copyBytes(int in, int out, const std::string& from) {
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return kelto::fail(kelto::osError("copy", from, errno));
    }
    break;  // not between these files: plain reads and writes
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelto::fail(kelto::osError("read", from, errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return kelto::fail(kelto::osError("write", from, errno));
      }
      done += w;
    }
  }
}

}  // namespace

ConfigRead readConfig(const std::string& path) {
  ConfigRead out;
  auto data = kelto::readFile(path);
  if (!data) {
    out.unusable = !kelto::isNotExist(data.error());
    return out;
  }
  auto parsed = kelto::parseJSON(*data);
  if (!parsed || !parsed->is_object()) {
    out.unusable = true;
    return out;
  }
  out.object = std::move(*parsed);
  return out;
}

int configPort(const nlohmann::json& config) {
  auto it = config.find("port");
  return it != config.end() && validPort(*it) ? it->get<int>() : 0;
}

std::string configAPIBase(const nlohmann::json& config) {
  return fmt::format("{}://127.0.0.1:{}", isTrue(config, "webui_tls") ? "https" : "http", configPort(config));
}

std::string configCertificatePath(const nlohmann::json& config, const std::string& agentDir) {
  std::string cert(kelto::trimSpace(agentConfigText(config, "webui_tls_cert")));
  std::string key(kelto::trimSpace(agentConfigText(config, "webui_tls_key")));
  if (cert.empty() || key.empty()) return agentDir + "/tls/cert.pem";
  // The agent runs in its folder, so a relative path names a file there.
  return cert.starts_with('/') ? cert : agentDir + "/" + cert;
}

bool configCloudLinked(const nlohmann::json& config) { return isTrue(config, "cloud_linked"); }

bool configCloudEngine(const nlohmann::json& config) {
  if (!configCloudLinked(config) || agentConfigText(config, "provider") != "openai_compat") return false;
  std::string host = trimSlashes(agentConfigText(config, "manager_host"));
  if (host.empty() || trimSlashes(agentConfigText(config, "openai_compat_url")) != host + "/v1") return false;
  return agentConfigText(config, "openai_compat_key") == agentConfigText(config, "gateway_token");
}

void mergeInstall(nlohmann::json& config, const MergeInputs& in) {
  const Engine& e = in.engine;
  const std::string provider = e.provider == "plimbo" ? "openai_compat" : e.provider;
  const bool sameProvider = provider == agentConfigText(config, "provider");

  // A port the agent could not listen on would have the app poll it for minutes.
  if (!config.contains("port") || !validPort(config["port"])) config["port"] = in.freePort();
  if (agentConfigText(config, "webui_user").empty()) config["webui_user"] = "admin";
  if (agentConfigText(config, "webui_password").empty()) config["webui_password"] = in.password();
  config["standalone"] = true;
  config["webui_enabled"] = true;
  config["bind_addr"] = "127.0.0.1";
  config["agent_name"] = e.agentName.empty() ? "Kelto" : e.agentName;
  config["workspace_dir"] = in.workspaceDir;

  if (!provider.empty() && isTrue(config, "cloud_linked")) {
    for (const char* k : {"cloud_linked", "gateway_token", "manager_host", "agent_id", "cloud_prev_engine"}) {
      config.erase(k);
    }
  }
  const std::string service(kPlimboServiceAddress);
  if (e.provider.empty()) {
    config.erase("provider");
  } else if (e.provider == "openai") {
    config["provider"] = "openai";
    config["openai_key"] = e.key;
  } else if (e.provider == "plimbo") {
    config["provider"] = "openai_compat";
    config["openai_compat_url"] = service + "/v1";
    config["openai_compat_key"] = e.key;
    config["openai_compat_insecure_tls"] = false;
    config["semantic_memory"] = true;
    config["voyage_key"] = e.key;
    config["embed_url"] = service + "/v1/embeddings";
    config["embed_model"] = "embed-general";
  } else if (e.provider == "openai_compat") {
    config["provider"] = "openai_compat";
    config["openai_compat_url"] = e.baseURL;
    config["openai_compat_key"] = e.key;
  } else {
    config["provider"] = e.provider;
    config["anthropic_key"] = e.key;
  }
  if (!e.model.empty()) {
    config["anthropic_model"] = e.model;
  } else if (!sameProvider) {
    config.erase("anthropic_model");
  }
}

std::string configText(const nlohmann::json& config) { return kelto::dumpJSONIndent(config, 2) + "\n"; }

bool versionLess(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) {
    std::vector<int64_t> out;
    for (const auto& part : kelto::split(v, ".")) {
      if (part.empty()) continue;
      out.push_back(kelto::parseInt(part).value_or(0));
    }
    return out;
  };
  auto x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

std::string randomPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 56);
  // Bytes from 224 up are thrown away, so each symbol keeps the same chance (224 = 4 * 56).
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  unsigned char buf[64];
  while (out.size() < 24) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // No safe password without the random source.
      std::fprintf(stderr, "fatal: the random source failed\n");
      std::abort();
    }
    for (unsigned char c : buf) {
      if (c < kLimit && out.size() < 24) out.push_back(kAlphabet[c % kAlphabet.size()]);
    }
  }
  return out;
}

int freePort(int from) {
  for (int port = from; port < from + kPortCandidates && port <= 65535; ++port) {
    if (!takenByListener(port)) return port;
  }
  return from;
}

std::optional<std::string> agentVersion(const std::string& executable, std::chrono::milliseconds limit) {
  kelto::CommandOptions opts;
  opts.process.argv = {executable, "version"};
  opts.maxOutputBytes = kMaxVersionOutput;
  opts.drainAfterExit = std::chrono::milliseconds(200);
  auto ctx = kelto::withTimeout(kelto::Context::background(), limit);
  auto run = kelto::runCommand(ctx.ctx, std::move(opts));
  ctx.cancel.cancel(std::nullopt);
  if (!run || run->truncated) return std::nullopt;
  std::string v(kelto::trimSpace(kelto::toValidUTF8(run->stdoutText)));
  if (v.empty()) return std::nullopt;
  return v;
}

kelto::Status installExecutable(const std::string& from, const std::string& to) {
  kelto::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return kelto::fail(kelto::osError("open", from, errno));
  std::string dir = to.substr(0, to.rfind('/'));
  std::string tmp;
  kelto::UniqueFd out;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    tmp = fmt::format("{}/.kelto-agent-{}", dir, kelto::randomHex(6));
    out = kelto::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (out.get() < 0 && (errno != EEXIST || attempt == 10)) return kelto::fail(kelto::osError("open", tmp, errno));
  }
  auto cleanup = [&](kelto::Error err) -> kelto::Status {
    ::unlink(tmp.c_str());
    return kelto::fail(std::move(err));
  };
  if (auto st = copyBytes(in.get(), out.get(), from); !st) return cleanup(st.error());
  if (::fchmod(out.get(), 0755) != 0) return cleanup(kelto::osError("chmod", tmp, errno));
  if (::fsync(out.get()) != 0) return cleanup(kelto::osError("sync", tmp, errno));
  if (out.release() != 0) return cleanup(kelto::osError("close", tmp, errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) return cleanup(kelto::osError("rename", to, errno));
  return kelto::syncDir(dir);
}

kelto::Result<std::string> keepAside(const std::string& path) {
  const long now = static_cast<long>(::time(nullptr));
  const std::string base = fmt::format("{}.unreadable-{}", path, now);
  for (int k = 1; k < 100; ++k) {
    std::string aside = k == 1 ? base : fmt::format("{}-{}", base, k);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    return kelto::fail(kelto::osError("rename", path, errno));
  }
  return kelto::fail(kelto::osError("rename", path, EEXIST));
}

std::vector<std::string> agentEnvironment(const std::vector<std::string>& appEnv, const LaunchVars& vars) {
  auto dropped = [](std::string_view key) {
    for (std::string_view prefix : {"KELTO_", "OSTRABEL_", "QUORVANEL_"}) {
      // The base-address overrides point the agent's services at fakes in tests; they are
      // never read from config.json.
      if (key.starts_with(prefix)) return !key.ends_with("_BASE_URL");
    }
    for (std::string_view prefix : {"TELEGRAM_", "PARLOWICK_"}) {
      if (key.starts_with(prefix)) return true;
    }
    return key == "ANTHROPIC_API_KEY" || key == "ANTHROPIC_MODEL" || key == "BROWSER_SERVICE_URL";
  };
  std::vector<std::string> out;
  for (const auto& kv : appEnv) {
    if (!dropped(std::string_view(kv).substr(0, kv.find('=')))) out.push_back(kv);
  }
  out.push_back("KELTO_DATA_DIR=" + vars.dataDir);
  out.push_back("KELTO_MODE=standalone");
  out.push_back(fmt::format("KELTO_PARENT_PID={}", vars.parentPid));
  out.push_back("KELTO_HOST_NAME=" + vars.hostName);
  return out;
}

}  // namespace keltomac
