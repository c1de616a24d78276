// Automatic memory notes after a pause.
#include "turns/auto_memory.hpp"

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/store.hpp"
#include "turns/compaction_summary.hpp"
#include "turns/history_compaction.hpp"
#include "turns/internal/turn_threads.hpp"

namespace kelto {
namespace {

constexpr int kTranscriptRows = 20;
constexpr std::string_view kSystem = "You extract durable, future-useful notes from past conversations.";
constexpr std::string_view kRequest =
    "Extract durable facts, decisions, and context from this conversation that the assistant should remember "
    "in future sessions. Focus on stable knowledge (not transient errors). If nothing important, reply exactly: "
    "NONE\n\n";

// Summarises the transcript and appends what is worth keeping to the conversation's notes.
void saveMemoryNotes(const std::string& key, const std::string& transcript) {
  auto answer = summarizeText(std::string(kSystem), std::string(kRequest) + transcript, key);
  if (!answer) {
    KLOG("[memory] auto-save skipped: {}", answer.error().text());
    return;
  }
  const std::string notes(trimSpace(*answer));
  if (notes.empty() || equalFoldASCII(notes, "NONE")) return;

  const auto hooks = compactionHooks();
  if (!hooks->memoryWrite) {
    KLOG("[memory] scoped auto-save failed: memory is not available in this build yet");
    return;
  }
  const std::string header = hooks->memorySourceHeader ? hooks->memorySourceHeader(key) : std::string();
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const nlohmann::json request{{"content", header + "\n" + notes},
                               {"section", fmt::format("{:%Y-%m-%d %H:%M} UTC", fmt::gmtime(now))}};
  if (auto written = hooks->memoryWrite(key, request); !written) {
    KLOG("[memory] scoped auto-save failed: {}", written.error().text());
  }
}

}  // namespace

void maybeAutoSaveMemory(const std::string& key) {
  // The pause and the transcript are read before the turn stores its message, which would
  // otherwise be the newest row; only the summary and the write run beside the turn.
  const Context ctx = Context::background();
  const auto last = getLastMessageTime(ctx, key);
  if (last == std::chrono::system_clock::time_point{}) return;
  if (std::chrono::system_clock::now() - last < kAutoMemoryPause) return;
  const std::vector<Message> rows = getConversationHistory(ctx, key, kTranscriptRows);
  if (rows.empty()) return;

  std::string transcript;
  for (const Message& m : rows) {
    const auto* text = std::get_if<std::string>(&m.content);
    if (text == nullptr) continue;
    transcript += toUpperASCII(m.role) + ": " + *text + "\n\n";
  }
  runOnTurnThread([key, transcript = std::move(transcript)] { saveMemoryNotes(key, transcript); });
}

}  // namespace kelto
