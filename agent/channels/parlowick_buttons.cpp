// Question buttons of the team chat, the relayed answers and the action route.
#include "channels/parlowick_buttons.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_services.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_send.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/parlowick_queue.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/manager_client.hpp"
#include "ops/mfa.hpp"

namespace kelto {
namespace {

constexpr size_t kActionBodyLimit = 1 << 20;

constexpr std::string_view kMarkerText =
    "## Asking the user to choose (interactive)\n"
    "When you need the user to pick between specific options — a genuine\n"
    "either/or decision — DO NOT ask in prose. Emit EXACTLY ONE block of this\n"
    "form and then STOP your turn. The user's choice arrives as their next\n"
    "message:\n"
    "\n"
    "<<<ASK_USER\n"
    R"({"questions":[{"question":"<the question>","header":"<=12 char tag>","multiSelect":false,"options":[{"label":"<short choice>","description":"<what it means>"}]}]})"
    "\n"
    "ASK_USER>>>\n"
    "\n"
    "Rules: valid single-line JSON between the markers; 2-4 options per question;\n"
    R"(set "multiSelect":true only when several can be chosen; do NOT wrap the)"
    "\n"
    "block in code fences; write nothing after the closing marker. Use this only\n"
    "for real choices — for open-ended questions just ask normally.";

struct ActionBody {
  std::string method, channelID, rootID, text, action, itemID;
};

Result<ActionBody> decodeActionBody(std::string_view raw) {
  auto j = TRY(parseJSON(raw));
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an action", j.type_name()));
  ActionBody b;
  const std::pair<const char*, std::string*> fields[] = {{"method", &b.method},   {"channel_id", &b.channelID},
                                                         {"root_id", &b.rootID}, {"text", &b.text},
                                                         {"action", &b.action},  {"item_id", &b.itemID}};
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return fail(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
    *out = it->get<std::string>();
  }
  return b;
}

}  // namespace

bool pwRelayRefusedByMFA(ParlowickState* state, const std::string& channelID) {
  auto mfa = mfaRead();
  if (mfa && !mfa->enabled) return false;
  if (state) pwPostMessage(state, channelID, kPwMFARequired, "");
  return true;
}

std::string pwButtonSign(std::string_view channelID, std::string_view rootID, std::string_view value,
                         std::string_view action, std::string_view itemID) {
  const auto cfg = config();
  return hmacSha256Hex(cfg->gatewayToken,
                       fmt::format("{}|{}|{}|{}|{}|{}", cfg->agentID, channelID, rootID, value, action, itemID));
}

std::string pwButtonURL() {
  std::string base = publicBase();
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kPwButtonActionPath);
}

bool pwPostAskUser(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                   const AskUserSpec& spec) {
  const auto cfg = config();
  if (cfg->agentID <= 0 || cfg->gatewayToken.empty() || !state) return false;
  const std::string url = pwButtonURL();
  nlohmann::json attachments = nlohmann::json::array();
  int n = 0;
  for (const AskUserQuestion& q : spec.questions) {
    nlohmann::json actions = nlohmann::json::array();
    for (const AskUserOption& o : q.options) {
      nlohmann::json context = {{"agent_id", cfg->agentID}, {"channel_id", channelID}, {"root_id", rootID},
                                {"value", o.label},         {"action", "answer"},
                                {"sig", pwButtonSign(channelID, rootID, o.label, "answer", "")}};
      actions.push_back({{"id", fmt::format("opt{}", n++)},
                         {"type", "button"},
                         {"name", o.label},
                         {"integration", {{"url", url}, {"context", std::move(context)}}}});
    }
    std::string text = q.question;
    if (q.multiSelect) text += kPwMultiSelectNote;
    attachments.push_back({{"text", std::move(text)}, {"actions", std::move(actions)}});
  }
  nlohmann::json body = {{"channel_id", channelID}, {"message", ""}, {"props", {{"attachments", attachments}}}};
  if (!rootID.empty()) body["root_id"] = rootID;
  if (auto posted = state->pwHTTPCall("POST", "/api/v4/posts", &body); !posted) {
    KLOG("[parlowick-askuser] post buttons failed: {}", posted.error().text());
    return false;
  }
  return true;
}

std::string pwAskUserPlainText(const AskUserSpec& spec) {
  std::string out;
  for (const AskUserQuestion& q : spec.questions) {
    out += q.question + "\n";
    for (size_t i = 0; i < q.options.size(); ++i) out += fmt::format("{}. {}\n", i + 1, q.options[i].label);
  }
  out += kPwReplyHint;
  return out;
}

std::string writeAskUserMarkerFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(kAskUserMarkerPattern);
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return {};
  std::string_view rest = kMarkerText;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return {};
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

void handleParlowickAnswer(const std::string& channelID, const std::string& rootID, const std::string& text) {
  ParlowickState* state = parlowickState();
  if (pwRelayRefusedByMFA(state, channelID)) return;
  if (!state || trimSpace(text).empty() || channelID.empty()) return;
  launchChannelTask("parlowick", "pw-answer", [state, channelID, rootID, text] {
    runParlowickTurnQueued(state, "parlowick:" + channelID, text, channelID, "button", rootID, std::nullopt);
  });
}

void handleParlowickActionHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  auto raw = r.readBody(kActionBodyLimit);
  if (!raw) return jsonError(w, 400, "invalid json: " + raw.error().text());
  auto body = decodeActionBody(*raw);
  if (!body) return jsonError(w, 400, "invalid json: " + body.error().text());
  if (body->method == "parlowick-queue") {
    handleParlowickQueue(body->channelID, body->action, body->itemID);
  } else {
    handleParlowickAnswer(body->channelID, body->rootID, body->text);
  }
  jsonResponse(w, 200, nlohmann::json{{"status", "ok"}});
}

}  // namespace kelto
