// Pairing with a Mesh server by a one-time code from its "Add agent" page.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/mesh/records.hpp"

namespace kelto {

struct MeshPairCode {
  std::string url;    // the server's web address
  std::string token;  // the one-time token, base64url as in the code
};
// "kelto1." and the base64url of {"url","token"}; errors carry the text shown to the user.
[[nodiscard]] Result<MeshPairCode> parseMeshPairCode(std::string_view code);
// The base64url SHA-256 of the pairing key, a zero byte and the token: stable for one code on one
// agent, so a retried redemption is recognisable.
[[nodiscard]] std::string meshPairClientID(std::string_view pairingKey, std::string_view token);
// Redeems the token at the server for its record: enabled, with the permission the user chose and
// no project grant. Errors carry the text shown to the user.
[[nodiscard]] Result<mesh::Config> exchangeMeshPair(const Context& ctx, std::string_view url,
                                                    std::string_view token, std::string_view clientID,
                                                    std::string_view permission);

}  // namespace kelto
