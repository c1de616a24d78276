// Whether a reply tells of a browser action as done, in English or Hebrew.
#pragma once

#include <string_view>

namespace kelto {

// First-person past tense ("I clicked", "פתחתי") or a stated page state ("the tab is now at");
// an announcement ("I will click") does not match.
[[nodiscard]] bool claimsBrowserAction(std::string_view text);

}  // namespace kelto
