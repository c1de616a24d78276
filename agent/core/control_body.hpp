// The session key of a /clear or /stop request body.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The "session_key" text of the body's first JSON value, read as Go's json.Decoder reads one
// value: bytes after it are ignored, invalid UTF-8 and unpaired surrogate escapes become U+FFFD,
// nesting beyond 10000 levels is refused. Empty when the body does not decode, is no object,
// or holds no text under that key; the callers then act on every conversation.
std::string sessionKeyOfControlBody(std::string_view body);

}  // namespace kelto
