// The show_image tool: a local image copied into the workspace and linked in the chat, and the
// header reading that bounds what it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height from a PNG, JPEG, GIF or WebP header; nothing when the header does not read.
[[nodiscard]] std::optional<ImageSize> imageSize(std::string_view bytes);

[[nodiscard]] Result<std::string> executeShowImage(const Context& ctx, std::string_view input);

}  // namespace kelto
