// MCP tool results as one text: images checked, stored in the workspace and linked, within
// per-result limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mcp/mcp_client.hpp"

namespace kelto {

inline constexpr std::size_t kMCPImageMaxBytes = 16u << 20;
inline constexpr std::size_t kMCPResultImageBytes = 32u << 20;
inline constexpr int kMCPResultMaxImages = 16;

// The image state of one result.
class MCPImageRenderer {
 public:
  // The text that stands for one image given in base64.
  [[nodiscard]] std::string render(std::string_view base64, std::string_view mediaType);

 private:
  std::size_t remaining_ = kMCPResultImageBytes;
  int images_ = 0;
  std::map<std::array<std::uint8_t, 32>, std::string> links_;
};

[[nodiscard]] std::string flattenMCPContent(const MCPCallResult& result, bool imagesAllowed);

}  // namespace kelto
