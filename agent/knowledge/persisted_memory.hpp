// The memory notes of a conversation as other subsystems use them: its folder, the text of every
// turn's prompt and the source line ahead of automatic notes.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The conversation's memory folder: the workspace folder for an empty key, the project's scope
// folder when its project exists, its own scope folder otherwise. Never creates anything.
[[nodiscard]] std::string memoryRootForSession(std::string_view key);

// MEMORY.md of the conversation's folder, masked and bounded to 8000 bytes, with a preface line
// for a non-empty key; "" when the file is missing, refused or unreadable.
[[nodiscard]] std::string readPersistedMemoryForSession(std::string_view key);

// "Source: <origin>; conversation <key>." for the notes the turn loop saves by itself.
[[nodiscard]] std::string memorySourceHeader(std::string_view key);

}  // namespace kelto
