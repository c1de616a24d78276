// Set-up of the git credential helper at start-up. Every failure is logged and the start goes on.
#include "tools/git_credential.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "tools/agent_tools_services.hpp"

namespace kelto {

GitCredentialPaths gitCredentialPaths(const std::string& dataDir) {
  const std::string folder = dataDir + "/git-cred";
  return {folder, folder + "/ostrabel-git-credential.sh", folder + "/authorization"};
}

// GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string shellQuote(std::string_view value) { return "'" + replaceAll(value, "'", "'\\''") + "'"; }
#pragma GCC diagnostic pop

std::string gitCredentialScript(std::string_view host, const std::string& authorizationFile) {
  const std::string file = shellQuote(authorizationFile);
  return fmt::format(
      "#!/bin/sh\n"
      "# Ostrabel git credential helper (auto-generated; do not edit).\n"
      "[ \"$1\" = \"get\" ] || exit 0\n"
      "in=$(cat)\n"
      "[ -r {0} ] && curl -fsS -m 20 -X POST -H @{0} --data-binary \"$in\" {1} 2>/dev/null\n"
      "exit 0\n",
      file, shellQuote(std::string(host) + "/api/agent/git-credential"));
}

namespace {

// The folder, exactly 0700 whatever the umask or an earlier mode, since it holds the token.
Status makePrivateFolder(const std::string& folder) {
  TRY(makeDirs(folder, 0700));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(osError("chmod", folder, errno));
  return {};
}

// git config --global with HOME passed on explicitly; a failure is logged only.
void runGitConfig(const std::string& git, const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  CommandOptions co;
  co.process.argv = {git};
  co.process.argv.insert(co.process.argv.end(), args.begin(), args.end());
  co.process.env = editEnvironment(currentEnvironment(), {std::string("HOME=") + (home ? home : "")});
  co.combinedOutput = true;
  auto ran = runCommand(Context::background(), std::move(co));
  std::optional<Error> failure = ran ? exitError(ran->status) : std::optional<Error>(ran.error());
  if (failure) {
    KLOG("[git-cred] git {}: {} ({})", join(args, " "), *failure, trimSpace(ran ? ran->combined : ""));
  }
}

}  // namespace

void configureGitCredentialHelper() {
  auto cfg = config();
  if (cfg->standalone || cfg->gatewayToken.empty() || cfg->managerHost.empty()) return;
  const std::optional<std::string> git = lookPath("git");
  if (!git) return;
  std::string_view host = cfg->managerHost;
  while (host.ends_with('/')) host.remove_suffix(1);

  const GitCredentialPaths paths = gitCredentialPaths(cfg->dataDir);
  if (auto st = makePrivateFolder(paths.folder); !st) {
    KLOG("[git-cred] mkdir failed: {}", st.error());
    return;
  }
  // Without the token the helper could only fail, so it is not installed.
  if (auto st =
          atomicWriteFile(paths.authorization, "Authorization: Bearer " + cfg->gatewayToken + "\n", 0600);
      !st) {
    KLOG("[git-cred] save token failed: {}", st.error());
    return;
  }
  if (auto st = atomicWriteFile(paths.script, gitCredentialScript(host, paths.authorization), 0700); !st) {
    KLOG("[git-cred] write helper failed: {}", st.error());
    return;
  }
  const std::string key = "credential." + std::string(host);
  runGitConfig(*git, {"config", "--global", key + ".helper", paths.script});
  runGitConfig(*git, {"config", "--global", key + ".useHttpPath", "true"});
  KLOG("[git-cred] configured transparent git credentials for {}", host);
}

}  // namespace kelto
