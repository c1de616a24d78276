// image_generate (OpenAI's image API) and the manager's bucket_upload, managed
// conversation_search and ssh_deployments: one bounded request each, the answer as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

[[nodiscard]] Result<std::string> executeImageGenerate(std::string_view input);
[[nodiscard]] Result<std::string> executeBucketUpload(std::string_view input);
// The recall of this agent's conversations that the manager keeps (managed mode).
[[nodiscard]] Result<std::string> executeConversationSearch(std::string_view input);
[[nodiscard]] Result<std::string> executeSSHDeployments(std::string_view input);

// The bytes bucket_upload sends for content given as Base64: blanks and line breaks dropped, then
// the standard alphabet with padding or the URL-safe one without.
[[nodiscard]] Result<std::string> decodeUploadBase64(std::string content);
// The number of hits conversation_search asks for.
[[nodiscard]] std::int64_t conversationSearchLimit(std::int64_t requested);

}  // namespace kelto
