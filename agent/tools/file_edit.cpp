// edit_file: one exact replacement, refused when the snippet is missing or ambiguous or the
// result would not parse, written atomically.
#include <string>

#include "base/json.hpp"
#include "tools/exact_edit.hpp"
#include "tools/file_tools.hpp"
#include "tools/internal/file_reading.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

Result<std::string> executeFileEdit(const Context& ctx, std::string_view input) {
  std::string path, oldText, newText;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "path", path, KeyMatch::kFoldCase));
    TRY(readField(args, "old_text", oldText, KeyMatch::kFoldCase));
    TRY(readField(args, "new_text", newText, KeyMatch::kFoldCase));
    return {};
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (path.empty() || oldText.empty()) return fail("path and old_text are required");

  auto content = readToolFile(ctx, path, kWholeFileLimit);
  if (!content) return failWrap(fmt::format("read {}", path), content.error());

  const std::vector<int> lines = aeditFindOccurrences(*content, oldText);
  if (lines.empty()) return fail(aeditErrNotFound(path, oldText, *content));
  if (lines.size() > 1) return fail(aeditErrNotUnique(path, oldText, lines));

  std::string updated = *content;
  updated.replace(content->find(oldText), oldText.size(), newText);
  if (AeditValidation v = aeditValidate(path, updated); !v.ok)
    return fail(aeditErrValidation(path, v.detail));
  if (auto st = aeditAtomicWrite(path, updated); !st)
    return failWrap(fmt::format("write {}", path), st.error());
  return fmt::format("Replaced in {} ({} bytes -> {} bytes)", path, content->size(), updated.size());
}

}  // namespace kelto
