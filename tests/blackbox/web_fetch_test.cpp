// web_fetch through a real turn: the page text or binary note the model gets back, the
// truncation of long pages, error statuses, and the refusal of local addresses.
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/page_dialect.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

class WebFetchTest : public AnthropicChatAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = AnthropicChatAgentTest::extraEnv();
    if (allowLoopback()) env.emplace_back("KELTO_WEB_FETCH_ALLOW_LOOPBACK", "1");
    return env;
  }
  virtual bool allowLoopback() const { return true; }

  struct Outcome {
    std::string status;
    std::string content;  // what the model got back, after the execution header
  };

  // One turn in which the model fetches url, then answers.
  Outcome fetch(const std::string& url) {
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    anthropic::StreamBuilder call({.inputTokens = 10});
    call.toolUse("f1", "web_fetch", {dumpJSON(Json{{"url", url}})});
    fake->route(
        "POST", std::string(anthropic::kMessagesPath),
        {call.stop("tool_use", 5).response(),
         anthropic::StreamBuilder({.inputTokens = 10}).text({"read"}).stop("end_turn", 5).response()});
    const std::string body = chat("fetch it", "s" + std::to_string(++turns_));
    for (const Json& e : frames(body)) {
      if (e.value("type", "") != "tool_result") continue;
      std::string content = e.value("content", "");
      // "[tool-execution status=...]\n[execution_id=N]\n" comes first.
      for (int i = 0; i < 2; ++i) content.erase(0, content.find('\n') + 1);
      return {e.value("status", ""), content};
    }
    ADD_FAILURE() << "no tool result in " << body.substr(0, 2000);
    return {};
  }

  std::string page(const std::string& path) const { return fake->baseURL() + path; }

  int turns_ = 0;
};

const std::string kFetchedPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(WebFetchTest, BinaryPagesAndErrorStatuses) {
  pages::servePage(*fake, "/image",
                   {.contentType = "image/png; x=1", .body = kFetchedPNG + std::string(5120 - 16, 'x')});
  pages::servePage(*fake, "/doc",
                   {.contentType = "text/html", .body = "%PDF-1.7\n" + std::string(2000, 'p')});
  pages::servePage(*fake, "/missing", {.status = 404, .contentType = "text/html", .body = "not here"});

  Outcome image = fetch(page("/image"));
  EXPECT_EQ(image.status, "succeeded");
  EXPECT_EQ(
      image.content,
      "[Binary response omitted from model context: HTTP 200, image/png, declared size 5120 bytes. This is "
      "metadata only; no file was saved and media was not inspected. Download to a file and use a "
      "format-specific extractor; for video use metadata or selected frames.]");

  Outcome doc = fetch(page("/doc"));
  EXPECT_TRUE(doc.content.starts_with(
      "[Binary response omitted from model context: HTTP 200, application/pdf, declared size 2009 bytes."))
      << doc.content;

  Outcome missing = fetch(page("/missing"));
  EXPECT_EQ(missing.status, "failed");
  EXPECT_TRUE(missing.content.ends_with("HTTP 404: not here")) << missing.content;
}

TEST_F(WebFetchTest, LongPagesAreCutAtTheReadBudget) {
  std::string text(30000, 'a');
  for (size_t i = 9; i < text.size(); i += 10) text[i] = '\n';
  pages::servePage(*fake, "/long", {.contentType = "text/plain", .body = text, .declareLength = false});
  pages::servePage(*fake, "/fits", {.contentType = "text/plain", .body = text.substr(0, 24576)});

  Outcome longPage = fetch(page("/long"));
  EXPECT_EQ(longPage.status, "succeeded");
  EXPECT_EQ(longPage.content,
            text.substr(0, 24577) +
                "\n[Response truncated: stopped reading after 24577 bytes; only a text preview, "
                "not the complete response.]");

  Outcome fits = fetch(page("/fits"));
  EXPECT_EQ(fits.content, text.substr(0, 24576));

  // A page that never ends is cut the same way, and the turn goes on.
  pages::servePage(*fake, "/endless", {.contentType = "text/plain", .body = text, .endless = true});
  Outcome endless = fetch(page("/endless"));
  EXPECT_EQ(endless.content, longPage.content);
}

TEST_F(WebFetchTest, RedirectsToPrivateAddressesAreRefused) {
  pages::serveRedirect(*fake, "/to-private", "http://10.255.255.1/admin");
  pages::serveRedirect(*fake, "/to-file", "file:///etc/passwd");
  pages::serveRedirect(*fake, "/to-page", "/landing");
  pages::servePage(*fake, "/landing", {.contentType = "text/plain", .body = "landed"});

  Outcome privateHop = fetch(page("/to-private"));
  EXPECT_EQ(privateHop.status, "failed");
  EXPECT_TRUE(
      privateHop.content.ends_with("web_fetch: 10.255.255.1 is a local or private network address; "
                                   "only public addresses can be fetched"))
      << privateHop.content;

  Outcome fileHop = fetch(page("/to-file"));
  EXPECT_TRUE(fileHop.content.ends_with("web_fetch: only http and https addresses can be fetched"))
      << fileHop.content;

  EXPECT_EQ(fetch(page("/to-page")).content, "landed");
}

class WebFetchStrictTest : public WebFetchTest {
 protected:
  bool allowLoopback() const override { return false; }
};

TEST_F(WebFetchStrictTest, LoopbackIsRefusedWithoutTheTestSwitch) {
  pages::servePage(*fake, "/local", {.contentType = "text/plain", .body = "local secret"});
  Outcome local = fetch("http://127.0.0.2:" + std::to_string(fake->port()) + "/local");
  EXPECT_EQ(local.status, "failed");
  EXPECT_TRUE(
      local.content.ends_with("web_fetch: 127.0.0.2 is a local or private network address; only "
                              "public addresses can be fetched"))
      << local.content;
  EXPECT_TRUE(fake->requests("GET", "/local").empty());
}

}  // namespace
}  // namespace kelto::testing
