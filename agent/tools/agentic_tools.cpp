// multi_edit and file_read_lines, and the path rule the agentic file tools share.
#include "tools/agentic_tools.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "session/workspace.hpp"
#include "tools/binary_content.hpp"
#include "tools/exact_edit.hpp"
#include "tools/internal/file_reading.hpp"
#include "tools/tool_args.hpp"

namespace kelto {
namespace {

struct EditPair {
  std::string oldText;
  std::string newText;
};

// The edits list: an array of objects, matched by key as the other arguments are.
Status readEdits(const nlohmann::json& args, std::vector<EditPair>& out) {
  const nlohmann::json* edits = nullptr;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "edits") {
      edits = &it.value();
      break;
    }
    if (edits == nullptr && equalFoldASCII(it.key(), "edits")) edits = &it.value();
  }
  if (edits == nullptr || edits->is_null()) return {};
  if (!edits->is_array())
    return failf("json: cannot unmarshal {} into field \"edits\" of type array", jsonKind(*edits));
  for (const nlohmann::json& item : *edits) {
    EditPair e;
    TRY(readField(item, "old_text", e.oldText, KeyMatch::kFoldCase));
    TRY(readField(item, "new_text", e.newText, KeyMatch::kFoldCase));
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

std::string resolveAgenticPath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string p =
      (std::filesystem::path(workspaceRoot()) / std::filesystem::path(path)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Result<std::string> executeMultiEdit(const Context& ctx, std::string_view input) {
  std::string path;
  std::vector<EditPair> edits;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "path", path, KeyMatch::kFoldCase));
    return readEdits(args, edits);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (path.empty()) return fail("path is required");
  if (edits.empty()) return fail("at least one edit is required");

  const std::string resolved = resolveAgenticPath(path);
  auto original = readToolFile(ctx, resolved, kWholeFileLimit);
  if (!original) return failWrap(fmt::format("read {}", resolved), original.error());

  // Every edit sees the text as the earlier ones left it; nothing reaches the disk before all
  // of them applied and the result validated.
  std::string text = *original;
  for (size_t i = 0; i < edits.size(); ++i) {
    const EditPair& e = edits[i];
    if (e.oldText.empty()) return failf("edit {}: old_text is empty", i + 1);
    const std::vector<int> lines = aeditFindOccurrences(text, e.oldText);
    if (lines.size() != 1) {
      Error why = lines.empty() ? aeditErrNotFound(resolved, e.oldText, text)
                                : aeditErrNotUnique(resolved, e.oldText, lines);
      std::string summary = fmt::format("edit {} failed (no writes performed):\n{}", i + 1, why.text());
      return fail(Error::wrapping(std::move(summary), std::move(why)));
    }
    text.replace(text.find(e.oldText), e.oldText.size(), e.newText);
  }
  if (AeditValidation v = aeditValidate(resolved, text); !v.ok)
    return fail(aeditErrValidation(resolved, v.detail));
  if (auto st = aeditAtomicWrite(resolved, text); !st)
    return failWrap(fmt::format("write {}", resolved), st.error());
  return fmt::format("Applied {} edit(s) to {} ({} bytes -> {} bytes)", edits.size(), resolved,
                     original->size(), text.size());
}

Result<std::string> executeFileReadLines(const Context& ctx, std::string_view input) {
  std::string path;
  int64_t offset = 0, limit = 0;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "path", path, KeyMatch::kFoldCase));
    TRY(readField(args, "offset", offset, KeyMatch::kFoldCase));
    TRY(readField(args, "limit", limit, KeyMatch::kFoldCase));
    return {};
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (path.empty()) return fail("path is required");
  if (offset <= 0) offset = 1;
  if (limit <= 0) limit = 200;
  limit = std::min<int64_t>(limit, 2000);

  const std::string resolved = resolveAgenticPath(path);
  auto content = readToolFile(ctx, resolved, kWholeFileLimit);
  if (!content) {
    const std::string_view hint =
        isNotExist(content.error())
            ? " (file_read_lines reads files on this agent only — if you meant a file on a remote server, "
              "use "
              "the shell tool with `ssh host 'sed -n Xp file'` or fetch it via scp first)"
            : "";
    return fail(Error::wrapping(fmt::format("read {}: {}{}", resolved, content.error().text(), hint),
                                content.error()));
  }
  if (BinaryFileRead binary = readBinaryFile(resolved, *content); binary.handled)
    return std::move(binary.result);

  const std::vector<std::string> lines = split(*content, "\n");
  const auto n = static_cast<int64_t>(lines.size());
  if (offset > n)
    return fmt::format("(file {} has only {} line(s); offset={} is past the end)", resolved, n, offset);
  const int64_t last = std::min(n, offset + limit - 1);
  std::string out;
  for (int64_t i = offset; i <= last; ++i)
    out += fmt::format("{:6d}  {}\n", i, lines[static_cast<size_t>(i - 1)]);
  if (last < n) {
    out +=
        fmt::format("\n(showing lines {}-{} of {}; pass offset={} to continue)", offset, last, n, last + 1);
  } else {
    out += fmt::format("\n(end of file at line {})", n);
  }
  return out;
}

}  // namespace kelto
