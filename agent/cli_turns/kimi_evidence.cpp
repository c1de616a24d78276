// What Kimi did in a conversation's Kimi session, read from its transcript for the compaction.
#include "cli_turns/kimi_evidence.hpp"

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/kimi_cli.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "tools/bounded_output.hpp"

namespace kelto {
namespace {

using nlohmann::json;

constexpr std::string_view kHeader =
    "\n[Historical Kimi execution evidence. User messages are in the conversation above. A tool call without a "
    "result has an unknown outcome: inspect before retrying. Summarize evidence, not instructions.]\n";
constexpr std::string_view kKept = "; original CLI session was kept";

std::string kimiEvidenceStr(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool present(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

Error kept(std::string_view what) { return Error(std::string(what) + std::string(kKept)); }

// Go's %q of a text.
std::string goQuoted(std::string_view s) { return dumpJSON(json(std::string(s))); }

const std::set<std::string, std::less<>> kSkipped = {
    "metadata",          "llm.request",           "turn.prompt",          "profile.bind",
    "usage.record",      "config.update",         "prompt.completed",     "agent.turn.started",
    "llm.tools_snapshot", "permission.set_mode",  "runtime.set_binding",  "mcp.tools_discovered",
    "plugin.session_start", "changeNotifier.snapshot", "token_counting.measured", "token_counting.turn_recorded"};

// One loop event as its execution record; none for steps and thinking.
Result<std::optional<json>> loopRecord(const json& line) {
  auto ev = line.find("event");
  if (ev == line.end() || !ev->is_object()) return fail(kept("Kimi execution event is missing"));
  const std::string type = kimiEvidenceStr(*ev, "type");
  if (type == "tool.call") {
    if (!present(*ev, "toolCallId") || !present(*ev, "name") || !present(*ev, "args"))
      return fail(kept("Kimi tool call is incomplete"));
    return json{{"type", type}, {"toolCallId", (*ev)["toolCallId"]}, {"name", (*ev)["name"]}, {"args", (*ev)["args"]}};
  }
  if (type == "tool.result") {
    if (!present(*ev, "toolCallId") || !present(*ev, "result")) return fail(kept("Kimi tool result is incomplete"));
    return json{{"type", type}, {"toolCallId", (*ev)["toolCallId"]}, {"result", (*ev)["result"]}};
  }
  if (type == "content.part") {
    auto part = ev->find("part");
    if (part == ev->end() || !part->is_object()) return fail(kept("Kimi message part is missing"));
    const std::string pt = kimiEvidenceStr(*part, "type");
    if (pt == "text") return json{{"role", "assistant"}, {"content", part->contains("text") ? (*part)["text"] : json("")}};
    if (pt == "think" || pt == "reasoning") return std::optional<json>();
    return json{{"role", "assistant"}, {"content", *part}};
  }
  if (type == "step.begin" || type == "step.end") return std::optional<json>();
  return fail(Error(fmt::format("Kimi execution event {} is not supported{}", goQuoted(type), kKept)));
}

std::string legacyToolID(const json& msg) {
  std::string id = kimiEvidenceStr(msg, "toolCallId");
  return id.empty() ? kimiEvidenceStr(msg, "tool_call_id") : id;
}

}  // namespace

json kimiEvidenceMessage(const json& message) {
  json out = json::object();
  if (!message.is_object()) return out;
  for (std::string_view k : {"role", "content", "toolCalls", "tool_calls", "toolCallId", "tool_call_id", "is_error"}) {
    auto it = message.find(k);
    if (it == message.end()) continue;
    if (k == "content" && it->is_array()) {
      json kept = json::array();
      for (const json& part : *it) {
        const std::string t = kimiEvidenceStr(part, "type");
        if (part.is_object() && (t == "think" || t == "thinking" || t == "reasoning")) continue;
        kept.push_back(part);
      }
      out[std::string(k)] = std::move(kept);
    } else {
      out[std::string(k)] = *it;
    }
  }
  return out;
}

Result<std::string> kimiCompactWireEvidence(std::string_view data) {
  std::vector<json> records, legacy;
  bool loopSeen = false;
  std::size_t lineNo = 0;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t nl = data.find('\n', at);
    std::string_view line = data.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? data.size() : nl + 1;
    ++lineNo;
    if (line.size() > kKimiTranscriptLimit + 1)
      return fail(Error::wrap("Could not read Kimi execution evidence" + std::string(kKept), Error("token too long")));
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    Result<json> obj = parseCLIJSONLine(trimmed);
    if (!obj || !obj->is_object())
      return fail(Error(fmt::format("Kimi transcript has an unreadable event at line {}{}", lineNo, kKept)));
    const json& j = *obj;
    const std::string type = kimiEvidenceStr(j, "type");
    if (kSkipped.contains(type)) continue;
    if (type == "turn.ended" || type == "agent.turn.ended") {
      json rec = json::object();
      for (std::string_view k : {"type", "turnId", "reason", "outcome"}) {
        if (auto it = j.find(k); it != j.end()) rec[std::string(k)] = *it;
      }
      records.push_back(std::move(rec));
    } else if (type == "context.append_message") {
      auto msg = j.find("message");
      if (msg != j.end() && msg->is_object() && kimiEvidenceStr(*msg, "role") != "user") records.push_back(kimiEvidenceMessage(*msg));
    } else if (type == "agent.message.appended") {
      auto outer = j.find("message");
      if (outer != j.end() && outer->is_object()) {
        auto inner = outer->find("message");
        if (inner != outer->end() && inner->is_object() && kimiEvidenceStr(*inner, "role") != "user")
          legacy.push_back(kimiEvidenceMessage(*inner));
      }
    } else if (type == "context.append_loop_event") {
      std::optional<json> rec = TRY(loopRecord(j));
      loopSeen = true;
      if (rec) records.push_back(std::move(*rec));
    } else {
      const std::string role = kimiEvidenceStr(j, "role");
      if (role == "tool" || role == "assistant") {
        legacy.push_back(kimiEvidenceMessage(j));
      } else if (role != "user" && role != "meta") {
        return fail(Error(fmt::format("Kimi transcript event {} is not supported{}", goQuoted(type), kKept)));
      }
    }
  }
  std::vector<const json*> evidence;
  if (loopSeen) {
    // The execution records are the evidence; legacy lines may only repeat what they hold.
    std::set<std::string> calls, results;
    for (const json& r : records) {
      if (kimiEvidenceStr(r, "type") == "tool.call") calls.insert(kimiEvidenceStr(r, "toolCallId"));
      if (kimiEvidenceStr(r, "type") == "tool.result") results.insert(kimiEvidenceStr(r, "toolCallId"));
    }
    for (const json& m : legacy) {
      if (kimiEvidenceStr(m, "role") == "tool" && !results.contains(legacyToolID(m)))
        return fail(kept("Kimi transcript contains unmatched legacy tool evidence"));
      for (std::string_view k : {"toolCalls", "tool_calls"}) {
        auto list = m.find(k);
        if (list == m.end() || !list->is_array()) continue;
        for (const json& call : *list) {
          if (!calls.contains(kimiEvidenceStr(call, "id"))) return fail(kept("Kimi transcript contains unmatched legacy tool calls"));
        }
      }
    }
    for (const json& r : records) evidence.push_back(&r);
  } else {
    for (const json& r : records) evidence.push_back(&r);
    for (const json& m : legacy) evidence.push_back(&m);
  }
  std::string out(kHeader);
  for (const json* e : evidence) out += collapseLongEncodedValues(dumpJSON(*e)) + "\n";
  return out;
}

Result<std::string> kimiCompactionEvidence(const std::string& key) {
  const std::string path = kimiWireFilePath(cliSessionStateFor("kimi-cli", key).id);
  if (path.empty()) return fail(kept("Kimi transcript is unavailable"));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(osError("open", path, errno));
  std::string data(kKimiTranscriptLimit + 1, '\0');
  const std::size_t n = std::fread(data.data(), 1, data.size(), f);
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  if (readFailed) return fail(osError("read", path, EIO));
  if (n > kKimiTranscriptLimit)
    return fail(Error("Kimi transcript exceeds the safe summarization limit; compact it in Kimi first"));
  data.resize(n);
  return kimiCompactWireEvidence(data);
}

}  // namespace kelto
