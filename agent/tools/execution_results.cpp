// Shortened past results for a model's context; the stored step keeps the whole result.
#include "tools/execution_results.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/binary_content.hpp"
#include "tools/bounded_output.hpp"

namespace kelto {
namespace {

constexpr std::int64_t kHistoricalOutputLimit = 26624;

std::string inputPath(const nlohmann::json& input) {
  std::string path;
  if (!input.is_object() || !readField(input, "path", path, KeyMatch::kFoldCase)) return {};
  return std::string(trimSpace(path));
}

}  // namespace

std::string modelExecutionResult(const ExecutionStep& step) {
  if (step.tool == "shell" || step.tool == "web_fetch") {
    std::string bounded = boundedToolText(step.result, kHistoricalOutputLimit);
    if (bounded == step.result) return step.result;
    return fmt::format(
        "[Historical {} result; status={}. Output reduced for model context; original execution evidence is "
        "retained.]\n{}",
        step.tool, step.status, bounded);
  }
  if ((step.tool == "file_read" || step.tool == "file_read_lines") && binaryFileContent(step.result)) {
    return fmt::format(
        "[Historical binary file read from {}; status={}. Binary bytes omitted from model context. This is "
        "not "
        "evidence that the image or document was visually inspected. Read the file again using image support "
        "or "
        "a format-specific extractor if needed.]",
        quote(inputPath(step.input)), step.status);
  }
  return step.result;
}

}  // namespace kelto
