// What the HTTP/1.1 and HTTP/2 servers' responses share: the Date value, the content-type sniff,
// which statuses carry a body and which characters a header name may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto::http {

// How much of a body the sniff looks at.
inline constexpr size_t kSniffLen = 512;

// The Date header value, formatted once a second per thread.
[[nodiscard]] std::string_view httpDate();
// A short form of Go's content sniffing: the types our handlers are likely to send unlabelled.
[[nodiscard]] std::string_view sniffContentType(std::string_view data);
[[nodiscard]] bool bodyAllowedForStatus(int status);
[[nodiscard]] bool isTokenChar(unsigned char c);

// A handler's body write checked as both servers check it (a status that allows a body, no more
// than a declared Content-Length) and counted into written.
[[nodiscard]] Status countBodyWrite(bool bodyAllowed, const std::optional<uint64_t>& declared,
                                    uint64_t& written, size_t n);
// A HEAD answer sends no body; the start of what its handler writes is kept for the sniff.
void keepForSniff(std::string& held, bool sent, std::string_view data);

}  // namespace kelto::http
