// The channel turns' history: trimmed to the model's window without an orphaned tool result in
// front, one compaction-backed recovery per turn, and the token bookkeeping of a call.
#include "turns/channel_context.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "turns/tests/compaction_fixture.hpp"

namespace kelto::testing {
namespace {

// Checks how a channel turn's history is trimmed, loaded, rebuilt after an overflow and measured.
// The builders here make messages whose byte size is what counts, at about four bytes a token, so
// the expected cuts can be worked out by hand. Each test uses its own session key, which keeps the
// stored rows and the token figures remembered for one conversation out of another's.
Message text(std::string role, size_t bytes) {
  return {.role = std::move(role), .content = std::string(bytes, 'x')};
}
// The content is a block list instead of a string, which is how the trim can tell a tool result
// from a user's own text although both have the role "user".
Message toolResults() {
  return {.role = "user",
          .content = std::vector<ContentBlock>{{.type = "tool_result", .toolUseID = "c1", .content = "out"}}};
}

class ChannelContextTest : public CompactionDBTest {};

TEST_F(ChannelContextTest, TrimKeepsTheNewestAndNeverLeadsWithAToolResult) {
  // A 24,000-token window leaves 21,120 for the history; 40,000 bytes are about 10,000 tokens.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> kept;  // role and size of what remains
    // The count the log line reports. In the two tool-result cases it is 1 although two messages
    // go: the result removed along with its call is not counted.
    size_t dropped;
  };
  // Reduces a message to text such as "user:40000", so a failure prints a short list and not the
  // content. Block content has no string alternative, so get_if gives null and "blocks" stands for
  // the size.
  auto shape = [](const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const Message& m : ms) {
      const auto* s = std::get_if<std::string>(&m.content);
      out.push_back(m.role + ":" + (s ? std::to_string(s->size()) : "blocks"));
    }
    return out;
  };
  // Two 40,000-byte messages are about 20,000 tokens and fit in 21,120. A third makes about
  // 30,000, so the oldest goes. The 90,000-byte message is about 22,500 tokens and exceeds the
  // limit by itself.
  const Case cases[] = {
      {"fits", {text("user", 40'000), text("assistant", 40'000)}, {"user:40000", "assistant:40000"}, 0},
      {"oldest go first",
       {text("user", 40'000), text("assistant", 40'000), text("user", 40'000), text("assistant", 100)},
       {"assistant:40000", "user:40000", "assistant:100"},
       1},
      {"a leading tool result goes with its call",
       {text("assistant", 90'000), toolResults(), text("assistant", 100), text("user", 100)},
       {"assistant:100", "user:100"},
       1},
      {"the last message always stays", {text("user", 400'000)}, {"user:400000"}, 0},
      {"even a lone tool result after the cut",
       {text("assistant", 90'000), toolResults(), text("user", 100)},
       {"user:100"},
       1},
  };
  rememberSystemOverhead("telegram:5", 0);  // no persona or tool list in front
  for (const Case& c : cases) {
    // A new capture for each case, so the line logged by one case is not counted in the next.
    LogCapture log;
    EXPECT_EQ(shape(trimHistoryToWindow("telegram:5", c.messages)), c.kept) << c.name;
    const auto lines = log.containing("[channel-context] telegram:5: history trimmed to the model window");
    if (c.dropped == 0) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("(" + std::to_string(c.dropped) + " message(s) left out of this request;"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(ChannelContextTest, StoredHistoryShowsSummariesAsUserMessages) {
  row("telegram:6", "user", "hello");
  row("telegram:6", "assistant", "hi");
  exec("INSERT INTO conversations(session_key, role, content) VALUES ('telegram:6', 'system', 'the gist')");
  const std::vector<Message> history = channelStoredHistory(bg_, "telegram:6");
  ASSERT_EQ(history.size(), 3u);
  // Stored messages carry their row id; the overflow recovery relies on it to recognise the turn's
  // prompt among them.
  EXPECT_GT(history[0].localID, 0);
  EXPECT_EQ(history[2].role, "user");
  EXPECT_EQ(std::get<std::string>(history[2].content), "[prior conversation summary]\nthe gist");
}

TEST_F(ChannelContextTest, OverflowRecoversOncePerTurnWhenAutoCompactIsOn) {
  const std::string key = "telegram:7";
  // Twenty rows of 4,000 bytes are about 20,000 tokens, enough older history to summarise. The
  // last id plays the part of the turn's stored prompt.
  const std::vector<std::int64_t> ids = seed(key, 20, 4000);
  // The turn's own messages: its stored prompt and a tool round kept only in memory.
  std::vector<Message> current = {Message{.localID = ids.back(), .role = "user", .content = std::string("latest")},
                                  Message{.role = "assistant", .content = std::string("calling")}};
  bool retried = false;

  // An error that is not an overflow must leave the flag alone, or the turn would lose its one
  // recovery before it needs it. The same holds below while automatic compaction is off.
  EXPECT_FALSE(channelRecoverContext(bg_, key, "500 internal server error", &retried, current));
  EXPECT_FALSE(retried);
  setAutoCompact(key, false);
  EXPECT_FALSE(channelRecoverContext(bg_, key, "prompt is too long: 250000 tokens", &retried, current));
  EXPECT_FALSE(retried);
  setAutoCompact(key, true);

  LogCapture log;
  auto messages = channelRecoverContext(bg_, key, "prompt is too long: 250000 tokens", &retried, current);
  ASSERT_TRUE(messages);
  EXPECT_TRUE(retried);
  EXPECT_EQ(log.containing("[channel-context] telegram:7: context overflowed — compacting and retrying once").size(), 1u);
  // At least one summary was requested, so the history was really compacted and not just cut
  // shorter.
  EXPECT_GT(summaryCalls(), 0u);
  ASSERT_GE(messages->size(), 3u);
  const auto* summary = std::get_if<std::string>(&messages->front().content);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->starts_with(kSummaryHead)) << *summary;
  // The stored prompt comes once, from the turn's own list, followed by the rest of the turn.
  size_t prompts = 0;
  // Counted by row id, since the texts differ: the row holds the seeded text and the turn's copy
  // says "latest". A count of two would mean the model gets the prompt twice.
  for (const Message& m : *messages) prompts += m.localID == ids.back() ? 1 : 0;
  EXPECT_EQ(prompts, 1u);
  EXPECT_EQ(std::get<std::string>(messages->back().content), "calling");
  EXPECT_EQ(std::get<std::string>((*messages)[messages->size() - 2].content), "latest");

  // The flag is true by now, which refuses a second attempt. A null flag is refused as well, as
  // there would be nowhere to note that the recovery was used.
  EXPECT_FALSE(channelRecoverContext(bg_, key, "prompt is too long", &retried, current)) << "once per turn";
  EXPECT_FALSE(channelRecoverContext(bg_, key, "prompt is too long", nullptr, current));
}

TEST_F(ChannelContextTest, UsageCalibratesOnlyWhatTheProviderReported) {
  const std::vector<Message> sent = {text("user", 4000)};
  AnthropicResponse none;
  // An empty response and a null one both report no usage, so the remembered figures must stay at
  // zero.
  channelRecordUsage("telegram:8", &none, sent, 10);
  channelRecordUsage("telegram:8", nullptr, sent, 10);
  EXPECT_EQ(lastTurnUsage("telegram:8"), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  AnthropicResponse r;
  r.usage = {.inputTokens = 100, .outputTokens = 7, .cacheCreationInputTokens = 20, .cacheReadInputTokens = 900};
  channelRecordUsage("telegram:8", &r, sent, 10);
  // The input figure includes the cached part: 100 + 20 + 900 = 1,020.
  EXPECT_EQ(lastTurnUsage("telegram:8"), std::make_pair(std::int64_t{1020}, std::int64_t{7}));
  EXPECT_TRUE(sessionCacheHit("telegram:8"));
  // The 4,000 bytes sent are about 1,000 tokens and the system part adds 10, against 1,020
  // reported, so the factor leaves its neutral 1.0.
  EXPECT_NE(tokenCalibrationFor("telegram:8"), 1.0);

  // Subtracting the empty prompt's figure removes any fixed cost, leaving the prompt's own tokens:
  // 3 bytes count as one and 400 bytes as 100.
  EXPECT_EQ(channelSystemTokens("abc", {}) - channelSystemTokens("", {}), 1) << "a short prompt counts one";
  EXPECT_EQ(channelSystemTokens(std::string(400, 'p'), {}) - channelSystemTokens("", {}), 100);
  const ToolDefinition tool{.name = "shell", .description = std::string(400, 'd'), .inputSchema = {{"type", "object"}}};
  EXPECT_GT(channelSystemTokens("", {tool}), 100);
}

}  // namespace
}  // namespace kelto::testing
