// Reading a file piece by piece, so a tool can look at all of a large file while holding little.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// Hands the file's bytes to each in pieces, stopping after maxBytes; the bytes read. Open and read
// failures are the file system's errors ("read /x: is a directory").
[[nodiscard]] Result<std::uint64_t> readFileChunks(const std::string& path, std::uint64_t maxBytes,
                                                   const std::function<void(std::string_view)>& each);

}  // namespace kelto
