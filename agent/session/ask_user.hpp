// ASK_USER blocks: a choice card embedded in an answer between "<<<ASK_USER" and "ASK_USER>>>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct AskUserOption {
  std::string label{};
  std::string description{};
};

struct AskUserQuestion {
  std::string question{};
  std::string header{};
  bool multiSelect = false;
  std::vector<AskUserOption> options{};
};

struct AskUserSpec {
  std::vector<AskUserQuestion> questions{};
};

struct ParsedAskUser {
  std::string text{};  // the answer without the block, trimmed
  AskUserSpec spec{};
};

// The first block of the answer; none when there is no block, it does not decode, or its first
// question has no options (the text is then ordinary text).
[[nodiscard]] std::optional<ParsedAskUser> pwParseAskUser(std::string_view text);

}  // namespace kelto
