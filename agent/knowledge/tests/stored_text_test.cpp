// The readable text of stored rows: plain text trimmed, content blocks reduced to their text,
// short rows and any role kept.
#include "knowledge/stored_text.hpp"

#include <gtest/gtest.h>

namespace kelto::testing {
namespace {

TEST(IndexableTextTest, KeepsTheReadableTextOfAnyRow) {
  struct Case {
    std::string role, content, want;
  } cases[] = {
      {"user", "  do X  ", "do X"},
      {"assistant", "ok", "ok"},
      {"tool", "a tool result", "a tool result"},
      {"user", R"([{"type":"text","text":"first part"},{"type":"image"},{"type":"text","text":"second"}])",
       "first part\nsecond"},
      {"assistant",
       R"([{"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"shell","input":{"command":"ls"}}])",
       "calling"},
      {"user", R"([{"type":"tool_result","tool_use_id":"t1","content":"out"}])", ""},
      {"user", "[not blocks", "[not blocks"},
      {"assistant", "[CONVERSATION SUMMARY] kept", "[CONVERSATION SUMMARY] kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(indexableText(c.role, c.content), c.want) << c.content;
}

}  // namespace
}  // namespace kelto::testing
