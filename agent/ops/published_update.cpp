// Installing a published program through the one verified install.
#include "ops/published_update.hpp"

#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/self_update.hpp"
#include "ops/update_verify.hpp"

namespace kelto {

namespace {

long long versionPart(std::string_view part) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  return ec == std::errc() && end == part.data() + part.size() ? n : 0;
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  const auto pa = split(a, ".");
  const auto pb = split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long long x = i < pa.size() ? versionPart(pa[i]) : 0;
    const long long y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string publishedVersion(const Context& ctx, const std::string& base) {
  return std::string(trimSpace(suGetString(ctx, base + "/binary-dir/version")));
}

Result<bool> installPublishedUpdate(const Context& ctx, const std::string& base, const std::string& version,
                                    std::function<Status()> check) {
  const std::string running = config()->version;
  if (version.empty() || !versionLess(running, version)) return false;
  const std::string path = updateArtifactPath();
  KLOG("[auto-update] v{} -> v{}: downloading {}/{}", running, version, base, path);
  UpdateInstallOptions options;
  options.beforeSwap = std::move(check);
  options.version = version;
  auto installed = TRY(installVerifiedUpdate(ctx, base + "/" + path, options));
  KLOG("[update] installed v{} ({} bytes)", version, installed.size);
  return true;
}

}  // namespace kelto
