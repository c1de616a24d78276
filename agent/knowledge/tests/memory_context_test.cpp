// Text parts, vector text, the version floor, Retry-After and the contextual embedding request
// against the fake endpoint.
#include "knowledge/memory_context.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ScriptedResponse;
namespace emb = testing::embeddings;

// Lengths are in bytes, not characters, which is what the 1800 limit counts. Comparing lengths
// also keeps a failure readable, since the parts themselves run to thousands of repeated letters.
std::vector<size_t> sizes(const std::vector<std::string>& parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.push_back(p.size());
  return out;
}

// A part holds at most 1800 bytes. A line feed or blank late enough in that window moves the cut
// to just after it, so the separator stays with the earlier part: a line feed at 1200 gives 1201
// and 1299. One at 500 is passed over and the part fills to 1800. Empty text gives no parts at
// all, not one empty part.
TEST(ContextTextParts, CutsAtLateLineFeedsAndBlanksAndNeverInsideACharacter) {
  std::string lf(2500, 'a');
  lf[1200] = '\n';
  std::string early(2500, 'a');
  early[500] = '\n';  // too early to cut at
  std::string blank(2500, 'a');
  blank[1000] = ' ';
  // 1901 bytes in all. A cut at 1800 would fall between the two bytes of the accented letter, so
  // it backs up to 1799 and the letter opens the second part: 2 + 100 = 102.
  std::string straddle(1799, 'a');
  straddle += "\xc3\xa9";  // bytes 1799 and 1800
  straddle += std::string(100, 'b');
  struct Case {
    std::string text;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {lf, {1201, 1299}},
      {std::string(2500, 'a'), {1800, 700}},
      {std::string(25000, 'x'), {1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1600}},
      {early, {1800, 700}},
      {blank, {1001, 1499}},
      {straddle, {1799, 102}},
      {std::string(1800, 'a'), {1800}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto parts = contextTextParts(c.text);
    EXPECT_EQ(sizes(parts), c.want);
    std::string joined;
    for (const auto& p : parts) joined += p;
    EXPECT_EQ(joined, c.text);  // cut, never changed
  }
  // Not UTF-8 at all: the cut stays at 1800.
  EXPECT_EQ(sizes(contextTextParts(std::string(2000, '\x80'))), (std::vector<size_t>{1800, 200}));
}

// Plain notation holds from 0.0001 up to below 1e+06. Outside that the exponent form takes over
// with at least two exponent digits, even where all digits are needed: 1234567 becomes
// 1.234567e+06.
TEST(ContextVector, ShortestFloatTextSwitchingToExponentOutsideTheUsualRange) {
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{0.1f, -2.5f, 0.0f, 1.0f}, "[0.1,-2.5,0,1]"},
      {{123456.0f, 1000000.0f, 1234567.0f}, "[123456,1e+06,1.234567e+06]"},
      {{0.0001f, 0.00001f, 0.000123f, 0.0000123f}, "[0.0001,1e-05,0.000123,1.23e-05]"},
      {{65504.0f, 3.1415927f}, "[65504,3.1415927]"},
      {{}, "[]"},
  };
  for (const auto& [vec, want] : cases) EXPECT_EQ(contextVector(vec), want);
  // Every value reads back as the same float.
  std::vector<float> v = emb::contextualVectorFor("round trip");
  // The smallest normal float and a small value needing an exponent, so the round trip also covers
  // text that the generated vector may not contain.
  v[3] = 1.17549435e-38f;
  v[4] = 3.0e-7f;
  std::string text = contextVector(v);
  // Drops the opening and closing bracket, leaving just the comma-separated numbers.
  auto fields = split(std::string_view(text).substr(1, text.size() - 2), ",");
  ASSERT_EQ(fields.size(), v.size());
  // Exact equality is intended here. Parsing with strtof goes straight to float, so no second
  // rounding through double can hide or cause a difference.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::strtof(fields[i].c_str(), nullptr), v[i]) << fields[i];
}

TEST(ContextMemoryReady, VersionFloorAndQuotedSchema) {
  const std::pair<std::string, bool> versions[] = {
      {"0.7.4", false}, {"0.8.0", true}, {"1.0", true}, {"0.8", true}, {"0.10.1", true},
      {"0", false},     {"x.9", true},  {"0.x", false}, {"2", true},   {"", false},
  };
  for (const auto& [v, want] : versions) EXPECT_EQ(pgvectorVersionAccepted(v), want) << v;
  EXPECT_EQ(quoteIdentifier("ext"), "\"ext\"");
  // A quote inside the name is doubled; left single, it would end the identifier early.
  EXPECT_EQ(quoteIdentifier("we\"ird"), "\"we\"\"ird\"");
}

// Both header forms yield a wait between zero and 24 hours. A number too large for 64 bits is
// still capped at a day instead of failing to zero, while past dates, negative numbers and
// unreadable text mean no wait.
TEST(RetryAfter, SecondsOrHTTPDatesWithinADay) {
  // Passing a fixed clock makes the date cases exact: 08:51:37 minus 08:49:37 is 120 seconds.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"120", 120s},
      {"200000", 24h},
      {"99999999999999999999999", 24h},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},   // RFC 850
      {"Sun Nov  6 08:49:47 1994", 10s},         // asctime
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},     // past
      {"soon", 0s},
      {"", 0s},
      {"-5", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

// Only the first element takes the given value and the rest are 0.25, so vectorJSON(3, 0.5) is
// [0.5,0.25,0.25]. One bad number among good ones must therefore be enough to reject a vector.
std::string vectorJSON(size_t n, double value) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format("{}", i == 0 ? value : 0.25);
  return out + "]";
}

TEST(ContextEmbeddings, BadAnswersGiveTheirTexts) {
  const std::string good = vectorJSON(1024, 0.5);
  // The answer nests two data arrays: an outer list of groups, and inside each group the items
  // with their embeddings.
  auto doc = [](std::string inner) { return R"({"data":[{"index":0,"data":[)" + inner + "]}]}"; };
  // Doubled braces are fmt's escape for literal ones; only the two single pairs are filled in.
  auto item = [](int i, const std::string& v) { return fmt::format(R"({{"index":{},"embedding":{}}})", i, v); };
  // Has the right 1024 entries, so it gets past the dimension check and fails only for having no
  // nonzero value.
  const std::string zeros = "[" + join(std::vector<std::string>(1024, "0"), ",") + "]";
  struct Case {
    std::string body;
    size_t texts;
    std::string want;
  };
  // The number of items is judged before their indices: one good item for two texts is incomplete,
  // whereas two items both marked 0 have the right count but fail on the index, since text 1 would
  // have no vector. The value limit applies to both signs, so -65505 is refused as well as 70000.
  const Case cases[] = {
      {"not json", 1, "Invalid contextual embedding response"},
      {doc(item(0, good)).substr(0, 100), 1, "Invalid contextual embedding response"},  // cut short
      {R"({"data":{}})", 1, "Invalid contextual embedding response"},
      {R"({"data":[{"index":0,"data":[]},{"index":1,"data":[]}]})", 1, "Incomplete contextual embedding response"},
      {R"({"data":[{"data":[]}]})", 0, "Incomplete contextual embedding response"},
      {doc(item(0, good)), 2, "Incomplete contextual embedding response"},
      {doc(R"({"embedding":)" + good + "}"), 1, "Invalid contextual embedding dimensions or indices"},
      {doc(item(1, good)), 1, "Invalid contextual embedding dimensions or indices"},
      {doc(item(0, good) + "," + item(0, good)), 2, "Invalid contextual embedding dimensions or indices"},
      {doc(item(0, vectorJSON(1536, 0.5))), 1, "Invalid contextual embedding dimensions or indices"},
      {doc(item(0, vectorJSON(1024, 70000))), 1, "Invalid embedding value"},
      {doc(item(0, vectorJSON(1024, -65505))), 1, "Invalid embedding value"},
      {doc(item(0, zeros)), 1, "Empty embedding vector"},
  };
  // Bodies can hold over a thousand numbers, so failure messages show just the first 80
  // characters.
  for (const Case& c : cases) {
    auto r = decodeContextEmbeddings(c.body, c.texts);
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.want) << c.body.substr(0, 80);
  }
  // Vectors go where their index says; 65504 is the largest value allowed.
  auto ok = decodeContextEmbeddings(doc(item(1, vectorJSON(1024, 65504)) + "," + item(0, good)), 2);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The items arrive in reverse order, index 1 first, so appending them as they come would swap
  // these two values.
  EXPECT_EQ((*ok)[0][0], 0.5f);
  EXPECT_EQ((*ok)[1][0], 65504.0f);
}

// contextualEmbed takes no address, so the fixture starts a fake server and publishes a
// configuration pointing at it before each test.
class ContextualEmbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    // Makes the fake server's loopback host count as the service's own domain.
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    Config cfg = defaultConfig();
    cfg.standalone = true;
    cfg.provider = "openai_compat";
    // The chat path is there on purpose: the embedding request must keep only the scheme, host and
    // port of this URL and put its own path after them.
    cfg.openaiCompatURL = server->baseURL() + "/v1/chat";
    cfg.openaiCompatKey = "pk-test";
    publishConfig(cfg);
  }
  // Runs even when an assertion ends the test early, so later tests don't inherit the address of a
  // stopped server.
  void TearDown() override { publishConfig(defaultConfig()); }

  testing::ScopedEnv env;
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(ContextualEmbedTest, RequestGoesToTheOriginWithItsFieldsAndHeaders) {
  server->route("POST", std::string(emb::kContextualPath), emb::contextualAnswer("pk-test"));
  EXPECT_TRUE(contextMemoryPlimboConfigured());
  auto r = contextualEmbed(Context::background(), "pk-test", {"one", "two"}, "document");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], emb::contextualVectorFor("two"));
  auto reqs = server->requests();
  // Both texts must travel in one call. Asserting the count first also guards the reqs[0] reads
  // below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, emb::kContextualPath);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Kelto-Agent/3.1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The two texts sit together in one inner list, forming a single group. Comparing parsed JSON
  // ignores key order and spacing, and the requested dimension of 1024 matches what the decoder
  // accepts.
  EXPECT_EQ(reqs[0].json(), nlohmann::json::parse(R"({"model":"voyage-context-4","inputs":[["one","two"]],
      "input_type":"document","output_dimension":1024,"output_dtype":"float"})"));
}

TEST_F(ContextualEmbedTest, FailureStatusesCarryTheirTextAndRetryAfterAndRedirectsAreNotFollowed) {
  // The redirect target would give a good answer, and it is routed for GET because clients
  // commonly turn a redirected POST into one. Following the redirect would thus show up as a
  // success.
  server->route("GET", "/elsewhere", emb::contextualAnswer("pk-test"));
  struct Case {
    ScriptedResponse answer;
    std::string want;
    std::chrono::seconds retry;
  };
  Case cases[] = {
      {testing::jsonAnswer(401, {}), "Plimbo Voyage access denied (HTTP 401); check that the configured Plimbo key permits Voyage as-is", 0s},
      {testing::jsonAnswer(403, {}), "Plimbo Voyage access denied (HTTP 403); check that the configured Plimbo key permits Voyage as-is", 0s},
      {testing::jsonAnswer(429, {}).header("Retry-After", "120"), "Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background", 120s},
      {testing::jsonAnswer(302, {}).header("Location", server->baseURL() + "/elsewhere"), "Plimbo Voyage returned HTTP 302", 0s},
      {testing::jsonAnswer(500, {}), "Plimbo Voyage returned HTTP 500", 0s},
  };
  for (Case& c : cases) {
    // Each case replaces the scripted answer for the same path before calling.
    server->route("POST", std::string(emb::kContextualPath), std::vector<ScriptedResponse>{c.answer});
    auto r = contextualEmbed(Context::background(), "pk-test", {"t"}, "query");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    // The wait travels in a typed error found inside the returned one, so callers can read it
    // without parsing the message. It is zero when the answer has no Retry-After.
    const auto* detail = errorAs<ContextEmbeddingError>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->retryAfter, c.retry);
  }
  EXPECT_TRUE(server->requests("*", "/elsewhere").empty());
}

TEST_F(ContextualEmbedTest, UnreachableServiceHidesTheCauseButACancelledCallerGetsItsOwnError) {
  // Starts from the published configuration, keeping its provider and key. Only the port changes,
  // to one where nothing is expected to listen, so the host still matches the domain.
  Config cfg = *config();
  cfg.openaiCompatURL = "http://127.0.0.1:1/v1";
  publishConfig(cfg);
  auto r = contextualEmbed(Context::background(), "pk-test", {"t"}, "query");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Could not reach Plimbo Voyage");
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the call, with the address still unreachable: the caller's cancellation has
  // to win over the generic connection message.
  cancel();
  auto cancelled = contextualEmbed(ctx, "pk-test", {"t"}, "query");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errorIs(cancelled.error(), errCanceled()));
}

// The host may be the domain itself or a subdomain of it, and a key of blanks counts as none. With
// no provider set, the agent type decides: the same address and key are accepted for one coding
// CLI and refused for another.
TEST(ContextMemoryEligible, PlimboProviderOrACodingCLIOnAPlimboAddress) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.test");
  struct Case {
    std::string provider, agentType, url, key;
    bool want;
  };
  const Case cases[] = {
      {"openai_compat", "", "https://api.plimbo.test/v1", "k", true},
      {"openai_compat", "", "https://api.plimbo.test/v1", "  ", false},
      {"openai_compat", "", "https://other.test/v1", "k", false},
      {"", "gemini-cli", "https://plimbo.test", "k", true},
      {"", "claude-code", "https://other.test", "k", false},
      {"", "codex-cli", "https://plimbo.test", "k", false},
  };
  for (const Case& c : cases) {
    Config cfg = defaultConfig();
    cfg.provider = c.provider;
    cfg.agentType = c.agentType;
    cfg.openaiCompatURL = c.url;
    cfg.openaiCompatKey = c.key;
    EXPECT_EQ(contextMemoryPlimboConfigured(cfg), c.want) << c.provider << c.agentType << c.url;
  }
  // Without a database nothing is eligible, whatever the configuration.
  Config cfg = defaultConfig();
  // The provider, address and key would all qualify, so the false result below comes from the
  // absent database alone.
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = "https://plimbo.test/v1";
  cfg.openaiCompatKey = "k";
  // contextMemoryEligible receives only a context, so unlike the table cases this configuration
  // has to be published.
  publishConfig(cfg);
  EXPECT_FALSE(contextMemoryEligible(Context::background()));
  // No fixture cleans up here. The check above is an EXPECT, so this reset is reached even if it
  // fails.
  publishConfig(defaultConfig());
}

}  // namespace
}  // namespace kelto
