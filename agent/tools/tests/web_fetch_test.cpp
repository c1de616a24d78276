// Reading a web answer for the model, the address guard, and the executor's refusals.
#include "tools/web_fetch.hpp"

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/page_dialect.hpp"

namespace kelto {
namespace {

using namespace std::string_literals;

// A body served from memory that counts what was taken from it; endless repeats its data.
class CountingBody final : public http::ResponseBody {
 public:
  CountingBody(std::string data, bool endless, std::optional<Error> failAfter = std::nullopt)
      : data_(std::move(data)), endless_(endless), fail_(std::move(failAfter)) {}

  Result<size_t> read(std::span<char> buf) override {
    if (pos_ >= data_.size() && endless_) pos_ = 0;
    if (pos_ >= data_.size()) {
      if (fail_) return fail(*fail_);
      return size_t{0};
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    *taken_ += n;
    return n;
  }
  void close() override {}

  std::shared_ptr<size_t> taken() const { return taken_; }

 private:
  std::string data_;
  bool endless_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
  std::shared_ptr<size_t> taken_ = std::make_shared<size_t>(0);
};

struct Answer {
  int status = 200;
  std::string contentType;
  std::string contentLength;
  std::string body;
  bool endless = false;
};

struct Outcome {
  Result<std::string> result;
  size_t taken;
};

Outcome readAnswer(const Answer& a, std::optional<Error> failAfter = std::nullopt) {
  http::ClientResponse resp;
  resp.status = a.status;
  if (!a.contentType.empty()) resp.headers.add("Content-Type", a.contentType);
  if (!a.contentLength.empty()) resp.headers.add("Content-Length", a.contentLength);
  auto body = std::make_unique<CountingBody>(a.body, a.endless, std::move(failAfter));
  auto taken = body->taken();
  resp.body = std::move(body);
  auto result = webFetchTextResponse(resp);
  return {std::move(result), *taken};
}

std::string binaryNote(int status, std::string_view type, std::string_view size) {
  return fmt::format(
      "[Binary response omitted from model context: HTTP {}, {}, {}. This is metadata only; no file was "
      "saved and media was not inspected. Download to a file and use a format-specific extractor; for video "
      "use metadata or selected frames.]",
      status, type, size);
}

std::string truncated(size_t n) {
  return fmt::format(
      "\n[Response truncated: stopped reading after {} bytes; only a text preview, not the complete "
      "response.]",
      n);
}

// Text in short words, so no run of it counts as an encoded value.
std::string words(size_t n) {
  std::string s(n, 'w');
  for (size_t i = 7; i < n; i += 8) s[i] = ' ';
  return s;
}

const std::string kPNGHead = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

TEST(WebFetchTextResponse, BinaryAnswersBecomeANote) {
  const std::string euroCut = words(98) + "\xE2\x82";
  std::string nulInside = words(30000);
  nulInside[20000] = '\0';
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    size_t maxTaken;
  };
  const Case cases[] = {
      {"declared image",
       {200, "image/png; x=1", "5120", kPNGHead + std::string(5120 - kPNGHead.size(), 'x')},
       binaryNote(200, "image/png", "declared size 5120 bytes"),
       0},
      {"octet stream without length",
       {200, "application/octet-stream", "", "abc"},
       binaryNote(200, "application/octet-stream", "unknown size"),
       0},
      {"html that is a PDF",
       {200, "text/html", "", "%PDF-1.7\n" + words(40000)},
       binaryNote(200, "application/pdf", "unknown size"),
       512},
      {"html that is a PNG",
       {200, "text/html; charset=utf-8", "", kPNGHead + words(100)},
       binaryNote(200, "image/png", "unknown size"),
       512},
      {"ends inside a character",
       {200, "text/plain", "100", euroCut},
       binaryNote(200, "text/plain; charset=utf-8", "declared size 100 bytes"),
       100},
      {"NUL past the first bytes",
       {200, "text/html", "", nulInside},
       binaryNote(200, "text/plain; charset=utf-8", "unknown size"),
       24577},
      {"error status", {500, "video/mp4", "", "x"}, "", 0},
  };
  for (const Case& c : cases) {
    Outcome got = readAnswer(c.answer);
    if (c.answer.status >= 400) {
      ASSERT_FALSE(got.result) << c.name;
      EXPECT_EQ(got.result.error().text(), "HTTP 500: " + binaryNote(500, "video/mp4", "unknown size"));
    } else {
      ASSERT_TRUE(got.result) << c.name << ": " << got.result.error().text();
      EXPECT_EQ(*got.result, c.want) << c.name;
    }
    EXPECT_LE(got.taken, c.maxTaken) << c.name;
  }
}

TEST(WebFetchTextResponse, TextAnswersWithinTheBudget) {
  const std::string page = words(30000);
  const std::string cutAtBudget = words(24575) + "\xE2\x82\xAC" + words(100);  // € spans bytes 24575..24577
  const std::string encoded = "<img src=\"data:image/png;base64," + std::string(3000, 'A') + "\">";
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {"whole", {200, "text/html", "24576", words(24576)}, words(24576)},
      {"exactly the budget", {200, "text/html", "", words(24577)}, words(24577) + truncated(24577)},
      {"longer", {200, "text/plain", "", page}, page.substr(0, 24577) + truncated(24577)},
      {"character cut by the budget", {200, "text/plain", "", cutAtBudget}, words(24575) + truncated(24577)},
      {"encoded run",
       {200, "text/html", "", encoded},
       "<img src=\"data:image/png;base64,[Encoded value omitted: 3000 bytes; use a file or extractor]\">"},
      {"unparsable type counts as none", {200, "image png", "", "plain words"}, "plain words"},
      {"no type", {200, "", "", "plain words"}, "plain words"},
      {"empty", {204, "", "", ""}, ""},
  };
  for (const Case& c : cases) {
    Outcome got = readAnswer(c.answer);
    ASSERT_TRUE(got.result) << c.name << ": " << got.result.error().text();
    EXPECT_EQ(*got.result, c.want) << c.name;
  }
}

TEST(WebFetchTextResponse, AnEndlessPageIsReadNoFurtherThanTheBudget) {
  Outcome got = readAnswer({200, "text/html", "10000000000", words(64 * 1024), true});
  ASSERT_TRUE(got.result);
  EXPECT_TRUE(got.result->ends_with(truncated(24577)));
  EXPECT_EQ(got.taken, 24577u);
}

TEST(WebFetchTextResponse, ErrorStatusAndReadFailure) {
  Outcome notFound = readAnswer({404, "text/html", "", "not here"});
  ASSERT_FALSE(notFound.result);
  EXPECT_EQ(notFound.result.error().text(), "HTTP 404: not here");

  Error cause("connection reset " + std::string(5000, 'r'));
  Outcome broken = readAnswer({200, "text/plain", "", "partial"}, cause);
  ASSERT_FALSE(broken.result);
  EXPECT_TRUE(broken.result.error().text().starts_with("read HTTP response: connection reset rrr"));
  EXPECT_LT(broken.result.error().text().size(), 2200u);
  EXPECT_TRUE(errorIs(broken.result.error(), cause));
}

TEST(WebFetchAddressGuard, RefusesEveryNonPublicAddress) {
  struct Case {
    const char* address;
    bool publicAddress;
    bool loopback;
  };
  const Case cases[] = {
      {"93.184.216.34", true, false},    {"8.8.8.8", true, false},
      {"172.15.255.255", true, false},   {"172.32.0.1", true, false},
      {"100.63.255.255", true, false},   {"100.128.0.1", true, false},
      {"223.255.255.255", true, false},  {"2606:4700::1111", true, false},
      {"::ffff:8.8.8.8", true, false},   {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},         {"::", false, false},
      {"10.0.0.1", false, false},        {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},  {"192.168.1.1", false, false},
      {"100.64.0.1", false, false},      {"100.127.255.255", false, false},
      {"169.254.169.254", false, false}, {"224.0.0.1", false, false},
      {"239.255.255.250", false, false}, {"240.0.0.1", false, false},
      {"255.255.255.255", false, false}, {"fc00::1", false, false},
      {"fdff:ffff::1", false, false},    {"fe80::1", false, false},
      {"febf::1", false, false},         {"ff02::1", false, false},
      {"::ffff:10.1.2.3", false, false}, {"::ffff:169.254.169.254", false, false},
      {"not an address", false, false},
  };
  for (const Case& c : cases) {
    Status strict = checkFetchAddress(c.address, false);
    Status relaxed = checkFetchAddress(c.address, true);
    EXPECT_EQ(strict.has_value(), c.publicAddress) << c.address;
    EXPECT_EQ(relaxed.has_value(), c.publicAddress || c.loopback) << c.address;
    if (!strict) {
      EXPECT_EQ(strict.error().text(),
                fmt::format("web_fetch: {} is a local or private network address; only "
                            "public addresses can be fetched",
                            c.address));
    }
  }
}

TEST(WebFetchExecutor, RefusesBeforeSendingAnything) {
  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made) << made.error().text();
  auto& fake = **made;
  testing::pages::servePage(fake, "/page", {.contentType = "text/plain", .body = "secret"});
  const std::string local = fake.baseURL() + "/page";
  const std::string viaHex = "http://0x7f000001:" + std::to_string(fake.port()) + "/page";
  const std::string scheme = "web_fetch: only http and https addresses can be fetched";
  struct Case {
    std::string input;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {R"({"url":")" + local + R"("})",
       "web_fetch: 127.0.0.1 is a local or private network address; only public addresses can be fetched"},
      {R"({"URL":")" + viaHex + R"("})", "web_fetch: 127.0.0.1 is a local or private network address"},
      {R"({"url":"http://[::ffff:127.0.0.1]:)" + std::to_string(fake.port()) + R"(/page"})",
       "web_fetch: ::ffff:127.0.0.1 is a local or private network address"},
      {R"({"url":"file:///etc/passwd"})", scheme},
      {R"({"url":"FTP://example.com/x"})", scheme},
      {R"({"url":"gopher://127.0.0.1:70/"})", scheme},
      {R"({"url":""})", "Get \"\": unsupported protocol scheme \"\""},
      {R"({"url":"http:///nohost"})", "Get \"http:///nohost\": "},
      {R"({"url":5})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    auto got = executeWebFetchCtx(Context::background(), c.input);
    ASSERT_FALSE(got) << c.input << " gave " << *got;
    EXPECT_TRUE(got.error().text().starts_with(c.wantPrefix)) << c.input << " gave " << got.error().text();
  }
  EXPECT_EQ(fake.requestCount(), 0u);
}

}  // namespace
}  // namespace kelto
