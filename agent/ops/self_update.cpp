// The update base address and the short texts of the update server.
#include "ops/self_update.hpp"

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "models/provider_identity.hpp"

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

}  // namespace kelto
