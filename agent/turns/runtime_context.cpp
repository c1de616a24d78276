// The runtime context block: the time, memory notes, daily memory, children and task board of a
// request, attached to its last user message and never stored.
#include "turns/runtime_context.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// turnContextPrompt gathers the text and withTurnContext puts this header in front of it as one
// extra block on a copy of the message list, so the caller's own list never holds the block. The
// gathering asks a replaceable set of hooks, and whatever is unset or empty drops out without an
// error.
constexpr std::string_view kBlockHeader =
    "[Runtime context — refreshed on every request; not part of the conversation history]\n\n";
// Applied to each daily file separately, not to the section as a whole.
constexpr std::size_t kDailyMemoryLimit = 4000;
constexpr std::size_t kDailyFilesShown = 2;

// Never destroyed: read by detached turn threads.
std::atomic<std::shared_ptr<const RuntimeContextHooks>>& runtimeContextHookSlot() {
  // Starts with an empty hook set rather than null, so callers can dereference the result of
  // hooks() even before setRuntimeContextHooks has run.
  static auto* slot = new std::atomic<std::shared_ptr<const RuntimeContextHooks>>(
      std::make_shared<const RuntimeContextHooks>());
  return *slot;
}

// The returned pointer keeps its hook set alive while a caller uses it, even if another thread
// replaces the set meanwhile.
std::shared_ptr<const RuntimeContextHooks> hooks() { return runtimeContextHookSlot().load(); }

// Calling an unset std::function would throw, so a missing hook reads as empty text.
std::string callHook(const std::function<std::string(const std::string&)>& hook, const std::string& session) {
  return hook ? hook(session) : std::string();
}

std::string formatTime(const std::tm& tm, const char* layout) {
  char buf[128];
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the
  // string is built from n and becomes empty in that case.
  std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string currentTimePrompt(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{}, utc{};
  // The _r variants fill the caller's struct; localtime and gmtime share static storage that
  // concurrent turns could overwrite.
  localtime_r(&secs, &local);
  gmtime_r(&secs, &utc);
  return fmt::format(
      "## Current Time\n- Local: {}\n- UTC: {}\nAuthoritative — don't use your training cutoff. Derive "
      "timestamps from this or a fresh `date`.\n",
      formatTime(local, "%a, %d %b %Y %H:%M:%S %Z"), formatTime(utc, "%Y-%m-%dT%H:%M:%SZ"));
}

std::string turnContextPrompt(const std::string& session, std::chrono::system_clock::time_point t) {
  auto h = hooks();
  std::string out = currentTimePrompt(t);
  if (std::string notes = callHook(h->persistedMemory, session); !notes.empty()) {
    out += "\n\n## Your Memory\n" + notes;
  }
  // Unlike the notes above, these three parts get no heading or separator here, so each must bring
  // its own.
  out += scopedDailyMemoryPrompt(session);
  out += callHook(h->localSubagentStatusPrompt, session);
  out += callHook(h->sharedTasksContext, session);
  return out;
}

std::string scopedDailyMemoryPrompt(const std::string& session) {
  auto h = hooks();
  std::string root = callHook(h->memoryRoot, session);
  if (root.empty() || !h->memoryPathAllowed) return "";
  fs::path dir = fs::path(root) / "memory";
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // Directory order is unspecified, hence the sort below. A missing folder or a failed step sets
  // ec, which drops the whole section.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return "";
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });

  std::string out;
  // Daily files are named by date: the last two in name order are the newest, newest first.
  std::size_t considered = std::min(entries.size(), kDailyFilesShown);
  // Skipped entries still use up a place: with a.md, b.md and c.txt, c.txt is passed over, b.md is
  // shown and a.md is never looked at.
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& entry = entries[entries.size() - 1 - i];
    std::string name = entry.path().filename().native();
    // Only regular files: a FIFO among the notes would block the turn on its read.
    if (!fs::is_regular_file(entry.symlink_status(ec))) continue;
    if (!hasSuffix(name, ".md") || !h->memoryPathAllowed(root, entry.path().native())) continue;
    auto content = readFile(entry.path().native());
    if (!content || content->empty()) continue;
    // Redaction must see the full text first; bounding earlier could cut a match in two and leave
    // half of it unredacted.
    out += "\n\n## Scoped daily memory: " + name + "\n" +
           boundExecutionText(redactExecutionText(*content), kDailyMemoryLimit);
  }
  return out;
}

std::vector<Message> withTurnContext(const std::vector<Message>& messages, std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return messages;

  ContentBlock block;
  block.type = "text";
  block.text = std::string(kBlockHeader) + std::string(trimmed);
  block.ephemeral = true;

  std::vector<Message> out = messages;
  if (!out.empty() && out.back().role == "user") {
    Message& last = out.back();
    if (const auto* plain = std::get_if<std::string>(&last.content)) {
      ContentBlock textBlock;
      textBlock.type = "text";
      // Copied before last.content is assigned, because that assignment destroys the string plain
      // points to.
      textBlock.text = *plain;
      last.content = std::vector<ContentBlock>{std::move(textBlock), std::move(block)};
      return out;
    }
    if (auto blocks = toBlockSlice(last.content)) {
      blocks->push_back(std::move(block));
      last.content = std::move(*blocks);
      return out;
    }
  }
  // Reached when the list is empty, the last message is not the user's, or its content gives no
  // blocks; block has not been moved from on these paths.
  out.push_back(Message{.role = "user", .content = std::vector<ContentBlock>{std::move(block)}});
  return out;
}

void setRuntimeContextHooks(RuntimeContextHooks h) {
  // Replaces the whole set: members left unset in h do not keep their earlier hooks.
  runtimeContextHookSlot().store(std::make_shared<const RuntimeContextHooks>(std::move(h)));
}

}  // namespace kelto
