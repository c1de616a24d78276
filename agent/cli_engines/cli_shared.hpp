// Pieces every coding-CLI engine shares: pasted images handed over as files, and the text forms of
// tool output and stored message content.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "session/chat_images.hpp"

namespace kelto {

// Writes one pasted image to dir/qn-paste-<16 hex><ext> with mode 0600 and returns the path; an
// image without data gives "" and no file. Errors: "decode base64: ..." and "write <path>: ...".
[[nodiscard]] Result<std::string> writePastedImageToTmp(const ImageData& image, const std::string& dir = "/tmp");
// The note appended to the prompt for image i (from 1) of n saved at path.
[[nodiscard]] std::string pastedImageNote(int i, int n, std::string_view path);

inline constexpr std::string_view kImagePrepareErrorPrefix = "Could not prepare an attached image: ";
inline constexpr std::string_view kImagePrepareDoneText = "Image attachment could not be prepared. Please retry.";

// Short text form of a tool result: the "text" fields of a list's objects, each with a line feed; a
// string as is; anything else as JSON; cut to 2000 bytes plus "…".
[[nodiscard]] std::string stringifyShort(const nlohmann::json& value);
// Text form of stored message content: a string is itself, null is "", anything else its JSON.
[[nodiscard]] std::string messageContentString(const nlohmann::json& content);
// Whether text looks like tool output (push results, exit markers, shell prompts, curl traces).
[[nodiscard]] bool containsToolishClaim(std::string_view text);

inline constexpr std::string_view kFabricationSuspectPrefix =
    "[fabrication-suspect: model emitted tool-shaped output without invoking any tool]\n\n";

}  // namespace kelto
