// Whether an address is the agent's own web UI: the test that decides which page may receive
// the appearance and arm file drags.
#pragma once

#include <optional>
#include <string_view>

namespace keltomac {

// True only when both are present, the page's scheme is http or https and equal to the agent's,
// the hosts are equal ignoring case, the ports are equal (443 for https and 80 otherwise when
// absent), the page has no user name or password, and its path is "/ui" or under "/ui/".
bool permits(std::optional<std::string_view> page, std::optional<std::string_view> agent);

}  // namespace keltomac
