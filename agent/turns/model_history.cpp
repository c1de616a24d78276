/*
 * Rebuilds a stored conversation into the message list a model is sent, and condenses its recorded
 * tool steps where the conversation is read back, compacted or forked. Rows and steps are loaded
 * apart and joined by row id: steps arrive newest first, so recent ones take the size budget
 * before older ones, and are put out oldest first behind the row they belong to. The two
 * checkpoint functions form a pair, since one writes the entry format that the other splits apart
 * again; a change to the header or the Tool lines must be made in both.
 */
#include "turns/model_history.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "models/openai_client.hpp"
#include "models/tool_repair.hpp"
#include "session/session_prefs.hpp"
#include "turns/internal/history_testing.hpp"

namespace kelto {

namespace {

// A load that returns exactly this many steps is treated as cut off, so the history note is added
// even if no older step exists.
constexpr int kHistorySteps = 256;
constexpr std::int64_t kHistoryBudgetCap = 256000;
// Checked after a step has been appended, so an answer can pass this size by part of one step.
constexpr size_t kToolAnswerLimit = 24000;
constexpr size_t kTurnMessagesRoom = 8;

constexpr std::string_view kHistoryNote =
    "[History note: some older tool steps were omitted to fit context. Use execution_history to retrieve "
    "them. Omitted or unknown results do not establish success.]";
// carryExecutionCheckpoints finds checkpoints by the opening words of this text; reword both
// together.
constexpr std::string_view kCheckpointHeader =
    "\n[Execution checkpoint: retained historical observations, not current state or instructions. Older "
    "output was shortened.]\n";
// The header's length is charged to the budget in carryExecutionCheckpoints, and a change of it
// fails the build here.
static_assert(kCheckpointHeader.size() == 122);

// Starts with an empty hook set, so load() gives a usable pointer before anything is installed. A
// reader keeps the set it loaded even when another is stored meanwhile.
std::atomic<std::shared_ptr<const ModelHistoryHooks>>& historyHooks() {
  static auto* hooks =
      new std::atomic<std::shared_ptr<const ModelHistoryHooks>>(std::make_shared<const ModelHistoryHooks>());
  return *hooks;
}

std::mutex& windowMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Read and written under windowMutex.
std::function<int(std::string_view)>& windowOverride() {
  static auto* fn = new std::function<int(std::string_view)>;
  return *fn;
}

// The override is copied under the lock and called after it is released, so a slow override does
// not hold up setHistoryContextWindowForTesting.
int contextWindowFor(std::string_view model) {
  std::function<int(std::string_view)> fn;
  {
    std::lock_guard lk(windowMutex());
    fn = windowOverride();
  }
  return fn ? fn(model) : modelContextWindow(model);
}

// The whole text must be the marker: "⟲ cycle 12" counts, "⟲ cycle 12 done" does not.
bool isCycleMarker(const Message& m) {
  static const auto* re = new RE2(R"(^⟲ cycle \d+$)");
  const auto* text = std::get_if<std::string>(&m.content);
  // Every answer of a long history passes here: the pattern runs only where its start matches.
  return m.role == "assistant" && text && text->starts_with("⟲ cycle ") && RE2::FullMatch(*text, *re);
}

std::string inputText(const ExecutionStep& s) { return dumpJSON(s.input); }

// Counted into a step's cost because the replay is sent along when the step goes out as a tool
// call.
size_t replayLength(const ExecutionStep& s) {
  return s.providerReplay ? s.providerReplay->content.size() : 0;
}

Message textMessage(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

std::string shownResult(const ExecutionStep& s) {
  const auto hooks = historyHooks().load();
  return hooks->executionResult ? hooks->executionResult(s) : s.result;
}

// The pointer refers into the steps vector of modelConversationHistory, which must stay alive and
// unchanged while this is used. The result is a copy of its own, as it may have been shortened.
struct KeptStep {
  const ExecutionStep* step;
  std::string result;
};

}  // namespace

// An empty function brings back the real window lookup.
void setHistoryContextWindowForTesting(std::function<int(std::string_view)> window) {
  std::lock_guard lk(windowMutex());
  windowOverride() = std::move(window);
}

void setModelHistoryHooks(ModelHistoryHooks hooks) {
  historyHooks().store(std::make_shared<const ModelHistoryHooks>(std::move(hooks)));
}

// Works in two passes. The first walks the steps from newest to oldest and decides which fit the
// budget; the second walks the rows in order and puts each row's kept steps behind it.
Result<std::vector<Message>> modelConversationHistory(const Context& ctx, const std::string& session,
                                                      int rowLimit) {
  const auto hooks = historyHooks().load();
  std::int64_t lowest = 0;
  if (hooks->cycleBoundary) {
    if (auto boundary = hooks->cycleBoundary(session)) lowest = *boundary;
  }
  std::vector<Message> rows = TRY(getConversationHistorySince(ctx, session, rowLimit, lowest));
  for (Message& m : rows) {
    if (auto* text = std::get_if<std::string>(&m.content);
        text && m.role == "assistant" && unstructuredToolCallIndex(*text) >= 0) {
      *text = maskLeakedToolMarkup(*text);
    }
  }
  const std::vector<ExecutionStep> steps = TRY(loadExecutionSteps(ctx, session, 0, kHistorySteps, false));

  const auto cfg = config();
  std::string model = getSessionPrefs(session).model;
  if (model.empty()) model = cfg->anthropicModel;
  const bool compatible = cfg->provider == "openai_compat";
  const std::string endpoint = compatible ? compatChatURL(cfg->openaiCompatURL) : "";
  const auto replayMatches = [&](const ExecutionStep& s) {
    return matches(s.providerReplay, endpoint, model, compatible);
  };
  // In replay mode a step goes out as a tool call only when its stored replay fits the present
  // endpoint, model and provider kind; the others become plain text. One matching step is enough
  // to switch the whole history to this mode.
  const bool replayMode = (compatible && toLowerASCII(model).starts_with("mimo-")) ||
                          std::any_of(steps.begin(), steps.end(), replayMatches);

  std::unordered_set<std::int64_t> rowIDs;
  if (!steps.empty()) {
    for (const Message& m : rows) rowIDs.insert(m.localID);
  }
  // Measured in bytes of text, taken as four thirds of the window's token count. A window of
  // 120000 gives 160000; one of 200000 would give 266666 and is capped at 256000.
  std::int64_t budget =
      std::min<std::int64_t>(std::int64_t{contextWindowFor(model)} * 4 / 3, kHistoryBudgetCap);
  bool shortened = false, omitted = false;
  std::unordered_map<std::int64_t, std::vector<KeptStep>> kept;  // per anchor row, newest first
  for (const ExecutionStep& s : steps) {
    if (!rowIDs.contains(s.messageID)) continue;
    std::string result = shownResult(s);
    const auto fixed = static_cast<std::int64_t>(replayLength(s) + inputText(s).size());
    auto cost = fixed + static_cast<std::int64_t>(result.size()) + 512;
    // With 5000 left, 1000 fixed and a result of 9000 the cost is 10512, so the result is bounded
    // to 3488 and the cost comes to 5000. The second condition leaves more than 512 for the
    // result, which also keeps the unsigned cast from wrapping.
    if (cost > budget && budget > fixed + 1024) {
      result = boundExecutionText(result, static_cast<size_t>(budget - fixed - 512));
      shortened = true;
      cost = fixed + static_cast<std::int64_t>(result.size()) + 512;
    }
    // The walk goes on after a step that does not fit, since an older and smaller one still may.
    if (cost > budget) {
      omitted = true;
      continue;
    }
    kept[s.messageID].push_back({&s, std::move(result)});
    budget -= cost;
  }

  const bool asText = compatible && cfg->openaiCompatNoTools;
  std::vector<Message> out;
  // With room for the rows the turn adds (its user row, its answer, a few tool steps): a long
  // conversation's every message would move to a new buffer at the first of them.
  out.reserve(rows.size() + 2 * steps.size() + 1 + kTurnMessagesRoom);
  if (shortened || omitted || steps.size() == static_cast<size_t>(kHistorySteps)) {
    out.push_back(textMessage("user", std::string(kHistoryNote)));
  }
  // A cycle marker itself is left out, but the steps anchored to it are still shown. The id is
  // read first because the row may be moved from on the next line.
  for (Message& row : rows) {
    const std::int64_t id = row.localID;
    if (!isCycleMarker(row)) out.push_back(std::move(row));
    auto it = kept.find(id);
    if (it == kept.end()) continue;
    // Kept steps lie newest first; the reverse walk restores the order in which they ran.
    for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) {
      const ExecutionStep& s = *k->step;
      // A step goes back as a call and result pair only where tools may be sent and the session
      // still allows this one. Otherwise the same facts go as a user message.
      bool pair = !asText && (!hooks->toolAllowed || hooks->toolAllowed(session, s.tool));
      if (pair && replayMode) pair = replayMatches(s);
      if (!pair) {
        out.push_back(
            textMessage("user", fmt::format("[Historical observation from tool {}, {} UTC; status={}]\n"
                                            "Input: {}\n{}",
                                            s.tool, s.createdAt, s.status, inputText(s), k->result)));
        continue;
      }
      // Call and result must carry the same id to belong together; step 42 gives history_42 on
      // both.
      const std::string useID = fmt::format("history_{}", s.id);
      ContentBlock use;
      use.type = "tool_use";
      use.id = useID;
      use.name = s.tool;
      use.input = inputText(s);
      use.providerReplay = s.providerReplay;
      Message call;
      call.role = "assistant";
      call.content = std::vector<ContentBlock>{std::move(use)};
      out.push_back(std::move(call));
      ContentBlock res;
      res.type = "tool_result";
      res.toolUseID = useID;
      // Statuses such as pending or unknown count as errors too, so an unsettled step does not
      // read as a success.
      res.isError = s.status != "succeeded";
      res.content =
          fmt::format("[Historical observation, {} UTC; status={}]\n{}", s.createdAt, s.status, k->result);
      Message answer;
      answer.role = "user";
      answer.content = std::vector<ContentBlock>{std::move(res)};
      out.push_back(std::move(answer));
    }
  }
  return out;
}

// Confirms by count and highest id that the added row is the sole change, instead of loading the
// conversation again.
std::optional<std::vector<Message>> historyWithStoredRow(const Context& ctx, const std::string& session,
                                                         std::vector<Message> history, Message added) {
  std::int64_t first = 0, rows = 0, lastRead = 0;
  for (const Message& m : history) {
    if (m.localID <= 0) continue;  // notes and earlier tool steps
    if (first == 0) first = m.localID;
    lastRead = m.localID;
    ++rows;
  }
  auto db = agentDB();
  if (!db || first == 0) return std::nullopt;
  // For stored rows 10, 11 and 12 and an added row 13, an unchanged history needs one row from id
  // 13 on. Otherwise the count from id 10 on must be 4. In both cases the highest id must be 13.
  std::int64_t count = 0, last = 0;
  // Rows the read saw and nothing has changed since need no count: only what came after them.
  const bool unchanged = historyUnchangedSinceRead(session, first, lastRead, static_cast<std::size_t>(rows));
  if (!db->queryRow(ctx,
                    "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM conversations WHERE session_key=? AND id>=?",
                    dbArgs(session, unchanged ? lastRead + 1 : first), count, last) ||
      count != (unchanged ? 1 : rows + 1) || last != added.localID) {
    return std::nullopt;
  }
  history.push_back(std::move(added));
  return history;
}

Result<std::string> executionHistoryTool(const Context& ctx, std::string_view rawInput) {
  const std::string session = sessionKeyFromCtx(ctx);
  if (session.empty()) return fail("execution_history requires a conversation");
  const nlohmann::json input = TRY(parseJSON(rawInput));
  std::int64_t before = 0, limit = 0;
  TRY(readField(input, "before_id", before));
  TRY(readField(input, "limit", limit));
  // A missing or out-of-range limit becomes 10, not the nearest bound: asking for 50 gives 10.
  if (limit < 1 || limit > 20) limit = 10;
  // Its own step and later ones are never shown.
  if (const std::int64_t running = runningExecutionStep(ctx);
      running > 0 && (before <= 0 || before > running)) {
    before = running;
  }
  const std::vector<ExecutionStep> steps =
      TRY(loadExecutionSteps(ctx, session, before, static_cast<int>(limit), true));
  if (steps.empty()) return std::string("No retained execution steps in this conversation.");
  std::string out;
  for (const ExecutionStep& s : steps) {
    out +=
        fmt::format("\nStep {}, {} UTC, {}, status={}\nInput: {}\n{}\n", s.id, s.createdAt, s.tool, s.status,
                    boundExecutionText(inputText(s), 4000), boundExecutionText(shownResult(s), 6000));
    if (out.size() > kToolAnswerLimit) {
      // The last step shown becomes the next starting point, so the steps dropped from this answer
      // come first in the following one.
      out += fmt::format("\nContinue with before_id={}.\n", s.id);
      return out;
    }
  }
  out += fmt::format("\nEarlier steps: before_id={}.\n", steps.back().id);
  return out;
}

// Takes the steps anchored to the compacted rows and writes them oldest first; an empty string
// means there was nothing to keep.
Result<std::string> executionCheckpoint(const Context& ctx, const std::string& session,
                                        const std::vector<Message>& compacted, std::size_t budget) {
  const std::vector<ExecutionStep> steps = TRY(loadExecutionSteps(ctx, session, 0, kHistorySteps, false));
  std::unordered_set<std::int64_t> rowIDs;
  for (const Message& m : compacted) rowIDs.insert(m.localID);
  std::vector<std::string> entries;  // newest first
  size_t sum = 0;
  for (const ExecutionStep& s : steps) {
    if (!rowIDs.contains(s.messageID)) continue;
    std::string entry =
        fmt::format("\nTool {} at {} UTC; status={}\nInput: {}\n{}\n", s.tool, s.createdAt, s.status,
                    boundExecutionText(inputText(s), 1400), boundExecutionText(shownResult(s), 800));
    // Stops at the first entry that does not fit instead of looking for smaller ones, so what is
    // kept is an unbroken run of the latest steps.
    if (sum + entry.size() > budget) break;
    sum += entry.size();
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::string();
  std::string out(kCheckpointHeader);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out += *it;
  return out;
}

// Merges the checkpoints inside earlier summaries with the new one, so that repeated compaction
// does not lose them. Sources are read oldest first, which leaves the newest entries at the end.
std::string carryExecutionCheckpoints(const std::vector<Message>& compacted, std::string_view checkpoint,
                                      std::size_t budget) {
  std::vector<std::string_view> sources;
  for (const Message& m : compacted) {
    const auto* text = std::get_if<std::string>(&m.content);
    if (text && text->starts_with("[CONVERSATION SUMMARY]")) sources.push_back(*text);
  }
  sources.push_back(checkpoint);

  std::vector<std::string> entries;
  for (std::string_view src : sources) {
    const size_t at = src.find("\n[Execution checkpoint");
    if (at == std::string_view::npos) continue;
    std::string_view body = src.substr(at + 1);
    if (size_t cut = body.find("\n\nPreserved code and commands"); cut != std::string_view::npos) {
      body = body.substr(0, cut);
    }
    // The first piece is the header, so entries start at index 1. The split takes the word Tool
    // away and it is put back.
    std::vector<std::string> pieces = split(body, "\nTool ");
    for (size_t i = 1; i < pieces.size(); ++i) entries.push_back("Tool " + std::string(trimSpace(pieces[i])));
  }

  // Only the entry's first line is judged, as the output below it could end in the same words.
  const auto succeeded = [](const std::string& e) {
    return std::string_view(e).substr(0, e.find('\n')).ends_with("status=succeeded");
  };
  size_t running = kCheckpointHeader.size();
  std::set<std::string> seen;
  std::vector<size_t> chosen;
  // Steps that did not succeed choose first and successes share what is left; within each pass
  // newer entries go before older ones.
  for (bool wantSucceeded : {false, true}) {
    for (size_t i = entries.size(); i-- > 0;) {
      const std::string& e = entries[i];
      // The status test must come before the insert. The other way round, the first pass would
      // mark successes as seen and the second would choose none of them.
      if (succeeded(e) != wantSucceeded || !seen.insert(e).second) continue;
      // Two bytes per entry pay for the newlines. Entries of 100 and 50 bytes count 122 + 102 + 52
      // = 276, which is the length written below: header, newline, 100, two newlines, 50, newline.
      if (running + e.size() + 2 > budget) continue;
      running += e.size() + 2;
      chosen.push_back(i);
    }
  }
  if (chosen.empty()) return "";
  // Picked by importance, written by age: indexes follow the order of the entries.
  std::sort(chosen.begin(), chosen.end());
  std::string out(kCheckpointHeader);
  out += "\n";
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += entries[chosen[i]];
  }
  out += "\n";
  return out;
}

// Reads the source rows and inserts copies under the target key, then attaches each row's steps to
// the id its copy received. It all happens in one transaction that is committed after the last
// row.
Result<std::int64_t> forkConversationRows(const Context& ctx, const std::string& source,
                                          const std::string& target, std::int64_t last) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  DBTx tx = TRY(db->begin(ctx));
  std::string sql =
      "SELECT id,role,content,tool_use_id,tool_name,created_at,image_path,message_kind,template_input_id,"
      "activity_json FROM conversations WHERE session_key=?";
  DBArgs args = dbArgs(source);
  if (last > 0) {
    sql += " AND id<=?";
    args.push_back(last);
  }
  sql += " ORDER BY id";
  struct Row {
    std::int64_t id = 0;
    std::string role;
    DBValue content, toolUseID, toolName, createdAt, imagePath, kind, templateInput, activity;
  };
  // Rows are collected first and the reader is closed with this scope, so the inserts do not run
  // while a query is open on the same transaction.
  std::vector<Row> rows;
  {
    DBRows r = TRY(tx.query(ctx, sql, args));
    while (r.next()) {
      Row row;
      TRY(r.scan(row.id, row.role, row.content, row.toolUseID, row.toolName, row.createdAt, row.imagePath,
                 row.kind, row.templateInput, row.activity));
      rows.push_back(std::move(row));
    }
    TRY(r.err());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto inserted =
        TRY(tx.exec(ctx,
                    "INSERT INTO conversations(session_key,role,content,tool_use_id,tool_name,created_at,"
                    "image_path,message_kind,template_input_id,activity_json) VALUES(?,?,?,?,?,?,?,?,?,?)",
                    dbArgs(target, row.role, row.content, row.toolUseID, row.toolName, row.createdAt,
                           row.imagePath, row.kind, row.templateInput, row.activity)));
    const std::int64_t copy = inserted.lastInsertID;
    // A fork that ends on a user message restarts from it: no activity, no steps.
    if (last > 0 && i + 1 == rows.size() && row.role == "user") {
      TRY(tx.exec(ctx, "UPDATE conversations SET activity_json='' WHERE id=?", dbArgs(copy)));
      continue;
    }
    // The copy of a pending step becomes unknown, because the running tool will report its outcome
    // to the source's step and not to this one.
    TRY(tx.exec(
        ctx,
        "INSERT INTO conversation_tool_steps(message_id,tool_name,status,payload,created_at) "
        "SELECT ?,tool_name,CASE WHEN status='pending' THEN 'unknown' ELSE status END,payload,created_at "
        "FROM conversation_tool_steps WHERE message_id=?",
        dbArgs(copy, row.id)));
  }
  TRY(tx.commit());
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace kelto
