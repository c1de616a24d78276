// The cloud manager's address as every caller builds it from `manager_host`.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Whether the text begins with "http://" or "https://", in any case.
[[nodiscard]] bool hasHTTPScheme(std::string_view s);

// The authority of a URL or a scheme-less host: after "://" (when present), up to the path.
[[nodiscard]] std::string_view authorityOf(std::string_view s);
// The host name of an authority, without user info, port or brackets.
[[nodiscard]] std::string hostOfAuthority(std::string_view auth);

// "localhost", 127.0.0.0/8 in dotted form or ::1 (any case).
[[nodiscard]] bool isLoopbackName(std::string_view host);

// The host with a scheme, the rest as written: a host given without one gets "https://" (the
// bearer tokens must not cross the network in the clear), except a loopback host ("localhost",
// 127.0.0.0/8 in dotted form, ::1), which gets "http://".
[[nodiscard]] std::string withManagerScheme(std::string_view host);

// withManagerScheme of the blank-trimmed host, without trailing slashes; "" for a blank host.
[[nodiscard]] std::string managerBaseURL(std::string_view host);

}  // namespace kelto
