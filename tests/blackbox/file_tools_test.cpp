// The file tools and show_image through real turns: paths taken from the conversation's working
// directory, the text cut and binary refusals, image copies with their chat links, the texts of
// what show_image refuses, special files that must not hang a call, and the agent's own secrets.
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "support/eventually.hpp"
#include "tools/tests/image_fixtures.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::json;

struct ToolOutcome {
  std::string status;
  std::string text;  // the tool's own text: its result, or its error without the prefix
};

class FileToolTurnsTest : public AnthropicChatAgentTest {
 protected:
  Json extraConfig() const override { return {{"workspace_dir", dir.file("ws")}}; }

  // Where a standalone conversation's relative paths lead.
  std::string workdir(const std::string& session) {
    const std::string wd = dir.file("ws/sessions/" + sha256Hex(session).substr(0, 32));
    fs::create_directories(wd);
    return wd;
  }

  // One turn in which the model makes the calls, in order, then answers.
  std::vector<ToolOutcome> toolTurn(const std::string& session,
                                    const std::vector<std::pair<std::string, Json>>& calls) {
    anthropic::StreamBuilder b({.inputTokens = 10});
    for (size_t i = 0; i < calls.size(); ++i)
      b.toolUse("t" + std::to_string(i), calls[i].first, {dumpJSON(calls[i].second)});
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route(
        "POST", std::string(anthropic::kMessagesPath),
        {b.stop("tool_use", 5).response(),
         anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response()});
    std::vector<ToolOutcome> out;
    for (const Json& e : frames(chat("go", session))) {
      if (e.value("type", "") != "tool_result") continue;
      std::string text = e.value("content", "");
      for (int header = 0; header < 2; ++header) text = text.substr(text.find('\n') + 1);
      if (text.starts_with("Error: ")) text = text.substr(7);
      out.push_back({e.value("status", ""), text});
    }
    return out;
  }

  // The result of a call as the model's next request carried it.
  std::string sentResult(const std::string& callID) {
    const auto sent = fake->requests("POST", std::string(anthropic::kMessagesPath));
    if (sent.empty()) return {};
    const Json body = sent.back().json();
    for (const auto& m : body["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const auto& block : m["content"]) {
        if (block.value("tool_use_id", "") == callID) return block.value("content", "");
      }
    }
    return {};
  }

  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir.file("ws/screenshots"))) return out;
    for (const auto& e : fs::directory_iterator(dir.file("ws/screenshots"))) out.push_back(e.path());
    return out;
  }

  static std::string copyName(const std::string& text) {
    const auto at = text.find("screenshots/");
    return at == std::string::npos ? std::string() : text.substr(at + 12, text.find(')', at) - at - 12);
  }
};

TEST_F(FileToolTurnsTest, ReadCutsLongTextRefusesBinaryFilesAndCopiesImages) {
  const std::string wd = workdir("s1");
  // The cut at 100,000 bytes splits the last character; the model is sent its replacement.
  writeTestFile(wd + "/long.txt", std::string(99999, 'a') + "é");
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";
  writeTestFile(wd + "/doc.pdf", pdf);
  const std::string png = pngImage(3, 2);
  writeTestFile(wd + "/dot.png", png);

  const auto results = toolTurn("s1", {{"file_read", {{"path", "long.txt"}}},
                                       {"file_read", {{"path", "doc.pdf"}}},
                                       {"file_read", {{"path", "dot.png"}}}});
  ASSERT_EQ(results.size(), 3u) << agent->log();

  const std::string cut = std::string(99999, 'a') + "\uFFFD\n... (truncated)";
  EXPECT_EQ(results[0].status, "succeeded");
  EXPECT_EQ(results[0].text, cut);
  EXPECT_TRUE(sentResult("t0").ends_with(cut));

  EXPECT_EQ(results[1].status, "failed");
  EXPECT_EQ(results[1].text,
            "\"" + wd + "/doc.pdf\" is a binary file (application/pdf, " + std::to_string(pdf.size()) +
                " bytes). Use a format-specific extractor; binary bytes cannot be read as text");

  EXPECT_EQ(results[2].status, "succeeded");
  EXPECT_THAT(
      results[2].text,
      MatchesRegex("Image read from \"" + wd + "/dot.png\" \\(image/png, " + std::to_string(png.size()) +
                   " bytes\\)\\.\n!\\[File image\\]\\(/ui/api/wsfile\\?path=screenshots/"
                   "mcp-[0-9a-f-]{36}\\.png\\)"));
  const std::string copy = dir.file("ws/screenshots/" + copyName(results[2].text));
  EXPECT_EQ(readTestFile(copy), png);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileToolTurnsTest, WriteAndListInTheWorkingDirectory) {
  const std::string wd = workdir("s1");
  fs::create_directories(wd + "/empty");
  const auto results = toolTurn("s1", {{"file_write", {{"path", "notes/a.txt"}, {"content", "hello"}}},
                                       {"file_list", {{"path", "notes"}}},
                                       {"file_list", {{"path", "empty"}}}});
  ASSERT_EQ(results.size(), 3u) << agent->log();
  EXPECT_EQ(results[0].status, "succeeded");
  EXPECT_EQ(results[0].text, "Written 5 bytes to " + wd + "/notes/a.txt");
  EXPECT_EQ(readTestFile(wd + "/notes/a.txt"), "hello");
  EXPECT_EQ(results[1].status, "succeeded");
  EXPECT_EQ(results[1].text, "-        5 a.txt\n");
  EXPECT_EQ(results[2].status, "succeeded");
  EXPECT_EQ(results[2].text, "");
}

TEST_F(FileToolTurnsTest, ShowImageShowsWhatItCanAndSavesNothingElse) {
  const std::string wd = workdir("s1");
  writeTestFile(wd + "/big.png", pngImage(8001, 5000, false));
  writeTestFile(wd + "/a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\"/>");
  writeTestFile(wd + "/dot.png", pngImage(3, 2));
  fs::create_directories(wd + "/folder");
  std::string huge = pngImage(3, 2);
  huge.resize((16 << 20) + 1, '\0');
  writeTestFile(wd + "/huge.png", huge);

  const auto results = toolTurn("s1", {{"show_image", {{"path", "big.png"}}},
                                       {"show_image", {{"path", "a.svg"}}},
                                       {"show_image", {{"path", "folder"}}},
                                       {"show_image", {{"path", wd + "/huge.png"}}},
                                       {"show_image", {{"path", "dot.png"}}}});
  ASSERT_EQ(results.size(), 5u) << agent->log();
  const std::string tooLarge = "choose a regular image file up to 16 MiB; resize larger images first";
  const std::vector<std::string> refusals = {"invalid image or more than 40 million pixels; resize it first",
                                             "only PNG, JPEG, WebP and GIF images can be displayed", tooLarge,
                                             tooLarge};
  for (size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(results[i].status, "failed") << i;
    EXPECT_EQ(results[i].text, refusals[i]) << i;
  }
  EXPECT_EQ(results[4].status, "succeeded");
  EXPECT_THAT(results[4].text,
              MatchesRegex("Image attached to the chat \\(3 × 2\\)\\. Include this preview in "
                           "your reply:\n!\\[Image\\]\\(/ui/api/wsfile\\?path=screenshots/"
                           "mcp-[0-9a-f-]{36}\\.png\\)"));
  const auto saved = copies();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename().string(), copyName(results[4].text));
  EXPECT_EQ(readTestFile(saved[0].string()), pngImage(3, 2));
}

TEST_F(FileToolTurnsTest, SpecialFilesEndEveryReadingCallWithAnError) {
  const std::string wd = workdir("s1");
  const std::string fifo = wd + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each of these used to read without end or wait for a writer for good.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/dev/zero", "a character device"}, {"/dev/urandom", "a character device"}, {fifo, "a named pipe"}};
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& [path, kind] : paths) {
    calls.push_back({"file_read", {{"path", path}}});
    calls.push_back({"file_read_lines", {{"path", path}}});
    calls.push_back({"grep", {{"pattern", "x"}, {"path", path}}});
    calls.push_back({"edit_file", {{"path", path}, {"old_text", "a"}, {"new_text", "b"}}});
    calls.push_back({"multi_edit", {{"path", path}, {"edits", {{{"old_text", "a"}, {"new_text", "b"}}}}}});
    calls.push_back({"show_image", {{"path", path}}});
  }
  const auto results = toolTurn("s1", calls);
  ASSERT_EQ(results.size(), calls.size()) << agent->log();
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [path, kind] = paths[i / 6];
    SCOPED_TRACE(calls[i].first + " " + path);
    EXPECT_EQ(results[i].status, "failed");
    if (calls[i].first == "show_image") {
      EXPECT_EQ(results[i].text, "choose a regular image file up to 16 MiB; resize larger images first");
    } else {
      EXPECT_THAT(results[i].text, HasSubstr(quote(path) + " is " + kind + ", not a regular file"));
    }
  }
}

TEST_F(FileToolTurnsTest, AStopDuringALongReadEndsTheTurn) {
  // Sparse: a terabyte that takes no room, and far longer to read than the test waits.
  const std::string huge = workdir("s1") + "/huge.img";
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  anthropic::serveModels(*fake, {{"claude-test", 8192}});
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {anthropic::StreamBuilder({.inputTokens = 10})
                   .toolUse("t0", "file_read", {dumpJSON(Json{{"path", huge}})})
                   .stop("tool_use", 5)
                   .response()});
  auto stream = open("read it", "s1");
  ASSERT_EQ(stream.response.status, 200);
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM conversation_tool_steps") == "pending\n"; }, 20s,
                         20ms));
  EXPECT_EQ(post(R"({"session_key":"s1"})", "POST", "/stop").body, "{\"status\":\"stopped\",\"stopped\":1}\n");
  std::vector<Json> done;
  while (auto frame = stream.next()) {
    if (!frame->starts_with("data: ")) continue;
    const Json e = Json::parse(frame->substr(6), nullptr, false);
    if (e.value("type", "") == "done") done.push_back(e);
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "interrupted");
  EXPECT_EQ(sql("SELECT status FROM conversation_tool_steps"), "canceled\n");
  EXPECT_TRUE(
      eventually([&] { return post("", "GET", "/version").body.find("\"busy\":false") != std::string::npos; }, 10s))
      << "the agent still reports a turn running";
}

TEST_F(FileToolTurnsTest, TheAgentsOwnSecretsAreRefusedAndAShellShowsNone) {
  const std::string data = dir.path();
  const std::string wd = workdir("s1");
  const std::string mfaKey = randomHex(16).substr(0, 8) + std::string(24, '\x01');
  const std::string lockKey = std::string(16, '\x02') + randomHex(8);
  writeTestFile(data + "/two-factor.key", mfaKey);
  writeTestFile(data + "/agent-lock.key", lockKey);
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  fs::create_directories(data + "/tls");
  writeTestFile(data + "/tls/key.pem", pem);
  writeTestFile(data + "/webui_sessions.json", R"({"sessions":[]})");
  writeTestFile(data + "/database.env", "KELTO_DATABASE_PASSWORD=pw\n");
  const std::vector<std::string> secrets = {"two-factor.key", "agent-lock.key", "tls/key.pem",
                                            "webui_sessions.json", "database.env"};
  std::vector<std::pair<std::string, Json>> calls;
  for (const std::string& name : secrets) {
    const std::string link = wd + "/link-" + std::to_string(calls.size());
    fs::create_symlink(data + "/" + name, link);
    calls.push_back({"file_read", {{"path", data + "/" + name}}});
    calls.push_back({"file_read", {{"path", fs::path(link).filename().string()}}});
  }
  // The execution-history key exists once the first step is sealed, so the last read finds it.
  calls.push_back({"file_read", {{"path", data + "/execution-history.key"}}});
  const std::string shell = "cd '" + data +
                            "' && base64 -w0 two-factor.key; echo; od -An -tx1 agent-lock.key | tr -d ' \\n'; "
                            "echo; cat tls/key.pem; base64 -w0 execution-history.key; echo";
  calls.push_back({"shell", {{"command", shell}}});
  calls.push_back({"shell", {{"command", "cat '" + data + "/two-factor.key'"}}});

  const auto results = toolTurn("s1", calls);
  ASSERT_EQ(results.size(), calls.size()) << agent->log();
  for (size_t i = 0; i + 2 < calls.size(); ++i) {
    SCOPED_TRACE(dumpJSON(calls[i].second));
    EXPECT_EQ(results[i].status, "failed");
    EXPECT_EQ(results[i].text, "refused: this file holds the agent's own secrets");
  }
  const std::string historyKey = readTestFile(data + "/execution-history.key");
  ASSERT_EQ(historyKey.size(), 32u);
  const std::string out = results[calls.size() - 2].text;
  for (const std::string& shown : {base64Encode(mfaKey), hexEncode(lockKey), base64Encode(historyKey),
                                   std::string("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC")}) {
    EXPECT_EQ(out.find(shown), std::string::npos) << shown << " in\n" << out;
  }
  EXPECT_THAT(out, HasSubstr("\n[REDACTED]\n[REDACTED]\n[PRIVATE KEY REDACTED]\n[REDACTED]\n"));
  EXPECT_EQ(sentResult("t" + std::to_string(calls.size() - 2)).find(base64Encode(mfaKey)), std::string::npos);
  // The raw bytes never reach the model as text.
  EXPECT_EQ(results.back().text.find(mfaKey), std::string::npos);
  EXPECT_THAT(results.back().text, HasSubstr("[Binary output omitted from model context"));
}

}  // namespace
}  // namespace kelto::testing
