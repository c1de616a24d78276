/*
 * Pins the JSON text that turn events take inside server-sent-event frames, and what comes back
 * when that text is decoded. Encoding is compared byte for byte, so key order and the omission of
 * unset fields count as part of the format. Decoding is checked by encoding the result again and
 * by inputs it must refuse. Invalid UTF-8 and long texts then take the same path, with the
 * piecewise writer held against a whole dump and in-place normalizing against a real encode and
 * decode.
 */
#include "turns/turn_event.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelto {
namespace {

using nlohmann::ordered_json;

TEST(TurnEvent, StartIsTheBareTypeFrame) {
  SSEEvent ev;
  ev.type = "start";
  EXPECT_EQ(sseFrame(ev), "data: {\"type\":\"start\"}\n\n");
  // A line starting with a colon is a comment in the event-stream format, so a keepalive reaches
  // the client without raising an event.
  EXPECT_EQ(keepaliveFrame(1700000000), ": keepalive 1700000000\n\n");
}

TEST(TurnEvent, KeyOrderAndOmitRules) {
  // Leaves blocks and finalText unset: the expected JSON still has "blocks":[] but no final_text
  // or message_id.
  TurnActivity running{.id = "7", .state = "running", .placement = "after"};
  // finalText is set but empty, which must be written as "final_text":"", unlike the last block's
  // empty text, which is dropped to give {"kind":"text"}.
  TurnActivity full{.modelFailure = true,
                    .id = "9",
                    .blocks = {{.kind = "text", .text = "hi", .superseded = true},
                               {.kind = "tools", .calls = {{"c1", "shell", "pending"}}},
                               {.kind = "text"}},
                    .state = "finished",
                    .placement = "answer",
                    .finalText = "",
                    .messageID = 12};
  struct Case {
    const char* name;
    SSEEvent ev;
    const char* want;
  };
  // Designated initializers must follow declaration order, so each event below lists its fields in
  // the order the expected keys appear. Emptiness is not treated alike everywhere: an empty images
  // array is left out of an injection, while an empty delivery object is written as {}. The
  // z-before-a objects would come out as a, z if keys were sorted on the way.
  const Case cases[] = {
      {"zero values left out", {.legacyOnly = false, .type = "chunk", .content = ""}, R"({"type":"chunk"})"},
      {"activity and status precede type",
       {.activity = running, .status = "failed", .type = "done", .content = "x"},
       R"({"activity":{"id":"7","blocks":[],"state":"running","placement":"after"},"status":"failed","type":"done","content":"x"})"},
      {"record fields, empty final text kept",
       {.activity = full, .type = "activity"},
       R"({"activity":{"model_failure":true,"id":"9","blocks":[{"kind":"text","text":"hi","superseded":true},{"kind":"tools","calls":[{"id":"c1","tool":"shell","status":"pending"}]},{"kind":"text"}],"state":"finished","placement":"answer","final_text":"","message_id":12},"type":"activity"})"},
      {"every scalar in declaration order",
       {.legacyOnly = true,
        .voiceMessageID = 3,
        .status = "s",
        .completionScope = "cs",
        .type = "done",
        .content = "c",
        .tool = "t",
        .toolID = "id",
        .inputTokens = 1,
        .outputTokens = 2,
        .cacheTokens = 3,
        .contextTokens = 4,
        .contextWindow = 5,
        .model = "m",
        .costUSD = 0.25},
       R"({"legacy_only":true,"voice_message_id":3,"status":"s","completion_scope":"cs","type":"done","content":"c","tool":"t","tool_id":"id","input_tokens":1,"output_tokens":2,"cache_tokens":3,"context_tokens":4,"context_window":5,"model":"m","cost_usd":0.25})"},
      {"injections: text always, the rest when set",
       {.injections = {{.text = ""},
                       {.id = "q1",
                        .messageID = 4,
                        .text = "t",
                        .imageURLs = {"/a"},
                        .imageURL = "/a",
                        .images = ordered_json::array({ordered_json{{"z", 1}, {"a", 2}}})},
                       {.text = "u", .images = ordered_json::array()}},
        .type = "inject"},
       R"({"injections":[{"text":""},{"id":"q1","message_id":4,"text":"t","image_urls":["/a"],"image_url":"/a","images":[{"z":1,"a":2}]},{"text":"u"}],"type":"inject"})"},
      {"cards keep their own key order",
       {.roundRequest = ordered_json{{"z", 1}, {"a", 2}},
        .delivery = ordered_json::object(),
        .userRequest = ordered_json{{"id", "u"}},
        .secret = ordered_json{{"id", "s"}},
        .templateStart = ordered_json{{"id", "t"}, {"name", "n"}},
        .type = "user_request"},
       R"({"round_request":{"z":1,"a":2},"delivery":{},"user_request":{"id":"u"},"secret":{"id":"s"},"template":{"id":"t","name":"n"},"type":"user_request"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = encodeSSEEvent(c.ev);
    EXPECT_EQ(json, c.want);
    // Decoding and writing again gives the same bytes.
    auto back = decodeSSEEvent(json);
    // Must be an ASSERT, since the next line dereferences the result; a failure here also ends the
    // test before the remaining cases.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(encodeSSEEvent(*back), c.want);
  }
}

TEST(TurnEvent, DecodeReadsRecordsAndRefusesWrongShapes) {
  // A null list reads as empty and a null final_text as unset, so neither is an error.
  auto ev = decodeSSEEvent(
      R"({"type":"done","activity":{"id":"5","blocks":null,"state":"running","placement":"after","final_text":null},"content":"é"})");
  ASSERT_TRUE(ev) << ev.error().text();
  ASSERT_TRUE(ev->activity);
  EXPECT_EQ(ev->activity->id, "5");
  EXPECT_TRUE(ev->activity->blocks.empty());
  EXPECT_FALSE(ev->activity->finalText);
  EXPECT_EQ(ev->content, "é");

  auto empty = decodeSSEEvent("null");
  ASSERT_TRUE(empty);
  // type is written even when empty, which no other string of the event shows here: content ""
  // vanishes in the cases above.
  EXPECT_EQ(encodeSSEEvent(*empty), R"({"type":""})");

  // In order: no input, an array as root, a number for a string, a string for an object, an object
  // for a list, a number as a list element, text after a complete object, and a fraction for an
  // integer.
  for (const char* bad :
       {"", "[1]", R"({"type":1})", R"({"activity":"x"})", R"({"injections":{}})",
        R"({"activity":{"blocks":[1]}})", R"({"type":"chunk"} x)", R"({"input_tokens":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeSSEEvent(bad));
  }
}

TEST(TurnEvent, InvalidUTF8IsWrittenAsReplacement) {
  SSEEvent ev;
  ev.type = "chunk";
  ev.content = "ab\xE2\x82";  // a character cut after two of its three bytes
  ev.activity = TurnActivity{.id = "1", .blocks = {{.kind = "text", .text = "\xFF"}}, .state = "running"};
  std::string frame;
  // The JSON library's dump throws on invalid UTF-8 in its default strict mode, so the encoder has
  // to replace bad bytes instead.
  ASSERT_NO_THROW(frame = sseFrame(ev));
  EXPECT_EQ(frame.find("\xFF"), std::string::npos);
  // Skips the six characters of "data: "; the two newlines left at the end are whitespace that
  // JSON allows.
  auto back = decodeSSEEvent(frame.substr(6));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->content.substr(0, 2), "ab");
  // EF BF BD is U+FFFD in UTF-8. Only its presence is checked, so the number of replacements for a
  // cut character stays open; the lone FF below must give exactly one.
  EXPECT_NE(back->content.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(back->activity->blocks.at(0).text, "\xEF\xBF\xBD");
  // Invalid bytes arriving in a frame read as U+FFFD too.
  auto raw = decodeSSEEvent("{\"type\":\"chunk\",\"content\":\"\xC3\"}");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->content, "\xEF\xBF\xBD");
}

TEST(TurnEvent, LongTextsAreWrittenInPiecesAsTheWholeDumpWritesThem) {
  std::string mixed;
  // Both alternatives are 6 bytes, giving 240000 in all. The escaped ones grow when written, which
  // shifts where the 1, 2 and 3 byte characters fall against the piece boundaries.
  for (int i = 0; i < 40000; ++i) mixed += i % 97 == 0 ? "\"q\\\n\t\x01" : "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
  // The control-character text passes its length, 6, because the leading NUL would otherwise end
  // the string at once.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"characters cross every piece boundary", mixed},
      {"plain", std::string(300000, 'x')},
      {"control characters and DEL", std::string("\x00\x1F\x7F\b\f\r", 6)},
      {"invalid bytes", "ab\xE2\x82 \xFF end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SSEEvent ev{.activity = TurnActivity{.id = "3", .blocks = {{.kind = "text", .text = c.text}},
                                               .state = "running", .placement = "after", .finalText = c.text},
                      .type = "done",
                      .content = c.text};
    // The reference is built by hand in the encoder's key order, so a new or moved activity key
    // has to be changed here too.
    ordered_json block{{"kind", "text"}, {"text", c.text}};
    ordered_json activity{{"id", "3"},
                          {"blocks", ordered_json::array({block})},
                          {"state", "running"},
                          {"placement", "after"},
                          {"final_text", c.text}};
    const std::string want =
        "data: " + dumpJSON(ordered_json{{"activity", activity}, {"type", "done"}, {"content", c.text}}) + "\n\n";
    std::vector<std::string> pieces;
    // Copies each piece, as a string_view does not own the bytes it points to.
    writeSSEFrame(ev, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const auto& p : pieces) {
      // The plain text appears three times in the event, about 900000 bytes, so it cannot pass as
      // one piece under the 524288 limit.
      EXPECT_LE(p.size(), 512u * 1024) << "no piece is as large as a long text";
      joined += p;
    }
    EXPECT_EQ(joined, want);
    // Texts of 240000 and 300000 bytes must be split; the two short ones must arrive whole.
    EXPECT_EQ(pieces.size() > 1, c.text.size() > 100000) << pieces.size();
    // The size counts the written form, with escapes and replacements, and covers the activity
    // alone without the event around it.
    EXPECT_EQ(turnActivityJSONSize(*ev.activity), dumpJSON(activity).size());
  }
}

TEST(TurnEvent, NormalizingGivesWhatDecodingTheJSONFormGives) {
  SSEEvent ev{.activity = TurnActivity{.id = "1", .blocks = {{.kind = "text", .text = "\xFF x"}}, .state = "running"},
              .injections = {{.text = "in\xC3", .images = ordered_json::array()}},
              .roundRequest = ordered_json{{"z", 1}, {"a", "\xE2\x82"}},
              .delivery = ordered_json(nullptr),
              .type = "chunk",
              .content = "ok \xE2\x82",
              .tool = "t\xFF",
              .costUSD = 0.1};
  // Has to run before normalizeAsDecoded, which changes ev in place; afterwards the decoded copy
  // would no longer come from the raw bytes.
  auto decoded = decodeSSEEvent(encodeSSEEvent(ev));
  ASSERT_TRUE(decoded) << decoded.error().text();
  normalizeAsDecoded(ev);
  EXPECT_EQ(encodeSSEEvent(ev), encodeSSEEvent(*decoded));
  // Fields are compared directly as well, because encoding replaces bad bytes and drops an empty
  // images array, and so would hide an ev that was never normalized.
  EXPECT_EQ(ev.content, decoded->content);
  EXPECT_EQ(ev.activity->blocks.at(0).text, decoded->activity->blocks.at(0).text);
  EXPECT_EQ(ev.injections.at(0).images.has_value(), decoded->injections.at(0).images.has_value());
  EXPECT_EQ(ev.delivery.has_value(), decoded->delivery.has_value());
}

}  // namespace
}  // namespace kelto
