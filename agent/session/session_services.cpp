// Session key and reasoning level of a request context; the per-model image switch.
#include "session/session_services.hpp"

#include <mutex>
#include <unordered_map>

#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

const ContextKey<std::string> kSessionKey{"session_key"};
const ContextKey<std::string> kEffortLevel{"effort_level"};

struct VisionSwitch {
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> until;  // Unix seconds
};

VisionSwitch& visionSwitch() {
  static VisionSwitch* v = new VisionSwitch();  // never destroyed: read by detached threads
  return *v;
}

std::string visionModelName(std::string_view model) {
  if (!trimSpace(model).empty()) return std::string(model);
  return config()->anthropicModel;
}

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

Context withSessionKey(const Context& ctx, std::string key) {
  return withValue(ctx, kSessionKey, std::move(key));
}

std::string sessionKeyFromCtx(const Context& ctx) {
  const std::string* key = ctx.value(kSessionKey);
  return key ? *key : std::string();
}

Context withEffortLevel(const Context& ctx, std::string level) {
  return withValue(ctx, kEffortLevel, std::move(level));
}

std::string effectiveEffortCtx(const Context& ctx) {
  if (const std::string* level = ctx.value(kEffortLevel); level && !level->empty()) return *level;
  return config()->effort;
}

void disableVisionFor(std::string_view model, std::chrono::seconds d, const Clock& clock) {
  std::string name = visionModelName(model);
  std::int64_t end = unixSeconds(clock) + d.count();
  VisionSwitch& v = visionSwitch();
  std::lock_guard lk(v.mu);
  v.until[name] = end;
}

bool visionDisabledFor(std::string_view model, const Clock& clock) {
  std::string name = visionModelName(model);
  VisionSwitch& v = visionSwitch();
  std::lock_guard lk(v.mu);
  auto it = v.until.find(name);
  return it != v.until.end() && it->second > unixSeconds(clock);
}

}  // namespace kelto
