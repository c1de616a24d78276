// The bots' credential tests, one request each through the key tests' judge.
#include "channels/bot_credentials.hpp"

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "models/key_probe.hpp"

namespace kelto {
namespace {

std::string textAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> testTelegramToken(std::string_view token) {
  http::ClientRequest req;
  req.url = telegramBaseURL() + "/bot" + std::string(token) + "/getMe";
  nlohmann::json answer;
  TRY(probeJSON(std::move(req), &answer));
  auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = answer.find("result");
    return textAt(result != answer.end() ? *result : nlohmann::json(), "username");
  }
  // Telegram puts its reason in `description`; an answer without one still is a no.
  return fail(textAt(answer, "description"));
}

Result<std::string> testParlowick(std::string_view serverURL, std::string_view token) {
  std::string base(trimSpace(serverURL));
  while (base.ends_with('/')) base.pop_back();
  if (base.find("://") == std::string::npos) base = "https://" + base;
  http::ClientRequest req;
  req.url = base + "/api/v4/users/me";
  req.headers.set("Authorization", "Bearer " + std::string(token));
  nlohmann::json answer;
  TRY(probeJSON(std::move(req), &answer));
  return textAt(answer, "username");
}

}  // namespace kelto
