// End times of the image switch, per model name, in whole seconds.
#include "models/vision_switch.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Keeps one map from model name to the Unix second at which its switch-off ends, shared by the
// whole process under a single mutex. Disabling writes the end time and the query compares it with
// the clock. No timer runs, so an expired entry stays until it is replaced or the map is cleared.
struct VisionSwitch {
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> until;  // Unix seconds
};

VisionSwitch& visionSwitch() {
  static VisionSwitch* v = new VisionSwitch();  // never destroyed: read by detached threads
  return *v;
}

std::string visionModelName(std::string_view model) {
  // Trimming only tests for blankness; the name is used as the key untrimmed.
  if (!trimSpace(model).empty()) return std::string(model);
  return config()->anthropicModel;
}

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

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
  // Strictly later: set at second 1000 for 60 s, it holds through 1059 and is over at 1060.
  return it != v.until.end() && it->second > unixSeconds(clock);
}

void reEnableVision() {
  VisionSwitch& v = visionSwitch();
  std::lock_guard lk(v.mu);
  v.until.clear();
}

}  // namespace kelto
