// The sign-in card's route: reading the credentials and replacing them without a confirmation,
// other sign-in sessions left in place.
#include "webui/password_settings.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

constexpr size_t kPasswordBodyLimit = 4096;
constexpr size_t kPasswordMinBytes = 8;

struct CredentialsBody {
  std::string user, password;
};

// A body that does not decode counts as empty, so it meets the length rule like a missing password.
CredentialsBody readCredentials(http::Request& r) {
  auto body = r.readBody(kPasswordBodyLimit);
  if (!body) return {};
  const nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (!doc.is_object()) return {};
  CredentialsBody out;
  if (!readField(doc, "user", out.user, KeyMatch::kFoldCase) ||
      !readField(doc, "password", out.password, KeyMatch::kFoldCase))
    return {};
  return out;
}

}  // namespace

void uiHandlePassword(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    const auto cfg = config();
    jsonResponse(w, 200,
                 nlohmann::ordered_json{
                     {"user", cfg->webuiUser}, {"password", cfg->webuiPassword}, {"urls", webuiURLs()}});
    return;
  }
  const CredentialsBody body = readCredentials(r);
  if (body.password.size() < kPasswordMinBytes)
    return jsonError(w, 400, "password must be at least 8 characters");
  const std::string user(trimSpace(body.user));
  // A failed save keeps the new credentials live: the next save writes them.
  const Status saved = updateConfig([&](Config& cfg) {
    if (!user.empty()) cfg.webuiUser = user;
    cfg.webuiPassword = body.password;
  });
  if (!saved) return jsonError(w, 500, saved.error().text());
  KLOG("[webui] credentials changed by {}", clientAddress(r.remoteAddr));
  jsonResponse(w, 200, nlohmann::ordered_json{{"ok", true}, {"user", config()->webuiUser}});
}

}  // namespace kelto
