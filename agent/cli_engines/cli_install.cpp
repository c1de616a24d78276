// CLI installation, update and status: finders, sign-in command, registry query, managed installs.
#include "cli_engines/cli_install.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_accounts.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_runner.hpp"
#include "core/config.hpp"
#include "core/env.hpp"

namespace kelto {
namespace {

constexpr auto kStepLimit = std::chrono::seconds(15);
constexpr auto kInstalledCheckLimit = std::chrono::seconds(20);
constexpr std::size_t kRegistryBodyLimit = 2u << 20;
constexpr std::size_t kShownOutputLimit = 1800;

std::mutex& hooksMutex() {
  static std::mutex mu;
  return mu;
}
CLIManagementHooks& hooksSlot() {
  static CLIManagementHooks hooks;
  return hooks;
}

ReplaceableCLIOperation<CLIRegistryVersionFunc>& registryOperation() {
  static ReplaceableCLIOperation<CLIRegistryVersionFunc> op;
  return op;
}

// Guarded by cliManagementMutex().
std::map<std::string, LocalCLIStatus>& statusCache() {
  static auto* cache = new std::map<std::string, LocalCLIStatus>;
  return *cache;
}

std::string cacheKey(std::string_view id) { return config()->dataDir + ":" + std::string(id); }

const RE2& versionPattern() {
  static const RE2 re(R"((\b\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?))");
  return re;
}

std::string shellQuote(std::string_view s) { return "'" + replaceAll(s, "'", "'\"'\"'") + "'"; }

std::string escapePackage(std::string_view name) { return replaceAll(name, "/", "%2F"); }

std::string managedFolder(std::string_view id) { return fmt::format("{}/cli-tools/{}", config()->dataDir, id); }

// Removes a folder and everything below it; best effort, so a failed install does not fail twice.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The output of a failed run as shown, the error text when it printed nothing.
std::string failureOutput(const CLICommandResult& run) {
  std::string text = std::string(trimSpace(run.output));
  if (text.empty() && run.error) text = run.error->text();
  return cliShownOutput(text, kShownOutputLimit);
}

}  // namespace

void setCLIManagementHooks(CLIManagementHooks hooks) {
  std::lock_guard lk(hooksMutex());
  hooksSlot() = std::move(hooks);
}

std::string cliSanitizeOutput(std::string_view text) {
  std::function<std::string(std::string_view)> fn;
  {
    std::lock_guard lk(hooksMutex());
    fn = hooksSlot().sanitizeOutput;
  }
  return fn ? fn(text) : std::string(text);
}

std::string cliShownOutput(std::string_view text, std::size_t maxBytes) {
  std::string cut(text);
  if (cut.size() > maxBytes) cut = std::string(cutBytes(text, maxBytes)) + "…";
  return cliSanitizeOutput(cut);
}

std::mutex& cliManagementMutex() {
  static std::mutex mu;
  return mu;
}

nlohmann::ordered_json localCLIStatusJSON(const LocalCLIStatus& s) {
  nlohmann::ordered_json j;
  const auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = s.id;
  j["name"] = s.name;
  text("binary", s.binary);
  j["installed"] = s.installed;
  j["supported"] = s.supported;
  text("version", s.version);
  text("latest", s.latest);
  j["update_available"] = s.updateAvailable;
  text("checked_at", s.checkedAt);
  j["auth"] = s.auth;
  text("account", s.account);
  text("error", s.error);
  text("profile_error", s.profileError);
  j["login_command"] = s.loginCommand;
  j["docs"] = s.docs;
  j["managed"] = s.managed;
  j["busy"] = s.busy;
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const CLIProfileInfo& p : s.profiles) profiles.push_back(cliProfileInfoJSON(p));
  j["profiles"] = std::move(profiles);
  return j;
}

std::string localCLIBinary(std::string_view id) {
  std::optional<std::string> found;
  if (id == "kimi-cli") found = findKimiBinary();
  if (id == "codex-cli") found = findCodexBinary();
  if (id == "gemini-cli") found = findGeminiBinary();
  if (id == "claude-code") found = findClaudeBinary();
  return found.value_or("");
}

std::string cliLoginCommand(const LocalCLISpec& spec, const std::string& exe) {
  std::string cmd = shellQuote(exe.empty() ? spec.Binary : exe);
  if (!spec.Login.empty()) cmd += " " + spec.Login;
  if (!spec.HomeEnv.empty()) cmd = spec.HomeEnv + "=" + shellQuote(cliHome(spec)) + " " + cmd;
  return cmd;
}

std::string cliVersionIn(std::string_view text) {
  std::string match;
  if (!RE2::PartialMatch(text, versionPattern(), &match)) return {};
  return match;
}

std::string cliRegistryBaseURL() { return serviceBaseURL(kNPMRegistryURLEnv, kNPMRegistryDefaultURL); }

Result<std::string> cliRegistryVersion(const Context& ctx, const LocalCLISpec& spec) {
  CLIRegistryVersionFunc fn = registryOperation().get();
  return fn ? fn(ctx, spec) : defaultCLIRegistryVersion(ctx, spec);
}

CLIRegistryVersionFunc setCLIRegistryVersionForTesting(CLIRegistryVersionFunc fn) {
  return registryOperation().set(std::move(fn));
}

Result<std::string> defaultCLIRegistryVersion(const Context& ctx, const LocalCLISpec& spec) {
  auto limited = withTimeout(ctx, kStepLimit);
  http::ClientRequest req;
  req.url = cliRegistryBaseURL() + "/" + escapePackage(spec.Package) + "/latest";
  req.headers.add("Accept", "application/json");
  auto r = http::fetch(limited.ctx, std::move(req), kRegistryBodyLimit);
  if (!r) return fail(Error::wrap("Could not reach the official package registry", r.error()));
  if (r->status != 200) return failf("Package registry returned HTTP {}", r->status);
  nlohmann::json doc = TRY(parseJSON(r->body));
  if (!doc.is_object()) return failf("json: cannot unmarshal {} into a package document", jsonKind(doc));
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return fail("Invalid package version");
  const std::string version = v->get<std::string>();
  if (version.empty() || cliVersionIn(version) != version) return fail("Invalid package version");
  return version;
}

bool cliNewer(std::string_view current, std::string_view latest) {
  if (current.empty() || latest.empty()) return false;
  const auto splitVersion = [](std::string_view v) {
    const size_t dash = v.find('-');
    return std::pair{split(v.substr(0, dash), "."), dash != std::string_view::npos};
  };
  auto [cur, curPre] = splitVersion(current);
  auto [lat, latPre] = splitVersion(latest);
  if (cur.size() != 3 || lat.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t a = parseInt(cur[i]).value_or(0);
    const int64_t b = parseInt(lat[i]).value_or(0);
    if (a != b) return a < b;
  }
  return curPre && !latPre;
}

LocalCLIStatus cliStatusView(const LocalCLISpec& spec) {
  LocalCLIStatus s;
  {
    std::lock_guard lk(cliManagementMutex());
    if (auto it = statusCache().find(cacheKey(spec.ID)); it != statusCache().end()) s = it->second;
  }
  s.id = spec.ID;
  s.name = spec.Name;
  s.docs = spec.Docs;
  s.supported = true;
  s.binary = localCLIBinary(spec.ID);
  s.installed = !s.binary.empty();
  if (!s.installed) {
    s.version.clear();
    s.updateAvailable = false;
  }
  s.managed = s.installed && s.binary == cliManagedBinary(spec.ID);
  s.loginCommand = cliLoginCommand(spec, s.binary);
  if (s.auth.empty()) s.auth = "unknown";
  CLIProfileListing listing = cliListProfiles(spec.ID);
  s.profiles = std::move(listing.profiles);
  s.profileError = std::move(listing.warning);
  if (Status pending = cliProfilePending(spec.ID); !pending) s.profileError = pending.error().text();
  s.busy = cliLifecycleLock(spec.ID).held();
  return s;
}

Status cliCheckStatus(const Context& ctx, CLIRegistryQuery query, const LocalCLISpec& spec) {
  LocalCLIStatus s = cliStatusView(spec);
  s.error.clear();
  s.checkedAt = formatRFC3339Nano(std::chrono::system_clock::now());
  if (!s.binary.empty()) {
    auto limited = withTimeout(ctx, kStepLimit);
    CLICommandResult run = cliRunCommand(limited.ctx, s.binary, {"--version"});
    s.version = cliVersionIn(run.output);
    if (run.error || s.version.empty()) s.error = "The CLI executable could not start. Install or repair it for this OS user";
  }
  CLIAuthState auth = cliAuthStatus(ctx, s.binary, spec);
  s.auth = auth.auth;
  s.account = auth.account;
  if (query == CLIRegistryQuery::kAsk) {
    auto latest = cliRegistryVersion(ctx, spec);
    if (!latest) {
      s.error = latest.error().text();
    } else {
      s.latest = *latest;
      s.updateAvailable = cliNewer(s.version, s.latest);
    }
  }
  {
    std::lock_guard lk(cliManagementMutex());
    statusCache()[cacheKey(spec.ID)] = s;
  }
  if (!s.error.empty()) return fail(s.error);
  return {};
}

Status cliInstallOrUpdate(const Context& ctx, std::string_view action, const LocalCLISpec& spec) {
  const std::string found = localCLIBinary(spec.ID);
  const std::string managed = cliManagedBinary(spec.ID);
  if (action == "update" && !found.empty() && found != managed && spec.ID == "kimi-cli") {
    CLICommandResult run = cliRunCommand(ctx, found, {"upgrade", "-y"});
    if (!run.error) return {};
    return failf("Kimi upgrade failed: {}", failureOutput(run));
  }
  const std::string npm = cliFindNPM();
  if (npm.empty()) return fail("Install Node.js 22 or newer (with npm) as the agent's OS user, then try again");
  const std::string version = TRY(cliRegistryVersion(ctx, spec));

  const std::string folder = managedFolder(spec.ID);
  TRY(makeDirs(folder, 0700));
  const std::string installName = "install-" + uuidV4();
  const std::string install = folder + "/" + installName;
  if (::mkdir(install.c_str(), 0700) != 0) return fail(osError("mkdir", install, errno));
  // Until the switch below succeeds the new folder is removed on every way out.
  struct RemoveUnlessKept {
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) removeTree(path);
    }
  } newFolder{install};

  CLICommandResult npmRun = cliRunCommandWithoutAgentVariables(
      ctx, npm,
      {"install", "--global", "--prefix", install, "--registry=" + cliRegistryBaseURL() + "/", "--no-audit",
       "--no-fund", "--include=optional", spec.Package + "@" + version});
  if (npmRun.error) return failf("Installation failed: {}", failureOutput(npmRun));

  {
    auto limited = withTimeout(ctx, kInstalledCheckLimit);
    CLICommandResult check = cliRunCommandWithoutAgentVariables(limited.ctx, install + "/bin/" + spec.Binary, {"--version"});
    if (check.error || cliVersionIn(check.output) != version) {
      return fail("The installed CLI did not pass its version check; the previous installation is still active");
    }
  }

  const std::string next = folder + "/.next-" + uuidV4();
  if (::symlink(installName.c_str(), next.c_str()) != 0) {
    return fail(osError("symlink " + installName, next, errno));
  }
  if (::rename(next.c_str(), (folder + "/current").c_str()) != 0) {
    const int err = errno;
    ::unlink(next.c_str());
    return fail(osError("rename", next, err));
  }
  newFolder.keep = true;
  if (const std::string now = localCLIBinary(spec.ID); now != cliManagedBinary(spec.ID)) {
    return failf(
        "Installed successfully, but an explicit CLI path override still selects {}. Remove the override to use the "
        "managed installation",
        now);
  }
  return {};
}

void clearCLIStatusCacheForTesting() {
  std::lock_guard lk(cliManagementMutex());
  statusCache().clear();
}

}  // namespace kelto
