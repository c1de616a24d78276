// Which hosts name this computer itself, read as a browser reads a URL's host.
#pragma once

#include <string_view>

namespace keltomac {

// "localhost" (and names below it), 127.0.0.0/8 in any form a URL may write an IPv4 address in
// ("127.1", "0x7f.0.0.1", "2130706433"), ::1 and ::ffff:127.x.y.z; any case, brackets allowed.
[[nodiscard]] bool isLoopbackAddress(std::string_view host);
// Loopback, or the unspecified address (0.0.0.0, ::), which also reaches this computer's services.
[[nodiscard]] bool isThisComputerAddress(std::string_view host);

}  // namespace keltomac
