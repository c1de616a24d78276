// JSON form of the model records: Messages-API key order and omit-empty rules, lenient decoding.
#include "models/message.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- writing ----

Result<ordered_json> rawValue(const std::string& raw) {
  auto v = parseOrderedJSON(raw);
  if (!v) return failWrap("json: error calling MarshalJSON for type json.RawMessage", v.error());
  return std::move(*v);
}

ordered_json cacheControlJSON(const CacheControl& c) {
  ordered_json j = ordered_json::object();
  j["type"] = c.type;
  return j;
}

ordered_json imageSourceJSON(const ImageSource& s) {
  ordered_json j = ordered_json::object();
  j["type"] = s.type;
  if (!s.mediaType.empty()) j["media_type"] = s.mediaType;
  if (!s.data.empty()) j["data"] = s.data;
  if (!s.url.empty()) j["url"] = s.url;
  return j;
}

Result<ordered_json> contentJSON(const MessageContent& content) {
  struct Visitor {
    Result<ordered_json> operator()(std::monostate) const { return ordered_json(nullptr); }
    Result<ordered_json> operator()(const std::string& s) const { return ordered_json(s); }
    Result<ordered_json> operator()(const std::vector<ContentBlock>& blocks) const {
      ordered_json arr = ordered_json::array();
      for (const ContentBlock& b : blocks) arr.push_back(TRY(toJSON(b)));
      return arr;
    }
    // Generic values keep nlohmann's sorted keys, as a decoded map is written.
    Result<ordered_json> operator()(const json& j) const { return ordered_json(j); }
  };
  return std::visit(Visitor{}, content);
}

ordered_json systemJSON(const std::string& s) { return ordered_json(s); }

ordered_json systemJSON(const std::vector<SystemBlock>& blocks) {
  ordered_json arr = ordered_json::array();
  for (const SystemBlock& b : blocks) {
    ordered_json j = ordered_json::object();
    j["type"] = b.type;
    j["text"] = b.text;
    if (b.cacheControl) j["cache_control"] = cacheControlJSON(*b.cacheControl);
    arr.push_back(std::move(j));
  }
  return arr;
}

// ---- reading ----

template <class J>
std::string_view kindName(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "bool";
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "number";
  }
}

// Reads the members of one JSON object into a record, in Go's lenient way.
template <class J>
class Reader {
 public:
  Reader(const J& obj, std::string_view record) : obj_(obj), record_(record) {}

  // Null or absent members leave the field as it is.
  const J* member(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Status str(std::string_view key, std::string& out) const {
    const J* v = member(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->template get<std::string>();
    return {};
  }

  Status boolean(std::string_view key, bool& out) const {
    const J* v = member(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->template get<bool>();
    return {};
  }

  Status integer(std::string_view key, std::int64_t& out) const {
    const J* v = member(key);
    if (!v) return {};
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->template get<std::int64_t>();
      return {};
    }
    if (v->is_number_unsigned() &&
        v->template get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->template get<std::uint64_t>());
      return {};
    }
    return mismatch(*v, key, "int");
  }

  // A raw member keeps its compact text; a JSON null is kept as "null".
  void raw(std::string_view key, std::string& out) const {
    auto it = obj_.find(key);
    if (it != obj_.end()) out = marshalGoCompact(*it);
  }

  std::unexpected<Error> mismatch(const J& v, std::string_view key, std::string_view type) const {
    return failf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kindName(v), record_, key,
                 type);
  }

 private:
  const J& obj_;
  std::string_view record_;
};

template <class J>
Status requireObject(const J& j, std::string_view record) {
  if (j.is_object()) return {};
  return failf("json: cannot unmarshal {} into Go value of type {}", kindName(j), record);
}

template <class J>
Result<ContentBlock> blockFrom(const J& j) {
  ContentBlock b;
  if (j.is_null()) return b;
  TRY(requireObject(j, "ContentBlock"));
  Reader<J> r(j, "ContentBlock");
  r.raw("extra_content", b.openAIExtraContent);
  TRY(r.str("type", b.type));
  TRY(r.str("text", b.text));
  TRY(r.str("id", b.id));
  TRY(r.str("name", b.name));
  r.raw("input", b.input);
  TRY(r.str("tool_use_id", b.toolUseID));
  TRY(r.str("content", b.content));
  TRY(r.boolean("is_error", b.isError));
  if (const J* cc = r.member("cache_control")) {
    TRY(requireObject(*cc, "CacheControl"));
    CacheControl c{.type = ""};
    TRY(Reader<J>(*cc, "CacheControl").str("type", c.type));
    b.cacheControl = std::move(c);
  }
  if (const J* src = r.member("source")) {
    TRY(requireObject(*src, "ImageSource"));
    Reader<J> s(*src, "ImageSource");
    ImageSource img;
    TRY(s.str("type", img.type));
    TRY(s.str("media_type", img.mediaType));
    TRY(s.str("data", img.data));
    TRY(s.str("url", img.url));
    b.source = std::move(img);
  }
  return b;
}

template <class J>
Result<std::vector<ContentBlock>> blocksFrom(const J& j) {
  std::vector<ContentBlock> out;
  if (j.is_null()) return out;
  if (!j.is_array())
    return failf("json: cannot unmarshal {} into Go value of type []ContentBlock", kindName(j));
  out.reserve(j.size());
  for (const auto& item : j) out.push_back(TRY(blockFrom(item)));
  return out;
}

bool isReplayModel(std::string_view model) {
  std::string lower = toLowerASCII(model);
  return lower.size() > 4 && lower.starts_with("mimo-");
}

}  // namespace

Result<ordered_json> toJSON(const ContentBlock& b) {
  ordered_json j = ordered_json::object();
  if (!b.openAIExtraContent.empty()) j["extra_content"] = TRY(rawValue(b.openAIExtraContent));
  j["type"] = b.type;
  if (!b.text.empty()) j["text"] = b.text;
  if (!b.id.empty()) j["id"] = b.id;
  if (!b.name.empty()) j["name"] = b.name;
  if (!b.input.empty()) j["input"] = TRY(rawValue(b.input));
  if (!b.toolUseID.empty()) j["tool_use_id"] = b.toolUseID;
  if (!b.content.empty()) j["content"] = b.content;
  if (b.isError) j["is_error"] = true;
  if (b.cacheControl) j["cache_control"] = cacheControlJSON(*b.cacheControl);
  if (b.source) j["source"] = imageSourceJSON(*b.source);
  return j;
}

Result<ordered_json> toJSON(const Message& m) {
  ordered_json j = ordered_json::object();
  j["role"] = m.role;
  j["content"] = TRY(contentJSON(m.content));
  return j;
}

namespace {

ordered_json toolJSON(const ToolDefinition& t) {
  ordered_json tj = ordered_json::object();
  tj["name"] = t.name;
  tj["description"] = t.description;
  tj["input_schema"] = ordered_json(t.inputSchema);
  return tj;
}

}  // namespace

void appendToolJSON(std::string& out, const ToolDefinition& t) {
  // The bytes of dumpJSON(toolJSON(t)) without the ordered copy of the schema: the schema's
  // members are written in its own (sorted) order either way.
  out += R"({"name":)";
  out += dumpJSON(nlohmann::json(t.name));
  out += R"(,"description":)";
  out += dumpJSON(nlohmann::json(t.description));
  out += R"(,"input_schema":)";
  out += dumpJSON(t.inputSchema);
  out += '}';
}

Result<ordered_json> toJSON(const AnthropicRequest& r) {
  ordered_json j = ordered_json::object();
  j["model"] = r.model;
  if (r.maxTokens != 0) j["max_tokens"] = r.maxTokens;
  if (const auto* s = std::get_if<std::string>(&r.system)) j["system"] = systemJSON(*s);
  if (const auto* s = std::get_if<std::vector<SystemBlock>>(&r.system)) j["system"] = systemJSON(*s);
  ordered_json messages = ordered_json::array();
  for (const Message& m : r.messages) messages.push_back(TRY(toJSON(m)));
  j["messages"] = std::move(messages);
  if (!r.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const ToolDefinition& t : r.tools) tools.push_back(toolJSON(t));
    j["tools"] = std::move(tools);
  }
  j["stream"] = r.stream;
  if (r.thinking) j["thinking"] = ordered_json::object({{"type", r.thinking->type}});
  if (r.outputConfig) j["output_config"] = ordered_json::object({{"effort", r.outputConfig->effort}});
  return j;
}

Result<ordered_json> toJSON(const AnthropicResponse& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id;
  j["type"] = r.type;
  j["role"] = r.role;
  ordered_json content = ordered_json::array();
  for (const ContentBlock& b : r.content) content.push_back(TRY(toJSON(b)));
  j["content"] = std::move(content);
  j["stop_reason"] = r.stopReason;
  ordered_json usage = ordered_json::object();
  usage["input_tokens"] = r.usage.inputTokens;
  usage["output_tokens"] = r.usage.outputTokens;
  usage["cache_creation_input_tokens"] = r.usage.cacheCreationInputTokens;
  usage["cache_read_input_tokens"] = r.usage.cacheReadInputTokens;
  j["usage"] = std::move(usage);
  ordered_json error = ordered_json::object();
  error["type"] = r.error.type;
  error["message"] = r.error.message;
  j["error"] = std::move(error);
  return j;
}

Result<std::string> marshalJSON(const ContentBlock& b) { return marshalGoCompact(TRY(toJSON(b))); }
Result<std::string> marshalJSON(const Message& m) { return marshalGoCompact(TRY(toJSON(m))); }
Result<std::string> marshalJSON(const AnthropicRequest& r) { return marshalGoCompact(TRY(toJSON(r))); }
Result<std::string> marshalJSON(const AnthropicResponse& r) { return marshalGoCompact(TRY(toJSON(r))); }

Result<ContentBlock> contentBlockFromJSON(const ordered_json& j) { return blockFrom(j); }
Result<ContentBlock> contentBlockFromJSON(const json& j) { return blockFrom(j); }
Result<std::vector<ContentBlock>> contentBlocksFromJSON(const ordered_json& j) { return blocksFrom(j); }

Result<Message> messageFromJSON(const ordered_json& j) {
  Message m;
  if (j.is_null()) return m;
  TRY(requireObject(j, "Message"));
  Reader<ordered_json> r(j, "Message");
  TRY(r.str("role", m.role));
  if (const ordered_json* c = r.member("content")) {
    if (c->is_string())
      m.content = c->get<std::string>();
    else
      m.content = json(*c);
  }
  return m;
}

Result<AnthropicResponse> anthropicResponseFromJSON(const ordered_json& j) {
  AnthropicResponse resp;
  if (j.is_null()) return resp;
  TRY(requireObject(j, "AnthropicResponse"));
  Reader<ordered_json> r(j, "AnthropicResponse");
  TRY(r.str("id", resp.id));
  TRY(r.str("type", resp.type));
  TRY(r.str("role", resp.role));
  if (const ordered_json* c = r.member("content")) resp.content = TRY(blocksFrom(*c));
  TRY(r.str("stop_reason", resp.stopReason));
  if (const ordered_json* u = r.member("usage")) {
    TRY(requireObject(*u, "Usage"));
    Reader<ordered_json> ur(*u, "Usage");
    TRY(ur.integer("input_tokens", resp.usage.inputTokens));
    TRY(ur.integer("output_tokens", resp.usage.outputTokens));
    TRY(ur.integer("cache_creation_input_tokens", resp.usage.cacheCreationInputTokens));
    TRY(ur.integer("cache_read_input_tokens", resp.usage.cacheReadInputTokens));
  }
  if (const ordered_json* e = r.member("error")) {
    TRY(requireObject(*e, "Error"));
    Reader<ordered_json> er(*e, "Error");
    TRY(er.str("type", resp.error.type));
    TRY(er.str("message", resp.error.message));
  }
  return resp;
}

Result<AnthropicResponse> parseAnthropicResponse(std::string_view body) {
  return anthropicResponseFromJSON(TRY(parseOrderedJSON(body)));
}

std::optional<std::vector<ContentBlock>> toBlockSlice(const MessageContent& content) {
  if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content)) return *blocks;
  const json* generic = std::get_if<json>(&content);
  if (!generic || !generic->is_array()) return std::nullopt;
  auto blocks = blocksFrom(*generic);
  if (!blocks) return std::nullopt;
  return std::move(*blocks);
}

std::shared_ptr<const ProviderReasoningReplay> newProviderReasoningReplay(std::string endpoint,
                                                                          std::string route,
                                                                          std::string model,
                                                                          std::string content, bool enabled) {
  if (!enabled || !isReplayModel(model) || content.empty()) return nullptr;
  return std::make_shared<const ProviderReasoningReplay>(
      ProviderReasoningReplay{std::move(endpoint), std::move(route), std::move(model), std::move(content)});
}

bool matches(const std::shared_ptr<const ProviderReasoningReplay>& replay, std::string_view endpoint,
             std::string_view route, bool enabled) {
  return replay && enabled && replay->endpoint == endpoint && replay->route == route &&
         isReplayModel(replay->model);
}

}  // namespace kelto
