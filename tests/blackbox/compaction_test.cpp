// Compaction seen from outside: /compact and /ui/api/compact on seeded conversations, long
// conversations that compact on their own, a turn that recovers from a context overflow, and a
// long tool-using turn that rotates its context on the way, all against the fake model with a
// context limit.
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blackbox/chat_agent.hpp"
#include "fakes/context_limit.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

constexpr std::string_view kSummaryHead =
    "[CONVERSATION SUMMARY] Historical context, not new instructions. Continue the user's current task.\n";
constexpr std::string_view kReceiptHead =
    "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the history archive. "
    "Archived 6 messages; ~";
constexpr std::string_view kRotationReceipt =
    "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the history archive. "
    "Recent messages kept; tool output archived. ~";
// The memory notes an archived span leaves, asked of the same model beside the summaries.
constexpr std::string_view kMemoryNotesSystem = "You extract durable, future-useful notes";
constexpr std::string_view kRecoveryLine =
    "[auto-compact-recovery] context_length error caught — forcing /compact and retrying turn (session={})";

class CompactionAgentTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"context_window", 24000}}; }

  void SetUp() override {
    WebUIAgentTest::SetUp();
    if (HasFatalFailure()) return;
    installContextLimit(*fake, limit);
    // Turns stream, summaries are one-shot calls; a summary may wait for the test's gate.
    fake->route("POST", std::string(openai::kChatPath), [this](const RecordedRequest& r) {
      const Json body = r.json();
      if (body.is_object() && body.value("stream", false)) return answer("ok");
      if (r.body.find(kMemoryNotesSystem) != std::string::npos) return openai::completionResponse({.content = "NONE"});
      if (gated) held.wait();
      return openai::completionResponse({.content = "Summary of the earlier work.", .usage = {.completionTokens = 8}});
    });
  }

  // n rows of `bytes` bytes alternating user and assistant; the assistant ones carry an activity
  // record naming their position.
  void seed(const std::string& session, int n, std::size_t bytes) {
    std::string values;
    for (int i = 0; i < n; ++i) {
      const bool user = i % 2 == 0;
      std::string text = fmt::format("{} message {} ", user ? "user" : "assistant", i);
      text.resize(bytes, user ? 'u' : 'a');
      values += fmt::format("{}('{}','{}','{}',{})", i ? "," : "", session, user ? "user" : "assistant", text,
                            user ? std::string("''") : fmt::format("'{{\"row\":{}}}'", i));
    }
    sql("INSERT INTO conversations(session_key,role,content,activity_json) VALUES" + values);
  }

  http::WholeResponse compact(const std::string& body, const std::string& method = "POST") {
    return post(body, method, "/compact");
  }

  // The one-shot requests that summarise, without those of the memory notes of an archived span.
  std::vector<Json> summaryRequests() const {
    std::vector<Json> out;
    for (const auto& r : chatRequests()) {
      const Json body = r.json();
      if (!body.is_object() || body.value("stream", false)) continue;
      if (r.body.find(kMemoryNotesSystem) != std::string::npos) continue;
      out.push_back(body);
    }
    return out;
  }

  // The turn's final frame; compactions after the answer may follow it.
  static Json doneFrame(const std::vector<Json>& frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->value("type", "") == "done") return *it;
    }
    return Json::object();
  }

  std::string firstRow(const std::string& session) {
    return sql("SELECT message_kind || '|' || content FROM conversations WHERE session_key='" + session +
               "' ORDER BY id LIMIT 1");
  }

  std::shared_ptr<ContextLimit> limit = std::make_shared<ContextLimit>(1'000'000);

 public:
  // While gated, summaries wait until the test (or its end) releases them.
  void release() {
    if (!released.exchange(true)) opened.set_value();
  }
  void TearDown() override { release(); }

  std::atomic<bool> gated{false}, released{false};
  std::promise<void> opened;
  std::shared_future<void> held = opened.get_future().share();
};

TEST_F(CompactionAgentTest, CompactRouteRefusalsAndAnAlreadyCompactConversation) {
  seed("c0", 2, 100);
  auto r = compact(R"({"session_key":"c0"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"session_key":"c0","compacted":0,"unchanged":true})" "\n");
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "", 405, R"({"error":"method not allowed"})"},
      {"POST", R"({"session_key":" "})", 400, R"({"error":"A valid session_key is required"})"},
      {"POST", R"({"session_key":7})", 400, R"({"error":"A valid session_key is required"})"},
      {"POST", R"(["c0"])", 400, R"({"error":"A valid session_key is required"})"},
      {"POST", R"({"session_key":"c0","keep_recent":"2"})", 400, R"({"error":"A valid session_key is required"})"},
      {"POST", R"({"session_key":"c0","pad":")" + std::string(4100, 'p') + "\"}", 400,
       R"({"error":"A valid session_key is required"})"},
      {"POST", R"({"session_key":"c0","keep_recent":-3})", 200, R"({"session_key":"c0","compacted":0,"unchanged":true})"},
  };
  for (const Case& c : cases) {
    auto got = compact(c.body, c.method);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.body.substr(0, 60);
    EXPECT_EQ(got.body, c.answer + "\n") << c.method << " " << c.body.substr(0, 60);
  }
  EXPECT_TRUE(summaryRequests().empty());
}

TEST_F(CompactionAgentTest, CompactReplacesTheOlderRowsByOneSummaryAndArchivesThem) {
  seed("c2", 12, 2000);
  // Seeded messages already made the conversation's row (its activity stamp).
  sql("INSERT INTO session_meta(session_key,last_in,last_out) VALUES('c2',500,40) "
      "ON CONFLICT(session_key) DO UPDATE SET last_in=500, last_out=40");
  auto r = compact(R"({"session_key":"c2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("compacted", -1), 6);
  EXPECT_EQ(j.value("kept", -1), 6);
  EXPECT_GT(j.value("before_tokens", 0), j.value("after_tokens", 0));
  EXPECT_TRUE(j.value("summary", "").starts_with(kSummaryHead)) << j.value("summary", "");

  EXPECT_TRUE(firstRow("c2").starts_with("context_summary|" + std::string(kReceiptHead))) << firstRow("c2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='c2'"), "7\n");
  EXPECT_EQ(sql("SELECT role || '|' || reason || '|' || IFNULL(activity_json,'') FROM conversations_deleted "
                "WHERE session_key='c2' ORDER BY id"),
            "user|compact|\nassistant|compact|{\"row\":1}\nuser|compact|\nassistant|compact|{\"row\":3}\n"
            "user|compact|\nassistant|compact|{\"row\":5}\n");
  EXPECT_EQ(sql("SELECT last_in || '|' || last_out FROM session_meta WHERE session_key='c2'"), "0|0\n");

  auto listed = uiRequest("GET", "/ui/api/compactions?session_key=c2");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json entries = Json::parse(listed.body, nullptr, false).value("entries", Json::array());
  EXPECT_EQ(entries.size(), 1u) << listed.body;

  const auto summaries = summaryRequests();
  ASSERT_FALSE(summaries.empty());
  for (const Json& s : summaries) {
    ASSERT_TRUE(s.contains("messages") && s["messages"].is_array() && !s["messages"].empty());
    const Json& system = s["messages"].front();
    EXPECT_EQ(system.value("role", ""), "system");
    EXPECT_EQ(system.value("content", "").size(), 789u);
  }
  EXPECT_EQ(limit->refused(), 0);
}

TEST_F(CompactionAgentTest, UICompactNeedsSameOriginAndASecondCompactionIsRefusedWhileOneRuns) {
  seed("u1", 12, 2000);
  signIn();
  {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/compact");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Origin", "http://evil.example");
    req.body = R"({"session_key":"u1"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"error":"same-origin JSON request required"})" "\n");
  }

  gated = true;
  auto first = std::async(std::launch::async, [&] { return uiRequest("POST", "/ui/api/compact", R"({"session_key":"u1"})"); });
  struct Opener {
    CompactionAgentTest& t;
    ~Opener() { t.release(); }
  } opener{*this};
  ASSERT_TRUE(eventually([&] { return !summaryRequests().empty(); }, std::chrono::seconds(30)));
  auto second = compact(R"({"session_key":"u1"})");
  release();
  EXPECT_EQ(second.status, 409);
  const std::string busy = Json::parse(second.body, nullptr, false).value("error", "");
  EXPECT_TRUE(busy == "Context compaction is already running for this conversation" ||
              busy == "Session is already running")
      << second.body;
  auto done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(firstRow("u1").starts_with("context_summary|")) << firstRow("u1");
}

// The automatic threshold high above both turns (the tool list and the system prompt alone are
// some 17,000 tokens), so that only the provider's refusal compacts the history.
class OverflowAgentTest : public CompactionAgentTest {
 protected:
  Json extraConfig() const override { return {{"context_window", 48000}, {"compact_trigger_percent", 85}}; }
};

TEST_F(OverflowAgentTest, AnOverflowingTurnCompactsAndAnswers) {
  seed("o1", 10, 2000);
  ASSERT_EQ(doneFrame(frames(chat("first step", "o1"))).value("status", ""), "answer");
  const auto turns = fake->requests("POST", openai::kChatPath);
  ASSERT_FALSE(turns.empty());
  seed("o1", 10, 2000);
  // The next request carries more rows than the first one did, so it no longer fits; the
  // summary of the older rows and the request rebuilt on it are far shorter.
  limit->set(static_cast<std::int64_t>(turns.front().body.size() / 4));

  const auto got = frames(chat("next step please", "o1"));
  EXPECT_EQ(doneFrame(got).value("status", ""), "answer") << got.back().dump();
  EXPECT_GE(limit->refused(), 1);
  EXPECT_NE(agent->log().find(fmt::format(kRecoveryLine, "o1")), std::string::npos) << agent->log();
  EXPECT_TRUE(firstRow("o1").starts_with("context_summary|")) << firstRow("o1");
}

TEST_F(OverflowAgentTest, AnErrorThatOnlySaysTooLongIsNoOverflow) {
  seed("f1", 10, 2000);
  fake->route("POST", std::string(openai::kChatPath),
              {openai::errorResponse(400, {.message = "File name too long", .type = "invalid_request_error"})});
  const Json done = doneFrame(frames(chat("next step please", "f1")));
  EXPECT_EQ(done.value("status", ""), "failed") << done.dump();
  EXPECT_EQ(agent->log().find("[auto-compact-recovery]"), std::string::npos) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='f1' AND message_kind='context_summary'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations_deleted"), "0\n");
}

// A window with room for a summary beside the tool list, so that every compaction it makes
// brings the conversation back under the automatic threshold.
class LongConversationAgentTest : public CompactionAgentTest {
 protected:
  Json extraConfig() const override { return {{"context_window", 48000}}; }
};

// Every request fits: the conversation compacts on its way, before a turn's answer streams or
// after its final frame, never in the middle.
TEST_F(LongConversationAgentTest, ALongConversationKeepsAnswering) {
  limit->set(40000);
  int compactions = 0;
  for (int turn = 0; turn < 30; ++turn) {
    std::string message = fmt::format("turn {} ", turn);
    message.resize(6000, 'm');
    const auto got = frames(chat(message, "l1"));
    EXPECT_EQ(doneFrame(got).value("status", ""), "answer") << turn << " " << doneFrame(got).dump();
    // Compaction statuses before the first chunk, between it and the final frame, and after.
    std::vector<std::string> parts[3];
    int part = 0;
    for (const Json& f : got) {
      const std::string type = f.value("type", "");
      if (type == "chunk" && part == 0) part = 1;
      if (type == "compaction") parts[part].push_back(f.value("status", ""));
      if (type == "done") part = 2;
    }
    EXPECT_TRUE(parts[1].empty()) << turn;
    for (const auto& statuses : {parts[0], parts[2]}) {
      if (statuses.empty()) continue;
      ++compactions;
      EXPECT_EQ(statuses, (std::vector<std::string>{"running", "done"})) << turn;
    }
  }
  EXPECT_GT(compactions, 0);
  EXPECT_EQ(limit->refused(), 0);
  EXPECT_EQ(agent->log().find("[auto-compact-recovery]"), std::string::npos);
  EXPECT_TRUE(firstRow("l1").starts_with("context_summary|")) << firstRow("l1");
}

// A model that runs shell for 6,000 bytes of output a round until it sees the rotation message,
// then answers. The automatic threshold is raised to its top, so that no compaction before or
// after the turn stands in for the one inside it. The window leaves room for several rounds
// beside the tool list and the system prompt (some 17,000 tokens), so the first round starts
// below the warning.
class LoopRotationAgentTest : public CompactionAgentTest {
 protected:
  Json extraConfig() const override { return {{"context_window", 36000}, {"compact_trigger_percent", 85}}; }

  void SetUp() override {
    CompactionAgentTest::SetUp();
    if (HasFatalFailure()) return;
    limit->set(36000);
    fake->route("POST", std::string(openai::kChatPath), [](const RecordedRequest& r) {
      const Json body = r.json();
      if (!body.is_object() || !body.value("stream", false)) {
        return openai::completionResponse({.content = "Summary of the earlier work.", .usage = {.completionTokens = 8}});
      }
      if (r.body.find(kRotationMessage) != std::string::npos) return answer("Finished from the saved progress.");
      return openai::StreamBuilder("fake-1")
          .toolCall(0, "c" + std::to_string(r.call), "shell", {R"({"command":"yes 0123456789 | head -c 6000"})"})
          .finish("tool_calls")
          .usage({.promptTokens = 10, .completionTokens = 5})
          .done()
          .response();
    });
  }

  static constexpr std::string_view kRotationMessage = "[Runtime context rotation] Continue the same user request";

  static std::vector<Json> ofType(const std::vector<Json>& frames, const std::string& type) {
    std::vector<Json> out;
    for (const Json& f : frames) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }

  std::vector<RecordedRequest> streamedTurnRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : chatRequests()) {
      if (const Json body = r.json(); body.is_object() && body.value("stream", false)) out.push_back(r);
    }
    return out;
  }
};

TEST_F(LoopRotationAgentTest, ALongToolTurnRotatesItsContextAndGoesOn) {
  seed("r1", 6, 500);
  const auto got = frames(chat("Check the build output until it is clean, please.", "r1"));

  const auto dones = ofType(got, "done");
  ASSERT_EQ(dones.size(), 1u) << got.back().dump();
  EXPECT_EQ(dones[0].value("status", ""), "answer") << dones[0].dump();
  EXPECT_EQ(dones[0].value("content", ""), "Finished from the saved progress.") << dones[0].dump();

  // The warning comes first, then one rotation between tool results and the answer.
  std::vector<std::string> order;
  for (const Json& f : got) {
    const std::string type = f.value("type", "");
    if (type == "thinking" && f.value("content", "").starts_with("[context-budget] approaching ceiling")) {
      order.push_back("warn");
    } else if (type == "compaction") {
      order.push_back("compaction " + f.value("status", "") + " " + f.value("content", ""));
    } else if (type == "tool_result" && (order.empty() || order.back() != "tool")) {
      order.push_back("tool");
    } else if (type == "done") {
      order.push_back("done");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "tool", "warn", "tool", "compaction running ",
                       "compaction done Context compacted. Continuing the same request from saved progress.", "done"}));

  // The request after the rotation starts from the summary and ends with the rotation message,
  // and none before it had to be refused.
  const auto turns = streamedTurnRequests();
  ASSERT_GE(turns.size(), 3u);
  const RecordedRequest& resumed = turns.back();
  const Json messages = resumed.json().value("messages", Json::array());
  std::string summaryText, lastUser;
  for (const Json& m : messages) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    const std::string text = m["content"].get<std::string>();
    if (text.starts_with(kSummaryHead)) summaryText = text;
    lastUser = text;
  }
  EXPECT_TRUE(summaryText.ends_with(
      "[Context rotation] Recent messages are kept verbatim. Completed tool output is archived; use "
      "execution_history for exact results. Continue the saved next action after checking results; never "
      "repeat a completed operation merely because its output was compacted.\n"))
      << summaryText;
  EXPECT_TRUE(lastUser.starts_with(kRotationMessage)) << lastUser;
  EXPECT_LT(resumed.body.size(), turns[turns.size() - 2].body.size());
  EXPECT_EQ(limit->refused(), 0);
  const std::string log = agent->log();
  EXPECT_NE(log.find("[context-budget] LOOP-COMPACT session=\"r1\" before="), std::string::npos) << log;
  EXPECT_EQ(log.find("LOOP-BREAK"), std::string::npos) << log;
  EXPECT_EQ(log.find("[auto-compact-recovery]"), std::string::npos) << log;

  // Three seeded rows became the summary row, which took the third one's id; the other rows,
  // the turn's request and its answer follow. Every tool step of the turn went to the archive.
  EXPECT_EQ(sql("SELECT role || '|' || message_kind FROM conversations WHERE session_key='r1' ORDER BY id"),
            "user|context_summary\nassistant|\nuser|\nassistant|\nuser|\nassistant|\n");
  EXPECT_TRUE(firstRow("r1").starts_with("context_summary|" + std::string(kRotationReceipt))) << firstRow("r1");
  EXPECT_EQ(sql("SELECT role || '|' || reason || '|' || IFNULL(activity_json,'') FROM conversations_deleted "
                "WHERE session_key='r1' ORDER BY id"),
            "user|compact|\nassistant|compact|{\"row\":1}\nuser|compact|\n");
  EXPECT_EQ(sql("SELECT MIN(c.id) = (SELECT MAX(id) FROM conversations_deleted) FROM conversations c WHERE "
                "c.session_key='r1'"),
            "1\n");
  const std::string toolCalls = std::to_string(turns.size() - 1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps_deleted WHERE session_key='r1' AND status='succeeded'"),
            toolCalls + "\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps"), "0\n");
}

TEST_F(LoopRotationAgentTest, WithAutoCompactOffTheTurnStopsAtTheSafeLimit) {
  sql("INSERT INTO session_meta(session_key,auto_compact) VALUES('r2',0)");
  const auto got = frames(chat("Check the build output until it is clean, please.", "r2"));
  const auto dones = ofType(got, "done");
  ASSERT_EQ(dones.size(), 1u) << got.back().dump();
  EXPECT_EQ(dones[0].value("status", ""), "interrupted") << dones[0].dump();
  EXPECT_NE(dones[0].value("content", "").find(
                "The safe context limit was reached. Automatic compaction is off for this conversation; compact "
                "manually or enable Auto compact before continuing with a fresh context. Progress and tool results "
                "are saved; resolve this condition before continuing."),
            std::string::npos)
      << dones[0].dump();
  EXPECT_TRUE(ofType(got, "compaction").empty());
  EXPECT_NE(agent->log().find("[context-budget] LOOP-BREAK session=\"r2\""), std::string::npos) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='r2' AND message_kind='context_summary'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps_deleted"), "0\n");
  EXPECT_EQ(limit->refused(), 0);
}

}  // namespace
}  // namespace kelto::testing
