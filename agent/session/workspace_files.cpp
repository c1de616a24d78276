// Web links of workspace files.
#include "session/workspace_files.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "session/workspace.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

std::string cleanAbsolute(std::string_view path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Go's url.PathEscape, except that "/" stays as it is.
std::string escapePathSegments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                       c == ':' || c == '=' || c == '@' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string workspaceFileURL(std::string_view path) {
  const std::string root = cleanAbsolute(workspaceRoot());
  const std::string abs = cleanAbsolute(path);
  if (root.empty() || abs.empty() || abs == root) return {};
  const std::string prefix = root == "/" ? root : root + "/";
  if (!abs.starts_with(prefix)) return {};
  return fmt::format("{}?path={}", kWorkspaceFileRoute, escapePathSegments(abs.substr(prefix.size())));
}

}  // namespace kelto
