// One text in the form Go's encoding/json writes it (marshalGoCompact's strings), for writers of
// canonical JSON byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Quotes included; \u003c \u003e \u0026 \u2028 \u2029 escaped, \b \f \n \r \t short, other
// control characters as \u00xx, each invalid UTF-8 byte as \ufffd.
void appendGoJSONString(std::string& out, std::string_view s);

}  // namespace kelto
