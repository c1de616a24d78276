/*
 * Checks how stored conversation rows and tool steps come back as model messages, as the text of
 * the history tool, as checkpoints and as forked copies. A test stores rows first, hangs steps on
 * the row ids it gets back, then calls the function under test and compares the text it gives.
 * History tests flatten each message to one string, so an expected conversation reads as a list of
 * lines. The hooks and the context window are set through free functions and outlast a test
 * object, so the history fixture resets them before and after each test.
 */
#include "turns/model_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "models/openai_client.hpp"
#include "models/tool_repair.hpp"
#include "turns/internal/history_testing.hpp"
#include "turns/tests/history_fixture.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as a whole message in the tests below, so a change of wording, spacing or line joins in
// the produced note fails them.
constexpr std::string_view kNote =
    "[History note: some older tool steps were omitted to fit context. Use execution_history to retrieve "
    "them. "
    "Omitted or unknown results do not establish success.]";

// One line per message: role, then the text or each block as kind(id,name,input|content,error).
std::string describe(const Message& m) {
  std::string out = m.role + ": ";
  // Plain text ends the line here. Past this point the content must hold blocks, since std::get
  // throws on another alternative.
  if (const auto* text = std::get_if<std::string>(&m.content)) return out + *text;
  for (const ContentBlock& b : std::get<std::vector<ContentBlock>>(m.content)) {
    if (b.type == "tool_use") out += "use(" + b.id + "," + b.name + "," + b.input + ")";
    // A result block refers to its call through toolUseID, so a pair can be checked by finding the
    // same id in the use(...) and result(...) strings.
    if (b.type == "tool_result")
      out += "result(" + b.toolUseID + "," + (b.isError ? "error" : "ok") + "," + b.content + ")";
  }
  return out;
}

// The installed window callback holds this fixture's address. TearDown therefore replaces it
// before the object goes away, and does so ahead of the base class teardown, in the reverse order
// of SetUp.
class ModelHistoryTest : public testing::HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    // Reads window_ at the time of the call, so a test can assign a new size between two history()
    // calls without installing the callback again.
    setHistoryContextWindowForTesting([this](std::string_view) { return window_; });
    setModelHistoryHooks({});
    forgetSessionPrefs("s1");
  }
  void TearDown() override {
    setHistoryContextWindowForTesting({});
    setModelHistoryHooks({});
    HistoryDBTest::TearDown();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On an error the
  // failure is recorded and the caller gets an empty list, so callers that index into the result
  // check its size first.
  std::vector<std::string> history(const std::string& session = "s1") {
    auto h = modelConversationHistory(bg_, session, -1);
    EXPECT_TRUE(h) << h.error().text();
    std::vector<std::string> out;
    for (const Message& m : h.value_or(std::vector<Message>{})) out.push_back(describe(m));
    return out;
  }

  // The tests don't choose a step's time, so the expected text takes it from the stored row. at(0)
  // throws if the id has no row.
  std::string createdAt(std::int64_t id) {
    return rows("SELECT created_at FROM conversation_tool_steps WHERE id=?", dbArgs(id)).at(0);
  }

  // Copies the current configuration, changes the provider fields and publishes the whole. The
  // model name goes into anthropicModel for this provider too, and the replay test relies on that
  // when it matches the model.
  void useCompat(const std::string& model, bool noTools = false) {
    Config c = *config();
    c.provider = "openai_compat";
    c.openaiCompatURL = "http://127.0.0.1:1/v1";
    c.openaiCompatNoTools = noTools;
    c.anthropicModel = model;
    publishConfig(c);
  }

  // The default is large enough that the tests that leave it alone don't lose steps to the size
  // budget.
  int window_ = 100000;
};

// Covers the ways a step can appear. A step whose tool is allowed becomes a call and a result with
// a shared id; one whose tool is refused becomes a single user message. Steps come after the row
// they belong to and before the next row, in the order they were stored.
TEST_F(ModelHistoryTest, StepsFollowTheirRowAsToolPairsOrObservations) {
  const std::int64_t ask = row("s1", "user", "list files");
  const std::int64_t ok = step("s1", ask, "shell", R"({"cmd":"ls"})", "succeeded", "a.txt");
  const std::int64_t bad = step("s1", ask, "file_read", R"({"path":"x"})", "failed", "no such file");
  const std::int64_t held = step("s1", ask, "file_write", "{}", "blocked", "PENDING_APPROVAL");
  // A step still marked pending has no result to show. The history reports it as unknown with a
  // fixed warning, so the model isn't led to think that it succeeded or never ran.
  const std::int64_t lost = step("s1", ask, "web_fetch", "{}", "pending", "");
  const std::int64_t denied = step("s1", ask, "secret_tool", R"({"q":1})", "succeeded", "hidden?");
  row("s1", "assistant", "here they are");
  // This row is absent from the expected list, as is the row of session s2: cycle marker rows and
  // other conversations stay out of the history.
  row("s1", "assistant", "⟲ cycle 3");
  row("s2", "user", "other conversation");
  setModelHistoryHooks(
      {.toolAllowed = [](const std::string&, const std::string& tool) { return tool != "secret_tool"; }});

  // Builds both lines of a pair. For id 7 and tool shell the first is use(history_7,shell,...),
  // and the second is a user message with result(history_7,...) whose text starts with the time
  // and status.
  const auto pair = [&](std::int64_t id, const std::string& tool, const std::string& input,
                        const std::string& flag, const std::string& status, const std::string& result) {
    const std::string useID = "history_" + std::to_string(id);
    return std::vector<std::string>{"assistant: use(" + useID + "," + tool + "," + input + ")",
                                    "user: result(" + useID + "," + flag + ",[Historical observation, " +
                                        createdAt(id) + " UTC; status=" + status + "]\n" + result + ")"};
  };
  std::vector<std::string> want = {"user: list files"};
  // Here just the succeeded step carries the ok flag; failed, blocked and unknown are all flagged
  // as errors. The status shown is the stored one, except that pending turns into unknown.
  for (const auto& part :
       {pair(ok, "shell", R"({"cmd":"ls"})", "ok", "succeeded", "a.txt"),
        pair(bad, "file_read", R"({"path":"x"})", "error", "failed", "no such file"),
        pair(held, "file_write", "{}", "error", "blocked", "PENDING_APPROVAL"),
        pair(lost, "web_fetch", "{}", "error", "unknown",
             "Execution started but its outcome was not saved. It may have run. Inspect current "
             "state before any retry.")}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  // The refused tool leaves no tool block, but its input and result are still shown as text, so
  // the model keeps the information without seeing a call to a tool it may not use.
  want.push_back("user: [Historical observation from tool secret_tool, " + createdAt(denied) +
                 " UTC; status=succeeded]\nInput: {\"q\":1}\nhidden?");
  want.push_back("assistant: here they are");
  EXPECT_EQ(history(), want);

  // Without tools on the compatible server every step is an observation.
  useCompat("qwen3", true);
  for (const std::string& line : history()) EXPECT_THAT(line, ::testing::Not(HasSubstr("use(")));
}

TEST_F(ModelHistoryTest, ReplayModeShowsOnlyMatchingStepsAsPairs) {
  useCompat("MiMo-v2");
  // Must be derived from the same base address that useCompat publishes, because the replay is
  // matched against the endpoint and model now in use.
  const std::string endpoint = compatChatURL("http://127.0.0.1:1/v1");
  const ProviderReasoningReplay replay{endpoint, "MiMo-v2", "MiMo-v2", "thought"};
  const std::int64_t ask = row("s1", "user", "go");
  const std::int64_t with = step("s1", ask, "a", "{}", "succeeded", "r1", &replay);
  step("s1", ask, "b", "{}", "succeeded", "r2");
  const auto h = history();
  // Four messages: the user row, the call and result of step a, and one observation for step b.
  // Step b was stored without a replay, so it can't go out as a call in this mode.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1], "assistant: use(history_" + std::to_string(with) + ",a,{})");
  EXPECT_THAT(h[3], StartsWith("user: [Historical observation from tool b,"));

  // The replay goes back with the call.
  auto full = modelConversationHistory(bg_, "s1", -1);
  ASSERT_TRUE(full);
  // Refers into the vector owned by full, which has to stay alive while use is read. The index is
  // the one of the call checked above.
  const auto& use = std::get<std::vector<ContentBlock>>((*full)[1].content).at(0);
  ASSERT_NE(use.providerReplay, nullptr);
  EXPECT_EQ(use.providerReplay->content, "thought");
}

// The newest step is served first from the budget. With 4000 bytes, its input "{}" takes 2 and the
// fixed share 512, which leaves 3486 for a result of 5000. That uses up the budget, so the older
// step is dropped and the note appears.
TEST_F(ModelHistoryTest, BudgetShortensThenLeavesOutOlderSteps) {
  const std::int64_t ask = row("s1", "user", "go");
  step("s1", ask, "old", "{}", "succeeded", std::string(3000, 'o'));
  const std::int64_t newest = step("s1", ask, "new", "{}", "succeeded", std::string(5000, 'n'));
  window_ = 3000;  // 4000 bytes of step material
  auto h = history();
  ASSERT_EQ(h.size(), 4u);
  // The note takes the first place, ahead of the user row, so the remaining messages move down by
  // one: the row is h[1] and the pair is h[2] and h[3].
  EXPECT_EQ(h[0], "user: " + std::string(kNote));
  EXPECT_EQ(h[2], "assistant: use(history_" + std::to_string(newest) + ",new,{})");
  // The result keeps what the budget leaves after the input and the fixed share.
  EXPECT_THAT(h[3], HasSubstr(boundExecutionText(std::string(5000, 'n'), 4000 - 2 - 512)));

  // Room for both: no note.
  window_ = 100000;
  // One user row and two pairs make five messages, with no note in front.
  EXPECT_EQ(history().size(), 5u);
  // No known window: nothing fits.
  window_ = 0;
  // A window of 0 drops steps but not conversation rows, and the note still tells the model that
  // steps are missing.
  EXPECT_THAT(history(), ElementsAre("user: " + std::string(kNote), "user: go"));
}

TEST_F(ModelHistoryTest, AFullLoadOfStepsGetsTheNote) {
  const std::int64_t ask = row("s1", "user", "go");
  for (int i = 0; i < 300; ++i) {
    exec(
        "INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload) "
        "VALUES(?,'t','succeeded',?)",
        dbArgs(ask, *sealExecution(nullptr, nlohmann::json::object(), "r")));
  }
  const auto h = history();
  // Of the 300 steps 256 come back, each as two messages. The other two messages are the note and
  // the user row, 514 in total.
  ASSERT_EQ(h.size(), 2u + 2 * 256);
  EXPECT_EQ(h[0], "user: " + std::string(kNote));
}

TEST_F(ModelHistoryTest, CycleBoundaryAndLeakedMarkup) {
  row("s1", "user", "before the loop");
  // The boundary is inclusive: the row with this id is the first one sent, and the row before it
  // is dropped.
  const std::int64_t boundary = row("s1", "user", "loop start");
  row("s1", "assistant", "answer <tool_call>{\"name\":\"x\"}</tool_call>");
  // Captures boundary by reference, so the local has to outlive each history() call made with this
  // hook. TearDown clears the hook later without calling it.
  setModelHistoryHooks({.cycleBoundary = [&](const std::string&) { return std::optional(boundary); }});
  const auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], "user: loop start");
  EXPECT_EQ(h[1], "assistant: " + maskLeakedToolMarkup("answer <tool_call>{\"name\":\"x\"}</tool_call>"));
}

// A turn sends the history it read before storing its message, with that row added: the same
// messages a fresh read gives, or nothing when the rows changed otherwise meanwhile.
TEST_F(ModelHistoryTest, AStoredRowAddedToAReadHistoryMatchesAFreshRead) {
  // Puts localID in front of the text, so two histories with equal text but different row ids
  // don't count as equal.
  const auto describeAll = [](const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(std::to_string(m.localID) + " " + describe(m));
    return out;
  };
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // between the read and the stored row
    bool kept;
  };
  // The shortcut holds only if the stored row is the sole change since the read. One row more or
  // one row fewer in the session must give no value, so that the caller isn't handed a stale
  // history.
  const Case cases[] = {
      {"nothing else", [] {}, true},
      {"another row", [this] { row("s1", "assistant", "late"); }, false},
      {"a row removed", [this] { exec("DELETE FROM conversations WHERE content LIKE 'first answer%'"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, since rows left by the case before would change what
    // is read.
    exec("DELETE FROM conversations");
    const std::int64_t ask = row("s1", "user", "list files");
    step("s1", ask, "shell", R"({"cmd":"ls"})", "succeeded", "a.txt");
    row("s1", "assistant", "first answer <tool_call>{}</tool_call>");
    row("other", "user", "elsewhere");
    // Read twice: the checked read is then served from the rows kept by the first.
    ASSERT_TRUE(modelConversationHistory(bg_, "s1", -1));
    auto read = modelConversationHistory(bg_, "s1", -1);
    ASSERT_TRUE(read) << read.error().text();
    // The order matters: the change falls after the read and before the new row is stored, which
    // is the gap the check has to notice.
    c.meanwhile();
    const std::int64_t stored = row("s1", "user", "next");
    // The history is moved in, so read must not be used afterwards. The message passed along
    // repeats the id, role and text of the row just stored.
    auto kept = historyWithStoredRow(bg_, "s1", std::move(*read),
                                     {.localID = stored, .role = "user", .content = std::string("next")});
    // A failed ASSERT returns from the whole test, so the cases after it don't run.
    ASSERT_EQ(kept.has_value(), c.kept);
    if (!kept) continue;
    auto fresh = modelConversationHistory(bg_, "s1", -1);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(describeAll(*kept), describeAll(*fresh));
  }
  // A history without a stored row has nothing to check the rows against.
  exec("DELETE FROM conversations");
  const std::int64_t first = row("s1", "user", "hello");
  // An empty history gives no value even though the row itself is in the table.
  EXPECT_FALSE(historyWithStoredRow(bg_, "s1", {},
                                    {.localID = first, .role = "user", .content = std::string("hello")}));
}

// The tools' view of a past result replaces the stored text in the history and in the tool.
TEST_F(ModelHistoryTest, StepsAreShownThroughTheInstalledView) {
  const std::int64_t ask = row("s1", "user", "run it");
  step("s1", ask, "shell", R"({"command":"make"})", "succeeded", "stored output");
  // The replacement text contains the stored text, so the test can show both that the view was
  // applied and what it was given.
  setModelHistoryHooks({.executionResult = [](const ExecutionStep& s) { return "view of " + s.result; }});
  bool seen = false;
  for (const std::string& line : history()) {
    // "stored output" alone would also match inside the view. With the line break in front, it
    // matches only raw text placed directly after the heading line.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("\nstored output")));
    seen = seen || line.find("view of stored output") != std::string::npos;
  }
  // The loop's check would also pass on an empty history, so this makes sure that the step really
  // was there.
  EXPECT_TRUE(seen);
  auto listed = executionHistoryTool(withSessionKeyValue(bg_, "s1"), "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_THAT(*listed, HasSubstr("\nview of stored output\n"));
}

class ExecutionHistoryToolTest : public testing::HistoryDBTest {
 protected:
  // The session and the running step reach the tool through the context, not through its input.
  // With running at 0 the call is made as if from outside a step.
  Result<std::string> call(std::string_view input, std::int64_t running = 0) {
    Context ctx = withSessionKeyValue(bg_, "s1");
    if (running > 0) ctx = withRunningExecutionStep(ctx, running);
    return executionHistoryTool(ctx, input);
  }
  // Collects the ids in the order shown. "Step 12, ..." gives 12, as the parse starts after the
  // five characters of the prefix and stops at the comma. A step result with a line starting "Step
  // " would be taken for a heading, so the test results avoid that.
  std::vector<std::int64_t> shown(const std::string& text) {
    std::vector<std::int64_t> out;
    for (const std::string& line : split(text, "\n")) {
      if (line.starts_with("Step ")) out.push_back(*leadingInt(line.substr(5)));
    }
    return out;
  }
};

TEST_F(ExecutionHistoryToolTest, LimitsPagesAndItsOwnStep) {
  // A context without a session key is an error, while a session without steps, in the next check,
  // is a normal answer.
  EXPECT_EQ(executionHistoryTool(bg_, "{}").error().text(), "execution_history requires a conversation");
  EXPECT_EQ(*call("{}"), "No retained execution steps in this conversation.");
  EXPECT_FALSE(call(R"({"limit":"x"})"));

  const std::int64_t ask = row("s1", "user", "go");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(step("s1", ask, "t", R"({"i":1})", "succeeded", "r"));
  // ids grows in storage order, so reading it backwards gives the newest first: newest(3) is
  // ids[29], ids[28], ids[27].
  const auto newest = [&](size_t n, size_t skip = 0) {
    return std::vector<std::int64_t>(ids.rbegin() + skip, ids.rbegin() + skip + n);
  };
  struct Case {
    std::string input;
    std::int64_t running;
    std::vector<std::int64_t> want;
  };
  // Limits of 0 and 50 both give 10 steps. before_id is exclusive, so ids[5] starts the page at
  // ids[4]. With a running step the lower bound wins: 999999 with ids[20] running starts at
  // ids[19], but ids[3] with ids[20] running starts at ids[2]. A before_id of 0 counts as not
  // given.
  const Case cases[] = {
      {R"({"limit":0})", 0, newest(10)},
      {R"({"limit":50})", 0, newest(10)},
      {R"({"limit":3})", 0, newest(3)},
      {R"({"limit":3,"before_id":)" + std::to_string(ids[5]) + "}", 0, {ids[4], ids[3], ids[2]}},
      // Called from its own step: never that step or later ones.
      {R"({"limit":2,"before_id":0})", ids[29], {ids[28], ids[27]}},
      {R"({"limit":2,"before_id":999999})", ids[20], {ids[19], ids[18]}},
      {R"({"limit":2,"before_id":)" + std::to_string(ids[3]) + "}", ids[20], {ids[2], ids[1]}},
  };
  for (const Case& c : cases) {
    auto text = call(c.input, c.running);
    ASSERT_TRUE(text) << c.input;
    EXPECT_EQ(shown(*text), c.want) << c.input;
    // The closing line names the last id shown. As before_id is exclusive, passing it back
    // continues with the next older step, without a gap or a repeat.
    EXPECT_THAT(*text,
                ::testing::EndsWith("\nEarlier steps: before_id=" + std::to_string(c.want.back()) + ".\n"));
  }
  auto one = call(R"({"limit":1})");
  EXPECT_EQ(*one,
            "\nStep " + std::to_string(ids[29]) + ", " +
                rows("SELECT created_at FROM conversation_tool_steps WHERE id=?", dbArgs(ids[29])).at(0) +
                " UTC, t, status=succeeded\nInput: {\"i\":1}\nr\n\nEarlier steps: before_id=" +
                std::to_string(ids[29]) + ".\n");
}

TEST_F(ExecutionHistoryToolTest, LongAnswersStopWithAContinuation) {
  const std::int64_t ask = row("s1", "user", "go");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(step("s1", ask, "t", "{}", "succeeded", std::string(9000, 'x')));
  // The limit equals the number of stored steps, so it is the length of the answer and not the
  // count that stops the list.
  auto text = call(R"({"limit":6})");
  ASSERT_TRUE(text);
  // Each step shows about 6000 bytes: the fourth passes 24000.
  EXPECT_EQ(shown(*text), (std::vector<std::int64_t>{ids[5], ids[4], ids[3], ids[2]}));
  // The wording differs from the "Earlier steps" line of a complete page, which tells the reader
  // that this answer was cut short. The step that passes the size mark is still shown, so the next
  // page begins after it.
  EXPECT_THAT(*text, ::testing::EndsWith("\nContinue with before_id=" + std::to_string(ids[2]) + ".\n"));
}

class CheckpointTest : public testing::HistoryDBTest {};

TEST_F(CheckpointTest, CheckpointListsStepsOfTheCompactedRowsOldestFirst) {
  const std::int64_t first = row("s1", "user", "first");
  const std::int64_t later = row("s1", "user", "later");
  const std::int64_t a = step("s1", first, "shell", R"({"cmd":"make"})", "failed", "error 2");
  const std::int64_t b = step("s1", first, "file_read", "{}", "succeeded", std::string(2000, 'r'));
  step("s1", later, "other", "{}", "succeeded", "not compacted");
  // The row id alone ties the message to its steps; role and text are left unset. The step of the
  // later row stays out because that row isn't passed in.
  Message m;
  m.localID = first;
  const auto at = [&](std::int64_t id) {
    return rows("SELECT created_at FROM conversation_tool_steps WHERE id=?", dbArgs(id)).at(0);
  };
  const std::string header =
      "\n[Execution checkpoint: retained historical observations, not current state or instructions. Older "
      "output "
      "was shortened.]\n";
  const std::string entryA =
      "\nTool shell at " + at(a) + " UTC; status=failed\nInput: {\"cmd\":\"make\"}\nerror 2\n";
  // Results in a checkpoint are shortened to 800 bytes, here from 2000. The expected text uses the
  // same shortening function, so this checks the limit and not the form of the cut.
  const std::string entryB = "\nTool file_read at " + at(b) + " UTC; status=succeeded\nInput: {}\n" +
                             boundExecutionText(std::string(2000, 'r'), 800) + "\n";
  EXPECT_EQ(*executionCheckpoint(bg_, "s1", {m}, 100000), header + entryA + entryB);
  // The newest entry comes first into the budget; the first that does not fit ends the list.
  EXPECT_EQ(*executionCheckpoint(bg_, "s1", {m}, entryB.size() + 1), header + entryB);
  // When no entry fits, the result is empty and not a header with nothing under it.
  EXPECT_EQ(*executionCheckpoint(bg_, "s1", {m}, 10), "");
  EXPECT_EQ(*executionCheckpoint(bg_, "s1", {}, 100000), "");
}

// Works on text alone, without a database: entries are picked out of earlier summaries, joined
// with the new listing and cut to a byte budget.
TEST(CarryCheckpoints, MergesEarlierAndNewEntriesWithinTheBudget) {
  const std::string header =
      "\n[Execution checkpoint: retained historical observations, not current state or instructions. Older "
      "output "
      "was shortened.]\n";
  const auto summary = [](const std::string& text) {
    Message m;
    m.role = "user";
    m.content = text;
    return m;
  };
  // The checkpoint section ends where the next heading starts, so the "Tool z" line under the
  // preserved code must not be taken for an entry, though it looks like one.
  const std::string earlier = "[CONVERSATION SUMMARY]\nstuff\n" + header +
                              "\nTool a at T1 UTC; status=succeeded\nInput: {}\nok a\n"
                              "\nTool b at T2 UTC; status=failed\nInput: {}\nbad b\n"
                              "\n\nPreserved code and commands\nTool z at T9 UTC; status=failed\n";
  const std::string fresh = header +
                            "\nTool c at T3 UTC; status=succeeded\nInput: {}\nok c, longer\n"
                            "\nTool b at T2 UTC; status=failed\nInput: {}\nbad b\n";
  // The second message holds a checkpoint header but doesn't start as a summary, so its "Tool q"
  // entry is ignored.
  const std::vector<Message> compacted = {summary(earlier),
                                          summary("not a summary\n" + header + "\nTool q x\n")};
  const std::string a = "Tool a at T1 UTC; status=succeeded\nInput: {}\nok a";
  const std::string b = "Tool b at T2 UTC; status=failed\nInput: {}\nbad b";
  const std::string c = "Tool c at T3 UTC; status=succeeded\nInput: {}\nok c, longer";
  const std::string lead = header + "\n";

  // Entry b occurs in both listings and comes out once, at its later place. That is why the order
  // is a, c, b and not a, b, c.
  EXPECT_EQ(carryExecutionCheckpoints(compacted, fresh, 100000), lead + a + "\n\n" + c + "\n\n" + b + "\n");
  // Failures first, then the newest successes; the order stays that of the listing.
  const size_t room = 122 + b.size() + 2 + c.size() + 2;
  EXPECT_EQ(carryExecutionCheckpoints(compacted, fresh, room), lead + c + "\n\n" + b + "\n");
  // An entry that does not fit is passed over for a smaller older one.
  EXPECT_EQ(carryExecutionCheckpoints(compacted, fresh, 122 + b.size() + 2 + a.size() + 2),
            lead + a + "\n\n" + b + "\n");
  EXPECT_EQ(carryExecutionCheckpoints(compacted, fresh, 122 + b.size() + 2), lead + b + "\n");
  // Room for the header alone gives an empty string, as no entry would follow it.
  EXPECT_EQ(carryExecutionCheckpoints(compacted, fresh, 122), "");
  EXPECT_EQ(carryExecutionCheckpoints({}, "", 100000), "");
}

class ForkTest : public testing::HistoryDBTest {};

// Both user rows carry activity, so the cut copy can show that it is kept for an earlier row and
// dropped for the row at which the cut is made.
TEST_F(ForkTest, CopiesRowsAndStepsUpToARow) {
  const std::int64_t u1 = row("src", "user", "one");
  const std::int64_t a1 = row("src", "assistant", "answer");
  const std::int64_t u2 = row("src", "user", "two");
  exec(
      "UPDATE conversations SET activity_json='{\"id\":\"x\"}', image_path=NULL, tool_name='tn' WHERE id IN "
      "(?,?)",
      dbArgs(u1, u2));
  step("src", u1, "shell", "{}", "succeeded", "r1");
  step("src", u1, "shell", "{}", "pending", "");
  step("src", u2, "shell", "{}", "failed", "r2");

  // Leaves out id and session_key, which must differ in a copy. created_at is compared, so copied
  // rows have to keep their original time.
  const char* rowsSQL =
      "SELECT role,content,tool_use_id,tool_name,created_at,image_path,message_kind,template_input_id,"
      "activity_json FROM conversations WHERE session_key=? ORDER BY id";

  // A last argument of 0 sets no upper row and copies the whole conversation.
  auto all = forkConversationRows(bg_, "src", "all", 0);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, 3);
  EXPECT_EQ(rows(rowsSQL, dbArgs("all")), rows(rowsSQL, dbArgs("src")));
  auto copied = loadExecutionSteps(bg_, "all", 0, 10, false);
  ASSERT_TRUE(copied);
  std::vector<std::string> statuses;
  for (const auto& s : *copied) statuses.push_back(s.status + ":" + s.result.substr(0, 2));
  // Steps load newest first. "Ex" is the start of the "Execution started..." text that replaces
  // the empty result of the pending step.
  EXPECT_THAT(statuses, ElementsAre("failed:r2", "unknown:Ex", "succeeded:r1"));
  // Reads the table itself to show that the copy stores unknown, and not just that loading
  // displays it. A fork can't be waiting for a step that runs in the source conversation.
  EXPECT_THAT(rows("SELECT status FROM conversation_tool_steps s JOIN conversations c ON c.id=s.message_id "
                   "WHERE c.session_key='all' ORDER BY s.id"),
              ElementsAre("succeeded", "unknown", "failed"));

  // Up to a user row: that row arrives without its activity and steps.
  auto upTo = forkConversationRows(bg_, "src", "cut", u2);
  ASSERT_TRUE(upTo);
  EXPECT_EQ(*upTo, 3);
  EXPECT_THAT(
      rows("SELECT role,content,activity_json FROM conversations WHERE session_key='cut' ORDER BY id"),
      ElementsAre("user|one|{\"id\":\"x\"}", "assistant|answer|", "user|two|"));
  // Both steps of the first user row are copied; the failed one belongs to the row at the cut and
  // stays behind.
  EXPECT_EQ(loadExecutionSteps(bg_, "cut", 0, 10, false)->size(), 2u);

  // Up to an assistant row: its steps (none here) and the earlier ones come along.
  EXPECT_EQ(*forkConversationRows(bg_, "src", "mid", a1), 2);
  EXPECT_EQ(loadExecutionSteps(bg_, "mid", 0, 10, false)->size(), 2u);
}

TEST_F(ForkTest, AFailedCopyLeavesNothing) {
  row("src", "user", "one");
  row("src", "user", "two");
  // The second insert fails: the first must not stay.
  exec(
      "CREATE TRIGGER refuse AFTER INSERT ON conversations WHEN NEW.session_key='dst' AND NEW.content='two' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto forked = forkConversationRows(bg_, "src", "dst", 0);
  ASSERT_FALSE(forked);
  EXPECT_THAT(forked.error().text(), HasSubstr("refused"));
  // In SQLite, RAISE(ABORT) undoes the failing statement but leaves earlier ones of the same
  // transaction in place. A count of 0 therefore shows that the fork rolled back the first row as
  // well.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM conversations WHERE session_key='dst'"), ElementsAre("0"));
}

}  // namespace
}  // namespace kelto
