// Pasted images and the answer, thinking and tool events of a one-process CLI turn.
#include "cli_turns/cli_turn_trace.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_shared.hpp"
#include "manager/usage_reports.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

std::string toolResultExcerpt(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string out(cutBytes(t, 300));
  if (out.size() < t.size()) out += "…";
  return out;
}

CLITurnImages::~CLITurnImages() {
  for (const std::string& p : paths_) (void)removeFile(p);  // best effort; a file already gone is fine
}

Result<std::string> CLITurnImages::attach(const std::string& message, const ImageAttachments& images) {
  std::string text = message;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Result<std::string> path = writePastedImageToTmp(images[i]);
    if (!path) return fail(std::string(kImagePrepareErrorPrefix) + path.error().text());
    if (path->empty()) continue;
    paths_.push_back(*path);
    text += pastedImageNote(static_cast<int>(i + 1), static_cast<int>(images.size()), *path);
  }
  return text;
}

void CLITurnTrace::think(const std::string& line) {
  thinking += line + "\n";
  streamLiveThinking(key_, line);
}

void CLITurnTrace::text(const std::string& delta) {
  answer += delta;
  emit_({.type = "chunk", .content = delta});
}

void CLITurnTrace::toolUse(const std::string& name, const std::string& id) {
  emit_({.type = "tool_use", .tool = name, .toolID = id});
  toolNames_[id] = name;
  think("🔧 " + name);
}

void CLITurnTrace::toolResult(const std::string& id, const std::string& result, const std::string& status) {
  auto it = toolNames_.find(id);
  const std::string name = it != toolNames_.end() ? it->second : "";
  if (status.empty()) {
    emit_({.type = "tool_result", .content = result, .toolID = id});
  } else {
    emit_({.status = status, .type = "tool_result", .content = result, .tool = name, .toolID = id});
  }
  if (verbose_) think("↳ " + (name.empty() ? std::string("tool") : name) + ": " + toolResultExcerpt(result));
}

void CLITurnTrace::commentary(const std::string& text) {
  if (verbose_) think("💭 " + std::string(trimSpace(text)));
}

}  // namespace kelto
