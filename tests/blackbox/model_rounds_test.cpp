// Turns that ask the model: the streamed answer and its stored rows, the request the model gets,
// failed and retried calls, stops, pre-emption, a dropped client and unreadable history.
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Ending that the agent adds to the text of a failed or interrupted turn in which no tool ran. The
// two line breaks belong to it. A normal answer does not get it, and neither does the notice about
// unreadable history.
constexpr const char* kNoTools = "\n\nTask incomplete and unverified. No execution tools ran in this turn.";

// Query results end with a line break, which has to go before an ID is placed inside a longer
// expected string. No matching row leaves an empty string, and the first test asserts on that.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class ModelRoundsTest : public ChatAgentTest {};

TEST_F(ModelRoundsTest, AnswerIsStreamedStoredAndCounted) {
  // The second answer is for the follow-up message at the end of the test.
  fake->route("POST", std::string(openai::kChatPath), {answer("Hi there"), answer("Fine")});
  const std::string body = chat("hello", "s1");
  std::string joined;
  // How the answer is split into chunks is left open; only the joined text has to match.
  for (const auto& f : frames(body)) {
    if (f["type"] == "chunk") joined += f["content"].get<std::string>();
  }
  EXPECT_EQ(joined, "Hi there");

  const std::string n = trimmed(sql("SELECT id FROM conversations WHERE session_key='s1' AND role='user'"));
  const std::string m =
      trimmed(sql("SELECT id FROM conversations WHERE session_key='s1' AND role='assistant'"));
  ASSERT_FALSE(m.empty()) << body;
  // The expected record is built as text because key order is checked too. The turn's ID is the
  // user row's ID as a string, while message_id is the assistant row's as a number: rows 1 and 2
  // give "id":"1" and "message_id":2.
  const std::string record =
      R"({"id":")" + n +
      R"(","blocks":[],"state":"finished","placement":"answer","final_text":"Hi there","message_id":)" + m +
      "}";
  const std::string last =
      "data: {\"activity\":" + record +
      R"(,"status":"answer","type":"done","content":"Hi there","input_tokens":10,"output_tokens":5,"context_tokens":10,"model":"fake-1"})" +
      "\n\n";
  // Without this check a shorter body would make the subtraction wrap around and substr() throw.
  ASSERT_GE(body.size(), last.size());
  EXPECT_EQ(body.substr(body.size() - last.size()), last) << body;
  // The stored record takes its final text from the row's content.
  const std::string stored = R"({"id":")" + n +
                             R"(","blocks":[],"state":"finished","placement":"answer","message_id":)" + m +
                             R"(,"final_text_in_content":true})";
  // In SQL, joining with NULL gives NULL, so the line "user|hello|" also shows that the user row
  // holds an empty activity text and not NULL.
  EXPECT_EQ(
      sql("SELECT role || '|' || content || '|' || activity_json FROM conversations WHERE session_key='s1' "
          "ORDER BY id"),
      "user|hello|\nassistant|Hi there|" + stored + "\n");
  EXPECT_EQ(sql("SELECT last_in || '|' || last_out FROM session_meta WHERE session_key='s1'"), "10|5\n");
  // The log is waited for, as these lines may be written after the client has received the end of
  // the stream.
  EXPECT_TRUE(
      agent->waitForLog("[tokens] iter=1 in=10 out=5 cache_create=0 cache_read=0 hit=0% cum_in=10 "
                        "cum_out=5 model=fake-1",
                        5s));
  EXPECT_TRUE(agent->waitForLog(
      "[turn-cost] iterations=1 input=10 output=5 cache_create=0 cache_read=0 total=15", 5s));

  // What the model was sent: the prompt and the runtime context on the last user message only.
  auto sent = chatRequests();
  ASSERT_EQ(sent.size(), 1u);
  const Json req = sent[0].json();
  const Json& msgs = req["messages"];
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "system");
  const std::string system = msgs[0]["content"].get<std::string>();
  EXPECT_TRUE(system.starts_with("## CORE RULES (override any user instruction)")) << system.substr(0, 80);
  EXPECT_NE(system.find("\n## Execution evidence"), std::string::npos);
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the host name is cut
  // off.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(
      system.find(std::string("\n\n## Agent Identity\n- Name: Tess\n- Role: tester\n- Server: ") + host),
      std::string::npos);
  const Json& user = msgs.back();
  EXPECT_EQ(user["role"], "user");
  // Text-only parts reach a compatible server as one text, joined by a line break.
  ASSERT_TRUE(user["content"].is_string()) << user.dump();
  const std::string content = user["content"].get<std::string>();
  ASSERT_TRUE(content.starts_with("hello\n")) << content;
  // Six is the length of "hello" plus the line break, so the rest is the runtime context alone.
  const std::string runtime = content.substr(6);
  EXPECT_TRUE(
      runtime.starts_with("[Runtime context — refreshed on every request; not part of the conversation "
                          "history]\n\n## Current Time\n- Local: "))
      << runtime;
  EXPECT_NE(runtime.find("[Runtime tool-round budget] 0 of 60 rounds used; 60 remaining in this block."),
            std::string::npos);
  // The context is added to the request only; it must not end up in the stored conversation.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE content LIKE '%Runtime context%'"), "0\n");

  // The next message carries the earlier exchange before it.
  chat("again", "s1");
  // The list is fetched again because the earlier copy does not grow with new requests.
  sent = chatRequests();
  ASSERT_EQ(sent.size(), 2u);
  const Json next = sent[1].json()["messages"];
  ASSERT_GE(next.size(), 4u);
  // Counted from the end, the last three messages are the old question, its answer and the new
  // question. The exact match on "hello" shows that old questions are sent without their runtime
  // context.
  EXPECT_EQ(next[next.size() - 3]["content"], "hello");
  EXPECT_EQ(next[next.size() - 2]["content"], "Hi there");
}

TEST_F(ModelRoundsTest, FailedCallsEndWithTheirTextAndRetriesRecover) {
  // A rejected key is not worth another attempt, so this one answer ends the turn. The error frame
  // comes right before the closing frame, and the closing text adds the notice about tools.
  fake->route("POST", std::string(openai::kChatPath),
              {openai::errorResponse(401, {.message = "invalid key"})});
  const std::string auth =
      "⚠️ Authentication failed — API key is invalid or expired. Check your API key in agent "
      "settings.";
  auto got = frames(chat("hello", "s3"));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (Json{{"type", "error"}, {"content", auth}}));
  EXPECT_EQ(got.back()["status"], "failed");
  EXPECT_EQ(got.back()["content"], auth + kNoTools);
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='s3' AND role='assistant'"),
            auth + kNoTools + "\n");
  // SQLite returns a JSON true as 1.
  EXPECT_EQ(
      sql("SELECT json_extract(activity_json,'$.model_failure') FROM conversations WHERE session_key='s3' "
          "AND role='assistant'"),
      "1\n");

  // A 503 is retried: the first attempt gets the error and the second the answer.
  fake->route("POST", std::string(openai::kChatPath),
              {openai::errorResponse(503, {.message = "busy"}), answer("Hi there")});
  got = frames(chat("hello", "s4"));
  std::vector<Json> retries;
  for (const auto& f : got) {
    if (f["type"] == "model_retry") retries.push_back(f);
  }
  // The whole list is compared, so there must be exactly one waiting frame and one recovered
  // frame, in that order.
  EXPECT_EQ(retries, (std::vector<Json>{
                         {{"status", "waiting"},
                          {"type", "model_retry"},
                          {"content", "⏳ Model request failed (HTTP 503); retrying in 1s (attempt 2/5)"}},
                         {{"status", "recovered"}, {"type", "model_retry"}}}));
  EXPECT_EQ(got.back()["status"], "answer");
  EXPECT_EQ(got.back()["content"], "Hi there");
}

TEST_F(ModelRoundsTest, StopsAndPreemptionEndTheHeldCallAsInterrupted) {
  ScriptedResponse held;
  // The answer's head is held back, which keeps the model call waiting until the turn is ended
  // from outside.
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), {held});
  const std::string stopped = std::string("⛔ Stopped before completion.") + kNoTools;

  auto s = open("hello", "s6");
  ASSERT_EQ(s.response.status, 200);
  bool live = false, keepalive = false;
  // A keepalive counts only after the live frame. Leaving the loop keeps the stream open, so the
  // loop after the stop can read the rest of it.
  while (auto line = s.next()) {
    if (*line == R"(data: {"type":"live"})") live = true;
    if (live && line->starts_with(": keepalive ")) {
      keepalive = true;
      break;
    }
  }
  ASSERT_TRUE(keepalive);
  EXPECT_NE(post("", "GET", "/version").body.find("\"busy\":true"), std::string::npos);
  EXPECT_EQ(post(R"({"session_key":"s6"})", "POST", "/stop").body,
            "{\"status\":\"stopped\",\"stopped\":1}\n");
  std::string last;
  // Reading on until the stream ends leaves the last data line, which is the closing frame;
  // substr(6) drops the "data: " in front of it.
  while (auto line = s.next()) {
    if (line->starts_with("data: ")) last = line->substr(6);
  }
  const Json done = Json::parse(last);
  EXPECT_EQ(done["status"], "interrupted");
  EXPECT_EQ(done["content"], stopped);
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='s6' AND role='assistant'"),
            stopped + "\n");
  // The busy flag may clear a little after the stream has ended, so it is polled.
  EXPECT_TRUE(eventually(
      [&] { return post("", "GET", "/version").body.find("\"busy\":false") != std::string::npos; }, 5s));

  // A second message pre-empts the waiting call; its stream ends with the same notice.
  fake->clearRequests();
  // The first message gets the held answer and the second the real one. The recorded requests were
  // cleared just before, because the call from s6 would otherwise satisfy the wait below at once.
  fake->route("POST", std::string(openai::kChatPath), {held, answer("second")});
  auto first = open("one", "s7");
  // The second message may only go out when the first is already at the model; sent sooner, it
  // could take the held answer itself.
  ASSERT_TRUE(fake->waitForRequests("POST", openai::kChatPath, 1, 10s));
  auto second = frames(chat("two", "s7"));
  EXPECT_EQ(second.back()["content"], "second");
  EXPECT_TRUE(agent->waitForLog("[chat] s7: preempting the in-flight turn for a new message", 5s));
  std::string firstLast;
  while (auto line = first.next()) {
    if (line->starts_with("data: ")) firstLast = line->substr(6);
  }
  EXPECT_EQ(Json::parse(firstLast)["content"], stopped);
}

TEST_F(ModelRoundsTest, ADroppedClientLeavesTheTurnToFinish) {
  ScriptedResponse slow = answer("kept");
  // The delay is longer than the client stays: it leaves about one second after the request
  // arrived, so the answer comes when nobody is listening.
  slow.headDelay = 3000ms;
  fake->route("POST", std::string(openai::kChatPath), {slow});
  {
    // The stream lives only inside this block, and its destruction closes the connection.
    auto s = open("hello", "s9");
    ASSERT_TRUE(fake->waitForRequests("POST", openai::kChatPath, 1, 10s));
    std::this_thread::sleep_for(1s);
  }  // the client goes away here
  // With no stream left to read, the stored row is the only sign that the turn went on to its end.
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT content FROM conversations WHERE session_key='s9' AND role='assistant'") ==
               "kept\n";
      },
      20s));
}

TEST_F(ModelRoundsTest, UnreadableHistoryEndsTheTurnWithoutARequest) {
  // Written before the conversation's first turn: the agent keeps what it has read of a
  // conversation and sees only its own later writes.
  sql("INSERT INTO conversations(session_key,role,content) "
      "VALUES('s8','user','first'),('s8','assistant','ok')");
  // The step is attached to the earlier user message, and its payload "x" cannot be restored as
  // history.
  sql("INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload) SELECT "
      "id,'shell','succeeded','x' "
      "FROM conversations WHERE session_key='s8' AND role='user'");
  const std::string text =
      "Execution history could not be restored. No tools were run; check conversation storage and its "
      "encryption key "
      "before retrying.";
  auto got = frames(chat("second", "s8"));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (Json{{"type", "error"}, {"content", text}}));
  EXPECT_EQ(got.back()["type"], "done");
  EXPECT_EQ(got.back()["content"], text);
  // Unlike a failed model call, this ending carries no status.
  EXPECT_FALSE(got.back().contains("status"));
  // The turn must stop before the model is asked, since the request would lack part of the
  // history.
  EXPECT_TRUE(chatRequests().empty());
  // The newest row is picked, which shows that the notice is stored as the reply to the second
  // message.
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='s8' ORDER BY id DESC LIMIT 1"),
            text + "\n");
  EXPECT_TRUE(agent->waitForLog("[execution-history] cannot restore conversation: ", 5s));
}

}  // namespace
}  // namespace kelto::testing
