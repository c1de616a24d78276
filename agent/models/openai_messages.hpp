// Conversion of the agent's messages into OpenAI chat-completions messages, and the copies
// without images or provider metadata that servers and other providers need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/message.hpp"

namespace kelto {

// Stands where an image is not delivered to the model.
inline constexpr std::string_view kImageOmittedNotice =
    "(image omitted: an image WAS attached here, but this model refused it — tell the user the picture could "
    "not be delivered to this model and that a vision-capable model is needed; never claim no image was "
    "attached)";

// Where the request goes, as the client worked it out. Decides which reasoning is replayed and
// whether text parts stay separate for Claude prompt caching.
struct OpenAIEndpoint {
  std::string url{};         // the chat-completions URL
  bool compat = false;       // an OpenAI-compatible server (provider "openai_compat")
  bool claudeCache = false;  // plimboClaudeCacheEndpoint holds for url and the model (compat only)
};

// The chat messages of a request: a system message first (even for an empty text), then each
// message converted; tool results become "tool" messages placed before the rest of their
// message. `model` is the requested model name (the replay route and the image switch-off key).
[[nodiscard]] std::vector<nlohmann::json> buildOpenAIMessages(const OpenAIEndpoint& endpoint,
                                                              const std::string& model,
                                                              const std::string& systemText,
                                                              const std::vector<Message>& messages);

// A message of a request until it is sent: plain text messages, most of a history, are written
// at once, a run of them as one part of comma-joined messages; the others stay built, for the
// steps that look into them (orphan tool calls, the image fallback).
using OpenAIMessagePart = std::variant<std::string, nlohmann::json>;

// As buildOpenAIMessages, the plain text messages written.
[[nodiscard]] std::vector<OpenAIMessagePart> buildOpenAIMessageParts(const OpenAIEndpoint& endpoint,
                                                                     const std::string& model,
                                                                     const std::string& systemText,
                                                                     const std::vector<Message>& messages);

// The bytes of the array's written parts and separators (the built ones not counted).
[[nodiscard]] std::size_t writtenOpenAIMessagesSize(const std::vector<OpenAIMessagePart>& parts);
// Appends the array of the messages: the bytes dumpJSON writes for them built.
void appendOpenAIMessages(std::string& out, const std::vector<OpenAIMessagePart>& parts);

// A copy without "image_url" parts; a message that lost any gets one omission notice part.
[[nodiscard]] std::vector<nlohmann::json> stripOpenAIImageParts(const std::vector<nlohmann::json>& messages);
// As stripOpenAIImageParts, in place (written messages have no images).
void stripOpenAIImageParts(std::vector<OpenAIMessagePart>& parts);
// Whether a message has an "image_url" part.
[[nodiscard]] bool hasOpenAIImageParts(const std::vector<OpenAIMessagePart>& parts);

// A copy whose content blocks carry no `extra_content`; generic block lists become typed blocks.
[[nodiscard]] std::vector<Message> withoutOpenAIMetadata(const std::vector<Message>& messages);

}  // namespace kelto
