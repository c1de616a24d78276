// The CLI chat presentation in the turn context.
#include "turns/cli_chat.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <re2/re2.h>

#include "core/store.hpp"
#include "turns/turn_activity.hpp"

namespace kelto {
namespace {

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

std::vector<std::string> workspaceImages(std::string_view text) {
  static const RE2 kImage(R"(!\[[^\]\n]*\]\((/ui/api/wsfile\?path=[^)\s]+)\))");
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string url;
  while (RE2::FindAndConsume(&in, kImage, &url)) {
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  }
  return out;
}

}  // namespace

Context withCLIChatPresentation(const Context& ctx, std::shared_ptr<TurnActivityRecorder> recorder) {
  if (presentation(ctx) != nullptr) return ctx;
  auto p = std::make_shared<CLIChatPresentation>();
  p->activity = std::move(recorder);
  return withValue(ctx, kPresentationKey, std::move(p));
}

void rememberCLIChatImages(const Context& ctx, std::string_view toolOutput) {
  CLIChatPresentation* p = presentation(ctx);
  if (p == nullptr) return;
  std::lock_guard lk(p->mu);
  for (std::string& url : workspaceImages(toolOutput)) {
    if (p->images.size() >= kCLIChatImageLimit) break;
    if (std::find(p->images.begin(), p->images.end(), url) == p->images.end()) p->images.push_back(std::move(url));
  }
}

std::string cliChatAnswerWithImages(const Context& ctx, const std::string& answer) {
  CLIChatPresentation* p = presentation(ctx);
  if (p == nullptr) return answer;
  std::vector<std::string> images;
  {
    std::lock_guard lk(p->mu);
    images = p->images;
  }
  const std::vector<std::string> shown = workspaceImages(answer);
  std::string out = answer;
  for (const std::string& url : images) {
    if (std::find(shown.begin(), shown.end(), url) != shown.end()) continue;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "\n\n![screenshot](" + url + ")";
  }
  return out;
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
