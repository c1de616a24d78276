// The soak runs' model: echoing answers, a shell call every so often, large and paced streams.
#include "fakes/soak_model.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/fake_script.hpp"
#include "fakes/openai_dialect.hpp"

namespace kelto::testing::soak {

namespace {

using nlohmann::json;

constexpr std::size_t kBigBytes = 200 * 1024;
constexpr std::size_t kPiece = 8 * 1024;

std::string tokenOf(std::string_view text) {
  const auto at = text.find("soak:");
  if (at == std::string_view::npos) return "soak:?";
  auto end = text.find_first_of(" \n\t", at);
  return std::string(text.substr(at, end == std::string_view::npos ? text.size() - at : end - at));
}

int pacedCount(std::string_view text) {
  const auto at = text.find("[paced ");
  if (at == std::string_view::npos) return 0;
  const auto end = text.find(']', at);
  if (end == std::string_view::npos) return 0;
  auto n = parseInt(text.substr(at + 7, end - at - 7));
  return n && *n > 0 && *n <= 100000 ? static_cast<int>(*n) : 0;
}

// The last user message that names a soak message, and whether a tool result came after it:
// after a context hand-off, in a summary request or after a nudge the last user message is the
// agent's own.
struct SoakTurn {
  std::string text;
  bool afterToolResult = false;
};

SoakTurn soakTurn(const json& body, const std::string& last) {
  SoakTurn turn{last, false};
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return turn;
  const json& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string role = it->value("role", "");
    // The call was made once the assistant asked for it, whatever form its result came back in.
    if (role == "tool" || (role == "assistant" && it->contains("tool_calls") && !(*it)["tool_calls"].empty()))
      turn.afterToolResult = true;
    if (role != "user") continue;
    const json& content = (*it)["content"];
    std::string text = content.is_string() ? content.get<std::string>() : content.dump();
    if (text.find("soak:") != std::string::npos) {
      turn.text = std::move(text);
      return turn;
    }
  }
  return turn;
}

}  // namespace

std::string answerText(std::string_view last, bool afterToolResult) {
  const std::string head = "ack " + tokenOf(last);
  if (afterToolResult) return head + " tool done";
  if (last.find("[tool]") != std::string_view::npos) return "";
  if (last.find("[big]") != std::string_view::npos) {
    std::string text = head + " ";
    while (text.size() < kBigBytes) text += "0123456789abcdef";
    return text;
  }
  if (const int n = pacedCount(last); n > 0) {
    std::string text = head;
    for (int i = 0; i < n; ++i) text += fmt::format(" p{}", i);
    return text;
  }
  return head;
}

Responder soakModel(SoakModelOptions options) {
  return [options](const RecordedRequest& req) {
    const openai::ChatRequest chat = openai::chatRequest(req);
    const std::string userText = chat.lastUserText();
    const bool streamed = chat.body.is_object() && chat.body.value("stream", false);
    if (userText.starts_with("Conversation so far:")) {
      if (!streamed) return openai::completionResponse({.content = "Soak title"});
      return openai::StreamBuilder().content({"Soak title"}).finish("stop").done().response();
    }
    // Requests that are not a turn's own (summaries, helpers) ask for no stream: a plain answer.
    if (!streamed) return openai::completionResponse({.content = "Summary of the soak conversation.", .usage = {10, 5}});
    const SoakTurn turn = soakTurn(chat.body, userText);
    const std::string& last = turn.text;
    const bool afterTool = turn.afterToolResult;
    if (!afterTool && last.find("[tool]") != std::string::npos) {
      return openai::StreamBuilder()
          .content({"ack " + tokenOf(last) + " running"})
          .toolCall(0, "call-" + tokenOf(last).substr(5), "shell", {R"({"command":"true"})"})
          .finish("tool_calls")
          .usage({.promptTokens = 10, .completionTokens = 5})
          .done()
          .response();
    }
    const std::string text = answerText(last, afterTool);
    if (const int n = pacedCount(last); n > 0 && !afterTool) {
      // One chunk per piece, each after the gap: what a model that thinks as it writes sends.
      std::vector<std::string> pieces;
      std::size_t at = 0;
      while (at < text.size()) {
        const auto next = text.find(' ', at + 1);
        const auto end = next == std::string::npos ? text.size() : next;
        pieces.push_back(text.substr(at, end - at));
        at = end;
      }
      return openai::StreamBuilder()
          .content(std::move(pieces))
          .finish("stop")
          .usage({.promptTokens = 10, .completionTokens = 5})
          .done()
          .response(options.chunkGap);
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += kPiece) pieces.push_back(text.substr(at, kPiece));
    return openai::StreamBuilder()
        .content(std::move(pieces))
        .finish("stop")
        .usage({.promptTokens = 10, .completionTokens = 5})
        .done()
        .response();
  };
}

void registerScript(ScriptLoader& loader) {
  loader.addSection("soak_model", [](const json& v, FakeModelServer& server) -> Status {
    std::string path = std::string(openai::kChatPath);
    TRY(readField(v, "path", path));
    int64_t gap = 50;
    TRY(readField(v, "chunk_ms", gap));
    if (gap < 0) return fail("chunk_ms must not be negative");
    server.route("POST", path, soakModel({.chunkGap = std::chrono::milliseconds(gap)}));
    return {};
  });
}

}  // namespace kelto::testing::soak
