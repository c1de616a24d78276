// The fake server the model tests rely on: answers by route and call number, the exact bytes of a
// cut connection, stalls that end when the client leaves, and JSON scripts.
#include "fakes/fake_model_server.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_script.hpp"
#include "fakes/openai_dialect.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
  }

  http::ClientRequest request(std::string method, std::string target, std::string body = {}) {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = fake_->baseURL() + target;
    r.body = std::move(body);
    r.options.timeout = 10s;
    return r;
  }

  std::unique_ptr<FakeModelServer> fake_;
};

TEST_F(FakeServerTest, AnswersByCallNumberAndRecordsEveryRequest) {
  fake_->route("POST", "/v1/messages",
               {anthropic::errorResponse(503, "overloaded_error", "Overloaded", {.retryAfter = "3"}),
                anthropic::messageResponse(anthropic::messageJSON("hi"))});
  fake_->route("GET", "/v1/models/*", {jsonAnswer(200, {{"max_tokens", 1}})});
  fake_->route("GET", "/v1/models/special", {jsonAnswer(200, {{"max_tokens", 2}})});

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto req = request("POST", "/v1/messages", fmt::format("{{\"n\":{}}}", i));
    req.headers.add("X-Api-Key", "k1");
    auto resp = http::fetch(Context::background(), req, 1 << 20);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    statuses.push_back(resp->status);
    if (i == 0) {
      EXPECT_EQ(resp->headers.get("retry-after"), "3");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));  // the last answer repeats

  auto special = http::fetch(Context::background(), request("GET", "/v1/models/special"), 1 << 20);
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(special->body, R"({"max_tokens":2})");  // the longer pattern wins
  auto unknown = http::fetch(Context::background(), request("GET", "/nowhere?x=1"), 1 << 20);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);

  ASSERT_TRUE(fake_->waitForRequests(5, 5s));
  auto posts = fake_->requests("POST", "/v1/messages");
  ASSERT_EQ(posts.size(), 3u);
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].call, i);
    EXPECT_EQ(posts[i].header("x-api-key"), "k1");
    EXPECT_EQ(posts[i].json()["n"], i);
  }
  auto all = fake_->requests();
  EXPECT_EQ(all.back().route, "");
  EXPECT_EQ(all.back().rawQuery, "x=1");
}

// A cut stream must reach the client as exactly the scripted bytes and then a failed read;
// a body that the client could take for complete would hide the faults it is meant to show.
TEST_F(FakeServerTest, DropsTheConnectionAfterTheScriptedBytes) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    std::string expectBody;
  };
  ScriptedResponse chunked = anthropic::streamResponse({"aaaa", "bbbb", "cccc"});
  chunked.dropAfterBytes = 6;
  ScriptedResponse whole = jsonAnswer(200, {{"k", "0123456789"}});
  whole.dropAfterBytes = 5;
  ScriptedResponse headOnly = anthropic::streamResponse({"aaaa"});
  headOnly.dropAfterBytes = 0;
  std::vector<Case> cases = {
      {"chunked", chunked, "aaaabb"}, {"content-length", whole, R"({"k":)"}, {"head only", headOnly, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route("POST", "/cut", {c.resp});
    auto resp = http::defaultTransport()->roundTrip(Context::background(), request("POST", "/cut"));
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    std::string got;
    std::array<char, 64> buf;
    Status end;
    for (;;) {
      auto n = resp->body->read(buf);
      if (!n) {
        end = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, c.expectBody);
    EXPECT_FALSE(end.has_value()) << "a cut body must fail to read";
  }

  ScriptedResponse refused;
  refused.closeWithoutAnswer = true;
  fake_->route("POST", "/refused", {refused});
  EXPECT_FALSE(
      http::defaultTransport()->roundTrip(Context::background(), request("POST", "/refused")).has_value());
}

TEST_F(FakeServerTest, StallSendsKeepAlivesUntilTheClientLeaves) {
  fake_->route("POST", "/v1/messages", {anthropic::pingStall(20ms)});
  auto [ctx, cancel] = withCancel(Context::background());
  auto req = request("POST", "/v1/messages");
  req.options.timeout = 0ms;
  auto resp = http::defaultTransport()->roundTrip(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  std::vector<std::string> events;
  while (events.size() < 3) {
    auto line = resp->body->readLine(1 << 20);
    ASSERT_TRUE(line.has_value() && line->has_value());
    if ((*line)->starts_with("event: ")) events.push_back((*line)->substr(7));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"message_start", "ping", "ping"}));
  EXPECT_FALSE(fake_->waitIdle(0ms));
  cancel();
  resp->body->close();
  EXPECT_TRUE(fake_->waitIdle(10s)) << "the stall must end when its client goes away";
}

TEST_F(FakeServerTest, ScriptBuildsRoutesAndRefusesUnknownMembers) {
  auto script = parseJSON(R"({
    "routes": [{"method": "POST", "path": "/v1/messages", "responses": [
      {"anthropic_error": {"status": 429, "retry_after": "7", "request_id": "req_9"}},
      {"anthropic_stream": [{"text": ["He", "llo"]}, {"stop": "end_turn", "output_tokens": 3}],
       "headers": {"X-Extra": "1"}},
      {"status": 202, "body": {"ok": true}}]}],
    "anthropic_models": {"claude-x": 64000}
  })");
  ASSERT_TRUE(script.has_value());
  ScriptLoader loader = standardScriptLoader();
  ASSERT_TRUE(loader.load(*script, *fake_).has_value());

  auto first = http::fetch(Context::background(), request("POST", "/v1/messages"), 1 << 20);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->headers.get("Retry-After"), "7");
  EXPECT_EQ(first->headers.get("request-id"), "req_9");
  EXPECT_EQ(parseJSON(first->body).value_or(nullptr)["error"]["type"], "rate_limit_error");

  auto second = http::fetch(Context::background(), request("POST", "/v1/messages"), 1 << 20);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->headers.get("x-extra"), "1");
  EXPECT_NE(second->body.find(R"("text":"llo")"), std::string::npos);
  EXPECT_TRUE(second->body.ends_with(anthropic::messageStop()));

  auto third = http::fetch(Context::background(), request("POST", "/v1/messages"), 1 << 20);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 202);
  EXPECT_EQ(third->body, R"({"ok":true})");

  auto model = http::fetch(Context::background(), request("GET", "/v1/models/claude-x"), 1 << 20);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(parseJSON(model->body).value_or(nullptr)["max_tokens"], 64000);

  auto typo = parseJSON(R"({"route": []})");
  ASSERT_TRUE(typo.has_value());
  auto refused = loader.load(*typo, *fake_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "unknown script member \"route\"");
}

// A scripted context limit holds for both dialects, whichever route was scripted first: a body
// past four bytes a token is refused in the provider's overflow form, and shorter ones report
// their size as prompt tokens, streamed or whole.
TEST_F(FakeServerTest, ContextLimitRefusesLongBodiesAndReportsTheirSize) {
  ScriptLoader loader = standardScriptLoader();
  auto script = parseJSON(R"({"context_limit_tokens": 25})");
  ASSERT_TRUE(script.has_value());
  ASSERT_TRUE(loader.load(*script, *fake_));
  fake_->route("POST", std::string(openai::kChatPath),
               {openai::StreamBuilder().content({"hi"}).usage({.promptTokens = 1}).done().response(),
                openai::completionResponse({.content = "hi", .usage = {.promptTokens = 1}})});
  fake_->route("POST", std::string(anthropic::kMessagesPath),
               {anthropic::StreamBuilder({.inputTokens = 1}).text({"hi"}).stop("end_turn", 1).response()});

  const std::string fits(100, 'x');  // 25 tokens
  const std::string over(101, 'x');
  struct Case {
    std::string path, body;
    int status;
    std::string expect;  // in the body
  } cases[] = {
      {std::string(openai::kChatPath), fits, 200, R"("prompt_tokens":25)"},
      {std::string(openai::kChatPath), fits, 200, R"("prompt_tokens":25)"},
      {std::string(openai::kChatPath), over, 400, R"("code":"context_length_exceeded")"},
      {std::string(anthropic::kMessagesPath), fits, 200, R"("input_tokens":25)"},
      {std::string(anthropic::kMessagesPath), over, 400, "prompt is too long: 25 tokens > 25 maximum"},
  };
  for (const Case& c : cases) {
    auto resp = http::fetch(Context::background(), request("POST", c.path, c.body), 1 << 20);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.path << " " << resp->body;
    EXPECT_NE(resp->body.find(c.expect), std::string::npos) << c.path << " " << resp->body;
  }
}

TEST_F(FakeServerTest, ClaudeCodePeerRoutes) {
  anthropic::serveClaudeCodePeer(*fake_, [](const RecordedRequest& req) {
    if (req.json().value("tool", false)) return anthropic::PeerReply{.toolName = "Bash", .toolInput = {{"command", "ls"}}};
    return anthropic::PeerReply{.text = "peer answer"};
  });
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* contains;
  } cases[] = {
      {"POST", "/v1/messages?beta=true", R"({"stream":true})", 200, R"("text":"peer answer")"},
      {"POST", "/v1/messages?beta=true", R"({"stream":true,"tool":true})", 200, R"(\"command\":\"ls\")"},
      {"POST", "/v1/messages", R"({"stream":false})", 200, R"("text":"peer answer")"},
      {"POST", "/v1/messages/count_tokens?beta=true", R"({"messages":[]})", 200, R"("input_tokens":)"},
      {"GET", "/api/hello", "", 200, "{}"},
      {"HEAD", "/", "", 200, ""},
      {"POST", "/v1/other", "{}", 404, "not_found_error"},
  };
  for (const Case& c : cases) {
    auto resp = http::fetch(Context::background(), request(c.method, c.target, c.body), 1 << 20);
    ASSERT_TRUE(resp.has_value()) << c.target << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.target;
    EXPECT_NE(resp->body.find(c.contains), std::string::npos) << c.target << ": " << resp->body;
  }
}

}  // namespace
}  // namespace kelto::testing
