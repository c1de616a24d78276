// The execution history's masking rules for other readers of stored text (the support bundle).
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Token-shaped credentials become "[TOKEN REDACTED]"; a model-service request id is kept.
[[nodiscard]] std::string maskCredentialTokens(std::string_view text);
// The additional data every sealed execution payload is bound to.
[[nodiscard]] std::string executionHistoryLabel();

}  // namespace kelto
