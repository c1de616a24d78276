#include "turns/reply_checks.hpp"

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "turns/internal/check_patterns.hpp"

namespace kelto {
namespace {

// Case-sensitive on purpose: "PERMISSION DENIED" in a page or a log excerpt is content, and the
// table lists the spellings that programs print. Order decides which marker is named.
constexpr std::array<std::string_view, 25> kFailureMarkers = {
    "Permission denied",
    "permission denied",
    "publickey,password",
    "connection refused",
    "Connection refused",
    "connection timed out",
    "Connection timed out",
    "network is unreachable",
    "Network is unreachable",
    "command not found",
    "No such file or directory",
    "Host key verification failed",
    "could not resolve",
    "Could not resolve host",
    "name or service not known",
    "Name or service not known",
    "401 Unauthorized",
    "403 Forbidden",
    "404 Not Found",
    "500 Internal",
    "502 Bad Gateway",
    "503 Service",
    "504 Gateway",
    "Operation not permitted",
    "sudo: a password is required",
};

struct ReplyPatterns {
  // The Hebrew openings end at a non-Hebrew character: RE2's \b only knows ASCII words.
  RE2 planning[4] = {
      RE2(R"((?i)^\s*(let me|i will|i'll|i'm going to|next, i|first, i)\b)"),
      RE2(R"((?i)^\s*(here's the plan|here is the plan|the plan is|my plan))"),
      RE2(R"((?m)^\s*(אני אעשה|אני הולך|אני אנסה|אני יבדוק|בואו? אעשה|בוא נעשה)(?:[^\p{Hebrew}]|$))"),
      RE2(R"((?m)^\s*(לפני שאני|לפני שאעשה|אנסה אחרי)(?:[^\p{Hebrew}]|$))"),
  };
  RE2 reasoning{R"((?i)\b(hmm|let me think|let's see|considering|interesting)\b)"};
};

const ReplyPatterns& replyChecksPatterns() {
  static const auto* p = new ReplyPatterns();
  return *p;
}

constexpr std::size_t kShortReasoning = 200;

}  // namespace

std::vector<const RE2*> replyCheckPatterns() {
  const auto& p = replyChecksPatterns();
  return {&p.planning[0], &p.planning[1], &p.planning[2], &p.planning[3], &p.reasoning};
}

ToolFailure detectToolFailure(std::string_view output) {
  for (std::string_view marker : kFailureMarkers) {
    if (output.find(marker) != std::string_view::npos) return {true, std::string(marker)};
  }
  return {};
}

std::string wrapToolResult(std::string_view callID, std::string_view tool, std::string_view output) {
  if (auto failure = detectToolFailure(output); failure.failed) {
    return fmt::format(
        "[TOOL_RESULT id={} tool={} status=error marker={}]\nThe previous tool call FAILED. Do not claim it "
        "succeeded.\nRaw output below — quote it verbatim if you reply:\n{}",
        callID, tool, quote(failure.marker), output);
  }
  return fmt::format("[TOOL_RESULT id={} tool={} status=ok]\n{}", callID, tool, output);
}

std::string_view replyClassName(ReplyClass c) {
  switch (c) {
    case ReplyClass::kEmpty: return "empty";
    case ReplyClass::kPlanningOnly: return "planning-only";
    case ReplyClass::kReasoningOnly: return "reasoning-only";
    case ReplyClass::kComplete: break;
  }
  return "complete";
}

ReplyClass classifyReply(std::string_view reply, std::size_t toolCalls) {
  const std::string_view text = trimSpace(reply);
  if (text.empty()) return ReplyClass::kEmpty;
  if (toolCalls > 0) return ReplyClass::kComplete;
  const auto& p = replyChecksPatterns();
  for (const RE2& re : p.planning) {
    if (RE2::PartialMatch(text, re)) return ReplyClass::kPlanningOnly;
  }
  if (text.size() < kShortReasoning && RE2::PartialMatch(text, p.reasoning))
    return ReplyClass::kReasoningOnly;
  return ReplyClass::kComplete;
}

}  // namespace kelto
