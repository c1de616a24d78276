// Connection tests of the settings page. A stored secret stands in for an empty field only when
// the test goes to the stored address, so a typed host never receives a saved key; a reasoning
// verdict is stored only for the configured engine and model.
#include "webui/connection_tests.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "channels/bot_credentials.hpp"
#include "core/config.hpp"
#include "core/config_commit.hpp"
#include "core/json_response.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "models/key_probe.hpp"
#include "models/model_probes.hpp"
#include "models/provider_identity.hpp"
#include "voice/dictation.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr size_t kTestBodyLimit = 65536;
constexpr size_t kAnthropicModelCap = 100;

// The member named key: the exact name first, then regardless of case.
const json* memberFold(const json& obj, std::string_view key) {
  // The returned pointer points into obj and is valid only as long as obj is. If just "KEY" and
  // "Key" are present when "key" is asked for, the sorted object yields "KEY".
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) return &*it;
  return nullptr;
}

// Never fails: a malformed body or one that is not an object gives an empty request, which
// runConnectionTest answers with "unknown kind".
ConnectionTestRequest decodeTestRequest(std::string_view body) {
  ConnectionTestRequest req;
  // With exceptions switched off, a syntax error gives a discarded value, which the object check
  // below turns away.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return req;
  // A member of the wrong type is treated as absent, so the field stays empty and the test may
  // fall back to the stored value.
  auto text = [&](std::string_view key, std::string& out) {
    if (const json* v = memberFold(doc, key); v && v->is_string()) out = v->get<std::string>();
  };
  text("kind", req.kind);
  text("key", req.key);
  text("url", req.url);
  text("token", req.token);
  text("model", req.model);
  text("provider", req.provider);
  // Left unset unless a real boolean came, because testCompat must tell an explicit false from no
  // answer.
  if (const json* v = memberFold(doc, "insecure"); v && v->is_boolean()) req.insecure = v->get<bool>();
  return req;
}

std::string trimmedNoSlash(std::string_view url) {
  std::string s(trimSpace(url));
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// A compatible server's base as its model listing reads it.
std::string compatServerBase(std::string_view url) {
  // Brings differently typed forms of one server to the same text for comparison: a path of
  // "/v1/chat/completions/" and one of "/v1" both end as "/v1". The second trim removes slashes
  // that stood before the cut suffix.
  std::string s = trimmedNoSlash(url);
  if (s.ends_with("/chat/completions")) s.resize(s.size() - std::string_view("/chat/completions").size());
  return trimmedNoSlash(s);
}

std::string parlowickBase(std::string_view url) {
  std::string s = trimmedNoSlash(url);
  // A bare host counts as https, so it compares equal to the same host typed with https but not to
  // one typed with http.
  if (s.find("://") == std::string::npos) s = "https://" + s;
  return s;
}

std::string embedAddress(std::string_view typed) {
  const std::string_view t = trimSpace(typed);
  // An empty field means the stored address. A typed one is normalized first, because testVoyage
  // compares the result with embedURL() to decide whether the stored key may be used.
  return t.empty() ? embedURL() : normalizeEmbedURL(t);
}

long long wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The engine the configuration runs, named as the test kinds name it.
bool isConfiguredEngine(const Config& cfg, std::string_view kind) {
  // The compatible engine is matched on the raw provider setting, the other kinds on the name
  // uiProvider gives.
  if (kind == "openai_compat") return cfg.provider == "openai_compat";
  return uiProvider(cfg) == kind;
}

// Stores the verdict when it describes the configured engine and model; a failed save is ignored,
// the page shows the answer either way.
void rememberReasoning(const std::string& verdict) {
  (void)updateConfigIf([&](Config& c) {
    // An equal verdict returns false, so repeating a test reports nothing to change.
    if (c.reasoningSupport == verdict) return false;
    c.reasoningSupport = verdict;
    return true;
  });
}

// Runs last in a test. A failed probe fills reasoning_error and leaves ok as the earlier steps set
// it.
void reasoningStep(OJson& out, std::string_view kind, const std::string& key, const std::string& model,
                   const std::string& address, TLSCheck tls, bool storeVerdict) {
  auto verdict = probeReasoning(kind, key, model, address, tls);
  if (!verdict) {
    out["reasoning_error"] = verdict.error().text();
    return;
  }
  out["reasoning"] = *verdict;
  if (storeVerdict) rememberReasoning(*verdict);
}

void testAccountKey(OJson& out, const ConnectionTestRequest& req, const Config& cfg) {
  const bool anthropic = req.kind == "anthropic";
  // The typed url is not passed to any probe here, so the stored key can fill an empty field
  // without an address comparison.
  const std::string key = !req.key.empty() ? req.key : (anthropic ? cfg.anthropicKey : cfg.openaiKey);
  auto models = anthropic ? testAnthropicKey(key) : testOpenAIKey(key);
  // Listing the models is the test of the key; without a list no chat is tried.
  if (!models) {
    out["error"] = models.error().text();
    return;
  }
  if (anthropic && models->size() > kAnthropicModelCap) models->resize(kAnthropicModelCap);
  // From here on the key counts as working: a later chat failure is reported in chat_error while
  // ok stays true.
  out["ok"] = true;
  out["models"] = *models;
  if (req.model.empty()) return;
  out["model_found"] = std::ranges::find(*models, req.model) != models->end();
  out["question"] = kProbeQuestion;
  ChatProbe chat = probeModelChat(req.kind, key, req.model);
  if (chat.error) {
    out["chat_error"] = chat.error->text();
    return;
  }
  out["answer"] = chat.reply;
  out["took_ms"] = wholeMillis(chat.took);
  // The verdict is kept only if this kind and model are the configured ones. cfg.anthropicModel is
  // the model compared for both account kinds.
  reasoningStep(out, req.kind, key, req.model, "", TLSCheck::kVerify,
                isConfiguredEngine(cfg, req.kind) && req.model == cfg.anthropicModel);
}

void testCompat(OJson& out, const ConnectionTestRequest& req, const Config& cfg) {
  const std::string address = trimSpace(req.url).empty() ? cfg.openaiCompatURL : req.url;
  // Both sides go through the same normalization, so retyping the stored address with an extra
  // slash still counts as the stored server.
  const bool storedAddress = compatServerBase(address) == compatServerBase(cfg.openaiCompatURL);
  // Another server is tested without a key rather than with the stored one.
  const std::string key = !req.key.empty() ? req.key : (storedAddress ? cfg.openaiCompatKey : "");
  const TLSCheck tls =
      req.insecure.value_or(cfg.openaiCompatInsecureTLS) ? TLSCheck::kSkip : TLSCheck::kVerify;
  // A server that cannot list its models may still chat, so a listing failure becomes a note and
  // the chat below decides ok.
  auto models = testCompatModels(address, key, tls);
  if (models) {
    out["models"] = *models;
  } else {
    out["models_note"] = models.error().text();
  }
  out["question"] = kProbeQuestion;
  ChatProbe chat = probeModelChatAt("openai_compat", key, req.model, address, tls);
  if (chat.error) {
    out["error"] = chat.error->text();
    return;
  }
  out["ok"] = true;
  out["answer"] = chat.reply;
  out["took_ms"] = wholeMillis(chat.took);
  // Left out when the listing failed, so the page can tell "not in the list" from "no list".
  if (models) out["model_found"] = std::ranges::find(*models, req.model) != models->end();
  // The tool probe comes after a working chat and only adds tools_ok and perhaps tools_error; it
  // does not take ok back.
  auto tools = probeCompatTools(key, req.model, address, tls);
  out["tools_ok"] = tools.has_value();
  if (!tools) out["tools_error"] = tools.error().text();
  // The address must match too, or a model of the same name on another server would overwrite the
  // verdict of the configured one.
  reasoningStep(out, "openai_compat", key, req.model, address, tls,
                storedAddress && isConfiguredEngine(cfg, "openai_compat") && req.model == cfg.anthropicModel);
}

void testVoyage(OJson& out, const ConnectionTestRequest& req, const Config& cfg) {
  const std::string address = embedAddress(req.url);
  // The stored key is used only when the resolved address equals the stored one; elsewhere an
  // empty field stays an empty key.
  const std::string key = !req.key.empty() ? req.key : (address == embedURL() ? cfg.voyageKey : "");
  const std::string model = req.model.empty() ? effectiveEmbedModel(cfg) : req.model;
  auto dims = testVoyageKeyAt(address, key, model);
  if (!dims) {
    out["error"] = dims.error().text();
    return;
  }
  out["ok"] = true;
  out["dims"] = *dims;
  out["model"] = model;
  out["url"] = address;
}

void testTelegram(OJson& out, const ConnectionTestRequest& req, const Config& cfg) {
  // The request's url is not used here, so the stored token may replace an empty field without an
  // address comparison.
  auto name = testTelegramToken(req.token.empty() ? cfg.telegramToken : req.token);
  if (!name) {
    out["error"] = name.error().text();
    return;
  }
  out["ok"] = true;
  out["username"] = *name;
}

void testParlowickBot(OJson& out, const ConnectionTestRequest& req, const Config& cfg) {
  const std::string address = trimSpace(req.url).empty() ? cfg.parlowickURL : req.url;
  const bool storedAddress = parlowickBase(address) == parlowickBase(cfg.parlowickURL);
  const std::string token = !req.token.empty() ? req.token : (storedAddress ? cfg.parlowickBotToken : "");
  // Also reached when another address was typed without a token: the stored token is withheld, and
  // the test ends before any connection.
  if (token.empty()) {
    out["error"] = "no bot token set";
    return;
  }
  auto name = testParlowick(address, token);
  if (!name) {
    out["error"] = name.error().text();
    return;
  }
  out["ok"] = true;
  out["username"] = *name;
}

void testDictationKey(OJson& out, const ConnectionTestRequest& req) {
  // Gets no configuration, so an empty key or address is handed on as it is and not filled from
  // stored values here.
  auto base = testDictation(req.provider, trimSpace(req.key), req.url);
  if (!base) {
    out["error"] = base.error().text();
    return;
  }
  out["ok"] = true;
  out["base"] = *base;
}

}  // namespace

OJson runConnectionTest(const ConnectionTestRequest& req) {
  // Starts as a failure, and the helpers set ok to true only after their check has passed, so an
  // early return needs no cleanup. The ordered object keeps ok as its first member.
  OJson out{{"ok", false}};
  const auto cfg = config();
  if (req.kind == "anthropic" || req.kind == "openai") {
    testAccountKey(out, req, *cfg);
  } else if (req.kind == "openai_compat") {
    testCompat(out, req, *cfg);
  } else if (req.kind == "voyage") {
    testVoyage(out, req, *cfg);
  } else if (req.kind == "telegram") {
    testTelegram(out, req, *cfg);
  } else if (req.kind == "parlowick") {
    testParlowickBot(out, req, *cfg);
  } else if (req.kind == "dictation") {
    testDictationKey(out, req);
  } else {
    out["error"] = "unknown kind";
  }
  return out;
}

void uiHandleTest(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST required");
  auto body = r.readBody(kTestBodyLimit);
  // A body that cannot be read, such as one over the limit, becomes an empty request and so a 200
  // with "unknown kind".
  const ConnectionTestRequest req = body ? decodeTestRequest(*body) : ConnectionTestRequest{};
  // The probes end with the request: a closed tab stops a test that may run for minutes.
  ScopedProbeContext scope(r.ctx());
  jsonResponse(w, 200, runConnectionTest(req));
}

}  // namespace kelto
