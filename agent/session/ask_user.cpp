// The ASK_USER block parser.
#include "session/ask_user.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

// Finds the first marked block in an answer, decodes its JSON into questions with options, and
// returns them with the surrounding text. pwParseAskUser locates the markers and passes what lies
// between them to decodeSpec, which calls readOptions for each question's list. Decoding errors
// travel up as failed results and end there as no value, so a caller sees either a usable card or
// plain text.
constexpr std::string_view kOpen = "<<<ASK_USER";
constexpr std::string_view kClose = "ASK_USER>>>";

Status readOptions(const nlohmann::json& list, std::vector<AskUserOption>& out) {
  // A null list means no options and is not an error. Likewise, a null entry below becomes a blank
  // option, so positions in the list are kept.
  if (list.is_null()) return {};
  if (!list.is_array()) return fail("json: cannot unmarshal options");
  for (const auto& o : list) {
    AskUserOption opt;
    if (!o.is_null()) {
      if (!o.is_object()) return fail("json: cannot unmarshal option");
      TRY(readField(o, "label", opt.label, KeyMatch::kFoldCase));
      TRY(readField(o, "description", opt.description, KeyMatch::kFoldCase));
    }
    out.push_back(std::move(opt));
  }
  return {};
}

Result<AskUserSpec> decodeSpec(std::string_view text) {
  nlohmann::json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("json: cannot unmarshal into the question spec");
  AskUserSpec spec;
  const nlohmann::json* questions = nullptr;
  // An exact key wins over one that differs in case, wherever it stands. With both "Questions" and
  // "questions" present, the first is noted and then replaced by the exact match.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "questions") {
      questions = &*it;
      break;
    }
    if (!questions && equalFoldASCII(it.key(), "questions")) questions = &*it;
  }
  if (!questions || questions->is_null()) return spec;
  if (!questions->is_array()) return fail("json: cannot unmarshal questions");
  for (const auto& q : *questions) {
    AskUserQuestion out;
    // A null question is kept as an empty one. If it comes first, it has no options and
    // pwParseAskUser rejects the block.
    if (!q.is_null()) {
      if (!q.is_object()) return fail("json: cannot unmarshal question");
      TRY(readField(q, "question", out.question, KeyMatch::kFoldCase));
      TRY(readField(q, "header", out.header, KeyMatch::kFoldCase));
      TRY(readField(q, "multiSelect", out.multiSelect, KeyMatch::kFoldCase));
      const nlohmann::json* options = nullptr;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it.key() == "options") {
          options = &*it;
          break;
        }
        if (!options && equalFoldASCII(it.key(), "options")) options = &*it;
      }
      if (options) TRY(readOptions(*options, out.options));
    }
    spec.questions.push_back(std::move(out));
  }
  return spec;
}

}  // namespace

std::optional<ParsedAskUser> pwParseAskUser(std::string_view text) {
  if (text.find("ASK_USER") == std::string_view::npos) return std::nullopt;
  const size_t open = text.find(kOpen);
  const size_t close = text.find(kClose);
  // The closing marker must not overlap the opening one ("<<<ASK_USER>>>" holds no block).
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + kOpen.size())
    return std::nullopt;
  // Offsets count from the end of the opening marker, which the check above guarantees is not past
  // the closing one, so the length cannot wrap below zero.
  auto spec = decodeSpec(trimSpace(text.substr(open + kOpen.size(), close - open - kOpen.size())));
  if (!spec || spec->questions.empty() || spec->questions.front().options.empty()) return std::nullopt;
  std::string rest(text.substr(0, open));
  rest += text.substr(close + kClose.size());
  return ParsedAskUser{std::string(trimSpace(rest)), std::move(*spec)};
}

}  // namespace kelto
