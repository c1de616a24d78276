// Result files of children: the report a child publishes, the file an over-long final answer
// becomes, and the parent's reads of either (whole, by heading outline, by search, or as a fresh
// file in its own working directory), fitted to the turn's budget for one tool result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "subagents/local_subagent.hpp"

namespace kelto {

// Final answers longer than this many characters get a result file of their own.
inline constexpr std::size_t kSubagentAnswerFileChars = 16000;
// Reports are read up to this size (and one byte more, to tell a file that is too long).
inline constexpr std::uint64_t kSubagentReportLimit = 32ull << 20;

// The first of the tools the permission table or the conversation's project refuses:
// "<tool> is disabled for this conversation".
[[nodiscard]] Status subagentFileToolsAllowed(const Context& ctx, std::string_view key,
                                              std::initializer_list<std::string_view> tools);

// Writes text as subagent-results/<new id>.md in the conversation's working directory; never
// replaces a file.
[[nodiscard]] Result<SubagentArtifact> writeSubagentArtifact(const Context& ctx, std::string_view key,
                                                             std::string_view text);

// publish_subagent_result {"path"}: a child hands its parent a report file.
[[nodiscard]] Result<std::string> publishSubagentResult(const Context& ctx, std::string_view input);

// The automatic file of a child's final answer, for the end of its turn: a record, or the reason
// it could not be written, or neither (short answer, a report already published, no child). The
// caller has checked that the turn is still the conversation's latest.
struct SubagentFinalArtifact {
  std::optional<SubagentArtifact> artifact{};
  std::string fileError{};
};
[[nodiscard]] SubagentFinalArtifact prepareSubagentFinalArtifact(const Context& ctx, std::string_view key,
                                                                 std::string_view finalAnswer);

// read_subagent_result {"session_key","mode","query","max_chars"} from the parent.
[[nodiscard]] Result<std::string> readSubagentResult(const Context& ctx, std::string_view input);
[[nodiscard]] ToolDefinition subagentReadDefinition();

struct SubagentResultExcerpt {
  std::int64_t line = 0;
  std::string text{};
  bool operator==(const SubagentResultExcerpt&) const = default;
};
struct SubagentResultMatches {
  std::vector<SubagentResultExcerpt> excerpts{};
  std::int64_t total = 0;
};
// Mode "outline": the Markdown headings (first 80). Any other mode: the lines holding words of
// the query, case ignored, ranked by how many words they hold (first 12).
[[nodiscard]] SubagentResultMatches subagentResultMatches(std::string_view text, std::string_view mode,
                                                          std::string_view query);

// A read_subagent_result answer shrunk until it fits `budget` bytes: excerpts dropped from the
// end, else the text cut to three quarters; anything that is no such answer comes back as it is.
[[nodiscard]] std::string fitSubagentResultRead(std::string_view answer, std::int64_t budget);

}  // namespace kelto
