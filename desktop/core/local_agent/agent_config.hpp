// The local agent's config.json as the app reads and first writes it, and the small helpers of
// installing: ports, passwords, versions, the executable copy and the child's environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace keltomac {

// The Plimbo model service the app sets agents up for (scheme and host).
inline constexpr std::string_view kPlimboServiceAddress = "https://plimbo.ai";
inline constexpr int kFirstAgentPort = 18669;

// What install passes on; every field may be empty.
struct Engine {
  std::string provider;  // "plimbo", "anthropic", "openai", "openai_compat" or "" (cloud link)
  std::string key;
  std::string model;
  std::string baseURL;  // for "openai_compat" only
  std::string agentName;
};

// config.json as read: the object (empty when there is none to use) and whether a file was there
// that could not be used (unreadable, not JSON, not an object).
struct ConfigRead {
  nlohmann::json object = nlohmann::json::object();
  bool unusable = false;
};
[[nodiscard]] ConfigRead readConfig(const std::string& path);

// `port`: an integer from 1 to 65535, else 0.
[[nodiscard]] int configPort(const nlohmann::json& config);
// "https" exactly when webui_tls is true, then "://127.0.0.1:" and the port.
[[nodiscard]] std::string configAPIBase(const nlohmann::json& config);
// The certificate file the agent serves from when webui_tls is on: webui_tls_cert when it and
// webui_tls_key are both set (relative to the agent folder), else tls/cert.pem of the folder.
[[nodiscard]] std::string configCertificatePath(const nlohmann::json& config, const std::string& agentDir);
[[nodiscard]] bool configCloudLinked(const nlohmann::json& config);
[[nodiscard]] bool configCloudEngine(const nlohmann::json& config);

// The install steps on the object: port, credentials, general keys, cloud keys and engine keys.
// freePort and password run only when a value has to be made.
struct MergeInputs {
  Engine engine;
  std::string workspaceDir;
  std::function<int()> freePort;
  std::function<std::string()> password;
};
void mergeInstall(nlohmann::json& config, const MergeInputs& in);

// Two-space indentation, keys sorted, a final line break.
[[nodiscard]] std::string configText(const nlohmann::json& config);

// Dotted comparison: parts as decimal integers (a sign allowed, anything else or beyond 64 bits
// counts 0), missing parts 0.
[[nodiscard]] bool versionLess(std::string_view a, std::string_view b);
// 24 symbols of a 56-symbol alphabet without look-alikes, uniform, from the system's random source.
[[nodiscard]] std::string randomPassword();
// The first of 50 ports from `from` on 127.0.0.1 that nothing accepts on and that binds; `from`
// itself when none does.
[[nodiscard]] int freePort(int from);
// What `<executable> version` prints, trimmed; none when it cannot run, prints nothing, prints
// more than a version could be, or does not end within the limit.
[[nodiscard]] std::optional<std::string> agentVersion(const std::string& executable, std::chrono::milliseconds limit);

// Copies the executable to a temporary file beside `to`, gives it 0755 and renames it over `to`;
// on failure `to` is left as it was.
[[nodiscard]] kelto::Status installExecutable(const std::string& from, const std::string& to);
// Moves path aside as "<path>.unreadable-<unix seconds>" (a free name); the name used.
[[nodiscard]] kelto::Result<std::string> keepAside(const std::string& path);

// The app's environment for its agent: the launch variables set, and everything that would let
// the app's own shell override config.json left out.
struct LaunchVars {
  std::string dataDir;
  long parentPid = 0;
  std::string hostName;
};
[[nodiscard]] std::vector<std::string> agentEnvironment(const std::vector<std::string>& appEnv, const LaunchVars& vars);

}  // namespace keltomac
