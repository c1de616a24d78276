// The update base address and the short texts of the update server.
#include "ops/self_update.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "models/provider_identity.hpp"
#include "ops/supervisor.hpp"
#include "ops/update_verify.hpp"

namespace kelto {

using namespace std::chrono_literals;

std::string updateBase() {
  std::string_view base = trimBaseURL(config()->updateBase);
  return base.empty() ? std::string(kMakerAPIBase) : std::string(base);
}

std::string updateUserAgent() {
  return fmt::format("kelto-agent/{} ({}/{})", config()->version, kBuildOS, kBuildArch);
}

std::string suGetString(const Context& ctx, const std::string& url, std::string* failure,
                        const Clock& clock) {
  constexpr size_t kLimit = 256;
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    http::ClientRequest req;
    req.url = url;
    req.headers.set("User-Agent", updateUserAgent());
    req.options.timeout = 15s;
    auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
    if (resp) {
      std::string text = resp->body ? resp->body->readUpTo(kLimit) : std::string();
      if (resp->body) resp->body->close();
      if (resp->status == 200) return text;
      last = fmt::format("HTTP {} from {}", resp->status, url);
      if (resp->status == 404) break;
    } else {
      last = resp.error().text();
    }
    if (!clock.sleep(ctx, 700ms * attempt)) break;
  }
  if (failure != nullptr) *failure = last;
  return "";
}

std::string selfUpdateBase(std::string_view given) {
  std::string_view base = trimBaseURL(given);
  if (base.empty()) base = trimBaseURL(config()->managerHost);
  return base.empty() ? updateBase() : std::string(base);
}

int selfUpdateCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  bool force = false;
  bool checkOnly = false;
  bool ownerAddress = false;
  std::string base = selfUpdateBase("");
  for (const std::string& a : args) {
    if (a == "--force" || a == "-f") {
      force = true;
    } else if (a == "--check" || a == "-n") {
      checkOnly = true;
    } else if (a.starts_with("http://") || a.starts_with("https://")) {
      base = selfUpdateBase(a);
      ownerAddress = true;
    }
  }
  const Context ctx = Context::background();
  std::string why;
  const std::string latest(trimSpace(suGetString(ctx, base + "/binary-dir/version", &why)));
  const std::string running = config()->version;
  fmt::print(out, "platform: {}\ncurrent:  v{}\n", updatePlatform(), running);
  if (!latest.empty()) {
    fmt::print(out, "latest:   v{}\n", latest);
    if (latest == running && !force) {
      fmt::print(out, "✓ already up to date (use --force to reinstall)\n");
      return 0;
    }
  } else if (checkOnly) {
    fmt::print(out, "latest:   (unknown: {})\n", why);
  } else {
    fmt::print(out, "latest:   (unknown: {} — proceeding with the download)\n", why);
  }
  if (checkOnly) {
    if (!latest.empty() && latest != running)
      fmt::print(out, "⬆ update available — run:  {} selfupdate\n", binName());
    return 0;
  }

  const std::string url = base + "/" + updateArtifactPath();
  fmt::print(out, "⬇ downloading {} …\n", url);
  std::fflush(out);
  UpdateInstallOptions options;
  options.ownerAddress = ownerAddress;
  options.version = latest;
  // The trial ran the download before the swap; this runs the program where it now lives.
  options.afterSwap = [&ctx](const std::string& exe) -> Status {
    auto ran = runProgramVersion(ctx, exe);
    if (!ran) return fail(ran.error());
    return {};
  };
  auto installed = installVerifiedUpdate(ctx, url, options);
  if (!installed) {
    const Error& e = installed.error();
    switch (updateFailureKind(e)) {
      case UpdateFailureKind::kSignature:
        fmt::print(err, "✗ signature check failed: {}\n", updateFailureReason(e));
        break;
      case UpdateFailureKind::kDidNotRun:
        fmt::print(err, "✗ the new binary did not run: {}\n", updateFailureReason(e));
        break;
      default: fmt::print(err, "✗ {}\n", e.text());
    }
    return 1;
  }
  // The new program answered: the backup has done its job.
  ::unlink((runningProgramPath() + ".bak").c_str());
  const std::string version = !installed->version.empty() ? installed->version : latest;
  if (version.empty()) {
    fmt::print(out, "✓ installed the latest published binary ({} bytes)\n\n", installed->size);
  } else {
    fmt::print(out, "✓ updated to v{} ({} bytes)\n\n", version, installed->size);
  }
  fmt::print(out, "Restart the agent service to apply the new binary:\n");
  std::fflush(out);
  suRestartHint(out);
  return 0;
}

}  // namespace kelto
