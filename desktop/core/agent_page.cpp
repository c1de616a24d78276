// The page test over parsed addresses; parseURL lower-cases scheme and host already.
#include "desktop/core/agent_page.hpp"

#include "desktop/core/settings.hpp"

namespace keltomac {

bool permits(std::optional<std::string_view> page, std::optional<std::string_view> agent) {
  if (!page || !agent) return false;
  auto p = parseURL(*page);
  auto a = parseURL(*agent);
  if (!p || !a) return false;
  if (p->scheme != "http" && p->scheme != "https") return false;
  if (p->scheme != a->scheme || p->host != a->host) return false;
  if (p->effectivePort() != a->effectivePort()) return false;
  if (!p->userinfo.empty()) return false;
  return p->path == "/ui" || p->path.starts_with("/ui/");
}

}  // namespace keltomac
