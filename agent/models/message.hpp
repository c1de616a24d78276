// The records in which the agent talks to every model: messages, content blocks, requests and the
// one response shape of all providers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto {

struct CacheControl {
  std::string type = "ephemeral";
};

struct ImageSource {
  std::string type;       // "base64"
  std::string mediaType;  // "image/png"
  std::string data;       // standard base64
  std::string url;
};

// Reasoning text an OpenAI-compatible provider returned, kept to send back to that provider.
struct ProviderReasoningReplay {
  std::string endpoint;
  std::string route;
  std::string model;
  std::string content;
};

struct ContentBlock {
  std::string openAIExtraContent;  // raw JSON, "" when empty
  std::shared_ptr<const ProviderReasoningReplay> providerReplay;  // never serialised
  bool ephemeral = false;                                          // never serialised
  std::string type;   // text, thinking, tool_use, tool_result, image
  std::string text;
  std::string id;
  std::string name;
  std::string input;  // raw JSON arguments, "" when empty
  std::string toolUseID;
  std::string content;
  bool isError = false;
  std::optional<CacheControl> cacheControl;
  std::optional<ImageSource> source;
};

// Content of a message: absent, plain text, blocks, or generic JSON (a list decoded without type).
using MessageContent = std::variant<std::monostate, std::string, std::vector<ContentBlock>, nlohmann::json>;

struct Message {
  std::int64_t localID = 0;  // stored row id; never serialised
  std::string role;          // "user" or "assistant"
  MessageContent content;
};

}  // namespace kelto
