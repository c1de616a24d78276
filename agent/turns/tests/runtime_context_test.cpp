// The runtime context block: the time lines, the sections and their order, the daily memory files
// and how the block joins the last user message.
#include "turns/runtime_context.hpp"

#include <ctime>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::writeTestFile;
namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "[Runtime context — refreshed on every request; not part of the conversation history]\n\n";

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} +
         std::chrono::minutes{mi};
}

TEST(CurrentTimePrompt, LocalWithZoneNameAndUTCInZ) {
  // POSIX zone rules need no zone database.
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* local;
    const char* utc;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 3, 4, 8, 7), "Tue, 04 Mar 2025 09:07:00 CET",
       "2025-03-04T08:07:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2025, 7, 1, 22, 30), "Wed, 02 Jul 2025 00:30:00 CEST",
       "2025-07-01T22:30:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 4, 8, 7), "Tue, 04 Mar 2025 03:07:00 EST",
       "2025-03-04T08:07:00Z"},
      {"UTC0", utc(2025, 12, 31, 23, 59), "Wed, 31 Dec 2025 23:59:00 UTC", "2025-12-31T23:59:00Z"},
  };
  for (const auto& tc : cases) {
    testing::ScopedEnv env;
    env.set("TZ", tc.tz);
    tzset();
    EXPECT_EQ(currentTimePrompt(tc.t + 400ms),
              std::string("## Current Time\n- Local: ") + tc.local + "\n- UTC: " + tc.utc +
                  "\nAuthoritative — don't use your training cutoff. Derive timestamps from this or a fresh "
                  "`date`.\n")
        << tc.tz;
  }
  tzset();
}

class RuntimeContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setRuntimeContextHooks({.memoryRoot = [this](const std::string& s) { return s == "webui:a" ? root_ : ""; },
                            .memoryPathAllowed = allowUnlessRefused()});
    fs::create_directory(memoryDir());
  }
  void TearDown() override { setRuntimeContextHooks({}); }

 public:  // the arrange steps of a table reach these
  std::string memoryDir() const { return root_ + "/memory"; }
  void daily(const std::string& name, const std::string& content) {
    writeTestFile(memoryDir() + "/" + name, content);
  }

  // The guard stands in for the memory folder's: it refuses the paths in refused_.
  std::function<bool(const std::string&, const std::string&)> allowUnlessRefused() {
    return [this](const std::string& root, const std::string& path) {
      return root == root_ && !refused_.contains(path);
    };
  }

  testing::TempDir dir_;
  std::string root_ = dir_.path();
  std::set<std::string> refused_;
};

TEST_F(RuntimeContextTest, DailyMemoryTakesTheLastTwoEntriesNewestFirst) {
  daily("2025-03-01.md", "first");
  daily("2025-03-02.md", "second");
  daily("2025-03-03.md", "third");
  EXPECT_EQ(
      scopedDailyMemoryPrompt("webui:a"),
      "\n\n## Scoped daily memory: 2025-03-03.md\nthird\n\n## Scoped daily memory: 2025-03-02.md\nsecond");
  EXPECT_EQ(scopedDailyMemoryPrompt("webui:other"), "");
}

TEST_F(RuntimeContextTest, DailyMemoryEntriesThatAreSkippedStillUseTheirPlace) {
  struct Case {
    const char* name;
    std::function<void(RuntimeContextTest&)> arrange;
    const char* shown;  // the file names shown, in order
  } cases[] = {
      {"a folder sorting last",
       [](RuntimeContextTest& t) {
         t.daily("2025-03-01.md", "x");
         t.daily("2025-03-02.md", "x");
         fs::create_directory(t.memoryDir() + "/zz-archive");
       },
       "2025-03-02.md"},
      {"a file the folder's guard refuses",
       [](RuntimeContextTest& t) {
         t.daily("2025-03-02.md", "x");
         t.daily("2025-03-03.md", "x");
         t.refused_.insert(t.memoryDir() + "/2025-03-03.md");
       },
       "2025-03-02.md"},
      {"empty and non-markdown files",
       [](RuntimeContextTest& t) {
         t.daily("2025-03-01.md", "x");
         t.daily("2025-03-02.md", "");
         t.daily("2025-03-03.txt", "x");
       },
       ""},
  };
  for (const auto& tc : cases) {
    fs::remove_all(memoryDir());
    fs::create_directory(memoryDir());
    refused_.clear();
    tc.arrange(*this);
    std::string got = scopedDailyMemoryPrompt("webui:a");
    std::string shown;
    for (std::size_t at = got.find(": "); at != std::string::npos; at = got.find(": ", at + 1)) {
      if (!shown.empty()) shown += ",";
      shown += got.substr(at + 2, got.find('\n', at) - at - 2);
    }
    EXPECT_EQ(shown, tc.shown) << tc.name;
  }
}

TEST_F(RuntimeContextTest, DailyMemoryIsBoundedAndNeedsItsFolderAndGuard) {
  daily("2025-03-01.md", std::string(10000, 'm'));
  std::string bounded = scopedDailyMemoryPrompt("webui:a");
  EXPECT_TRUE(bounded.starts_with("\n\n## Scoped daily memory: 2025-03-01.md\nmmm"));
  EXPECT_LE(bounded.size(), std::string("\n\n## Scoped daily memory: 2025-03-01.md\n").size() + 4000);

  setRuntimeContextHooks({.memoryRoot = [this](const std::string&) { return root_; }});
  EXPECT_EQ(scopedDailyMemoryPrompt("webui:a"), "") << "no guard, no note";
  setRuntimeContextHooks({.memoryRoot = [this](const std::string&) { return root_; },
                          .memoryPathAllowed = allowUnlessRefused()});
  fs::remove_all(memoryDir());
  EXPECT_EQ(scopedDailyMemoryPrompt("webui:a"), "");
}

TEST_F(RuntimeContextTest, SectionsInOrderEachOnlyWithContent) {
  daily("2025-03-01.md", "daily");
  RuntimeContextHooks h{
      .memoryRoot = [this](const std::string&) { return root_; },
      .memoryPathAllowed = allowUnlessRefused(),
      .persistedMemory = [](const std::string& s) { return s == "webui:a" ? "notes" : ""; },
      .localSubagentStatusPrompt =
          [](const std::string&) { return "\n\n## Current subagents\n- c: t (running)\n"; },
      .sharedTasksContext = [](const std::string&) { return "\n\n## Shared board"; },
  };
  setRuntimeContextHooks(h);
  auto t = utc(2025, 3, 4, 8, 7);
  std::string daily = "\n\n## Scoped daily memory: 2025-03-01.md\ndaily";
  std::string rest = "\n\n## Current subagents\n- c: t (running)\n\n\n## Shared board";
  EXPECT_EQ(turnContextPrompt("webui:a", t),
            currentTimePrompt(t) + "\n\n## Your Memory\nnotes" + daily + rest);
  EXPECT_EQ(turnContextPrompt("webui:b", t), currentTimePrompt(t) + daily + rest);
  setRuntimeContextHooks({});
  EXPECT_EQ(turnContextPrompt("webui:a", t), currentTimePrompt(t));
}

ContentBlock text(std::string s) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(s);
  return b;
}

// Each message as role:block,block with blocks as type(text), the context block as "ctx".
std::string shape(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += " | ";
    out += m.role + ":";
    if (const auto* s = std::get_if<std::string>(&m.content)) out += "\"" + *s + "\"";
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content)) {
      for (std::size_t i = 0; i < blocks->size(); ++i) {
        const ContentBlock& b = (*blocks)[i];
        if (i > 0) out += ",";
        if (b.ephemeral && b.text == std::string(kHeader) + "now") {
          out += "ctx";
        } else {
          out += b.type + "(" + b.text + ")" + (b.ephemeral ? "!" : "");
        }
      }
    }
    if (std::holds_alternative<nlohmann::json>(m.content)) out += "json";
  }
  return out;
}

TEST(WithTurnContext, JoinsTheLastUserMessageOrAddsOne) {
  ContentBlock image;
  image.type = "image";
  image.source = ImageSource{.type = "base64", .mediaType = "image/png", .data = "iVBO"};
  struct Case {
    const char* name;
    std::vector<Message> in;
    const char* out;
  } cases[] = {
      {"plain user text", {{.role = "user", .content = std::string("hi")}}, "user:text(hi),ctx"},
      {"text and image keep both",
       {{.role = "assistant", .content = std::string("a")},
        {.role = "user", .content = std::vector<ContentBlock>{text("look"), image}}},
       "assistant:\"a\" | user:text(look),image(),ctx"},
      {"generic block list",
       {{.role = "user", .content = nlohmann::json::parse(R"([{"type":"text","text":"j"}])")}},
       "user:text(j),ctx"},
      {"last message from the assistant",
       {{.role = "user", .content = std::string("q")}, {.role = "assistant", .content = std::string("a")}},
       "user:\"q\" | assistant:\"a\" | user:ctx"},
      {"no messages", {}, "user:ctx"},
      {"user message without content", {{.role = "user"}}, "user: | user:ctx"},
  };
  for (const auto& tc : cases) {
    std::string before = shape(tc.in);
    EXPECT_EQ(shape(withTurnContext(tc.in, "  now\n")), tc.out) << tc.name;
    EXPECT_EQ(shape(tc.in), before) << tc.name << ": the input changed";
  }

  std::vector<Message> in{{.role = "user", .content = std::string("hi")}};
  for (std::string_view blank : {"", " \n\t "}) EXPECT_EQ(shape(withTurnContext(in, blank)), "user:\"hi\"");
}

}  // namespace
}  // namespace kelto
