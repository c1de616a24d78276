// The browser-claim pattern, compiled once.
#include "turns/browser_claim.hpp"

#include <re2/re2.h>

namespace kelto {
namespace {

// Matches a reply against a single case-insensitive RE2 pattern, built on the first call and kept
// for the life of the process.
const RE2& claimPattern() {
  // RE2's \b knows only ASCII word characters, so the Hebrew words are fenced by explicit
  // non-Hebrew neighbours instead.
  static const RE2* re = new RE2(
      R"((?i)(?:^|[^\p{Hebrew}])(?:פתחתי|נכנסתי|ניווטתי|הקלדתי|כתבתי|גללתי|לחצתי|הקלקתי|צילמתי|נשלח|נפתח|הוקלד|הדפדפן\s+(?:מגיע|פתוח|נמצא|מציג|עכשיו)|כתוב\s+כעת|נמצא\s+כעת\s+ב)(?:[^\p{Hebrew}]|$)|\b(?:i\s+(?:have\s+)?(?:opened|navigated|typed|entered|clicked|scrolled|took\s+a\s+screenshot|captured)|(?:the\s+)?(?:browser|page|tab)\s+(?:is\s+now|now\s+shows|is\s+at)|is\s+now\s+(?:open|typed|in\s+the\s+search))\b)");
  return *re;
}

}  // namespace

bool claimsBrowserAction(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), claimPattern());
}

}  // namespace kelto
