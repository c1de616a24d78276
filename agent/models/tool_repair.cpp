// Tool-call markup written as text (detection outside code spans, parsing, recovery, masking),
// the stream guard, the structured-call contract and its typed errors.
#include "models/tool_repair.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Handles model answers whose tool calls arrive as prose or in a broken batch.
// unstructuredToolCallIndex is the common entry: the guard, the recovery and the masking all ask
// it for a byte offset and leave the text alone on -1. Recovery hands that offset to
// parseTextToolCall, which picks the function or JSON form and matches the name against the
// offered tools. For structured calls, normalizeEmptyOpenAIToolArguments has to run before
// openAIToolContract, because blank arguments do not parse as an object. Only the guard's text and
// the compiled patterns outlive a call.
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
// How much new text the stream guard lets pass between scans, unless a piece closes a tag.
constexpr std::size_t kGuardScanEvery = 48;

// The opening tag alone is not enough: a function head or a JSON object starting with one of three
// keys must follow, so prose that merely mentions the tag does not match.
const RE2& markupRE() {
  static const RE2 re(R"re((?s)<tool_call>\s*(?:<function\s*=|\{\s*"(?:name|function|arguments)"\s*:))re");
  return re;
}

const RE2& functionHeadRE() {
  static const RE2 re(R"(^<function\s*=\s*([^>\s]+)\s*>)");
  return re;
}

// The lazy group ends a value at the first closing parameter tag, and (?s) lets that value span
// several lines.
const RE2& parameterRE() {
  static const RE2 re(R"((?s)<parameter\s*=\s*([^>\s]+)\s*>(.*?)</parameter>)");
  return re;
}

std::size_t runLength(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == text[at]) ++end;
  return end - at;
}

// A parameter value without the line breaks that put it on a line of its own.
std::string parameterValue(std::string_view v) {
  if (v.starts_with("\r\n")) {
    v.remove_prefix(2);
  }
  if (v.starts_with('\n')) v.remove_prefix(1);
  // The line feed goes before the carriage return, so "x\r\n" ends as "x". Spaces stay: "\n  ls\n"
  // becomes "  ls", which matters for indented code.
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (v.ends_with('\r')) v.remove_suffix(1);
  return std::string(v);
}

// The type the schema declares for a property, or "" when it declares none that is one text.
std::string declaredType(const json& schema, const std::string& key) {
  if (!schema.is_object()) return {};
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return {};
  auto prop = props->find(key);
  if (prop == props->end() || !prop->is_object()) return {};
  auto type = prop->find("type");
  // A union such as ["string","null"] is an array, so it yields "" and the parameter stays text.
  if (type == prop->end() || !type->is_string()) return {};
  return type->get<std::string>();
}

// "string" and "" are absent on purpose of the lookup: a string parameter written as 42 must stay
// "42" and not turn into a number.
bool decodesByType(std::string_view type) {
  static const std::set<std::string_view> kTypes = {"null",   "boolean", "integer",
                                                    "number", "array",   "object"};
  return kTypes.contains(type);
}

std::optional<ordered_json> functionFormArguments(std::string_view inside, std::string& name) {
  std::string head;
  if (!RE2::PartialMatch(inside, functionHeadRE(), &head)) return std::nullopt;
  name = head;
  ordered_json args = ordered_json::object();
  re2::StringPiece input(inside.data(), inside.size());
  std::string key;
  re2::StringPiece value;
  // Each match moves input past itself, which ends the loop once no parameter is left. Text
  // between parameters is skipped, a repeated key keeps its last value, and no parameter at all
  // gives an empty object.
  while (RE2::FindAndConsume(&input, parameterRE(), &key, &value)) {
    args[key] = parameterValue(std::string_view(value.data(), value.size()));
  }
  return args;
}

// Accepts arguments as an object or as a string holding an encoded object; absent, null or blank
// arguments count as {}. A top-level non-empty "name" is required even when the markup was found
// through one of the other keys.
std::optional<ordered_json> jsonFormArguments(std::string_view inside, std::string& name) {
  auto parsed = parseOrderedJSON(inside);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto n = parsed->find("name");
  if (n == parsed->end() || !n->is_string() || n->get<std::string>().empty()) return std::nullopt;
  name = n->get<std::string>();
  auto a = parsed->find("arguments");
  if (a == parsed->end() || a->is_null()) return ordered_json::object();
  if (a->is_object()) return *a;
  if (!a->is_string()) return std::nullopt;
  std::string_view text = a->get_ref<const std::string&>();
  if (trimSpace(text).empty()) return ordered_json::object();
  auto decoded = parseOrderedJSON(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// ---- markup ----

std::ptrdiff_t unstructuredToolCallIndex(std::string_view text) {
  // The markup starts with this tag, which a code span only hides: most texts are settled here,
  // and every answer of the history comes through on every turn.
  if (text.find("<tool_call>") == std::string_view::npos) return -1;
  re2::StringPiece match;
  // Without a backtick or tilde there can be no code span, so the text is searched in place and
  // the match offset needs no mapping.
  if (text.find_first_of("`~") == std::string_view::npos) {
    if (!markupRE().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1))
      return -1;
    return match.data() - text.data();
  }
  // Code spans become one blank each, so markup shown as code is not taken for a call. Offsets in
  // the copy map back through where each of its pieces came from, not through an entry per byte:
  // an answer may be tens of megabytes.
  struct Piece {
    std::size_t copyAt, textAt;
  };
  std::string copy;
  // The {0, 0} entry guarantees that the lookup at the end finds a piece at or before any match,
  // so std::prev never steps before the beginning.
  std::vector<Piece> pieces{{0, 0}};
  copy.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    std::size_t run = (c == '`' || c == '~') ? runLength(text, i) : 0;
    if (c == '`' || (c == '~' && run >= 3)) {
      std::size_t j = i + run;
      std::size_t close = std::string_view::npos;
      while (j < text.size()) {
        if (text[j] != c) {
          ++j;
          continue;
        }
        std::size_t r = runLength(text, j);
        // Only a run of the same length closes the span; in "``a`b``" the single backtick is
        // content.
        if (r == run) {
          close = j;
          break;
        }
        j += r;
      }
      if (close == std::string_view::npos) break;  // an unclosed span hides the rest
      // Two entries per span: the blank maps to the span's start, and what follows maps to the
      // text after the closing run. For "`a` <tool_call>" the last piece is {1, 3}; a match at
      // copy offset 2 gives 3 + (2 - 1) = 4, the tag's place in the text.
      pieces.push_back({copy.size(), i});
      // A blank instead of nothing keeps the two sides apart, so "<tool_`x`call>" cannot join into
      // a tag.
      copy.push_back(' ');
      i = close + run;
      pieces.push_back({copy.size(), i});
      continue;
    }
    std::size_t n = run > 0 ? run : 1;  // a short tilde run is plain text
    copy.append(text.substr(i, n));
    i += n;
  }
  if (!markupRE().Match(copy, 0, copy.size(), RE2::UNANCHORED, &match, 1)) return -1;
  const auto at = static_cast<std::size_t>(match.data() - copy.data());
  // upper_bound finds the first piece that starts after the match, so the one before it is the
  // piece holding the match.
  const auto piece = std::prev(std::upper_bound(pieces.begin(), pieces.end(), at,
                                                [](std::size_t v, const Piece& p) { return v < p.copyAt; }));
  return static_cast<std::ptrdiff_t>(piece->textAt + (at - piece->copyAt));
}

std::optional<TextToolCall> parseTextToolCall(std::string_view text, std::size_t pos,
                                              const std::vector<ToolDefinition>& tools) {
  // substr throws when the position lies past the end; a position equal to the size is fine and
  // fails at the tag check.
  if (pos > text.size()) return std::nullopt;
  std::string_view rest = text.substr(pos);
  if (!rest.starts_with(kOpenTag)) return std::nullopt;
  std::size_t close = rest.find(kCloseTag, kOpenTag.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = trimSpace(rest.substr(kOpenTag.size(), close - kOpenTag.size()));

  TextToolCall call;
  std::optional<ordered_json> args;
  const bool functionForm = inside.starts_with("<function");
  if (functionForm) {
    args = functionFormArguments(inside, call.name);
  } else if (inside.starts_with('{')) {
    args = jsonFormArguments(inside, call.name);
  }
  // Also reached when the block starts with neither form, since args was then never set.
  if (!args) return std::nullopt;

  const ToolDefinition* tool = nullptr;
  for (const ToolDefinition& t : tools) {
    if (t.name == call.name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr) return std::nullopt;

  if (functionForm) {
    // Parameters arrive as text; the schema says which ones are JSON values.
    for (auto it = args->begin(); it != args->end(); ++it) {
      std::string type = declaredType(tool->inputSchema, it.key());
      if (!decodesByType(type)) continue;
      // get_ref needs a string here, which holds because functionFormArguments stores only strings
      // and each entry is visited once.
      auto decoded = parseOrderedJSON(trimSpace(it->get_ref<const std::string&>()));
      // Text that does not decode stays a string: for an integer property "5" becomes 5, while
      // "five" is passed on as written.
      if (decoded) *it = std::move(*decoded);
    }
  }
  call.arguments = std::move(*args);
  return call;
}

std::optional<std::string> recoverTextToolCall(OpenAIChoiceMsg& choice,
                                               const std::vector<ToolDefinition>& tools) {
  std::ptrdiff_t at = unstructuredToolCallIndex(choice.content);
  if (at < 0) return std::nullopt;
  // Builds the new string before assigning it, because the trimmed view still points into the old
  // content. Everything from the markup on goes, including text or further blocks after the first
  // one.
  auto cut = [&] { choice.content = std::string(trimSpace(std::string_view(choice.content).substr(0, at))); };
  if (!choice.toolCalls.empty()) {
    cut();
    return choice.toolCalls.front().function.name;
  }
  auto parsed = parseTextToolCall(choice.content, static_cast<std::size_t>(at), tools);
  // Nothing has been modified up to this point, which is what keeps the choice unchanged on
  // failure.
  if (!parsed) return std::nullopt;
  OpenAIToolCall call;
  // A fresh id per recovered call, since openAIToolContract rejects empty and repeated ids.
  call.id = "call_recovered_" + std::string(trimPrefix(newIdempotencyKey(), "kelto-"));
  call.type = "function";
  call.function.name = parsed->name;
  call.function.arguments = dumpJSON(parsed->arguments);
  choice.toolCalls = {std::move(call)};
  cut();
  return std::move(parsed->name);
}

std::string maskLeakedToolMarkup(std::string_view text) {
  std::ptrdiff_t at = unstructuredToolCallIndex(text);
  if (at < 0) return std::string(text);
  std::string_view before = text.substr(0, static_cast<std::size_t>(at));
  // Trims only the end, so the note follows after exactly one line feed while leading blanks of
  // the text survive. Markup at offset 0 leaves an empty part and the result starts with that line
  // feed.
  while (!before.empty() && std::string_view(" \t\r\n").find(before.back()) != std::string_view::npos) {
    before.remove_suffix(1);
  }
  return fmt::format("{}\n{}", before, kLeakedToolMarkupNote);
}

// ---- stream guard ----

ToolMarkupGuard::ToolMarkupGuard(ModelStreamCallbacks inner, http::ResponseBody& body, bool recover)
    : inner_(std::move(inner)), body_(body), recover_(recover) {}

ModelStreamCallbacks ToolMarkupGuard::callbacks() {
  ModelStreamCallbacks out = inner_;
  // Captures this, which is why the guard cannot be copied. The other slots stay those of inner_
  // and bypass the guard.
  out.onText = [this](std::string_view piece) { onText(piece); };
  return out;
}

void ToolMarkupGuard::onText(std::string_view piece) {
  // Pieces that still arrive after the abort are dropped: neither forwarded nor added to text_.
  if (aborted_) return;
  text_ += piece;
  // Forwarded before the scan, so the receiver has already seen the piece that completes the
  // markup. An empty slot is skipped because calling an empty std::function throws.
  if (inner_.onText) inner_.onText(piece);
  // Saves a rescan of the whole text per piece. With 100 bytes held and 60 scanned, the 40 new
  // ones wait, unless the piece contains '>', which may complete a tag.
  if (text_.size() - scanned_ < kGuardScanEvery && piece.find('>') == std::string_view::npos) return;
  scanned_ = text_.size();
  if (text_.find(kOpenTag) == std::string::npos) return;
  std::ptrdiff_t at = unstructuredToolCallIndex(text_);
  if (at < 0) return;
  // With recovery on, the block must be complete to be recovered.
  if (recover_ && text_.find(kCloseTag, static_cast<std::size_t>(at)) == std::string::npos) return;
  // Set before the close, so a piece delivered while closing is already ignored.
  aborted_ = true;
  body_.close();
}

// ---- contract ----

bool explicitParameterlessSchema(const json& schema) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  if (type == schema.end() || !type->is_string() || type->get<std::string>() != "object") return false;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object() || !props->empty()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& k = it.key();
    if (k == "type" || k == "properties") continue;
    if (k == "title" || k == "$schema" || k == "$comment" || k == "description") {
      if (!it->is_string()) return false;
    } else if (k == "required") {
      if (!it->is_array() || !it->empty()) return false;
    } else if (k == "additionalProperties") {
      if (!it->is_boolean() || it->get<bool>()) return false;
    } else {
      // Any other keyword could admit arguments, for example patternProperties or anyOf, so an
      // unknown one means the tool is not provably parameterless.
      return false;
    }
  }
  return true;
}

int normalizeEmptyOpenAIToolArguments(OpenAIChoiceMsg& choice, std::string_view finishReason,
                                      const std::vector<ToolDefinition>& tools) {
  // With another finish reason, such as "length", blank arguments may be the start of a cut-off
  // call and are left as they are.
  if (choice.toolCalls.empty() || (finishReason != "tool_calls" && finishReason != "stop")) return 0;
  std::map<std::string, bool, std::less<>> parameterless;
  for (const ToolDefinition& t : tools) {
    bool p = explicitParameterlessSchema(t.inputSchema);
    auto [it, fresh] = parameterless.emplace(t.name, p);
    if (!fresh) it->second = it->second && p;  // one name, two schemas: both must agree
  }
  int changed = 0;
  for (OpenAIToolCall& c : choice.toolCalls) {
    auto it = parameterless.find(c.function.name);
    if (it == parameterless.end() || !it->second || !trimSpace(c.function.arguments).empty()) continue;
    c.function.arguments = "{}";
    ++changed;
  }
  return changed;
}

std::string openAIToolContract(const OpenAIChoiceMsg& choice, std::string_view finishReason,
                               const std::vector<ToolDefinition>& tools) {
  if (choice.toolCalls.empty()) return {};
  // The output limit may have cut the last call short, so the whole batch is refused before its
  // calls are looked at.
  if (finishReason == "length") return "incomplete_batch";
  std::set<std::string, std::less<>> offered;
  for (const ToolDefinition& t : tools) offered.insert(t.name);
  std::set<std::string, std::less<>> ids;
  for (const OpenAIToolCall& c : choice.toolCalls) {
    if (!offered.contains(c.function.name)) return "unregistered_tool";
    // insert reports false for an id already seen: with two calls named "c1", the second one
    // breaks the batch.
    if (c.id.empty() || !ids.insert(c.id).second) return "invalid_call_id";
    if (!c.type.empty() && c.type != "function") return "invalid_call_type";
    auto args = parseJSON(c.function.arguments);
    if (!args || !args->is_object()) return "invalid_arguments";
  }
  return {};
}

// ---- errors ----

std::string ModelToolsStrippedError::text() const {
  return fmt::format(
      "Plimbo removed the agent's tools from this request. No tool calls from this request were executed. "
      "Enable Function tools for an eligible target in this Plimbo route, or choose a tool-capable route. "
      "[code=tools_unavailable, model={}, request_id={}]",
      model, requestID);
}

Error newModelToolsStrippedError(std::string model, std::string requestID) {
  ModelToolsStrippedError e{std::move(model), std::move(requestID)};
  std::string text = e.text();
  return Error(std::move(text)).withDetail(std::move(e));
}

std::string ModelToolFormatError::text() const {
  // The reason selects both message and code: with one, a structured batch was invalid; without
  // one, the calls came as text.
  if (!reason.empty()) {
    return fmt::format(
        "The model returned an invalid tool-call batch ({}). No calls in this response were executed. "
        "[code=invalid_tool_call, model={}, request_id={}]",
        reason, model, requestID);
  }
  return fmt::format(
      "The model returned tool instructions as text instead of structured tool calls. Those instructions "
      "were "
      "not executed. Check the provider's tool-call parser, choose another model, or enable Settings → "
      "Engine → "
      "Advanced → \"Run a tool call the model wrote as text\". [code=invalid_tool_call_format, model={}, "
      "request_id={}]",
      model, requestID);
}

Error newModelToolFormatError(std::string model, std::string requestID, std::string reason) {
  ModelToolFormatError e{std::move(model), std::move(requestID), std::move(reason)};
  // The text is made before e is moved into the detail; afterwards its model and request id could
  // no longer be relied on.
  std::string text = e.text();
  return Error(std::move(text)).withDetail(std::move(e));
}

}  // namespace kelto
