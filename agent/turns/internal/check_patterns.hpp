// The compiled patterns of the final-reply checks, so that a benchmark can set their cost against
// RE2 searching the same patterns once over the same text.
#pragma once

#include <vector>

namespace re2 {
class RE2;
}

namespace kelto {

[[nodiscard]] std::vector<const re2::RE2*> completionContractPatterns();
[[nodiscard]] std::vector<const re2::RE2*> evidenceVerifierPatterns();
[[nodiscard]] std::vector<const re2::RE2*> replyCheckPatterns();

}  // namespace kelto
