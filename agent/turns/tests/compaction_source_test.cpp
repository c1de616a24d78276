// The compaction source: earlier summaries as a ledger, the task anchor, image data removed with
// every other byte kept, and the archived and preserved code blocks.
#include "turns/compaction_source.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kelto {
namespace {

// Only the id, role and content are filled in; the other fields of Message keep their defaults, so
// no result here can depend on them.
Message text(std::int64_t id, std::string role, std::string content) {
  return {.localID = id, .role = std::move(role), .content = std::move(content)};
}

TEST(PriorSummaries, LedgerOfEveryBodyAndTheLaterAnchor) {
  // The body of a summary lies between the head line and the next bracketed section. The execution
  // checkpoint comes after the anchor and must end up in neither the ledger nor the anchor, so the
  // tool line is there to show up if the anchor is cut too late.
  const std::string first =
      "[CONVERSATION SUMMARY] head\nFirst body.\n[Current task as the user stated it — verbatim]\nOld task\n"
      "[Execution checkpoint: x]\nTool a";
  // This summary already carries the first body under its earlier-context heading, and its anchor
  // is followed by preserved code that must not be read as part of the task.
  const std::string second =
      "[CONVERSATION SUMMARY] head\n[Earlier context — summarized previously, carried forward verbatim]\n"
      "First body.\n\n[Later context]\nSecond body.\n[Current task as the user stated it — verbatim]\nNew task\n"
      "\n\nPreserved code and commands (historical, verbatim):\n[archived code 1]";
  // Rows 1 and 3 are summaries and rows 2 and 4 plain messages, so the split has to keep the order
  // of the plain rows although a summary stands between them.
  const PriorSummaries p = splitPriorSummaries(
      {text(1, "user", first), text(2, "user", "hello"), text(3, "user", second), text(4, "assistant", "hi")});
  ASSERT_EQ(p.others.size(), 2u);
  EXPECT_EQ(p.others[0].localID, 2);
  EXPECT_EQ(p.others[1].localID, 4);
  // Bodies are joined with a blank line and without removing repeats: one copy of the first body
  // comes from row 1, a second from the part that row 3 carries forward, and then the second body
  // follows. The section headings themselves are dropped.
  EXPECT_EQ(p.ledger, "First body.\n\nFirst body.\n\nSecond body.");
  EXPECT_EQ(p.anchor, "New task");
  // With nothing after the head line there is no body, and the result is an empty string, not the
  // head itself.
  EXPECT_EQ(ledgerText("[CONVERSATION SUMMARY] one line only"), "");
  EXPECT_EQ(anchorText("no anchor here"), "");
}

TEST(TaskAnchor, StatementsAndWhatHidesThem) {
  // Forty characters is the shortest message that counts as a task statement; the table holds one
  // row just below that length and one exactly on it.
  const std::string forty(40, 'x');
  struct Case {
    const char* name;
    Message row;
    bool statement;
  } cases[] = {
      {"39 characters", text(1, "user", std::string(39, 'x')), false},
      {"40 characters", text(1, "user", forty), true},
      {"40 Hebrew letters", text(1, "user", [] {
         // Each of these letters takes two bytes in UTF-8, so the message is 80 bytes long but 40
         // characters.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "ש";
         return s;
       }()),
       true},
      {"bracketed", text(1, "user", "[" + forty), false},
      {"a summary", text(1, "user", "[CONVERSATION SUMMARY]" + forty), false},
      {"a tool result text", text(1, "user", R"( [{"type":"tool_result","content":")" + forty + "\"}]"), false},
      {"an answer", text(1, "assistant", forty), false},
  };
  // The rows that are long enough yet refused show the other conditions: a leading bracket, a
  // summary head, tool result JSON even after a leading space, and a role other than user.
  for (const Case& c : cases) EXPECT_EQ(isTaskStatement(c.row), c.statement) << c.name;

  const Message task = text(1, "user", "  Please migrate the billing service to the new queue  ");
  // The statement wins over the prior anchor and is returned without its surrounding spaces.
  EXPECT_EQ(taskAnchor({task, text(2, "assistant", "ok")}, {}, "prior"),
            "Please migrate the billing service to the new queue");
  // A task statement in the second list leaves the anchor empty, and the prior anchor is not used
  // as a fallback either.
  EXPECT_EQ(taskAnchor({task}, {text(3, "user", "Now also migrate the invoicing service as well")}, "prior"), "");
  // Neither list holds a statement here, which is the case where the prior anchor is carried on.
  EXPECT_EQ(taskAnchor({text(2, "assistant", "ok")}, {}, "prior"), "prior");
  // An anchor is cut after 4000 characters and marked with an ellipsis, so 5000 letters come back
  // as 4000 plus that one character.
  const std::string anchor = taskAnchor({text(1, "user", std::string(5000, 'z'))}, {}, "");
  EXPECT_EQ(anchor, std::string(4000, 'z') + "…");
}

TEST(InlineImageData, RemovedWithEveryOtherByteKept) {
  // Two hundred characters is the shortest data that gets replaced, and 199 the longest that
  // stays.
  const std::string data200(200, 'A'), data199(199, 'A');
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"short text", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"json image payload",
       R"({"n": 1.10, "big": 123456789012345678901, "media_type": "image/PNG", "data": ")" + data200 + R"("})",
       R"({"n": 1.10, "big": 123456789012345678901, "media_type": "image/PNG", "data": "[image data omitted]"})"},
      {"nested mimeType",
       R"([{"content": [{"mimeType": "image/jpeg", "data": ")" + data200 + R"(", "keep": 2e3}]}])",
       R"([{"content": [{"mimeType": "image/jpeg", "data": "[image data omitted]", "keep": 2e3}]}])"},
      {"short data stays", R"({"mime_type": "image/png", "data": ")" + data199 + R"(", "pad": ")" + data200 + "\"}",
       R"({"mime_type": "image/png", "data": ")" + data199 + R"(", "pad": ")" + data200 + "\"}"},
      {"not an image", R"({"media_type": "text/plain", "data": ")" + data200 + "\"}",
       R"({"media_type": "text/plain", "data": ")" + data200 + "\"}"},
      {"data url in prose", "see data:image/png;base64," + data200 + "== here",
       "see data:image/png;base64,[image data omitted] here"},
      {"data url in broken json", "{\"x\": \"data:image/gif;base64," + data200 + "\"",
       "{\"x\": \"data:image/gif;base64,[image data omitted]\""},
  };
  // The JSON rows contain 1.10, 2e3 and an integer too big for 64 bits. Parsing and printing them
  // again would change their spelling, so the data has to be cut out of the original text. The
  // media type is matched in any case, and in the prose row the trailing padding goes together
  // with the data.
  for (const Case& c : cases) EXPECT_EQ(stripInlineImageData(c.in), c.out) << c.name;

  nlohmann::json decoded = nlohmann::json::parse(R"({"a": [{"media_type": "image/png", "data": ")" + data200 + R"("}]})");
  // The parsed value is edited in place, and the return value says whether anything was replaced.
  // The second call returns false because the placeholder is not taken for image data, so
  // repeating the step is harmless.
  EXPECT_TRUE(omitImageJSONData(decoded));
  EXPECT_EQ(decoded["a"][0]["data"], "[image data omitted]");
  EXPECT_FALSE(omitImageJSONData(decoded));

  // A megabyte of image data never reaches the summariser.
  const std::string big = "data:image/png;base64," + std::string(1 << 20, 'Q');
  EXPECT_EQ(stripInlineImageData(big), "data:image/png;base64,[image data omitted]");
}

TEST(CompactSource, RowsCodeAndImages) {
  const std::string blockA = "```sh\nmake test\n```", blockB = "```py\nprint(1)\n```";
  // The last two arguments are the budget for preserved code and the image names by row id. Row 6
  // has no text of its own and appears in the source with its image note.
  const CompactionSource src = compactSource(
      {text(3, "user", "run this:\n" + blockA), text(4, "assistant", "again:\n" + blockA + "\nand\n" + blockB),
       text(5, "user", "[CONVERSATION SUMMARY] old\n```c\nint x;\n```"), text(6, "user", "")},
      1000, {{6, "a.png, b.png"}});
  // Each block is replaced by a numbered marker and repeated after the text of its row. Numbers
  // run on across rows: 1 in row 3, then 2 and 3 in row 4. The summary in row 5 is reduced to one
  // line, but its block still takes number 4.
  EXPECT_EQ(src.text,
            "USER (message 3):\nrun this:\n[archived code 1]\n\n[archived code 1]\n" + blockA +
                "\n\nASSISTANT (message 4):\nagain:\n[archived code 2]\nand\n[archived code 3]\n\n[archived code 2]\n" +
                blockA + "\n\n[archived code 3]\n" + blockB +
                "\n\nUSER (message 5): earlier summary, carried forward separately.\n\n"
                "USER (message 6):\n\n[Image attached by the user: a.png, b.png — kept in the conversation files, "
                "not in this summary]\n\n"
                "Some original code is in the history archive; preserve paths and purpose, do not invent missing "
                "code.\n");
  // The same block twice is kept once, under its later number.
  EXPECT_EQ(src.preserved, (std::vector<std::string>{"[archived code 2]\n" + blockA, "[archived code 3]\n" + blockB,
                                                     "[archived code 4]\n```c\nint x;\n```"}));

  // A budget too small for the newest block still takes an older, smaller one.
  const CompactionSource tight =
      compactSource({text(1, "user", "```\nsmall\n```"), text(2, "user", "```\n" + std::string(500, 'L') + "\n```")},
                    100, {});
  // With its marker the older block is 31 characters long, while the newer one has 508 before any
  // marker, so a budget of 100 has room for the older one only.
  EXPECT_EQ(tight.preserved, (std::vector<std::string>{"[archived code 1]\n```\nsmall\n```"}));
}

TEST(CompactSource, InvalidTextStillReadsAsText) {
  // The length of 16 is passed explicitly because the literal contains a zero byte, at which a
  // plain C string would end.
  const CompactionSource src = compactSource({text(1, "user", std::string("bad \xff\xfe bytes\0nul", 16))}, 100, {});
  EXPECT_TRUE(validUTF8(src.text));
  // Finding a word that follows the invalid bytes shows that they do not cost the rest of the row.
  EXPECT_NE(src.text.find("bytes"), std::string::npos);
}

}  // namespace
}  // namespace kelto
