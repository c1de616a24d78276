/*
 * Decides whether a turn may end: it validates finish_task reports, builds the text shown for an
 * accepted one, and judges replies that stop without one. A raw report goes through
 * parseTaskFinish, and finalText then reconciles its summary with the prose of the same response;
 * taskFinishRepairPrompt words the retry for a rejection. The text judgements share one reader,
 * anyOwnCompletionLine, so that quoted text and fenced code do not count as the reply's own words.
 * For a reply without a report, prematureStop looks for promised work, and ContinuationGuard
 * limits the nudges by the progress substantiveProgress counts. Patterns and schema are built once
 * and then only read; the hooks are the one shared state here that can be replaced, under a mutex.
 */
#include "turns/completion_contract.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "turns/internal/check_patterns.hpp"
#include "turns/tool_audit.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

// Limits count bytes, not characters: a Hebrew letter takes two bytes in UTF-8, so 24000 bytes
// hold about 12000 of them. The rejection texts in parseTaskFinish spell out both byte limits as
// literals and must change together with these constants.
constexpr std::size_t kMaxSummaryBytes = 24000;
constexpr std::size_t kMaxScopeReasonBytes = 2000;
constexpr int kMaxContinuations = 8;
// The streak has to exceed this value, so 2 lets two checks without progress pass and refuses the
// third.
constexpr int kMaxChecksWithoutProgress = 2;

constexpr std::string_view kRepairIntro =
    "[runtime completion format repair]\nThe previous finish_task call was rejected: ";
// The last sentence announces the schema, so taskFinishRepairPrompt has to append the schema
// directly after this text.
constexpr std::string_view kRepairBody =
    "\nCorrect the completion report using the existing request, tool results and saved plan. Call "
    "finish_task alone; no execution tools are available during this correction. Do not repeat any operation "
    "or claim that unperformed work succeeded. Preserve the complete user-facing answer, findings and "
    "deliverables in summary.\nIf the rejected response has both answer text and a different summary, "
    "consolidate those two sources into one complete answer in summary. Keep every distinct finding, draft "
    "and deliverable, but state repeated information only once. Do not choose by length or replace a full "
    "answer with a short receipt. Do not add prose outside the tool call or revive unrelated earlier "
    "drafts.\nInclude every required field. remaining_work must be an explicit JSON array, never missing or "
    "null: list the unfinished requested steps for blocked/needs_input; use [] only when nothing requested "
    "remains. A concrete missing input/access belongs in blocker. Do not switch to completed merely to pass "
    "validation. If work remains and can continue, report it honestly; normal completion checks still "
    "apply.\nCurrent finish_task input schema (generated from the tool definition):\n";

// Every pattern is compiled once and only read afterwards, so turns share them freely.
struct ContractPatterns {
  // (?s) lets the dot cross newlines, and the lazy match stops at the nearest closing fence, so
  // prose between two code blocks survives. A fence that is never closed matches nothing and its
  // text stays in.
  RE2 fencedCode{R"((?s)```.*?```)"};
  // Applied to one line at a time, so a quotation that opens on one line and closes on a later one
  // is not removed.
  RE2 quotedSpans{R"("[^"]*"|“[^“”]*”|«[^«»]*»)"};
  RE2 inlineCode{R"(`[^`\n]*`)"};
  // A clause is what lies between separators.
  RE2 clauseSeparator{R"((?i)[.!?;\n]+|,\s*|\s+(?:but|however|אבל|אך|אולם)\s+)"};
  // ", but" splits at the comma, leaving the conjunction in front of the next clause.
  RE2 leadingConjunction{R"((?i)^(?:but|however|אבל|אך|אולם)(?:\s+|$))"};
  RE2 earlierTurn{
      R"((?i)\b(?:earlier|previously|yesterday|last turn|previous (?:turn|reply|response|model)|)"
      R"(first part of (?:the|this) conversation)\b|קודם לכן|בתור הקודם|בתשובה הקודמת|בשיחה הקודמת|)"
      R"(בחלק הראשון|המודל הקודם|אתמול)"};
  // Cancels a backward reference: "the earlier failure is fixed now" matches both patterns and
  // still counts as a statement about this turn.
  RE2 presentTurn{R"((?i)\b(?:now|just|this turn|this time)\b|עכשיו|כעת|בתור הזה|הפעם)"};
  // Hypotheticals such as "if", "example" and "would" are dropped along with true negations. The
  // Hebrew words need explicit start, space or end conditions because \b in RE2 knows ASCII word
  // characters only.
  RE2 negation{R"((?i)\b(?:not|never|cannot|couldn't|didn't|haven't|have not|did not|if|example|would)\b|)"
               R"((?:^|[\s*])(?:לא|טרם|אם)(?:\s|$))"};
  // Matches a single mark, so "..." yields empty pieces, which promisedWork skips.
  RE2 sentenceEnd{R"([.!?;])"};

  // A: asking whether to continue.
  RE2 askContinue{
      R"((?i)^(?:האם\s+(?:אני\s+)?(?:ממשיך|להמשיך)|(?:להמשיך|נמשיך)|(?:shall|should|may|can)\s+i\s+)"
      R"((?:continue|proceed)|(?:would|do)\s+you\s+(?:like|want)\s+me\s+to\s+(?:continue|proceed))[?？.\s]*$)"};
  // B: the reply names a real obstacle.
  RE2 obstacle{
      R"((?i)(?:\b(?:cannot|can't|unable to|blocked|waiting for|need your|require your)\b|חסר(?:ה|ים)?\s|)"
      R"(אין לי גישה|לא יכול|לא ניתן|נדרש(?:ת)?\s+(?:הרשאה|אישור|בחירה)|ממתין לאישור))"};
  // C: a line that is only a continuation word.
  RE2 continuationOnly{
      R"((?i)^(?:אני\s+)?(?:ממשיך|ממשיכה|אמשיך|continuing|i will continue|i'll continue)[.!…\s]*$)"};
  // D: a later time or a condition on the user; a digit after "at" may run on ("at 10:00", "at 5pm").
  RE2 laterOrConditional{
      R"((?i)(?:\b(?:(?:tomorrow|next week|next month|if you|once you|when you|after you)\b|at [0-9])|)"
      R"(מחר|בשבוע הבא|בחודש הבא|בשעה\s*[0-9]|אם תרצה|אם תאשר|כשתאשר|לאחר שתאשר))"};
  // E: English first-person intent.
  RE2 englishIntent{
      R"((?i)^(?:(?:next|now|then|first)[,:]?\s+)?(?:i(?:'ll| will| am|’ll|'m|’m)|let me)\s+)"
      R"((?:(?:now|continue to|continue by|continue|keep|start|begin|going to|about to|also)\s+)?)"
      R"((?:check(?:ing)?|inspect(?:ing)?|investigat(?:e|ing)|scan(?:ning)?|test(?:ing)?|run(?:ning)?|)"
      R"(execut(?:e|ing)|fix(?:ing)?|repair(?:ing)?|implement(?:ing)?|verif(?:y|ying)|look(?:ing)?|)"
      R"(work(?:ing)?|continu(?:e|ing))\b)"};
  // F: Hebrew first-person intent.
  RE2 hebrewIntent{
      R"(^(?:(?:אני\s+)?(?:ממשיך|אמשיך|ממשיכה|אמשיך עכשיו)\s+(?:לבדוק|לסרוק|לחקור|לבצע|לתקן|בעבודה|בבדיקה)|)"
      R"(אני\s+(?:בודק|בודקת|מריץ|מריצה|סורק|סורקת|מבצע|מבצעת)\s+עכשיו|(?:אני\s+)?)"
      R"((?:אבדוק|אבצע|אריץ|אסרוק|אתקן)\s+עכשיו))"};
  // G: the user asked to stop, pause or only explain.
  RE2 stopRequest{
      R"((?i)^(?:please\s+)?(?:stop\b|pause\b|cancel\b|summari[sz]e\b|what would you do\b|what do you )"
      R"(suggest\b|do not (?:run|execute|continue)\b|don't (?:run|execute|continue)\b|(?:explain|describe)\b|)"
      R"((?:show|give) me (?:only )?(?:a |the )?plan\b|(?:תעצור|עצור|תפסיק|תסביר|הסבר|סכם|תסכם)(?:\s|$)|)"
      R"(אל\s+(?:תריץ|תבצע|תמשיך)(?:\s|$)|רק\s+(?:תוכנית|הסבר|תסביר)(?:\s|$)))"};
};

const ContractPatterns& patterns() {
  // Initialisation of a function-local static is thread-safe, and the object is never destroyed,
  // so pointers to its patterns stay valid until the process ends.
  static const auto* p = new ContractPatterns();
  return *p;
}

struct HookSlot {
  std::mutex mu;
  // Starts as an empty hooks object rather than null, so readers may dereference the pointer
  // without a check and need only test the function inside it.
  std::shared_ptr<const CompletionContractHooks> hooks = std::make_shared<const CompletionContractHooks>();
};

HookSlot& hookSlot() {
  static auto* slot = new HookSlot();
  return *slot;
}

// Hands out shared ownership and holds the lock only while the pointer is copied. A caller can
// therefore run a hook without the lock, and a replacement made meanwhile cannot destroy the hooks
// still in use.
std::shared_ptr<const CompletionContractHooks> contractHooks() {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Leading list and heading marks: blank, "*", "-", "•", "#" and tab.
std::string_view stripListMarks(std::string_view line) {
  // The bullet takes several bytes in UTF-8, so it is compared as a prefix and not as one char.
  // The loop repeats until no mark is left, which clears mixed runs such as "- ** ".
  constexpr std::string_view kBullet = "•";
  for (;;) {
    if (!line.empty() &&
        (line[0] == ' ' || line[0] == '*' || line[0] == '-' || line[0] == '#' || line[0] == '\t')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else {
      return line;
    }
  }
}

// The pieces of text between the matches of a separator pattern, empty pieces included.
std::vector<std::string_view> splitBy(std::string_view text, const RE2& sep) {
  // The parts are views into the caller's text, which must stay alive and unchanged while they are
  // used.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  re2::StringPiece match;
  while (!rest.empty() && sep.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    // An empty match would remove nothing from rest and the loop would never advance.
    if (match.empty()) break;
    parts.push_back(rest.substr(0, static_cast<std::size_t>(match.data() - rest.data())));
    rest = rest.substr(static_cast<std::size_t>(match.data() - rest.data()) + match.size());
  }
  // The tail is pushed even when empty, so the result has at least one element: "a;" gives "a" and
  // "", and empty text gives one empty part.
  parts.push_back(rest);
  return parts;
}

bool looksBack(std::string_view text) {
  const auto& p = patterns();
  return RE2::PartialMatch(text, p.earlierTurn) && !RE2::PartialMatch(text, p.presentTurn);
}

// The schema is part of the definition and of the repair prompt; built once.
const nlohmann::json& taskFinishSchema() {
  // "required" lists only what every outcome needs. That a blocker or scope_reason becomes
  // mandatory depends on other fields, so parseTaskFinish enforces it; the enum values here must
  // stay equal to the strings compared there.
  static const auto* schema = new nlohmann::json{
      {"type", "object"},
      {"required", {"outcome", "summary", "remaining_work"}},
      {"properties",
       {
           {"outcome", {{"type", "string"}, {"enum", {"completed", "blocked", "needs_input"}}}},
           {"summary",
            {{"type", "string"},
             {"description",
              "The single complete final answer in the user's language, grounded in actual tool results. "
              "Include requested drafts, findings and deliverables here once, not just a completion receipt. "
              "Do not also write a separate prose answer alongside this call."}}},
           {"remaining_work",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description",
              "Required for every outcome, including blocked/needs_input. Explicit array of unfinished "
              "requested steps. Use [] only when none remain; never omit or use null. Must be empty for "
              "completed."}}},
           {"blocker",
            {{"type", "string"},
             {"description",
              "For blocked/needs_input: the specific missing access, data, decision or authorization. Not a "
              "generic request to continue."}}},
           {"completion_scope",
            {{"type", "string"},
             {"enum", {"saved_work", "current_request"}},
             {"description",
              "Defaults to saved_work: complete the whole saved plan. Use current_request only for a new, "
              "narrower user request alongside a pre-existing plan. The saved plan stays open, with its "
              "tasks, "
              "blockers and wake-ups preserved."}}},
           {"scope_reason",
            {{"type", "string"},
             {"description",
              "Required for current_request: explain what this user request covers and why the outstanding "
              "saved work is outside it. Never use this to skip work requested in the current turn."}}},
       }},
  };
  return *schema;
}

// Decodes the report as the model wrote it: keys match without regard to case, nulls leave
// strings empty; remainingPresent is false for a missing or null list.
Status decodeTaskFinish(const nlohmann::json& obj, TaskFinish& out, bool& remainingPresent) {
  TRY(readField(obj, "outcome", out.outcome, KeyMatch::kFoldCase));
  TRY(readField(obj, "summary", out.summary, KeyMatch::kFoldCase));
  TRY(readField(obj, "remaining_work", out.remainingWork, KeyMatch::kFoldCase));
  TRY(readField(obj, "blocker", out.blocker, KeyMatch::kFoldCase));
  TRY(readField(obj, "completion_scope", out.completionScope, KeyMatch::kFoldCase));
  TRY(readField(obj, "scope_reason", out.scopeReason, KeyMatch::kFoldCase));
  // The same key the reader took: the exact one, else the first that matches without case.
  remainingPresent = false;
  if (!obj.is_object()) return {};
  auto it = obj.find("remaining_work");
  // Runs only when the exact key is absent, and its condition ends it at the first key that
  // matches without case.
  for (auto f = obj.begin(); it == obj.end() && f != obj.end(); ++f) {
    if (equalFoldASCII(f.key(), "remaining_work")) it = f;
  }
  // An empty array counts as present. That separates an explicit "nothing remains" from a
  // forgotten field, which the decoded vector alone could not show.
  remainingPresent = it != obj.end() && !it->is_null();
  return {};
}

// Each line of the answer's own text, as ownCompletionLines makes them, until `visit` says stop;
// whether it did.
bool anyOwnCompletionLine(std::string_view text, const std::function<bool(std::string& line)>& visit) {
  const auto& p = patterns();
  // Lines are made one at a time and the text is copied only to cut fenced code out of it: an
  // answer may be tens of megabytes.
  std::string body;
  // Points into the caller's text or, once fences were cut, into body; body is declared outside
  // the loop because the lines are read from it throughout.
  std::string_view source = text;
  if (text.find("```") != std::string_view::npos) {
    body.assign(text);
    RE2::GlobalReplace(&body, p.fencedCode, "");
    source = body;
  }
  for (std::size_t start = 0;;) {
    const std::size_t nl = source.find('\n', start);
    std::string line = trimmed(source.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Tested before list marks are stripped, so only a line whose first visible character is ">"
    // is skipped as a quotation. Skipped lines are not reported to visit, not even as empty ones.
    if (!line.starts_with(">")) {
      RE2::GlobalReplace(&line, p.quotedSpans, "");
      // stripListMarks returns a view into line; that is sound because the new string is finished
      // before the assignment replaces the old buffer. "- **Done**" loses its leading marks first,
      // then the closing "**", and becomes "Done".
      line = trimmed(replaceAll(stripListMarks(line), "**", ""));
      // The line is passed by mutable reference, so a visitor may edit it or move it away; the
      // next round builds a fresh one.
      if (visit(line)) return true;
    }
    if (nl == std::string_view::npos) return false;
    // After a trailing newline start equals the size of the text, which still yields one last
    // empty line; empty text likewise yields a single empty line.
    start = nl + 1;
  }
}


bool anyOwnLine(std::string_view text, const RE2& re) {
  return anyOwnCompletionLine(text, [&](std::string& line) { return RE2::PartialMatch(line, re); });
}

}  // namespace

// The marker travels as an error detail, so the message can be reworded without changing how the
// rejection is classified.
Error finishFormatError(std::string text) {
  return Error(std::move(text)).withDetail(TaskFinishFormatError{});
}

Error finishFormatError(std::string text, Error cause) {
  return Error::wrapping(std::move(text), std::move(cause)).withDetail(TaskFinishFormatError{});
}

bool isTaskFinishFormatError(const Error& err) { return errorAs<TaskFinishFormatError>(err) != nullptr; }

ToolDefinition taskFinishDefinition() {
  ToolDefinition t;
  // The repair prompt and several rejection texts quote this name literally, so a rename has to
  // cover them too.
  t.name = "finish_task";
  t.description =
      "End this task with the complete user-facing final answer after completing and checking the requested "
      "work, or identify a concrete blocker. Not an execution tool or proof of completion. Use as the only "
      "tool call, after other tools return. Never use completed while requested steps remain or you are "
      "merely promising to continue.";
  t.inputSchema = taskFinishSchema();
  return t;
}

std::vector<ToolDefinition> standardTurnTools(const std::string& session) {
  const auto cfg = config();
  // Returns before finish_task is added, so such a server is not offered even the completion tool.
  if (cfg->provider == "openai_compat" && cfg->openaiCompatNoTools) return {};
  std::vector<ToolDefinition> tools = sessionToolCatalogue(session);
  tools.push_back(taskFinishDefinition());
  return filterToolsForSession(session, std::move(tools));
}

// Checks run in a fixed order and the first failure decides the kind of rejection. Undecodable
// input, a bad summary, an absent remaining_work and an unknown outcome carry the format marker.
// Scope faults, unfinished work and a vague blocker do not, since rewriting the report alone may
// not cure them.
Result<TaskFinish> parseTaskFinish(std::string_view rawInput, bool approvalPending) {
  auto parsed = parseJSON(rawInput);
  if (!parsed)
    return fail(finishFormatError("invalid finish_task: " + parsed.error().text(), parsed.error()));
  TaskFinish f;
  bool remainingPresent = false;
  if (auto st = decodeTaskFinish(*parsed, f, remainingPresent); !st)
    return fail(finishFormatError("invalid finish_task: " + st.error().text(), st.error()));

  // Trimming comes before the emptiness and size tests, so a summary of blanks counts as empty.
  // outcome and completion_scope are not trimmed and must match exactly: "Completed" is rejected
  // as unknown.
  f.summary = trimmed(f.summary);
  f.blocker = trimmed(f.blocker);
  f.scopeReason = trimmed(f.scopeReason);

  // An absent scope is accepted and left empty here, not replaced by "saved_work", so later
  // readers have to handle the empty string as well.
  if (!f.completionScope.empty()) {
    if (f.completionScope == "current_request") {
      if (f.scopeReason.empty() || f.scopeReason.size() > kMaxScopeReasonBytes) {
        return fail(
            "current_request requires scope_reason explaining how the new request differs from the saved "
            "plan "
            "(up to 2000 bytes)");
      }
    } else if (f.completionScope != "saved_work") {
      return fail("completion_scope must be saved_work or current_request");
    }
  }
  if (f.summary.empty() || f.summary.size() > kMaxSummaryBytes)
    return fail(finishFormatError("summary is required and must fit within 24000 bytes"));
  if (!remainingPresent) {
    const bool null = parsed->is_object() && parsed->contains("remaining_work");
    return fail(finishFormatError(
        fmt::format("remaining_work is required (received {}); use [] only when nothing requested remains",
                    null ? "null" : "missing")));
  }

  const auto& p = patterns();
  if (f.outcome == "completed") {
    // A report of "completed" with remaining_work ["deploy"] is refused, and so is one with an
    // empty list while an approval is pending.
    if (!f.remainingWork.empty() || approvalPending) {
      return fail(
          "cannot complete while requested work or approval remains; continue within the authorized scope or "
          "report the concrete blocker");
    }
    if (promisedWork(f.summary)) {
      return fail(
          "the summary promises more execution; perform that work before completing, or describe a concrete "
          "blocker");
    }
    return f;
  }
  if (f.outcome == "blocked" || f.outcome == "needs_input") {
    if (f.blocker.empty() || RE2::PartialMatch(f.blocker, p.askContinue))
      return fail("a specific blocker is required; asking whether to continue is not a blocker");
    return f;
  }
  return fail(finishFormatError("outcome must be completed, blocked, or needs_input"));
}

// Keeps whichever text contains the other: answer "Done" with summary "Done: 3 files" shows the
// summary, and the reverse shows the answer. Without containment neither can be dropped without
// losing content, so the model is asked to merge them. The containment test relies on the
// non-empty, trimmed summary that parseTaskFinish delivers.
Result<std::string> finalText(const TaskFinish& finish, std::string_view answerText) {
  const std::string_view answer = trimSpace(answerText);
  std::string text;
  if (answer.empty() || finish.summary.find(answer) != std::string::npos) {
    text = finish.summary;
  } else if (answer.find(finish.summary) != std::string_view::npos) {
    text = std::string(answer);
  } else {
    return fail(finishFormatError(
        "answer text and summary contain different content; consolidate both into one complete answer in "
        "summary, preserving distinct findings and deliverables and stating repeated information only once; "
        "call finish_task without separate prose"));
  }
  if (finish.outcome == "completed") return text;
  text += "\n\nBlocker: " + finish.blocker;
  // join puts the separator only between items, so the first "- " is written here: "deploy" and
  // "test" become two bullets below "Remaining:".
  if (!finish.remainingWork.empty()) text += "\nRemaining:\n- " + join(finish.remainingWork, "\n- ");
  return text;
}

std::string taskFinishRepairPrompt(std::string_view rejection) {
  std::string out(kRepairIntro);
  out += rejection;
  out += kRepairBody;
  out += dumpJSON(taskFinishSchema());
  return out;
}

std::vector<std::string> ownCompletionLines(std::string_view text) {
  std::vector<std::string> lines;
  (void)anyOwnCompletionLine(text, [&](std::string& line) {
    lines.push_back(std::move(line));
    return false;
  });
  return lines;
}

// Reduces an answer to the clauses that state something as true for this turn. Under a heading
// such as "Previously:" the line "tests passed" is dropped, while "now the build is green" is kept
// because it names the present.
std::string currentClaimText(std::string_view answer) {
  const auto& p = patterns();
  std::vector<std::string> claims;
  // True while reading below a heading that looks back. A blank line ends that section, and
  // another line ending in ":" decides the state anew.
  bool flag = false;
  (void)anyOwnCompletionLine(answer, [&](std::string& line) {
    if (line.empty()) {
      flag = false;
      return false;
    }
    // Inline code goes before the colon test and the split, so punctuation inside backticks
    // neither forms a heading nor cuts a clause.
    RE2::GlobalReplace(&line, p.inlineCode, "");
    if (trimSpace(line).ends_with(":")) flag = looksBack(line);
    for (std::string_view part : splitBy(line, p.clauseSeparator)) {
      std::string_view clause = trimSpace(part);
      // "built, but untested" splits at the comma, leaving "but untested"; the conjunction is
      // removed here so that it does not become part of the claim.
      if (re2::StringPiece lead;
          p.leadingConjunction.Match(clause, 0, clause.size(), RE2::ANCHOR_START, &lead, 1))
        clause = trimSpace(clause.substr(lead.size()));
      if (clause.empty()) continue;
      if (RE2::PartialMatch(clause, p.negation)) continue;
      if (looksBack(clause) || (flag && !RE2::PartialMatch(clause, p.presentTurn))) continue;
      claims.emplace_back(clause);
    }
    return false;
  });
  return join(claims, "\n");
}

bool promisedWork(std::string_view text) {
  const auto& p = patterns();
  return anyOwnCompletionLine(text, [&](std::string& line) {
    if (line.empty()) return false;
    if (RE2::PartialMatch(line, p.continuationOnly)) return true;
    if (RE2::PartialMatch(line, p.laterOrConditional)) return false;
    for (std::string_view part : splitBy(line, p.sentenceEnd)) {
      const std::string_view sentence = trimSpace(part);
      if (sentence.empty()) continue;
      if (RE2::PartialMatch(sentence, p.englishIntent) || RE2::PartialMatch(sentence, p.hebrewIntent))
        return true;
    }
    return false;
  });
}

bool stopOrExplainRequest(std::string_view userMessage) {
  return RE2::PartialMatch(trimSpace(userMessage), patterns().stopRequest);
}

// The reasons for a legitimate stop come first and each one outweighs a promise: a pending
// approval, a blocked or canceled status, a stop request, a question block or a named obstacle.
// Only then can promised work make the stop premature.
bool prematureStop(std::string_view reply, const TurnEvidence& evidence, bool approvalPending) {
  if (approvalPending) return false;
  for (const auto& [id, status] : evidence.statuses) {
    if (status == "blocked" || status == "canceled") return false;
  }
  // Only the latest user message is consulted, so an earlier "stop" followed by a new instruction
  // no longer holds.
  if (!evidence.instructions.empty() && stopOrExplainRequest(evidence.instructions.back())) return false;
  const auto& p = patterns();
  const auto hooks = contractHooks();
  // Reads the whole reply, quotations and code included, unlike the promise test below, which sees
  // the reply's own lines only.
  if ((hooks->askUserBlock && hooks->askUserBlock(reply)) || RE2::PartialMatch(reply, p.obstacle))
    return false;
  if (promisedWork(reply)) return true;
  // Asking whether to continue counts only once a tool was called in this turn; before that the
  // question may stand.
  return !evidence.callIDs.empty() && anyOwnLine(reply, p.askContinue);
}

// Counts distinct combinations of tool, input and result, not calls. Two identical calls with the
// same output count once, and a third with a different output raises the count to 2.
std::size_t substantiveProgress(const TurnEvidence& evidence) {
  std::set<std::string> digests;
  for (const std::string& id : evidence.callIDs) {
    if (!evidence.toolSucceeded(id)) continue;
    auto name = evidence.toolNames.find(id);
    const std::string tool = name != evidence.toolNames.end() ? name->second : std::string();
    if (tool.starts_with("task_") || tool.starts_with("work_") || tool.starts_with("memory_") ||
        tool == "execution_history") {
      continue;
    }
    auto input = evidence.inputs.find(id);
    auto result = evidence.results.find(id);
    std::string value = tool;
    // The NUL separators keep field borders apart, so tool "ab" with input "c" does not give the
    // same value as tool "a" with input "bc".
    value += '\0';
    value += input != evidence.inputs.end() ? input->second : std::string();
    value += '\0';
    value += result != evidence.results.end() ? result->second : std::string();
    digests.insert(digestToolValue(value));
  }
  return digests.size();
}

// Updates the counters on each call, refused ones included, so it should be asked once per stop.
// Progress of 2, 2, 5 gives streaks of 0, 1, 0; progress that stays at 0 is allowed twice and
// refused the third time. A later rise resets the streak, but the total limit of 8 still holds.
bool ContinuationGuard::allow(const TurnEvidence& evidence) {
  const std::size_t progress = substantiveProgress(evidence);
  withoutProgress_ = progress > lastProgress_ ? 0 : withoutProgress_ + 1;
  lastProgress_ = progress;
  if (allowed_ >= kMaxContinuations || withoutProgress_ > kMaxChecksWithoutProgress) return false;
  ++allowed_;
  return true;
}

// Lists each member of ContractPatterns by hand, so a new pattern must be added here too. RE2
// reports a malformed pattern through ok() instead of throwing, which callers can test through
// these pointers.
std::vector<const RE2*> completionContractPatterns() {
  const auto& p = patterns();
  return {&p.fencedCode,         &p.quotedSpans,   &p.inlineCode,   &p.clauseSeparator,
          &p.leadingConjunction, &p.earlierTurn,   &p.presentTurn,  &p.negation,
          &p.sentenceEnd,        &p.askContinue,   &p.obstacle,     &p.continuationOnly,
          &p.laterOrConditional, &p.englishIntent, &p.hebrewIntent, &p.stopRequest};
}

// Replaces the whole set, so a hook left unset in the argument is switched off. Judgements already
// running keep the set they fetched.
void setCompletionContractHooks(CompletionContractHooks hooks) {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const CompletionContractHooks>(std::move(hooks));
}

}  // namespace kelto
