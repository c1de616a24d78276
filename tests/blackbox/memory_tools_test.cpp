// The memory tools through /chat: appends to a conversation's own folder with their file format
// and modes, path refusals, search, a scope folder replaced by a link, the notes in every turn's
// prompt, memory_read and memory_save, and the definitions the model is offered.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/agent_process.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Gives the memory tests one way to drive the agent: script a model reply full of tool calls, run
// it as a turn of conversation s1, and read back what each tool answered. The files are then
// checked on disk under scope(), so a test compares the reported text with the bytes that were
// written.
class MemoryToolsTurnsTest : public ToolAgentTest {
 protected:
  // The workspace is kept apart from scope(), so a note landing in the conversation's folder
  // cannot have got there by way of the workspace setting.
  Json extraConfig() const override { return {{"workspace_dir", dir.file("ws")}}; }

  // Rebuilds the folder name the agent derives: the first 32 of the 64 hex digits of the SHA-256
  // of "session:s1". The key has to name the same conversation that turn() passes to chat(), or
  // the tests would look in a folder the agent does not use.
  std::string scope() const { return dir.file("memory-scopes/" + sha256Hex("session:s1").substr(0, 32)); }

  // Gives the local calendar date, not the UTC one, since the expected daily file names are built
  // from it. The ten characters and the terminator fit the 16-byte buffer, and strftime's return
  // value leaves the terminator out of the string.
  static std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &local));
  }

  // One turn of conversation s1 in which the model makes the calls; their results in order, each
  // without the execution header lines and with "Error: " kept.
  std::vector<std::string> turn(const std::vector<std::pair<std::string, Json>>& list) {
    // The ids m0, m1, ... follow the list's positions, which is how each result is matched to its
    // call afterwards.
    std::vector<ScriptedCall> scripted;
    for (std::size_t i = 0; i < list.size(); ++i)
      scripted.push_back({"m" + std::to_string(i), list[i].first, dumpJSON(list[i].second)});
    // All calls travel in a single model reply; the second scripted reply ends the turn once their
    // results have gone back.
    script({calls(scripted), answer("done")});
    (void)chat("go", "s1");
    std::vector<std::string> out;
    for (const auto& c : scripted) {
      std::string text = toolResult(c.id);
      // Drops at most two leading lines that start with "[", so "[a]\n[b]\ntext" becomes "text".
      // When there is no line break, find gives npos, adding 1 wraps to 0 and the text stays as it
      // was. A tool text that itself begins with "[" can lose its first line here if fewer than
      // two headers precede it.
      for (int header = 0; header < 2 && text.starts_with("["); ++header) text = text.substr(text.find('\n') + 1);
      out.push_back(text);
    }
    return out;
  }

  // Keeps the permission, set-id and sticky bits and masks off the file type. A path that cannot
  // be read yields 0, which no expected mode equals, so a missing file fails the comparison.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(MemoryToolsTurnsTest, AppendsThenReadsTheDailyNoteOfTheConversationsOwnFolder) {
  const std::string date = today();
  // The calls depend on their order: the two writes build the note that the later reads expect.
  // "today" and "daily" have to reach the same file, and the bare date has to resolve to it as
  // well.
  const auto got = turn({{"memory_write", {{"content", "hello"}, {"target", "today"}}},
                         {"memory_write", {{"content", "world"}, {"target", "daily"}, {"section", "Policy"}}},
                         {"memory_get", {{"path", "notes"}}},
                         {"memory_get", {{"path", "memory/a..b.md"}}},
                         {"memory_get", {{"path", date}}},
                         {"memory_get", {{"path", date}, {"from", 9}}}});
  ASSERT_EQ(got.size(), 6u);
  // The total counts the whole file, not just the new text: a 12-character heading "# YYYY-MM-DD",
  // two line breaks, "hello" and a final line break make 12 + 2 + 5 + 1 = 20.
  EXPECT_EQ(got[0], "✅ Appended 5 chars to memory/" + date + ".md (total 20).");
  // The second write adds 18: a separating line break, "## Policy" (9), two line breaks, "world"
  // (5) and a last line break, so 20 + 18 = 38. The "5 chars" counts the content without its
  // section heading.
  EXPECT_EQ(got[1], "✅ Appended 5 chars to memory/" + date + ".md (total 38).");
  EXPECT_THAT(got[2], HasSubstr("only MEMORY.md and memory/<file> are accessible from memory tools (got \"notes\")"));
  // The name a..b.md climbs nowhere, yet two dots in a row are enough for the refusal; the rule is
  // not limited to a whole ".." path component.
  EXPECT_THAT(got[3], HasSubstr("parent-directory traversal is not allowed"));
  // Seven lines carry text or separate it, and the empty piece after the final line break counts
  // as the eighth. That is why from=9 in the next check is the first offset past the end.
  EXPECT_EQ(got[4], "📄 memory/" + date + ".md — lines 1–8 of 8\n\n# " + date + "\n\nhello\n\n## Policy\n\nworld\n");
  EXPECT_EQ(got[5], "(memory/" + date + ".md has only 8 lines; from=9 is past the end)");

  const std::string file = scope() + "/memory/" + date + ".md";
  EXPECT_EQ(readTestFile(file), "# " + date + "\n\nhello\n\n## Policy\n\nworld\n");
  // Notes are private to the owner: 0600 for the file and 0700 for both folders, including the
  // scope folder that the first write had to create.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(scope()), 0700u);
  EXPECT_EQ(modeOf(scope() + "/memory"), 0700u);
}

TEST_F(MemoryToolsTurnsTest, SearchFindsScoredLinesAndRefusesAnEmptyTokenization) {
  fs::create_directories(scope() + "/memory");
  writeTestFile(scope() + "/MEMORY.md", "deployment keys over ssh\n");
  writeTestFile(scope() + "/memory/2025-01-01.md", "nothing\n");
  // The first query mixes case and punctuation, and its words match inside longer ones: "deploy"
  // in "deployment", "key" in "keys". The second holds just a single letter and a comma, which
  // leaves no word to search for.
  const auto got = turn({{"memory_search", {{"query", "Deploy, SSH key!"}}}, {"memory_search", {{"query", "a ,"}}}});
  ASSERT_EQ(got.size(), 2u);
  // The "2 memory file(s)" are the files searched, not the files with a match, since the dated
  // note says nothing relevant. The prefix match leaves whatever follows the hit open.
  EXPECT_THAT(got[0], StartsWith("🔍 1 match for \"Deploy, SSH key!\" across 2 memory file(s):\n\n"
                                 "── [1] MEMORY.md:1  (score=36) ──\ndeployment keys over ssh\n\n"));
  EXPECT_EQ(got[1], "(empty query after tokenization — nothing to search)");
}

TEST_F(MemoryToolsTurnsTest, AScopeFolderReplacedByALinkTakesNoWrite) {
  TempDir elsewhere;
  // The parent has to exist first, because creating a symbolic link does not create missing
  // folders above it.
  fs::create_directories(dir.file("memory-scopes"));
  fs::create_directory_symlink(elsewhere.path(), scope());
  // Both routes are tried, the default MEMORY.md and the daily file, which sits one folder deeper,
  // because each has to notice the link at the scope folder itself.
  const auto got = turn({{"memory_write", {{"content", "leak"}}}, {"memory_write", {{"content", "leak"}, {"target", "today"}}}});
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& r : got) EXPECT_THAT(r, HasSubstr("memory paths must not be symbolic links"));
  // The error text alone would not show that nothing was created before the refusal; the link's
  // target has to be still empty.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(MemoryToolsTurnsTest, NotesReachThePromptBoundedAndMemoryReadWhole) {
  fs::create_directories(scope());
  // Exactly 9000 characters: the 6 of "start\n" and 8994 of filler. The recognisable first line
  // shows that the prompt keeps the beginning, and the length makes the prompt shorten the rest.
  const std::string big = "start\n" + std::string(9000 - 6, 'n');
  writeTestFile(scope() + "/MEMORY.md", big);
  // The read comes before the save, so it is expected to return the file as the test wrote it.
  const auto got = turn({{"memory_read", Json::object()}, {"memory_save", {{"content", "x"}, {"target", "today"}}}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], big);
  // The target "today" has no effect on memory_save, which goes to MEMORY.md. As the old text had
  // no final line break, a blank line is put in between: 9000 + 2 + 1 + 1 = 9004.
  EXPECT_EQ(got[1], "✅ Appended 1 char to MEMORY.md (total 9004).");
  EXPECT_EQ(readTestFile(scope() + "/MEMORY.md"), big + "\n\nx\n");
  // Confirms that the ignored target did not create a daily folder either.
  EXPECT_FALSE(fs::exists(scope() + "/memory"));

  // The first request of the turn carried the notes in its runtime context.
  const auto sent = modelRequests();
  ASSERT_FALSE(sent.empty());
  const Json body = sent.front().json();
  std::string runtime;
  // Blocks without a text field add an empty string, so the notes are found in whichever block of
  // the last message holds them.
  for (const auto& block : body["messages"].back()["content"]) runtime += block.value("text", "");
  EXPECT_THAT(runtime, HasSubstr("## Your Memory\n[Notes from this project/conversation only. Historical claims may "
                                 "be stale; confirm connection errors against this conversation's recent tool "
                                 "results.]\nstart\n"));
  EXPECT_THAT(runtime, HasSubstr("\n[... output shortened; inspect the original source for omitted detail ...]\n"));
  // The marker alone could accompany an unshortened copy, so the complete text has to be absent
  // too.
  EXPECT_EQ(runtime.find(big), std::string::npos);
}

TEST_F(MemoryToolsTurnsTest, TheModelIsOfferedTheMemoryToolsInOrderWithTheirSchemas) {
  script({answer("hi")});
  (void)chat("hello", "s1");
  const auto sent = modelRequests();
  ASSERT_FALSE(sent.empty());
  const Json tools = sent.back().json()["tools"];
  std::vector<std::string> names;
  std::map<std::string, Json> byName;
  for (const auto& t : tools) {
    names.push_back(t.value("name", ""));
    byName[names.back()] = t;
  }
  const auto at = std::find(names.begin(), names.end(), "memory_save");
  ASSERT_NE(at, names.end());
  // The five memory tools have to stand next to each other in this order; tools before and after
  // them may change freely.
  EXPECT_EQ(std::vector<std::string>(at, std::min(at + 5, names.end())),
            (std::vector<std::string>{"memory_save", "memory_read", "memory_search", "memory_get", "memory_write"}));

  // The reference stays valid through the later byName lookups, as a std::map does not move its
  // elements.
  const Json& search = byName["memory_search"];
  EXPECT_EQ(search["description"],
            "Focused keyword search of this project/conversation's MEMORY.md and memory/*.md. On standalone agents, "
            "prefer conversation_search for unified recall across conversations and memory notes with automatic "
            "reranking. Returns best-scoring paragraphs with file+line (Hebrew+English, case-insensitive). Prefer this "
            "over memory_read (which is expensive).");
  // Schemas are compared as parsed JSON, so key order and spacing do not matter, while each
  // wording has to match to the character.
  EXPECT_EQ(search["input_schema"],
            Json::parse(R"({"type":"object","required":["query"],"properties":{
              "query":{"type":"string","description":"What to look for. Multiple words are AND-scored (all-on-one-line wins). Example: \"WhatsApp aliasing vesko\" or \"compress dry-run bucket\"."},
              "max":{"type":"integer","description":"Max results to return (default 10, ceiling 30)."},
              "context":{"type":"integer","description":"Lines of context to include around each match (default 2, max 6)."}}})"));
  EXPECT_EQ(byName["memory_get"]["description"],
            "Read a slice of a memory file (MEMORY.md or memory/<date>.md) by line range — use AFTER memory_search "
            "surfaces a file. Path accepts \"MEMORY.md\", \"memory/YYYY-MM-DD.md\", or a bare date.");
  EXPECT_EQ(byName["memory_get"]["input_schema"],
            Json::parse(R"({"type":"object","required":["path"],"properties":{
              "path":{"type":"string","description":"File path. \"MEMORY.md\" or \"memory/YYYY-MM-DD.md\" or just \"YYYY-MM-DD\"."},
              "from":{"type":"integer","description":"1-based line offset to start from (default 1)."},
              "lines":{"type":"integer","description":"How many lines to read (default 200, max 500)."}}})"));
  EXPECT_EQ(byName["memory_write"]["description"],
            "Append durable memory within this project/conversation only. target=\"memory\" (default, MEMORY.md) for "
            "long-term facts (preferences, decisions, identities); target=\"today\" for transient daily notes; or an "
            "explicit memory/<file>.md path.");
  // Inside the raw string, "\\n" parses to a backslash followed by n, so the model reads those two
  // characters in the example and not a line break.
  EXPECT_EQ(byName["memory_write"]["input_schema"],
            Json::parse(R"({"type":"object","required":["content"],"properties":{
              "content":{"type":"string","description":"Markdown text to append."},
              "target":{"type":"string","description":"\"memory\" (default, → MEMORY.md), \"today\" (→ memory/YYYY-MM-DD.md), or an explicit path like \"memory/2026-05-24.md\"."},
              "section":{"type":"string","description":"Optional H2 section heading prepended to the content. Example: \"WhatsApp policy\" becomes \"## WhatsApp policy\\n\\n<content>\"."}}})"));
}

// The workspace folder (the in-process MCP server's memory) is made the conversation's own scope, so
// the agent's turn and a separate `--mcp` process append to one MEMORY.md at the same time.
class MemoryTwoProcessesTest : public MemoryToolsTurnsTest {
 protected:
  Json extraConfig() const override { return {{"workspace_dir", scope()}}; }
};

TEST_F(MemoryTwoProcessesTest, AppendsFromTheAgentAndAnMCPProcessAtOnceAreAllKept) {
  // Ten replies of ten calls each give the agent 100 appends, spread over several rounds so that
  // they can overlap with the other process's 100.
  constexpr int kEach = 100, kPerRound = 10;
  std::vector<ScriptedResponse> answers;
  for (int round = 0; round < kEach / kPerRound; ++round) {
    std::vector<ScriptedCall> list;
    for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i)
      list.push_back({"a" + std::to_string(i), "memory_save", dumpJSON(Json{{"content", "agent-" + std::to_string(i)}})});
    answers.push_back(calls(list));
  }
  answers.push_back(answer("done"));
  script(std::move(answers));

  // One JSON-RPC request per line, prepared in full beforehand so that the second process can work
  // through them without waiting for the test.
  std::string input;
  for (int i = 0; i < kEach; ++i)
    input += dumpJSON(Json{{"jsonrpc", "2.0"},
                           {"id", i},
                           {"method", "tools/call"},
                           {"params", {{"name", "memory_save"}, {"arguments", {{"content", "mcp-" + std::to_string(i)}}}}}}) +
             "\n";
  // The chat call blocks until its turn ends, so it needs a thread of its own for the two writers
  // to overlap.
  std::thread turn([&] { (void)chat("go", "s1"); });
  const CommandRun mcp = runAgentCommand({"--mcp"}, {{"KELTO_DATA_DIR", dir.path()}}, dir.path(), input);
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable would end the whole test program. The join also ensures the agent's turn is
  // over before the file is read.
  turn.join();
  ASSERT_EQ(mcp.status.exitCode(), 0) << mcp.err;

  // Every entry once, each on its own line: no append was lost or ran into another.
  const std::string text = readTestFile(scope() + "/MEMORY.md");
  std::vector<std::string> got, want;
  // Collects the non-empty lines that end in a line break, so "agent-0\n\nmcp-0\n" gives two
  // entries. Two appends run together as "agent-0mcp-0" would give one line that matches nothing
  // expected, and a cut-off last line would be missing.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) got.push_back(text.substr(start, nl - start));
  }
  for (int i = 0; i < kEach; ++i) {
    want.push_back("agent-" + std::to_string(i));
    want.push_back("mcp-" + std::to_string(i));
  }
  // How the two writers interleave is not fixed, so both lists are sorted. Comparing the full
  // lists, not sets, also catches an entry written twice.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelto::testing
