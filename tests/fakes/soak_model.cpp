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

bool lastIsToolResult(const json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
  const json& messages = body["messages"];
  return !messages.empty() && messages.back().is_object() && messages.back().value("role", "") == "tool";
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
    const std::string last = chat.lastUserText();
    const bool streamed = chat.body.is_object() && chat.body.value("stream", false);
    if (last.starts_with("Conversation so far:")) {
      if (!streamed) return openai::completionResponse({.content = "Soak title"});
      return openai::StreamBuilder().content({"Soak title"}).finish("stop").done().response();
    }
    const bool afterTool = lastIsToolResult(chat.body);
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
    if (!streamed) return openai::completionResponse({.content = text, .usage = {10, 5}});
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
