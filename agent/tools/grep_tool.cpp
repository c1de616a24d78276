// grep: a regular-expression search of file contents under a folder or in one file.
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "session/workspace.hpp"
#include "tools/agentic_tools.hpp"
#include "tools/internal/agent_secrets.hpp"
#include "tools/internal/file_reading.hpp"
#include "tools/internal/workspace_walk.hpp"
#include "tools/tool_args.hpp"

namespace kelto {
namespace {

constexpr size_t kMaxSearchedFile = 5 * 1024 * 1024;
constexpr size_t kBinarySniffBytes = 8192;
constexpr size_t kMaxLineBytes = 500;

// The bytes of a regular file of at most kMaxSearchedFile bytes, read into buf; false for
// anything else, a secret file included. Never reads more than one byte past the limit, even from a
// growing file.
bool readSearchable(const Context& ctx, const std::string& path, const AgentSecretFiles& secrets,
                    std::string& buf) {
  auto file = ToolFile::open(path, secrets);
  if (!file || file->size() > kMaxSearchedFile) return false;
  buf.clear();  // keeps its capacity for the next file
  auto read = file->read(ctx, kMaxSearchedFile + 1, [&](std::string_view piece) { buf.append(piece); });
  return read && *read <= kMaxSearchedFile;
}

struct GrepSearch {
  const RE2& line;
  const RE2* whole;  // the pattern in multi-line form, when a miss over the whole text proves none per line
  const ShellGlob* pathGlob;
  int64_t maxResults;
  std::string workspace;
  const Context& ctx;
  AgentSecretFiles secrets;
  std::vector<std::string> results{};
  std::string buf{};  // one file's bytes, kept for the next file

  // Adds the matching lines of one file's text; false once the limit is reached.
  bool searchText(const std::string& path, std::string_view text) {
    std::string shown;
    int lineNo = 1;
    size_t counted = 0;  // the offset up to which lineNo has counted line ends
    auto lineAt = [&](size_t from) {
      const size_t end = text.find('\n', from);
      return end == std::string_view::npos ? text.size() : end;
    };
    auto add = [&](size_t start, size_t end) {
      lineNo += static_cast<int>(std::count(text.begin() + counted, text.begin() + start, '\n'));
      counted = start;
      if (shown.empty()) shown = relativeOrFull(workspace, path);
      std::string_view line = text.substr(start, end - start);
      results.push_back(line.size() > kMaxLineBytes
                            ? fmt::format("{}:{}: {}…", shown, lineNo, line.substr(0, kMaxLineBytes))
                            : fmt::format("{}:{}: {}", shown, lineNo, line));
      return static_cast<int64_t>(results.size()) < maxResults;
    };
    for (size_t start = 0; start <= text.size();) {
      if (whole != nullptr) {
        // Jump to the line of the next match over the rest of the text; no per-line match can
        // start before it.
        re2::StringPiece m;
        const re2::StringPiece rest(text.data() + start, text.size() - start);
        if (!whole->Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) return true;
        const size_t at = static_cast<size_t>(m.data() - text.data());
        const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        start = std::max(start, nl == std::string_view::npos ? 0 : nl + 1);
      }
      const size_t end = lineAt(start);
      if (RE2::PartialMatch(re2::StringPiece(text.data() + start, end - start), line) && !add(start, end)) {
        return false;
      }
      start = end + 1;
    }
    return true;
  }

  WalkStep visit(const WalkEntry& e) {
    if (e.kind == WalkEntryKind::kDir || e.kind == WalkEntryKind::kOther) return WalkStep::kContinue;
    if (pathGlob != nullptr && !pathGlob->matches(e.name) && !pathGlob->matches(e.rel))
      return WalkStep::kContinue;
    if (!readSearchable(ctx, e.path, secrets, buf)) return WalkStep::kContinue;
    const std::string_view text = buf;
    if (std::memchr(text.data(), 0, std::min(text.size(), kBinarySniffBytes)) != nullptr)
      return WalkStep::kContinue;
    return searchText(e.path, text) ? WalkStep::kContinue : WalkStep::kStop;
  }
};

// Whether the multi-line form finds every line match: not for patterns that set their own flags
// or anchor at the ends of the whole text.
bool wholeTextPrefilterSound(std::string_view pattern) {
  return pattern.find("(?") == std::string_view::npos && pattern.find("\\A") == std::string_view::npos &&
         pattern.find("\\z") == std::string_view::npos;
}

}  // namespace

Result<std::string> executeGrep(const Context& ctx, std::string_view input) {
  std::string pattern, path, pathGlob;
  bool ignoreCase = false;
  int64_t maxResults = 0;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "pattern", pattern, KeyMatch::kFoldCase));
    TRY(readField(args, "path", path, KeyMatch::kFoldCase));
    TRY(readField(args, "path_glob", pathGlob, KeyMatch::kFoldCase));
    TRY(readField(args, "ignore_case", ignoreCase, KeyMatch::kFoldCase));
    TRY(readField(args, "max_results", maxResults, KeyMatch::kFoldCase));
    return {};
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (pattern.empty()) return fail("pattern is required");
  maxResults = searchResultLimit(maxResults);
  const std::string root = resolveAgenticPath(path);

  RE2::Options options;
  options.set_log_errors(false);
  const std::string flags = ignoreCase ? "(?i)" : "";
  const RE2 line(flags + pattern, options);
  if (!line.ok()) return failf("invalid regex: {}", line.error());
  std::optional<RE2> whole;
  if (wholeTextPrefilterSound(pattern)) {
    whole.emplace("(?m)" + flags + pattern, options);
    if (!whole->ok()) whole.reset();
  }
  std::optional<ShellGlob> glob;
  if (!pathGlob.empty()) glob.emplace(pathGlob);

  GrepSearch search{.line = line,
                    .whole = whole ? &*whole : nullptr,
                    .pathGlob = glob ? &*glob : nullptr,
                    .maxResults = maxResults,
                    .workspace = workspaceRoot(),
                    .ctx = ctx,
                    .secrets = AgentSecretFiles::current()};
  // A file named directly is refused as the read tools refuse it; met in a walk, it is passed over.
  if (struct stat st {}; ::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (auto why = toolReadRefusal(root, st, search.secrets)) return fail(std::move(*why));
  }
  walkWorkspace(ctx, root, [&](const WalkEntry& e) { return search.visit(e); });
  if (auto err = ctx.err()) return fail(*err);

  if (search.results.empty()) return fmt::format("(no matches for {} under {})", quote(pattern), root);
  std::string out =
      fmt::format("Found {} match(es) for {} under {}:\n", search.results.size(), quote(pattern), root);
  if (static_cast<int64_t>(search.results.size()) >= maxResults) {
    out += fmt::format("(capped at {} — narrow the pattern or path_glob to see more)\n", maxResults);
  }
  out += join(search.results, "\n");
  return out;
}

}  // namespace kelto
