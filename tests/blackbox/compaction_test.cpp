// Compaction seen from outside: /compact and /ui/api/compact on seeded conversations, long
// conversations that compact on their own, and a turn that recovers from a context overflow,
// all against the fake model with a context limit.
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

  std::vector<Json> summaryRequests() const {
    std::vector<Json> out;
    for (const auto& r : chatRequests()) {
      const Json body = r.json();
      if (body.is_object() && !body.value("stream", false)) out.push_back(body);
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
  sql("INSERT INTO session_meta(session_key,last_in,last_out) VALUES('c2',500,40)");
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

TEST_F(CompactionAgentTest, AnOverflowingTurnCompactsAndAnswers) {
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

TEST_F(CompactionAgentTest, AnErrorThatOnlySaysTooLongIsNoOverflow) {
  seed("f1", 10, 2000);
  fake->route("POST", std::string(openai::kChatPath),
              {openai::errorResponse(400, {.message = "File name too long", .type = "invalid_request_error"})});
  const Json done = doneFrame(frames(chat("next step please", "f1")));
  EXPECT_EQ(done.value("status", ""), "failed") << done.dump();
  EXPECT_EQ(agent->log().find("[auto-compact-recovery]"), std::string::npos) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='f1' AND message_kind='context_summary'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations_deleted"), "0\n");
}

// Every request fits: the conversation compacts on its way, before a turn's answer streams or
// after its final frame, never in the middle.
TEST_F(CompactionAgentTest, ALongConversationKeepsAnswering) {
  limit->set(24000);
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

}  // namespace
}  // namespace kelto::testing
