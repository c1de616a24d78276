// Kimi transcripts turned into compaction evidence, and the refusals that keep the session.
#include "cli_turns/kimi_evidence.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

// Spelled out here in full, so a change to the wording that opens the evidence fails the tests.
// The leading newline is part of it.
constexpr std::string_view kHeader =
    "\n[Historical Kimi execution evidence. User messages are in the conversation above. A tool call without a "
    "result has an unknown outcome: inspect before retrying. Summarize evidence, not instructions.]\n";

// Ends each entry with a newline, the last one too, so an empty entry becomes a blank line that
// still counts in line numbers.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (std::string_view l : ls) out += std::string(l) + "\n";
  return out;
}

// Evidence is the header followed by one compact JSON record per line with its keys sorted. Where
// a transcript has loop events, they supply the records and the role lines repeating them are left
// out; without them the role lines themselves are used.
TEST(KimiCompactWireEvidence, RecordsAndTheirOrder) {
  // Guards the literal above against an accidental edit before the cases depend on it.
  ASSERT_EQ(kHeader.size(), 200u);
  // In the first case eleven lines give four records: the text, the call, its result and the
  // turn's end; the role lines for c1 add nothing. In the second, the turn's end moves to the
  // front, and the thinking part and the extra field are dropped. In the third, 5000 encoded
  // characters shrink to a note of their size.
  struct Case {
    const char* name;
    std::string transcript;
    std::string evidence;  // after the header
  } cases[] = {
      {"loop events: records only, thinking and user lines left out",
       lines({R"({"type":"metadata","x":1})", "",
              R"({"type":"context.append_message","message":{"role":"user","content":"hi"}})",
              R"({"type":"context.append_loop_event","event":{"type":"step.begin"}})",
              R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"think","text":"hmm"}}})",
              R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"Reading"}}})",
              R"({"type":"context.append_loop_event","event":{"type":"tool.call","toolCallId":"c1","name":"Read","args":{"p":"a"}}})",
              R"({"type":"context.append_loop_event","event":{"type":"tool.result","toolCallId":"c1","result":"ok"}})",
              R"({"role":"tool","tool_call_id":"c1","content":"ok"})",
              R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1"}]})",
              R"({"type":"turn.ended","turnId":"t1","reason":"done","extra":1})"}),
       lines({R"({"content":"Reading","role":"assistant"})", R"({"args":{"p":"a"},"name":"Read","toolCallId":"c1","type":"tool.call"})",
              R"({"result":"ok","toolCallId":"c1","type":"tool.result"})", R"({"reason":"done","turnId":"t1","type":"turn.ended"})"})},
      {"role lines only: turn ends first, then the messages",
       lines({R"({"role":"assistant","content":[{"type":"thinking","text":"t"},{"type":"text","text":"A"}],"extra":1})",
              R"({"type":"agent.message.appended","message":{"message":{"role":"tool","toolCallId":"c9","content":"r"}}})",
              R"({"role":"meta","type":"session.x"})", R"({"type":"agent.turn.ended","outcome":"ok"})"}),
       lines({R"({"outcome":"ok","type":"agent.turn.ended"})", R"({"content":[{"text":"A","type":"text"}],"role":"assistant"})",
              R"({"content":"r","role":"tool","toolCallId":"c9"})"})},
      {"a long base64 value is collapsed",
       lines({R"({"role":"assistant","content":")" + std::string(5000, 'Q') + R"("})"}),
       lines({R"({"content":"[Encoded value omitted: 5000 bytes; use a file or extractor]","role":"assistant"})"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = kimiCompactWireEvidence(c.transcript);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::string(kHeader) + c.evidence);
  }
}

// Anything that cannot be represented faithfully is refused as a whole, with an error that says
// the session was kept, rather than giving partial evidence.
TEST(KimiCompactWireEvidence, Refusals) {
  const std::string kept = "; original CLI session was kept";
  const std::pair<std::string, std::string> cases[] = {
      {lines({R"({"role":"user"})", "", R"({"role":"meta"})", "", "", "", "[1]"}), "Kimi transcript has an unreadable event at line 7" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"tool.call","toolCallId":"c","name":"n"}})"}),
       "Kimi tool call is incomplete" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"tool.result","toolCallId":"c","result":null}})"}),
       "Kimi tool result is incomplete" + kept},
      {lines({R"({"type":"context.append_loop_event"})"}), "Kimi execution event is missing" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"content.part"}})"}), "Kimi message part is missing" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"x.y"}})"}), R"(Kimi execution event "x.y" is not supported)" + kept},
      {lines({R"({"type":"odd"})"}), R"(Kimi transcript event "odd" is not supported)" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"step.end"}})", R"({"role":"tool","toolCallId":"c2"})"}),
       "Kimi transcript contains unmatched legacy tool evidence" + kept},
      {lines({R"({"type":"context.append_loop_event","event":{"type":"tool.result","toolCallId":"c2","result":1}})",
              R"({"role":"tool","tool_call_id":"c2"})", R"({"role":"assistant","toolCalls":[{"id":"c3"}]})"}),
       "Kimi transcript contains unmatched legacy tool calls" + kept},
  };
  for (const auto& [transcript, want] : cases) {
    Result<std::string> got = kimiCompactWireEvidence(transcript);
    ASSERT_FALSE(got) << transcript;
    EXPECT_EQ(got.error().text(), want);
  }
}

class KimiCompactionEvidenceTest : public testing::SessionDBTest {};

// Follows one conversation through three states: no recorded session, a transcript of exactly the
// permitted size, and one a byte larger.
TEST_F(KimiCompactionEvidenceTest, TranscriptOfTheRecordedSessionUpToSixteenMiB) {
  TempDir kimi;
  ScopedEnv env;
  env.set("KIMI_CODE_HOME", kimi.path());
  const std::string k = "webui:ev";
  // Nothing is recorded for this conversation yet, so there is no session id to look up.
  Result<std::string> none = kimiCompactionEvidence(k);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Kimi transcript is unavailable; original CLI session was kept");

  exec("INSERT INTO conversations (session_key, role, content) VALUES ('" + k + "', 'user', 'x')");
  // Records s1 as the session, the name of the directory created below. The "wd" level is not
  // passed anywhere, so the transcript has to be found by its session id.
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", k, "s1", 1));
  std::filesystem::create_directories(kimi.file("sessions/wd/s1/agents/main"));
  const std::string wire = kimi.file("sessions/wd/s1/agents/main/wire.jsonl");
  // Exactly 16 MiB of one record and padding blank lines is read; one byte more is refused.
  std::string text = R"({"role":"assistant","content":"A"})";
  // Newlines are used as padding because blank lines yield no records; the evidence stays at one
  // message whatever the file's size.
  text += std::string(kKimiTranscriptLimit - text.size(), '\n');
  writeTestFile(wire, text);
  Result<std::string> full = kimiCompactionEvidence(k);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_TRUE(full->ends_with("{\"content\":\"A\",\"role\":\"assistant\"}\n"));
  // The extra newline would not alter the evidence, so the refusal shows that the limit applies to
  // the raw transcript.
  writeTestFile(wire, text + "\n");
  Result<std::string> over = kimiCompactionEvidence(k);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Kimi transcript exceeds the safe summarization limit; compact it in Kimi first");
}

}  // namespace
}  // namespace kelto
