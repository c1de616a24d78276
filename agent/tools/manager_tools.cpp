// The image, bucket, conversation recall and SSH access tools.
#include "tools/manager_tools.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/openai_client.hpp"
#include "tools/internal/service_call.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

namespace {

using nlohmann::json;

http::ClientRequest managerRequest(const Config& cfg, std::string method, std::string_view path,
                                   std::chrono::seconds timeout) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = managerAPIURL(cfg, path);
  setGatewayAuth(req, cfg);
  req.options.timeout = timeout;
  return req;
}

// A member of a JSON object, or null when absent or the value is no object.
const json& member(const json& j, std::string_view key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  if (auto it = j.find(key); it != j.end()) return *it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return *it;
  }
  return kNull;
}

std::string textMember(const json& j, std::string_view key) {
  const json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A JSON list of objects, or the decoding error; null is an empty list.
Result<std::vector<json>> objectList(std::string_view body) {
  json j = TRY(parseJSON(body));
  std::vector<json> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return failf("json: cannot unmarshal {} into a list", jsonKind(j));
  for (json& item : j) {
    if (!item.is_null() && !item.is_object()) return failf("json: cannot unmarshal {} into an object", jsonKind(item));
    out.push_back(item.is_null() ? json::object() : std::move(item));
  }
  return out;
}

struct StoredMessage {
  std::string role, content, createdAt;
};

Status readMessage(const json& j, StoredMessage& m) {
  if (j.is_null()) return {};
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a message", jsonKind(j));
  std::int64_t id = 0;
  TRY(readField(j, "id", id, KeyMatch::kFoldCase));
  TRY(readField(j, "role", m.role, KeyMatch::kFoldCase));
  TRY(readField(j, "content", m.content, KeyMatch::kFoldCase));
  return readField(j, "created_at", m.createdAt, KeyMatch::kFoldCase);
}

Status readMessages(const json& j, std::string_view key, std::vector<StoredMessage>& out) {
  const json& list = member(j, key);
  if (list.is_null()) return {};
  if (!list.is_array()) return failf("json: cannot unmarshal {} into {}", jsonKind(list), key);
  for (const json& item : list) {
    StoredMessage m;
    TRY(readMessage(item, m));
    out.push_back(std::move(m));
  }
  return {};
}

struct SearchHit {
  StoredMessage match;
  std::vector<StoredMessage> before, after;
};

Result<std::vector<SearchHit>> decodeSearchHits(std::string_view body) {
  std::vector<SearchHit> hits;
  for (const json& item : TRY(objectList(body))) {
    SearchHit h;
    TRY(readMessage(member(item, "match"), h.match));
    TRY(readMessages(item, "context_before", h.before));
    TRY(readMessages(item, "context_after", h.after));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

Result<std::string> executeImageGenerate(std::string_view input) {
  std::string prompt, size;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    TRY(readField(args, "prompt", prompt, KeyMatch::kFoldCase));
    return readField(args, "size", size, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (prompt.empty()) return fail("prompt is required");
  if (size.empty()) size = "1024x1024";
  const std::shared_ptr<const Config> cfg = config();
  if (cfg->openaiKey.empty()) return fail("OpenAI API key not configured — image generation requires OpenAI");

  http::ClientRequest req;
  req.method = "POST";
  req.url = openAIBaseURL() + "/v1/images/generations";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + cfg->openaiKey);
  req.body = dumpJSON(nlohmann::ordered_json{{"model", "dall-e-3"}, {"n", 1}, {"prompt", prompt}, {"size", size}});
  req.options.timeout = std::chrono::seconds(60);
  const ServiceAnswer a = TRY(callService(std::move(req), "OpenAI", "OpenAI API error"));

  // Read whatever the status: an error answer carries its message, a broken one means no image.
  const json answer = parseJSON(a.body).value_or(json());
  if (std::string message = textMember(member(answer, "error"), "message"); !message.empty()) {
    return failf("OpenAI: {}", message);
  }
  const json& data = member(answer, "data");
  if (data.is_array() && !data.empty()) {
    return fmt::format("Image generated!\nURL: {}\nRevised prompt: {}", textMember(data[0], "url"),
                       textMember(data[0], "revised_prompt"));
  }
  return fail("no image generated");
}

Result<std::string> decodeUploadBase64(std::string content) {
  std::erase_if(content, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (auto padded = base64Decode(content, Base64::kStd)) return std::move(*padded);
  auto url = base64Decode(content, Base64::kRawURL);
  if (!url) return failWrap("invalid base64 content", url.error());
  return std::move(*url);
}

Result<std::string> executeBucketUpload(std::string_view input) {
  std::string fileName, content, mimeType, visibility;
  bool base64 = false;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    TRY(readField(args, "filename", fileName, KeyMatch::kFoldCase));
    TRY(readField(args, "content", content, KeyMatch::kFoldCase));
    TRY(readField(args, "content_base64", base64, KeyMatch::kFoldCase));
    TRY(readField(args, "mime_type", mimeType, KeyMatch::kFoldCase));
    return readField(args, "visibility", visibility, KeyMatch::kFoldCase);
  };
  // The decoded arguments go before the upload starts: the content may be megabytes.
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  const std::string name(trimSpace(fileName));
  if (name.empty()) return fail("filename is required");
  if (content.empty()) return fail("content is required");
  const std::shared_ptr<const Config> cfg = config();
  if (cfg->managerHost.empty()) return fail("manager_host not configured");
  if (cfg->gatewayToken.empty()) return fail("gateway_token not configured (agent has not completed checkin)");

  std::string bytes = base64 ? TRY(decodeUploadBase64(std::move(content))) : std::move(content);
  const std::string shown = toLowerASCII(trimSpace(visibility)) == "public" ? "public" : "private";

  http::ClientRequest req = managerRequest(*cfg, "POST", "/api/agent/bucket", std::chrono::seconds(120));
  req.form.push_back({.name = "filename", .data = name});
  req.form.push_back({.name = "visibility", .data = shown});
  if (!trimSpace(mimeType).empty()) req.form.push_back({.name = "mime_type", .data = mimeType});
  req.form.push_back(
      {.name = "file", .data = std::move(bytes), .fileName = name, .contentType = "application/octet-stream"});
  const ServiceAnswer a = TRY(callService(std::move(req), "bucket upload", "bucket upload error"));
  if (a.status != 200 && a.status != 201) return failf("bucket upload failed ({}): {}", a.status, answerText(a.body));
  return indentedAnswer(a.body);
}

std::int64_t conversationSearchLimit(std::int64_t requested) { return requested < 1 ? 5 : std::min<std::int64_t>(requested, 10); }

Result<std::string> executeConversationSearch(std::string_view input) {
  std::string rawQuery, rawMode;
  std::int64_t limit = 0;
  auto decode = [&]() -> Status {
    const json args = TRY(toolArgs(input));
    TRY(readField(args, "query", rawQuery, KeyMatch::kFoldCase));
    TRY(readField(args, "limit", limit, KeyMatch::kFoldCase));
    return readField(args, "mode", rawMode, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  const std::string query(trimSpace(rawQuery));
  if (query.empty()) return fail("query is required");
  const std::shared_ptr<const Config> cfg = config();
  if (cfg->managerHost.empty()) return fail("manager_host not configured");
  if (cfg->gatewayToken.empty()) return fail("gateway_token not configured");
  const std::string mode = toLowerASCII(trimSpace(rawMode));
  if (!mode.empty() && mode != "vector" && mode != "text") {
    return failf("mode must be 'vector' or 'text' (got {})", quote(rawMode));
  }

  std::string path = fmt::format("/api/agent/conversations/search?q={}&limit={}", queryEscape(query),
                                 conversationSearchLimit(limit));
  if (!mode.empty()) path += "&mode=" + mode;
  const ServiceAnswer a = TRY(callService(managerRequest(*cfg, "GET", path, std::chrono::seconds(15)),
                                          "conversation search", "conversation search error"));
  if (a.status != 200) return failf("conversation search error {}: {}", a.status, answerText(a.body));
  auto hits = decodeSearchHits(a.body);
  if (!hits) return answerText(a.body);
  if (hits->empty()) return "No matches found for: " + query;

  std::string out = fmt::format("Found {} match(es) for {}:\n\n", hits->size(), quote(query));
  for (size_t i = 0; i < hits->size(); ++i) {
    const SearchHit& h = (*hits)[i];
    out += fmt::format("--- Match {} ({}, {}) ---\n", i + 1, h.match.role, h.match.createdAt);
    for (const StoredMessage& m : h.before) out += fmt::format("[before] {}: {}\n", m.role, clipBytes(m.content, 500));
    out += fmt::format(">>> {}: {}\n", h.match.role, clipBytes(h.match.content, 1000));
    for (const StoredMessage& m : h.after) out += fmt::format("[after]  {}: {}\n", m.role, clipBytes(m.content, 500));
    out += "\n";
  }
  // A cut may end inside a character.
  return toValidUTF8(out);
}

Result<std::string> executeSSHDeployments(std::string_view) {
  const std::shared_ptr<const Config> cfg = config();
  if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) return fail("manager_host and gateway_token required");
  const ServiceAnswer a =
      TRY(callService(managerRequest(*cfg, "GET", "/api/agent/ssh-access", std::chrono::seconds(15)),
                      "ssh-access API", "ssh-access API error"));
  if (a.status != 200) return failf("ssh-access API {}: {}", a.status, answerText(a.body));
  struct Entry {
    std::string user, host, domain, expires;
  };
  std::vector<Entry> entries;
  auto decoded = [&]() -> Status {
    for (const json& item : TRY(objectList(a.body))) {
      Entry e;
      std::int64_t id = 0;
      TRY(readField(item, "id", id, KeyMatch::kFoldCase));
      TRY(readField(item, "target_username", e.user, KeyMatch::kFoldCase));
      TRY(readField(item, "target_hostname", e.host, KeyMatch::kFoldCase));
      TRY(readField(item, "target_domain", e.domain, KeyMatch::kFoldCase));
      TRY(readField(item, "expires_at", e.expires, KeyMatch::kFoldCase));
      entries.push_back(std::move(e));
    }
    return {};
  }();
  if (!decoded) return answerText(a.body);
  if (entries.empty()) return "No SSH deployments found. You don't have SSH access to any servers yet.";
  std::string out = fmt::format("You have SSH access to {} server(s):\n\n", entries.size());
  for (const Entry& e : entries) {
    out += fmt::format("• {}@{}", e.user, e.host);
    if (!e.domain.empty()) out += fmt::format(" ({})", e.domain);
    if (!e.expires.empty()) out += fmt::format(" [expires: {}]", e.expires);
    out += fmt::format("\n  Connect: ssh {}@{}\n\n", e.user, e.host);
  }
  return out;
}

}  // namespace kelto
