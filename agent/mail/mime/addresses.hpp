// Mail addresses (RFC 5322) parsed and written in normal form, and encoded words (RFC 2047).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto::mail {

struct MailAddress {
  std::string name{};     // display name, encoded words decoded
  std::string address{};  // local@domain, the local part unquoted
};

// Exactly one mailbox: an address, with or without a display name.
[[nodiscard]] Result<MailAddress> parseMailAddress(std::string_view text);
// A list of mailboxes and groups (whose members are listed in their place); empty entries are
// skipped, an empty text fails.
[[nodiscard]] Result<std::vector<MailAddress>> parseMailAddressList(std::string_view text);

// "<local@domain>", the local part quoted when it is not a dot-atom, after the display name as a
// quoted string, or as B-encoded words when it holds non-ASCII characters.
[[nodiscard]] std::string formatMailAddress(const MailAddress& a);

// Unstructured text as Q-encoded words in UTF-8 when it holds anything but printable ASCII and
// tabs; unchanged otherwise.
[[nodiscard]] std::string encodeHeaderText(std::string_view text);

}  // namespace kelto::mail
