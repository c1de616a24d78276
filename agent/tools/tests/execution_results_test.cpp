// Past results as a model sees them again: long command and page output reduced with a note,
// binary file reads replaced by one, everything else as stored.
#include "tools/execution_results.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

using ::testing::StartsWith;

// Builds a succeeded step. The status matters because the notes repeat it, and the input defaults
// to an empty object for tests where it plays no part.
ExecutionStep step(std::string tool, std::string result, nlohmann::json input = nlohmann::json::object()) {
  ExecutionStep s;
  s.tool = std::move(tool);
  s.status = "succeeded";
  s.input = std::move(input);
  s.result = std::move(result);
  return s;
}

TEST(ModelExecutionResult, ReducesLongShellAndFetchOutput) {
  // Command output of ordinary lines: 26,624 bytes in all.
  std::string atLimit;
  while (atLimit.size() < 26624) atLimit += "line of command output\n";
  // The loop adds 23 bytes at a time and overshoots to 26,634, so the text is cut back to land
  // exactly on the limit.
  atLimit.resize(26624);
  for (const std::string tool : {"shell", "web_fetch"}) {
    EXPECT_EQ(modelExecutionResult(step(tool, atLimit)), atLimit) << tool;
    // One byte past the limit is enough to trigger the reduction.
    const std::string shown = modelExecutionResult(step(tool, atLimit + "x"));
    EXPECT_THAT(shown, StartsWith("[Historical " + tool +
                                  " result; status=succeeded. Output reduced for model context; original "
                                  "execution evidence is retained.]\n"));
    // The note comes on top of the kept output, so the allowance is the limit plus 200 bytes.
    EXPECT_LT(shown.size(), 26624u + 200u) << tool;
  }
  // Other tools are shown as stored, however long.
  const std::string grepOutput(100000, 'g');
  EXPECT_EQ(modelExecutionResult(step("grep", grepOutput)), grepOutput);
}

TEST(ModelExecutionResult, ReplacesBinaryFileReads) {
  const std::string note =
      "; status=succeeded. Binary bytes omitted from model context. This is not evidence that the image or "
      "document was visually inspected. Read the file again using image support or a format-specific "
      "extractor "
      "if needed.]";
  struct Case {
    std::string tool;
    nlohmann::json input;
    std::string result;
    std::string want;
  };
  // The path in the note is trimmed and quoted with escapes, its member name is matched regardless
  // of case, and an input that is no object gives an empty path. "%PDF-1.4" is printable yet
  // counts as binary. The explicit length 3 keeps the NUL byte, at which a plain literal would
  // end. The grep case shows that the same bytes stay as stored for a tool that does not read
  // files.
  const std::vector<Case> cases = {
      {"file_read",
       {{"path", " /w/a.pdf "}},
       "%PDF-1.4\n",
       "[Historical binary file read from \"/w/a.pdf\"" + note},
      {"file_read_lines",
       {{"Path", "/w/b\"c"}},
       "\x89PNG\xff",
       "[Historical binary file read from \"/w/b\\\"c\"" + note},
      {"file_read", "not an object", std::string("a\0b", 3), "[Historical binary file read from \"\"" + note},
      {"file_read", {{"path", "/w/t.txt"}}, "plain text", "plain text"},
      {"grep", {{"path", "/w/a.pdf"}}, "%PDF-1.4\n", "%PDF-1.4\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modelExecutionResult(step(c.tool, c.result, c.input)), c.want) << c.tool;
}

}  // namespace
}  // namespace kelto
