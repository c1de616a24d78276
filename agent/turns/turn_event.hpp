// Turn events and the activity record they carry, with their JSON forms and the server-sent-event
// frames of a turn stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

// One tool call of a `tools` block.
struct ActivityCall {
  std::string id{};
  std::string tool{};
  std::string status{};  // pending, succeeded, failed, blocked, canceled or unknown
  // What the page shows of a call when it is opened; each is left out of the JSON when absent.
  std::string input{};                    // the command, path or URL, cut short
  std::string output{};                   // the start of the result, cut short
  std::optional<int> exitCode{};          // a shell command's exit status
  std::optional<std::int64_t> durationMs{};
};

// One visible segment of an answer: streamed text or a run of tool calls.
struct ActivityBlock {
  std::string kind{};  // text or tools
  std::string text{};
  bool superseded = false;  // replaced by a later revision
  std::vector<ActivityCall> calls{};
};

// The public activity record of one answer segment, as stored in conversations.activity_json.
struct TurnActivity {
  bool modelFailure = false;
  std::string id{};  // anchor row id in decimal, "0" without one, or "cli-<uuid>"
  std::vector<ActivityBlock> blocks{};
  std::string state{};      // running, finished, interrupted; readers may see saved
  std::string placement{};  // after (the anchor row) or answer (the row messageID)
  std::optional<std::string> finalText{};
  std::int64_t messageID = 0;
  // Without a final text of its own: it is the content kept beside the record (the answer row's,
  // the done event's), so a large answer is held and stored once. The stored form says so with
  // "final_text_in_content"; an event's form writes the content as its final text.
  bool finalTextInContent = false;
};

// Card and image records of the subsystems that own them are kept as their JSON until those
// records exist here; an absent value is left out of the JSON form.
using OpaqueJSON = std::optional<nlohmann::ordered_json>;

// One message delivered into a running turn.
struct InjectionEvent {
  std::string id{};
  std::int64_t messageID = 0;
  std::string text{};
  std::vector<std::string> imageURLs{};
  std::string imageURL{};
  OpaqueJSON images{};  // image attachments
};

// One turn event. The JSON form has the keys in this order; every key but `type` is left out
// when its value is empty, so {"type":"start"} is the whole start event.
struct SSEEvent {
  std::optional<TurnActivity> activity{};
  bool legacyOnly = false;
  std::int64_t voiceMessageID = 0;
  std::vector<InjectionEvent> injections{};
  OpaqueJSON roundRequest{};   // tool-round extension card
  OpaqueJSON delivery{};       // one-time secret reveal card
  OpaqueJSON userRequest{};    // user-input card
  OpaqueJSON secret{};         // secret-entry card
  OpaqueJSON templateStart{};  // the session template the turn started from
  std::string status{};
  std::string completionScope{};
  std::string type{};
  std::string content{};
  std::string tool{};
  std::string toolID{};
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheTokens = 0;
  std::int64_t contextTokens = 0;
  std::int64_t contextWindow = 0;
  std::string model{};
  double costUSD = 0;
};

// Receives a JSON text in order, in pieces of about 64 KiB.
using JSONPieceSink = std::function<void(std::string_view piece)>;

// JSON forms. Encoding never fails: invalid UTF-8 in texts is written as U+FFFD. The writers
// escape a long text a piece at a time, so no copy of an event's size is made; their pieces
// joined are the encoded text.
void writeTurnActivityJSON(const TurnActivity& a, const JSONPieceSink& sink);
[[nodiscard]] std::string encodeTurnActivity(const TurnActivity& a);
// Its byte length, counted without building it.
[[nodiscard]] std::size_t turnActivityJSONSize(const TurnActivity& a);
[[nodiscard]] nlohmann::ordered_json turnActivityJSON(const TurnActivity& a);
// Reads one record from a decoded object; missing keys keep their zero values, null final_text
// is absent.
[[nodiscard]] Result<TurnActivity> turnActivityFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<TurnActivity> parseTurnActivity(std::string_view text);

[[nodiscard]] std::string encodeSSEEvent(const SSEEvent& ev);
// Exactly one JSON value; null gives an empty event, any other non-object is an error.
[[nodiscard]] Result<SSEEvent> decodeSSEEvent(std::string_view text);

// Makes an event what decoding its JSON form gives back, without encoding it: texts with
// invalid UTF-8 get U+FFFD for their bad bytes, cards are read back from their text. For a writer
// that hands events to a turn directly instead of as frames.
void normalizeAsDecoded(SSEEvent& ev);
void normalizeAsDecoded(TurnActivity& a);

// "data: <json>\n\n", whole or in pieces (a small event is one piece).
[[nodiscard]] std::string sseFrame(const SSEEvent& ev);
void writeSSEFrame(const SSEEvent& ev, const JSONPieceSink& sink);
// ": keepalive <unix seconds>\n\n".
[[nodiscard]] std::string keepaliveFrame(std::int64_t unixSeconds);

}  // namespace kelto
