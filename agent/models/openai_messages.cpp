// Conversion of the agent's messages into OpenAI chat-completions messages.
#include "models/openai_messages.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/request_context.hpp"
#include "models/vision_switch.hpp"

namespace kelto {

using nlohmann::json;

namespace {

json openAICacheControlJSON(const CacheControl& cc) { return json{{"type", cc.type}}; }

json textPart(std::string text, const std::optional<CacheControl>& cc) {
  json part{{"type", "text"}, {"text", std::move(text)}};
  if (cc) part["cache_control"] = openAICacheControlJSON(*cc);
  return part;
}

// The tool call of a tool_use block; the last replay record that may go back to this endpoint is
// kept in `replay`.
json toolCallJSON(const ContentBlock& b, const OpenAIEndpoint& endpoint, const std::string& model,
                  std::shared_ptr<const ProviderReasoningReplay>& replay) {
  json call{{"id", b.id},
            {"type", "function"},
            {"function",
             {{"name", b.name}, {"arguments", trimSpace(b.input).empty() ? std::string("{}") : b.input}}}};
  if (!b.openAIExtraContent.empty()) {
    auto extra = parseJSON(b.openAIExtraContent);
    if (extra) {
      call["extra_content"] = std::move(*extra);
    } else {
      // Stored metadata that is not JSON cannot be embedded; the call itself still goes out.
      KLOG("[openai] tool call {} has invalid extra_content, not sent: {}", quote(b.id), extra.error());
    }
  }
  if (matches(b.providerReplay, endpoint.url, model, endpoint.compat)) replay = b.providerReplay;
  return call;
}

void appendAssistant(std::vector<json>& out, const std::vector<ContentBlock>& blocks,
                     const OpenAIEndpoint& endpoint, const std::string& model) {
  std::vector<std::string> texts;
  json calls = json::array();
  std::shared_ptr<const ProviderReasoningReplay> replay;
  const CacheControl* marker = nullptr;
  for (const ContentBlock& b : blocks) {
    if (b.cacheControl) marker = &*b.cacheControl;
    if (b.type == "text") {
      texts.push_back(b.text);
    } else if (b.type == "tool_use") {
      calls.push_back(toolCallJSON(b, endpoint, model, replay));
    }
  }
  std::string text = join(texts, "\n");
  if (text.empty() && calls.empty()) return;
  json msg{{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) {
    msg["tool_calls"] = std::move(calls);
    if (replay) msg["reasoning_content"] = replay->content;
  }
  if (marker) msg["cache_control"] = openAICacheControlJSON(*marker);
  out.push_back(std::move(msg));
}

void appendOther(std::vector<json>& out, const std::string& role, const std::vector<ContentBlock>& blocks,
                 const OpenAIEndpoint& endpoint, const std::string& model) {
  const bool imagesOff = visionDisabledFor(model);
  json parts = json::array();
  bool plainTextOnly = true;
  for (const ContentBlock& b : blocks) {
    if (b.type == "text") {
      parts.push_back(textPart(b.text, b.cacheControl));
      if (b.cacheControl) plainTextOnly = false;
    } else if (b.type == "image") {
      if (imagesOff) {
        parts.push_back(textPart(std::string(kImageOmittedNotice), b.cacheControl));
        if (b.cacheControl) plainTextOnly = false;
      } else if (b.source && !b.source->data.empty()) {
        json part{{"type", "image_url"},
                  {"image_url", {{"url", "data:" + b.source->mediaType + ";base64," + b.source->data}}}};
        if (b.cacheControl) part["cache_control"] = openAICacheControlJSON(*b.cacheControl);
        parts.push_back(std::move(part));
        plainTextOnly = false;
      }
    } else if (b.type == "tool_result") {
      json tool{{"role", "tool"},
                {"tool_call_id", b.toolUseID},
                {"content", b.content.empty() ? b.text : b.content}};
      if (b.cacheControl) tool["cache_control"] = openAICacheControlJSON(*b.cacheControl);
      out.push_back(std::move(tool));
    }
  }
  if (parts.empty()) return;
  // Separate text parts are what carries Claude cache breakpoints through the compat server.
  const bool keepParts = endpoint.compat && endpoint.claudeCache && parts.size() > 1;
  json content;
  if (plainTextOnly && !keepParts) {
    std::vector<std::string> texts;
    for (const json& p : parts) texts.push_back(p["text"].get<std::string>());
    content = join(texts, "\n");
  } else {
    content = std::move(parts);
  }
  out.push_back(json{{"role", role}, {"content", std::move(content)}});
}

// {"role": role, "content": content}, its strings copied once: an initializer list copies each twice,
// and every message of the history goes through here on every round.
json roleContentMessage(const std::string& role, json content) {
  json msg(json::value_t::object);
  auto& members = msg.get_ref<json::object_t&>();
  members.emplace("role", role);
  members.emplace("content", std::move(content));
  return msg;
}

// The messages in order: plain(role, text) for a plain text message, built(json) for each
// message the others become.
template <class Plain, class Built>
void convertMessages(const OpenAIEndpoint& endpoint, const std::string& model, const std::string& systemText,
                     const std::vector<Message>& messages, Plain&& plain, Built&& built) {
  plain("system", systemText);
  std::vector<json> converted;
  for (const Message& m : messages) {
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      plain(m.role, *text);
      continue;
    }
    if (const auto* generic = std::get_if<json>(&m.content); generic && generic->is_string()) {
      plain(m.role, generic->get_ref<const std::string&>());
      continue;
    }
    auto blocks = toBlockSlice(m.content);
    if (!blocks) continue;  // absent content, or JSON that is not a block list
    converted.clear();
    if (m.role == "assistant") {
      appendAssistant(converted, *blocks, endpoint, model);
    } else {
      appendOther(converted, m.role, *blocks, endpoint, model);
    }
    for (json& c : converted) built(std::move(c));
  }
}

// The image-less form of a message; nullopt when it has no image part.
std::optional<json> withoutImageParts(const json& m) {
  auto content = m.is_object() ? m.find("content") : m.end();
  if (!m.is_object() || content == m.end() || !content->is_array()) return std::nullopt;
  json kept = json::array();
  bool dropped = false;
  for (const json& part : *content) {
    if (part.is_object() && part.value("type", json()) == "image_url") {
      dropped = true;
    } else {
      kept.push_back(part);
    }
  }
  if (!dropped) return std::nullopt;
  kept.push_back(json{{"type", "text"}, {"text", kImageOmittedNotice}});
  json copy = m;
  copy["content"] = std::move(kept);
  return copy;
}

}  // namespace

std::vector<json> buildOpenAIMessages(const OpenAIEndpoint& endpoint, const std::string& model,
                                      const std::string& systemText, const std::vector<Message>& messages) {
  std::vector<json> out;
  out.reserve(messages.size() + 1);
  convertMessages(
      endpoint, model, systemText, messages,
      [&](const std::string& role, const std::string& text) {
        out.push_back(roleContentMessage(role, text));
      },
      [&](json m) { out.push_back(std::move(m)); });
  return out;
}

std::vector<OpenAIMessagePart> buildOpenAIMessageParts(const OpenAIEndpoint& endpoint,
                                                       const std::string& model,
                                                       const std::string& systemText,
                                                       const std::vector<Message>& messages) {
  std::vector<OpenAIMessagePart> out;
  // The first run's room, for the plain texts as written when they need no escapes.
  std::size_t plainSize = systemText.size() + 32;
  for (const Message& m : messages) {
    if (const auto* text = std::get_if<std::string>(&m.content))
      plainSize += text->size() + m.role.size() + 24;
  }
  convertMessages(
      endpoint, model, systemText, messages,
      [&](const std::string& role, const std::string& text) {
        // A run of plain messages is one part, its messages joined by commas as the array writes
        // them: nothing looks into a written part, and a long history costs one string, not one
        // a message.
        std::string* run = out.empty() ? nullptr : std::get_if<std::string>(&out.back());
        if (run == nullptr) {
          run = &std::get<std::string>(out.emplace_back(std::in_place_type<std::string>));
          run->reserve(std::exchange(plainSize, 0));
        } else {
          *run += ',';
        }
        std::string& written = *run;
        // {"content":...,"role":...}: a built message's members are written in sorted order.
        written += R"({"content":)";
        appendJSONString(written, text);
        written += R"(,"role":)";
        appendJSONString(written, role);
        written += '}';
      },
      [&](json m) { out.emplace_back(std::move(m)); });
  return out;
}

std::size_t writtenOpenAIMessagesSize(const std::vector<OpenAIMessagePart>& parts) {
  std::size_t size = parts.size() + 2;
  for (const OpenAIMessagePart& p : parts) {
    if (const auto* written = std::get_if<std::string>(&p)) size += written->size();
  }
  return size;
}

void appendOpenAIMessages(std::string& out, const std::vector<OpenAIMessagePart>& parts) {
  out.reserve(out.size() + writtenOpenAIMessagesSize(parts));
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    if (const auto* written = std::get_if<std::string>(&parts[i])) {
      out += *written;
    } else {
      out += dumpJSON(std::get<json>(parts[i]));
    }
  }
  out += ']';
}

std::vector<json> stripOpenAIImageParts(const std::vector<json>& messages) {
  std::vector<json> out;
  out.reserve(messages.size());
  for (const json& m : messages) {
    auto stripped = withoutImageParts(m);
    out.push_back(stripped ? std::move(*stripped) : m);
  }
  return out;
}

void stripOpenAIImageParts(std::vector<OpenAIMessagePart>& parts) {
  for (OpenAIMessagePart& p : parts) {
    auto* m = std::get_if<json>(&p);
    if (m == nullptr) continue;
    if (auto stripped = withoutImageParts(*m)) *m = std::move(*stripped);
  }
}

bool hasOpenAIImageParts(const std::vector<OpenAIMessagePart>& parts) {
  for (const OpenAIMessagePart& p : parts) {
    const auto* m = std::get_if<json>(&p);
    if (m == nullptr || !m->is_object()) continue;
    auto content = m->find("content");
    if (content == m->end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (part.is_object() && part.value("type", json()) == "image_url") return true;
    }
  }
  return false;
}

std::vector<Message> withoutOpenAIMetadata(const std::vector<Message>& messages) {
  std::vector<Message> out = messages;
  for (Message& m : out) {
    auto blocks = toBlockSlice(m.content);
    if (!blocks) continue;
    for (ContentBlock& b : *blocks) b.openAIExtraContent.clear();
    m.content = std::move(*blocks);
  }
  return out;
}

}  // namespace kelto
