// The Gemini CLI's files, model flag and stream-json output lines.
#include "cli_engines/gemini_cli.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_shared.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Reads the Gemini CLI's output one JSON object at a time and turns each into hook calls and
// updates of a GeminiRunState that the caller keeps for the whole run. Fields are read through
// small helpers that give null, "" or false for a missing member or a wrong type, so the event
// code needs few type checks. Message deltas build up the answer, and the text of a successful
// result then replaces it. The event code does not call onDone. The remaining functions give the
// model flag and the login file.
const json& member(const json& obj, std::string_view key) {
  // Static, so that the returned reference outlives the call. A reference to a member that was
  // found points into obj and lasts only as long as obj does.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

std::string str(const json& obj, std::string_view key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// An empty text counts as missing, so an empty "session_id" still lets "sessionId" be tried.
std::string firstText(const json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (std::string v = str(obj, k); !v.empty()) return v;
  }
  return "";
}

// The message of an "error" member: a text, or an object's "message".
std::string errorText(const json& obj) {
  const json& e = member(obj, "error");
  if (e.is_string()) return e.get<std::string>();
  return str(e, "message");
}

bool isTrue(const json& obj, std::string_view key) {
  const json& v = member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

std::string normalizeGeminiCLIModel(std::string_view model) {
  std::string_view m = trimSpace(model);
  if (m.empty() || m == "gemini-cli") return "";
  // Only the comparison ignores case; the trimmed name keeps its spelling, so " Gemini-X " gives
  // "Gemini-X".
  if (toLowerASCII(m).starts_with("gemini")) return std::string(m);
  return "";
}

std::string geminiConfigDir() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.gemini";
}

std::string geminiCredsPath() { return geminiConfigDir() + "/oauth_creds.json"; }

bool geminiLoggedIn() {
  struct stat st;
  return ::stat(geminiCredsPath().c_str(), &st) == 0 && st.st_size > 0;
}

std::string geminiContentText(const json& obj) {
  const json* content = &member(obj, "content");
  // A "content" that is null is treated like an absent one, and the nested message is tried next.
  if (content->is_null()) content = &member(member(obj, "message"), "content");
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    for (const json& part : *content) {
      const json& type = member(part, "type");
      // A part without a type counts as text, other types add nothing:
      // [{"text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives "ab".
      if (type.is_null() || (type.is_string() && type.get<std::string>() == "text")) out += str(part, "text");
    }
    return out;
  }
  if (content->is_object()) return str(*content, "text");
  return "";
}

std::string geminiResultText(const json& obj) {
  for (std::string_view k : {"result", "response", "text", "content"}) {
    if (std::string v = str(obj, k); !trimSpace(v).empty()) return v;
  }
  // When "response" is an object the loop reads it as "", so its text is picked up here.
  return str(member(obj, "response"), "text");
}

void dispatchGeminiEvent(const json& obj, const GeminiHooks& hooks, GeminiRunState& run) {
  const std::string type = str(obj, "type");
  if (type == "init") {
    std::string session = firstText(obj, {"session_id", "sessionId"});
    KLOG("[gemini-cli] session init session_id={} model={}", session, str(obj, "model"));
    if (hooks.onSessionStart) hooks.onSessionStart(session, str(obj, "model"));
  } else if (type == "error") {
    std::string msg = str(obj, "message");
    if (msg.empty()) msg = errorText(obj);
    if (!msg.empty()) {
      run.errorSeen = true;
      if (hooks.onError) hooks.onError(msg);
    }
  } else if (type == "result") {
    run.resultSeen = true;
    // The current CLI marks a failed run by its status or an error object, not is_error.
    const bool failed = isTrue(obj, "is_error") || str(obj, "status") == "error" || member(obj, "error").is_object();
    // A failed result sets errorSeen and reports a message, with a fixed one as last resort. It
    // leaves run.text alone, so text streamed before the failure is kept.
    if (failed) {
      std::string msg = errorText(obj);
      if (msg.empty()) msg = str(obj, "result");
      if (msg.empty()) msg = "gemini CLI returned an error result";
      run.errorSeen = true;
      if (hooks.onError) hooks.onError(msg);
    } else if (std::string text = geminiResultText(obj); !text.empty()) {
      // Assigned, not appended, because the deltas may already have built the same text: "Hel",
      // "lo" and a result of "Hello" must not end as "HelloHello".
      run.text = text;
    }
    for (std::string_view k : {"total_cost_usd", "cost_usd", "costUSD"}) {
      const json& v = member(obj, k);
      // The first numeric member ends the search even when it is 0: with "total_cost_usd" 0 and
      // "cost_usd" 0.2 the cost stays as it was.
      if (!v.is_number()) continue;
      if (double cost = v.get<double>(); cost > 0) run.costUSD = cost;
      break;
    }
    if (const json& d = member(obj, "duration_ms"); d.is_number()) run.durationMs = d.get<double>();
  } else if (type == "message") {
    const std::string role = str(obj, "role");
    // A message without a role counts as the assistant's; other roles are dropped before they can
    // reach the answer.
    if (!role.empty() && role != "assistant" && role != "model") return;
    const json& d = member(obj, "delta");
    std::string delta;
    if (d.is_string()) delta = d.get<std::string>();
    else if (d.is_object()) delta = str(d, "text");
    else if (d.is_boolean() && d.get<bool>()) delta = geminiContentText(obj);  // the text is in content
    if (!delta.empty()) {
      run.text += delta;
      if (hooks.onText) hooks.onText(delta);
    } else if (!(d.is_boolean() && d.get<bool>())) {
      // Reached when the line carries no increment. The whole message goes to its own hook and is
      // not added to run.text. A "delta" of true with empty content reports nothing.
      if (std::string text = geminiContentText(obj); !trimSpace(text).empty() && hooks.onMessageText)
        hooks.onMessageText(text);
    }
  } else if (type == "tool_use") {
    std::string name = str(obj, "name");
    if (name.empty()) name = str(obj, "tool_name");
    ++run.toolCalls;
    if (hooks.onToolUse)
      hooks.onToolUse(name, firstText(obj, {"id", "tool_use_id", "toolUseId", "call_id", "callId", "tool_id"}));
  } else if (type == "tool_result") {
    const std::string id = firstText(obj, {"id", "tool_use_id", "toolUseId", "call_id", "callId", "tool_id"});
    std::string text;
    bool found = false;
    for (std::string_view k : {"content", "result", "output"}) {
      // The first member that is not null wins, even an empty text; the error is read only when
      // all three are absent or null.
      if (const json& v = member(obj, k); !v.is_null()) {
        text = stringifyShort(v);
        found = true;
        break;
      }
    }
    if (!found) text = errorText(obj);
    ++run.toolResults;
    if (hooks.onToolResult) hooks.onToolResult(id, text);
  }
}

}  // namespace kelto
