// The cloud manager's base address as every caller builds it from `manager_host`.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The host with its scheme and without trailing slashes: a host given without a scheme gets
// "https://" (the bearer token must not cross the network in the clear), except a loopback host
// ("localhost", 127.0.0.0/8, ::1), which gets "http://". "" for a blank host.
[[nodiscard]] std::string managerBaseURL(std::string_view host);

}  // namespace kelto
