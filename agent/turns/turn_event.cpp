// JSON forms of turn events and activity records, and the frames of a turn stream.
#include "turns/turn_event.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(ordered_json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void putOpaque(ordered_json& j, const char* key, const OpaqueJSON& v) {
  if (v && !v->is_null()) j[key] = *v;
}

// A list of objects under key, each read by readOne; missing or null leaves the list empty.
template <class T, class F>
Status readObjects(const json& obj, const char* key, std::vector<T>& out, F readOne) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return failf("json: cannot unmarshal {} into field {} of type array", jsonKind(*it), quote(key));
  }
  out.clear();
  out.reserve(it->size());
  for (const json& e : *it) {
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) {
        return failf("json: cannot unmarshal {} into an element of field {}", jsonKind(e), quote(key));
      }
      TRY(readOne(e, item));
    }
    out.push_back(std::move(item));
  }
  return {};
}

Status readCall(const json& j, ActivityCall& c) {
  TRY(readField(j, "id", c.id));
  TRY(readField(j, "tool", c.tool));
  TRY(readField(j, "status", c.status));
  return {};
}

Status readBlock(const json& j, ActivityBlock& b) {
  TRY(readField(j, "kind", b.kind));
  TRY(readField(j, "text", b.text));
  TRY(readField(j, "superseded", b.superseded));
  TRY(readObjects(j, "calls", b.calls, readCall));
  return {};
}

Status readActivity(const json& j, TurnActivity& a) {
  TRY(readField(j, "model_failure", a.modelFailure));
  TRY(readField(j, "id", a.id));
  TRY(readObjects(j, "blocks", a.blocks, readBlock));
  TRY(readField(j, "state", a.state));
  TRY(readField(j, "placement", a.placement));
  if (auto it = j.find("final_text"); it != j.end() && !it->is_null()) {
    std::string text;
    TRY(readField(j, "final_text", text));
    a.finalText = std::move(text);
  }
  TRY(readField(j, "message_id", a.messageID));
  return {};
}

// The opaque values keep their key order, so they are taken from the ordered form of the text.
const ordered_json* opaqueValue(const ordered_json* ordered, const char* key) {
  if (ordered == nullptr || !ordered->is_object()) return nullptr;
  auto it = ordered->find(key);
  if (it == ordered->end() || it->is_null()) return nullptr;
  return &*it;
}

void takeOpaque(const ordered_json* ordered, const char* key, OpaqueJSON& out) {
  if (const ordered_json* v = opaqueValue(ordered, key)) out = *v;
}

Status readInjection(const json& j, InjectionEvent& in) {
  TRY(readField(j, "id", in.id));
  TRY(readField(j, "message_id", in.messageID));
  TRY(readField(j, "text", in.text));
  TRY(readField(j, "image_urls", in.imageURLs));
  TRY(readField(j, "image_url", in.imageURL));
  return {};
}

bool hasOpaqueKey(const json& obj) {
  static constexpr const char* kKeys[] = {"round_request", "delivery", "user_request", "secret", "template"};
  for (const char* k : kKeys) {
    if (auto it = obj.find(k); it != obj.end() && !it->is_null()) return true;
  }
  if (auto it = obj.find("injections"); it != obj.end() && it->is_array()) {
    for (const json& e : *it) {
      if (e.is_object() && e.contains("images") && !e["images"].is_null()) return true;
    }
  }
  return false;
}

}  // namespace

ordered_json turnActivityJSON(const TurnActivity& a) {
  ordered_json j = ordered_json::object();
  if (a.modelFailure) j["model_failure"] = true;
  j["id"] = a.id;
  ordered_json blocks = ordered_json::array();
  for (const ActivityBlock& b : a.blocks) {
    ordered_json bj = ordered_json::object();
    bj["kind"] = b.kind;
    putText(bj, "text", b.text);
    if (b.superseded) bj["superseded"] = true;
    if (!b.calls.empty()) {
      ordered_json calls = ordered_json::array();
      for (const ActivityCall& c : b.calls) {
        calls.push_back(ordered_json{{"id", c.id}, {"tool", c.tool}, {"status", c.status}});
      }
      bj["calls"] = std::move(calls);
    }
    blocks.push_back(std::move(bj));
  }
  j["blocks"] = std::move(blocks);
  j["state"] = a.state;
  j["placement"] = a.placement;
  if (a.finalText) j["final_text"] = *a.finalText;
  putInt(j, "message_id", a.messageID);
  return j;
}

std::string encodeTurnActivity(const TurnActivity& a) { return dumpJSON(turnActivityJSON(a)); }

Result<TurnActivity> turnActivityFromJSON(const json& j) {
  if (!j.is_object()) return failf("json: cannot unmarshal {} into an activity record", jsonKind(j));
  TurnActivity a;
  TRY(readActivity(j, a));
  return a;
}

Result<TurnActivity> parseTurnActivity(std::string_view text) {
  json j = TRY(parseJSON(text));
  return turnActivityFromJSON(j);
}

ordered_json sseEventJSON(const SSEEvent& ev) {
  ordered_json j = ordered_json::object();
  if (ev.activity) j["activity"] = turnActivityJSON(*ev.activity);
  if (ev.legacyOnly) j["legacy_only"] = true;
  putInt(j, "voice_message_id", ev.voiceMessageID);
  if (!ev.injections.empty()) {
    ordered_json list = ordered_json::array();
    for (const InjectionEvent& in : ev.injections) {
      ordered_json ij = ordered_json::object();
      putText(ij, "id", in.id);
      putInt(ij, "message_id", in.messageID);
      ij["text"] = in.text;
      if (!in.imageURLs.empty()) ij["image_urls"] = in.imageURLs;
      putText(ij, "image_url", in.imageURL);
      if (in.images && !in.images->is_null() && !in.images->empty()) ij["images"] = *in.images;
      list.push_back(std::move(ij));
    }
    j["injections"] = std::move(list);
  }
  putOpaque(j, "round_request", ev.roundRequest);
  putOpaque(j, "delivery", ev.delivery);
  putOpaque(j, "user_request", ev.userRequest);
  putOpaque(j, "secret", ev.secret);
  putOpaque(j, "template", ev.templateStart);
  putText(j, "status", ev.status);
  putText(j, "completion_scope", ev.completionScope);
  j["type"] = ev.type;
  putText(j, "content", ev.content);
  putText(j, "tool", ev.tool);
  putText(j, "tool_id", ev.toolID);
  putInt(j, "input_tokens", ev.inputTokens);
  putInt(j, "output_tokens", ev.outputTokens);
  putInt(j, "cache_tokens", ev.cacheTokens);
  putInt(j, "context_tokens", ev.contextTokens);
  putInt(j, "context_window", ev.contextWindow);
  putText(j, "model", ev.model);
  if (ev.costUSD != 0) j["cost_usd"] = ev.costUSD;
  return j;
}

std::string encodeSSEEvent(const SSEEvent& ev) { return dumpJSON(sseEventJSON(ev)); }

Result<SSEEvent> decodeSSEEvent(std::string_view text) {
  json j = TRY(parseJSON(text));
  SSEEvent ev;
  if (j.is_null()) return ev;
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a turn event", jsonKind(j));
  if (auto it = j.find("activity"); it != j.end() && !it->is_null()) {
    ev.activity = TRY(turnActivityFromJSON(*it));
  }
  TRY(readField(j, "legacy_only", ev.legacyOnly));
  TRY(readField(j, "voice_message_id", ev.voiceMessageID));
  TRY(readObjects(j, "injections", ev.injections, readInjection));
  // Cards and images are rare; only events that carry one are parsed a second time.
  std::optional<ordered_json> ordered;
  if (hasOpaqueKey(j)) ordered = TRY(parseOrderedJSON(text));
  const ordered_json* doc = ordered ? &*ordered : nullptr;
  takeOpaque(doc, "round_request", ev.roundRequest);
  takeOpaque(doc, "delivery", ev.delivery);
  takeOpaque(doc, "user_request", ev.userRequest);
  takeOpaque(doc, "secret", ev.secret);
  takeOpaque(doc, "template", ev.templateStart);
  if (const ordered_json* list = opaqueValue(doc, "injections"); list != nullptr && list->is_array()) {
    for (size_t i = 0; i < list->size() && i < ev.injections.size(); ++i) {
      const ordered_json& e = (*list)[i];
      if (e.is_object()) takeOpaque(&e, "images", ev.injections[i].images);
    }
  }
  TRY(readField(j, "status", ev.status));
  TRY(readField(j, "completion_scope", ev.completionScope));
  TRY(readField(j, "type", ev.type));
  TRY(readField(j, "content", ev.content));
  TRY(readField(j, "tool", ev.tool));
  TRY(readField(j, "tool_id", ev.toolID));
  TRY(readField(j, "input_tokens", ev.inputTokens));
  TRY(readField(j, "output_tokens", ev.outputTokens));
  TRY(readField(j, "cache_tokens", ev.cacheTokens));
  TRY(readField(j, "context_tokens", ev.contextTokens));
  TRY(readField(j, "context_window", ev.contextWindow));
  TRY(readField(j, "model", ev.model));
  TRY(readField(j, "cost_usd", ev.costUSD));
  return ev;
}

std::string sseFrame(const SSEEvent& ev) {
  std::string out = "data: ";
  out += encodeSSEEvent(ev);
  out += "\n\n";
  return out;
}

std::string keepaliveFrame(std::int64_t unixSeconds) {
  return fmt::format(": keepalive {}\n\n", unixSeconds);
}

}  // namespace kelto
