// Random identifiers from the system's cryptographic source.
#include "turns/ids.hpp"

#include "base/crypto.hpp"

namespace kelto {

std::string queueID() { return randomHex(16); }

}  // namespace kelto
