// The memory notes kept for a conversation (the workspace's with an empty key).
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// "" until the memory store lands.
[[nodiscard]] std::string readPersistedMemoryForSession(std::string_view key);

}  // namespace kelto
