// The one-line label of the configured model or engine, whether that engine can answer at all,
// and the masked form in which keys are shown.
#pragma once

#include <string>
#include <string_view>

#include "models/provider_identity.hpp"  // isOpenAIModel

namespace kelto {

// The shortest secret whose ends maskedKey shows.
inline constexpr size_t kMaskedKeyMinShown = 24;
// "••••" below 24 bytes (the empty value too), else the first 5 bytes, "…" and the last 4, each
// end shortened to whole UTF-8 characters. Every view and label shows secrets this way.
[[nodiscard]] std::string maskedKey(std::string_view key);
// The label of a model under the live configuration, e.g. "Anthropic API · m · key ✓ sk-an…wxyz".
[[nodiscard]] std::string modelLabelFor(std::string_view model);
// The label of the model a conversation without preferences of its own uses.
[[nodiscard]] std::string modelLabel();
// Whether the configured engine can answer: its program is installed, or its address or key set.
[[nodiscard]] bool engineReady();

}  // namespace kelto
