// The CLI chat presentation in the turn context.
#include "turns/cli_chat.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/store.hpp"
#include "session/workspace_files.hpp"
#include "turns/turn_activity.hpp"

namespace kelto {
namespace {

// Keeps what a CLI answer needs for display and storage in the turn's context, so tool output seen
// during a response can shape the answer saved at its end. Image links gather here until the next
// response clears them, and the final text goes through the recorder if there is one. The mutex
// covers only the image list; the recorder pointer is set before the object enters the context and
// is not reassigned. Without a presentation, the image and recorder steps do nothing.
struct CLIChatPresentation {
  std::shared_ptr<TurnActivityRecorder> activity;
  std::mutex mu;
  std::vector<std::string> images;
};

const ContextKey<std::shared_ptr<CLIChatPresentation>> kPresentationKey{"cli chat presentation"};

CLIChatPresentation* presentation(const Context& ctx) {
  const auto* p = ctx.value(kPresentationKey);
  return p != nullptr ? p->get() : nullptr;
}

}  // namespace

Context withCLIChatPresentation(const Context& ctx, std::shared_ptr<TurnActivityRecorder> recorder) {
  // The recorder passed in is then ignored, and the one attached first stays in use.
  if (presentation(ctx) != nullptr) return ctx;
  auto p = std::make_shared<CLIChatPresentation>();
  p->activity = std::move(recorder);
  return withValue(ctx, kPresentationKey, std::move(p));
}

void rememberCLIChatImages(const Context& ctx, std::string_view toolOutput) {
  CLIChatPresentation* p = presentation(ctx);
  if (p == nullptr) return;
  std::lock_guard lk(p->mu);
  for (std::string& url : findWorkspaceImages(toolOutput)) {
    if (p->images.size() >= kCLIChatImageLimit) break;
    // Repeated links are skipped and take no place under the limit; first-seen order is kept.
    if (std::find(p->images.begin(), p->images.end(), url) == p->images.end()) p->images.push_back(std::move(url));
  }
}

std::string cliChatAnswerWithImages(const Context& ctx, const std::string& answer) {
  CLIChatPresentation* p = presentation(ctx);
  if (p == nullptr) return answer;
  std::vector<std::string> images;
  {
    std::lock_guard lk(p->mu);
    // Copied so that the text work below runs without the lock.
    images = p->images;
  }
  return appendUnreferencedImages(answer, images);
}

Status saveCLIChatAnswer(const Context& ctx, const std::string& key, const std::string& answer,
                         const std::string& streamed) {
  CLIChatPresentation* p = presentation(ctx);
  if (p != nullptr && p->activity) return p->activity->saveAnswerWithCommit(answer, streamed, {});
  Result<std::int64_t> row = insertMessageWithImage(ctx, key, "assistant", answer, "");
  if (!row) return fail(row.error());
  return {};
}

void nextCLIChatResponse(const Context& ctx) {
  CLIChatPresentation* p = presentation(ctx);
  if (p == nullptr) return;
  {
    std::lock_guard lk(p->mu);
    p->images.clear();
  }
  if (p->activity) p->activity->nextCLIResponse();
}

void bindCLIChatInput(const Context& ctx, std::int64_t messageID) {
  CLIChatPresentation* p = presentation(ctx);
  if (p != nullptr && p->activity) p->activity->bindCLIInput(messageID);
}

}  // namespace kelto
